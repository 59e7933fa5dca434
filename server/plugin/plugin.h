// The contract between the server and its plug-ins: what a plug-in declares once at start (its id, the
// plug-ins it requires, its store collections, the builders of its routes and jobs, its printable
// documents and its label layouts), the host its code is called with, and the label services and
// layout helpers it reaches through that host.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/fwd.h"
#include "base/time/time.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/documents/documents.h"
#include "server/internal/documents/label/label.h"
#include "server/internal/labellayout/labellayout.h"
#include "server/internal/store/retention/retention.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::plugin {

// ---- errors plug-ins match (by error matching, never by text) ----

// The store's own sentinels, the same values.
inline const Error ErrNotFound = store::kErrNotFound;
inline const Error ErrAlreadyExists = store::kErrAlreadyExists;
inline const Error ErrVersionConflict = store::kErrVersionConflict;
inline const apperr::Error ErrNotConfigured = apperr::Conflict("plugin.not_configured");
inline const apperr::Error ErrLabelValueUnknown = apperr::Conflict("document.label_value_unknown");
inline const apperr::Error ErrLayoutInvalid = apperr::Invalid("plugin.layout_invalid");
inline const apperr::Error ErrInvalidParameter = apperr::Invalid("request.invalid_parameter");
inline const Error ErrForeignCollection = errors::New("plugin: the collection belongs to somebody else");

// Ids, collection names, document keys and job names: kebab-case of at most this many characters.
inline constexpr std::size_t kMaxNameLength = 40;
inline constexpr std::string_view kRoutePrefix = "/api/v1/plugins/";
inline constexpr std::string_view kAdministrationPrefix = "/api/v1/server-management/plugins/";

// ---- label records ----

// A label kind with the caption staff see.
struct LabelKindInfo {
  std::string Kind;
  std::string Caption;

  static void JsonFields(json::Fields<LabelKindInfo>& f);
  friend bool operator==(const LabelKindInfo&, const LabelKindInfo&) = default;
};

// A record the label designer previews a label with: an order or a batch.
struct LabelRecord {
  std::string ID;
  std::string Caption;

  static void JsonFields(json::Fields<LabelRecord>& f);
  friend bool operator==(const LabelRecord&, const LabelRecord&) = default;
};

// The values a label of a kind shows, and the stored logo as a data address (empty when none). Written
// as {"lines", "variables", "logo"}.
struct LabelContent {
  documents::label::Values Values;
  std::string LogoURL;
};
void to_json(json::Writer& w, const LabelContent& c);

// The glyph widths the PDF writer measures label text by, in thousandths of an em, by the low byte of
// each encoded character.
struct LabelTypeMetrics {
  std::vector<std::uint16_t> Regular;
  std::vector<std::uint16_t> Bold;

  static void JsonFields(json::Fields<LabelTypeMetrics>& f);
};

// How legible a layout prints on one label roll when scaled to fit it.
struct LabelRollLegibility {
  std::string Paper;
  double WidthMM = 0;
  double HeightMM = 0;
  double Factor = 0;
  double SmallestTypePt = 0;
  double FloorPt = 0;
  bool Legible = false;

  static void JsonFields(json::Fields<LabelRollLegibility>& f);
  friend bool operator==(const LabelRollLegibility&, const LabelRollLegibility&) = default;
};

// What the label designer asks of the server to show a design with real data.
class LabelPreviewService {
 public:
  virtual ~LabelPreviewService() = default;
  virtual Result<std::vector<LabelRecord>> Records(const Context& ctx, const tenant::ID& pharmacy,
                                                   const labellayout::Kind& kind) = 0;
  // An empty record gives the kind's samples.
  virtual Result<LabelContent> Content(const Context& ctx, const tenant::ID& pharmacy, const labellayout::Kind& kind,
                                       std::string_view record) = 0;
  virtual Result<std::string> Draw(const Context& ctx, const tenant::ID& pharmacy, std::string_view record,
                                   const labellayout::Layout& layout) = 0;
};

// ---- order status changes ----

