// One pharmacy's settings document in the store: loaded and saved whole under optimistic versions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/completion.h"
#include "server/internal/domain/shelflife/shelflife.h"
#include "server/internal/domain/shipping/retention.h"
#include "server/internal/domain/stations/print.h"
#include "server/internal/domain/weighing/weighing.h"
#include "server/internal/domain/zeredivawrites/settings.h"
#include "server/internal/protocoltemplates/protocoltemplates.h"
#include "server/internal/repository/settings/letterhead.h"
#include "server/internal/repository/settings/staff.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::settings {

// Where the document lives: one per pharmacy.
inline constexpr std::string_view kDocumentID = "settings";

// The settings JSON (always an object once built) with the store version it was read at; 0 for a
// document never stored. Immutable: the bytes are copied in and out.
class Document {
 public:
  Document() = default;

  // The given JSON, checked and copied, at this document's version.
  Result<Document> With(std::string_view raw) const;
  std::string JSON() const { return raw_; }
  std::int64_t Version() const { return version_; }

 private:
  friend Result<Document> NewDocumentAt(std::string_view raw, std::int64_t version);
  friend class Repository;
  Document(std::string raw, std::int64_t version) : raw_(std::move(raw)), version_(version) {}

  std::string raw_;
  std::int64_t version_ = 0;
};

// A document never stored (version 0); raw must be a JSON object.
Result<Document> NewDocument(std::string_view raw);
Result<Document> NewDocumentAt(std::string_view raw, std::int64_t version);

// Which documents are produced for an order.
struct DocumentSwitches {
  bool Label = true;                   // the cannabis label
  bool Protocol = true;                // the filling protocol
  bool BarcodeOnLabel = true;          // a QR code on the label
  bool BarcodeOnPrescription = false;  // a barcode on the prescription

  friend bool operator==(const DocumentSwitches&, const DocumentSwitches&) = default;
};

// What the filling protocol names.
struct ProtocolDetails {
  std::string ResponsiblePharmacist;
  std::string HANumber;
  std::string DefaultPackaging;
  bool ShowBoveda = true;

  friend bool operator==(const ProtocolDetails&, const ProtocolDetails&) = default;
};

// A key path: member names from the top of the document, compared exactly.
using Path = std::vector<std::string_view>;

class Repository {
 public:
  // A missing store is a wiring fault and panics with "settings: nil store".
  explicit Repository(std::shared_ptr<store::Store> store);

  // The stored document with its version; "resource.not_found" when there is none.
  Result<Document> Load(const Context& ctx, const tenant::ID& tenant) const;
  // Writes the document while the stored version still equals its version; "resource.conflict" when it
  // does not. Never retries or merges.
  Result<Document> Save(const Context& ctx, const tenant::ID& tenant, const Document& doc) const;

  // Typed accessors: one read of the document each, and the setting's default when there is no
  // document or the member is missing or unusable. A document that is not a JSON object is
  // "internal.error". The accessors that answer a pair give their default beside a read error.

  // The analytics administrator's credential hash as stored, untrimmed; "" when there is none.
  Result<std::string> AnalyticsAdminHash(const Context& ctx, const tenant::ID& tenant) const;
  // Rewrites the document with the hash set, at the version loaded; "resource.conflict" when another
  // writer saved in between. A pharmacy without settings gets a document holding only the hash.
  [[nodiscard]] Error SetAnalyticsAdminHash(const Context& ctx, const tenant::ID& tenant, std::string_view hash) const;
  // As SetAnalyticsAdminHash, and only while the stored hash ("" for none) still equals expected;
  // "resource.conflict" when it does not, so that a change checked against one hash cannot replace another.
  [[nodiscard]] Error SetAnalyticsAdminHashIf(const Context& ctx, const tenant::ID& tenant, std::string_view expected,
                                              std::string_view hash) const;

  // Read through the settings merge: its bounds apply, and a document it refuses is "internal.error".
  Result<zeredivawrites::Settings> ZeredivaQueue(const Context& ctx, const tenant::ID& tenant) const;
  Result<shelflife::Period> DefekturShelfLife(const Context& ctx, const tenant::ID& tenant) const;
  Result<shelflife::Period> LabelShelfLife(const Context& ctx, const tenant::ID& tenant) const;
  Result<std::string> LabelPackageMarking(const Context& ctx, const tenant::ID& tenant) const;