struct OrderMail {
  std::string TemplateID = {};
  bool Bcc = false;
  std::optional<std::string> Subject = std::nullopt;
  std::optional<std::string> Text = std::nullopt;
  std::map<std::string, std::string> Values = {};  // placeholder name to text
};

struct StatusChange {
  std::string OrderNumber = {};
  std::string Status = {};  // the wire name: "pickupready", "complete", ...
  std::optional<OrderMail> Mail = std::nullopt;
  bool Unattended = false;  // no person at a workstation made the change
  bool Resend = false;
};

struct StatusChanged {
  bool Changed = false;
  bool Queued = false;  // the write to the partner platform was queued
  std::string JobID;    // of the queued partner write; empty when none
};

class OrderService {
 public:
  virtual ~OrderService() = default;
  virtual Result<StatusChanged> ChangeStatus(const Context& ctx, const tenant::ID& pharmacy,
                                             const StatusChange& change) = 0;
};

// ---- the host ----

// What the server offers every plug-in besides its store; each member may be absent.
struct Services {
  std::shared_ptr<OrderService> Orders = nullptr;
  std::optional<time::Zone> Location = std::nullopt;  // the pharmacy's time zone
  std::vector<LabelKindInfo> LabelKinds = {};
  std::shared_ptr<LabelPreviewService> LabelPreviews = nullptr;
};

struct Plugin;

// The store's documents seen through one plug-in: only its own collections, no blind indexes. Results
// and errors are the store's.
class Documents {
 public:
  Documents(std::shared_ptr<store::Store> st, std::shared_ptr<const plugin::Plugin> p)
      : st_(std::move(st)), plugin_(std::move(p)) {}

  Result<store::Record> Get(const Context& ctx, const tenant::ID& pharmacy, const store::Collection& c,
                            std::string_view id) const;
  Result<store::Record> Put(const Context& ctx, const tenant::ID& pharmacy, const store::Collection& c,
                            const store::PutRequest& req) const;
  [[nodiscard]] Error Delete(const Context& ctx, const tenant::ID& pharmacy, const store::Collection& c,
                             std::string_view id) const;
  Result<store::Page> List(const Context& ctx, const tenant::ID& pharmacy, const store::Collection& c,
                           const store::ListQuery& q) const;

 private:
  // The store's documents once the collection is found to be the plug-in's.
  Result<store::Documents*> owned(const store::Collection& c) const;

  std::shared_ptr<store::Store> st_;
  std::shared_ptr<const plugin::Plugin> plugin_;
};

// Order status changes for one plug-in: a customer mail may use only the plug-in's own placeholders.
class Orders {
 public:
  Orders(std::shared_ptr<OrderService> service, std::shared_ptr<const plugin::Plugin> p)
      : service_(std::move(service)), plugin_(std::move(p)) {}

  Result<StatusChanged> ChangeStatus(const Context& ctx, const tenant::ID& pharmacy, const StatusChange& change) const;

 private:
  std::shared_ptr<OrderService> service_;
  std::shared_ptr<const plugin::Plugin> plugin_;
};

// What a plug-in's builders, handlers, jobs and label functions are called with. A plain value without
// state of its own; inside InTx its store is the transaction's, valid only while fn runs.
struct Host {
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<const plugin::Plugin> Plugin;
  std::shared_ptr<time::Clock> Clock;
  plugin::Services Services;

  // The clock's time (the system clock's when none is set).
  time::Time Now() const;
  // The services' zone, else UTC.
  time::Zone Location() const;
  plugin::Orders Orders() const;
  // The plug-in's collection of that short name; an undeclared name panics.
  store::Collection Collection(std::string_view name) const;
  plugin::Documents Documents() const;
  // Runs fn with a copy of the host bound to one store transaction; fn may run up to five times when
  // transactions conflict, so it must do nothing outside the transaction. Nested, it joins the open one.
  [[nodiscard]] Error InTx(const Context& ctx, const std::function<Error(const Host& tx)>& fn) const;

  // A copy of the label kinds the server knows.
  std::vector<LabelKindInfo> LabelKinds() const;
  // The preview service's records; none without a preview service.
  Result<std::vector<LabelRecord>> LabelRecords(const Context& ctx, const tenant::ID& pharmacy,
                                                const labellayout::Kind& kind) const;
  // Without a preview service only the samples (an empty record) are known.
  Result<plugin::LabelContent> LabelContent(const Context& ctx, const tenant::ID& pharmacy,
                                            const labellayout::Kind& kind, std::string_view record) const;
  // The layout drawn for the record as PDF; a layout the label renderer refuses is ErrLayoutInvalid.
  Result<std::string> PreviewLabel(const Context& ctx, const tenant::ID& pharmacy, const labellayout::Layout& layout,
                                   std::string_view record) const;
};

inline Host NewHost(std::shared_ptr<store::Store> store, std::shared_ptr<const Plugin> p,
                    std::shared_ptr<time::Clock> clock, Services services) {
  return Host{std::move(store), std::move(p), std::move(clock), std::move(services)};
}

// The pharmacy the host's admission put into the context; the empty id when none did.
tenant::ID PharmacyOf(const Context& ctx);
Context WithPharmacy(const Context& ctx, const tenant::ID& pharmacy);

// ---- the declaration ----

// The order a plug-in's label is filled from.
struct DocumentOrder {
  std::string Number;  // as the print request gave it
  double Value = 0;    // the order total in euros
  bool ValueKnown = false;
  std::vector<std::string> PZNs;  // trimmed, in item order, empty ones kept
};

struct LabelField {
  std::string Caption;
  std::string Value;
};

// What a plug-in's label function answers: a title, caption/value fields and the text of a QR symbol.
struct Label {
  std::string Title;
  std::vector<LabelField> Fields;
  std::string Code;
};

using LabelFunc =
    std::function<Result<plugin::Label>(const Context& ctx, const DocumentOrder& order, const Host& host)>;

// A printable document a plug-in declares.
struct Document {
  std::string Key;
  std::string Caption;
  std::vector<std::string> Channels;  // "pickup", "shipping"; empty: any
  LabelFunc Label;
};

struct DeclaredDocument {
  documents::Type Type;
  plugin::Document Document;
};

// The plug-in's layout of a label kind: (layout, found) or an error.
using LabelLayoutSource = std::function<std::tuple<labellayout::Layout, bool, Error>(
    const Context& ctx, const Host& host, const labellayout::Kind& kind)>;

// How a collection's payloads are kept: sealed per pharmacy or as they are.
enum class DataClass : int { Undeclared = 0, Encrypted = 1, Plain = 2 };

// Whether SQL backups carry a collection, and why; a default value is undecided.
class Backup {
 public:
  Backup() = default;
  bool Decided() const { return decided_; }
  bool Carried() const { return carry_; }
  const std::string& Why() const { return why_; }

 private:
  friend Backup CarryInBackups(std::string why);
  friend Backup OmitFromBackups(std::string why);
  bool decided_ = false;
  bool carry_ = false;
  std::string why_;
};
Backup CarryInBackups(std::string why);
Backup OmitFromBackups(std::string why);

// How long a collection's records are kept, and why; a default value is undecided.
class Retention {
 public:
  enum class Kind : int { Undecided = 0, Forever = 1, Bounded = 2 };

  Retention() = default;
  Retention::Kind Decision() const { return kind_; }
  const store::retention::Bound& Bound() const { return bound_; }
  const std::string& Why() const { return why_; }

 private:
  friend Retention KeepForever(std::string why);
  friend Retention MaxAge(time::Duration age);
  friend Retention MaxEntries(int count);
  Retention::Kind kind_ = Kind::Undecided;
  store::retention::Bound bound_;
  std::string why_;
};
Retention KeepForever(std::string why);
Retention MaxAge(time::Duration age);
Retention MaxEntries(int count);