  Result<time::Duration> DataRefreshInterval(const Context& ctx, const tenant::ID& tenant) const;
  Result<settings::DocumentSwitches> DocumentSwitches(const Context& ctx, const tenant::ID& tenant) const;
  std::pair<settings::ProtocolDetails, Error> ProtocolDetails(const Context& ctx, const tenant::ID& tenant) const;
  Result<::veltrano::stations::PaperSize> ProtocolPaper(const Context& ctx, const tenant::ID& tenant) const;
  std::pair<protocoltemplates::Templates, Error> ProtocolTemplates(const Context& ctx, const tenant::ID& tenant) const;
  Result<time::Duration> StationPINTimeout(const Context& ctx, const tenant::ID& tenant) const;
  Result<::veltrano::weighing::Tolerance> WeighingTolerance(const Context& ctx, const tenant::ID& tenant) const;
  std::pair<bool, Error> BlockStatusOnToleranceDeviation(const Context& ctx, const tenant::ID& tenant) const;
  std::pair<bool, Error> TestMode(const Context& ctx, const tenant::ID& tenant) const;
  std::pair<bool, Error> StockWritesEnabled(const Context& ctx, const tenant::ID& tenant) const;
  std::pair<bool, Error> StaffOperatorAnalytics(const Context& ctx, const tenant::ID& tenant) const;
  std::pair<bool, Error> LogSharing(const Context& ctx, const tenant::ID& tenant) const;
  std::pair<bool, Error> RequireReleasedProductTypes(const Context& ctx, const tenant::ID& tenant) const;
  Result<shipping::RetentionPolicy> LabelRetention(const Context& ctx, const tenant::ID& tenant) const;
  std::pair<orders::ShippedCompletion, Error> ShippedOrderCompletion(const Context& ctx,
                                                                     const tenant::ID& tenant) const;
  // The watermark text of prescription documents; "" when the watermark is off.
  Result<std::string> PrescriptionWatermark(const Context& ctx, const tenant::ID& tenant) const;

  // Staff records in collection "staff", keyed by the trimmed account id. Every call checks the id
  // first: "validation.required" when blank, "validation.too_long" over 128 bytes.

  // "resource.not_found" when there is no record.
  Result<settings::Employee> Employee(const Context& ctx, const tenant::ID& tenant, std::string_view accountID) const;
  // Creates or overwrites; the last writer wins. A position code that is no position is
  // "validation.malformed" for "positions".
  [[nodiscard]] Error SaveEmployee(const Context& ctx, const tenant::ID& tenant,
                                   const settings::Employee& employee) const;
  // Reads, changes and writes (or removes) the record in one transaction, writing at the version read;
  // the written employee always keeps the requested id. A concurrent writer makes the store run the
  // change again or gives "resource.conflict"; the change's own application errors come back as they are.
  Result<EmployeeUpdate> ChangeEmployee(const Context& ctx, const tenant::ID& tenant, std::string_view accountID,
                                        const EmployeeChange& change) const;
  // "resource.not_found" when there is no record.
  [[nodiscard]] Error DeleteEmployee(const Context& ctx, const tenant::ID& tenant, std::string_view accountID) const;
  // One page of the staff in byte order of account id.
  Result<EmployeePage> Employees(const Context& ctx, const tenant::ID& tenant, const EmployeeQuery& query) const;

  // The letterhead from the "pharmacy" section; empty without a document.
  Result<settings::Letterhead> Letterhead(const Context& ctx, const tenant::ID& tenant) const;
  // The configured logo address, trimmed; "" when none.
  Result<std::string> LogoURL(const Context& ctx, const tenant::ID& tenant) const;
  // The stored logo, nullopt when there is none. The logo calls answer "tenant.unknown" for a missing
  // pharmacy scope.
  Result<std::optional<settings::Logo>> Logo(const Context& ctx, const tenant::ID& tenant) const;
  // Creates or replaces the stored logo; the last writer wins.
  [[nodiscard]] Error SaveLogo(const Context& ctx, const tenant::ID& tenant, const settings::Logo& logo) const;
  // Stores a fetched logo unless an upload is stored: reads and writes the logo in one transaction at the
  // version read, so an upload made while the image was being fetched is never replaced. Answers the
  // logo that is stored afterwards: the fetched one, or the upload unchanged.
  Result<settings::Logo> SaveFetchedLogo(const Context& ctx, const tenant::ID& tenant,
                                         const settings::Logo& logo) const;
  // Removing an absent logo succeeds.
  [[nodiscard]] Error DeleteLogo(const Context& ctx, const tenant::ID& tenant) const;

 private:
  friend class RepositoryTestAccess;

  // Without expected, the stored hash is not compared.
  Error setAnalyticsAdminHash(const Context& ctx, const tenant::ID& tenant, std::optional<std::string_view> expected,
                              std::string_view hash) const;

  // The stored record, nullopt when there is none.
  Result<std::optional<store::Record>> read(const Context& ctx, const tenant::ID& tenant) const;
  // read, reduced to the payload; no object check.
  Result<std::optional<std::string>> body(const Context& ctx, const tenant::ID& tenant) const;
  // The stored boolean at path, or def when there is no document or the member is absent or not a
  // boolean. A read error comes back beside def as it is; a lookup error as "internal.error".
  std::pair<bool, Error> flagOr(const Context& ctx, const tenant::ID& tenant, bool def, const Path& path) const;

  std::shared_ptr<store::Store> store_;
};

std::shared_ptr<Repository> New(std::shared_ptr<store::Store> store);

}  // namespace veltrano::repository::settings