// One collection of a declaration; the store name is "plugin.<id>.<Name>".
struct CollectionSpec {
  std::string Name;
  DataClass Class = DataClass::Undeclared;
  plugin::Backup Backup;
  plugin::Retention Retention;
};

// One route of a plug-in, its path below the plug-in's prefix ("/notes/{id}").
class Route {
 public:
  Route() = default;
  Route(std::string method, std::string path, http::HandlerFn handler)
      : Method(std::move(method)), Path(std::move(path)), Handler(std::move(handler)) {}

  std::string Method;
  std::string Path;
  http::HandlerFn Handler;

  // Method, a blank, the prefix of its kind, the plug-in id, then Path.
  std::string Pattern() const;
  // The owning plug-in's id.
  const std::string& Plugin() const { return plugin_; }
  bool Administration() const { return administration_; }

 private:
  friend struct plugin::Plugin;
  std::string plugin_;
  bool administration_ = false;
};

// One background job: Run does one pass and answers how long to wait before the next.
struct Job {
  std::string Name;
  std::function<time::Duration(const Context& ctx)> Run;
};

using RouteBuilder = std::function<std::vector<Route>(const Host& host)>;
using JobBuilder = std::function<std::vector<Job>(const Host& host)>;

// A declared plug-in. Define builds it and nobody changes it afterwards; it is shared without locking.
struct Plugin {
  std::string ID;
  std::vector<DeclaredDocument> Documents;  // in declaration order
  LabelLayoutSource LabelLayout;            // may be empty
  // The ids of the plug-ins that must be effective for this one; absent when none was declared.
  std::optional<std::vector<std::string>> Requires;
  // The store collections by their short names.
  std::map<std::string, store::Collection, std::less<>> Collections;
  // Each may be empty.
  RouteBuilder BuildRoutes;
  RouteBuilder BuildAdministration;
  JobBuilder BuildJobs;

  // An undeclared short name is a programming error and panics.
  store::Collection Collection(std::string_view name) const;
  // The checked routes of the builders, for a host; the first fault returns no routes.
  Result<std::vector<Route>> Routes(const Host& host) const;
  Result<std::vector<Route>> Administration(const Host& host) const;
  Result<std::vector<Job>> Jobs(const Host& host) const;
  // The id in upper case, "-" as "_", then "_": what the plug-in's mail placeholders begin with.
  std::string PlaceholderPrefix() const;

 private:
  Result<std::vector<Route>> routesOf(const RouteBuilder& builder, const Host& host, bool administration) const;
};

// Checks the whole declaration, then registers the collections (with their backup and retention
// decisions) and the documents, and returns the plug-in. Start-up only; any fault panics with
// "plugin: " and its message, and what was registered before the fault stays registered.
std::shared_ptr<const Plugin> Define(std::string id, std::optional<std::vector<std::string>> requirements,
                                     std::vector<CollectionSpec> collections, RouteBuilder routes,
                                     RouteBuilder administration, JobBuilder jobs, std::vector<Document> documents,
                                     LabelLayoutSource labelLayout);

// ---- layout helpers over the label layout model ----

// The label renderer's preview with sample values; a layout it refuses is ErrLayoutInvalid.
Result<std::string> PreviewLabelLayout(const labellayout::Layout& layout);
// The full rule check of a layout being saved.
std::vector<labellayout::Problem> ValidateLabelLayout(const labellayout::Layout& layout);
std::vector<labellayout::Problem> LabelLayoutWarnings(const labellayout::Layout& layout);
// One row per label roll with a known size, in the rolls' order; none for a sheet kind or a page outside
// 42.52 to 850.39 points (15 to 300 mm).
std::vector<LabelRollLegibility> LabelLayoutLegibility(const labellayout::Layout& layout);
std::vector<labellayout::Field> LabelLayoutFields(const labellayout::Kind& kind);
std::vector<labellayout::Variable> LabelLayoutVariables(const labellayout::Kind& kind);
labellayout::Layout StandardLabelLayout(const labellayout::Kind& kind);
LabelTypeMetrics LabelLayoutTypeMetrics();

}  // namespace veltrano::plugin
