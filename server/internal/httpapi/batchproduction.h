// The Defektur batch production area of the API: the batch views, the batch fault mapper, the gates
// every batch route passes, and the routes that read, delete, weigh and sell batches.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/batchproduction/release.h"
#include "server/internal/domain/production/production.h"
#include "server/internal/httpapi/accountsessions.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/paging/paging.h"
#include "server/internal/httpapi/qes_route.h"
#include "server/internal/httpapi/releaseproof.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::httpapi {

struct batchProductView {
  std::string name, key, id, pzn, category, kind, genetics, producer, thc, cbd;
  bool irradiated = false;
  static void JsonFields(json::Fields<batchProductView>& f);
};

struct batchProductTypeView {
  std::string key, plausibilityDocNumber, manufactureDocNumber, inspectionDocNumber, releasedBy;
  response::Instant releasedAt;
  static void JsonFields(json::Fields<batchProductTypeView>& f);
};

struct batchReleaseView {
  std::string signatureImage;
  std::string kind;
  std::string algorithm;
  std::string signedBy;
  response::Instant signedAt;
  std::string integrity;
  std::string reason;
  std::optional<response::Instant> restoredFrom;
  std::string certificateSubject, certificateSerial;
  std::string container;
  bool qualifiedContainer = false;
  static void JsonFields(json::Fields<batchReleaseView>& f);
};

struct batchDocument {
  std::string batchNumber, sourceBatch, day;
  batchProductView product;
  std::string applicationRoute, correctionFactor, targetContent;
  std::optional<batchProductTypeView> productType;
  std::int64_t fillWeightMg = 0;
  int packageCount = 0;
  std::int64_t totalWeightMg = 0;
  response::Instant producedAt, useByDate;
  bool expired = false;
  std::string op, inspection, storageLocation, notes, scale;  // op: "operator"
  std::vector<std::int64_t> weighedAmountsMg;
  int soldCount = 0;
  int remaining = 0;
  std::string status;
  std::optional<batchReleaseView> release;
  response::Instant createdAt, updatedAt;
  static void JsonFields(json::Fields<batchDocument>& f);
};

struct batchProductQuota {
  std::string key, productName, pzn;
  int produced = 0;
  int remaining = 0;
  static void JsonFields(json::Fields<batchProductQuota>& f);
};

struct batchQuota {
  int limit = production::kMaxPackagesPerDay;
  int produced = 0;
  std::vector<batchProductQuota> products;
  static void JsonFields(json::Fields<batchQuota>& f);
};

struct batchShelfLifeView {
  int amount = 0;
  std::string unit;
  static void JsonFields(json::Fields<batchShelfLifeView>& f);
};

struct batchSummary {
  int total = 0, open = 0, released = 0, stock = 0, expired = 0, sold = 0;
  std::string day;
  int runs = 0;
  batchQuota quota;
  std::optional<batchShelfLifeView> shelfLife;
  static void JsonFields(json::Fields<batchSummary>& f);
};

// The batch list: a page of batch views, and the summary of a production day.
struct batchCollection {
  paging::Page<batchDocument> page;
  batchSummary summary;
  static void JsonFields(json::Fields<batchCollection>& f);
};

// The sort columns of the batch list.
const paging::Columns<batchproduction::Batch>& batchColumns();

// The view of a batch at now; never with the drawn signature image.
batchDocument documentOf(time::Time now, const batchproduction::Batch& batch,
                         const batchproduction::Integrity& integrity);
batchReleaseView batchReleaseViewOf(const batchproduction::Signature& signature,
                                    const batchproduction::Integrity& integrity);

// "YYYY-MM-DD" at midnight in location, only when it reads back unchanged.
std::pair<time::Time, bool> parseCalendarDay(std::string_view text, const time::Zone& location);
// A calendar day, or an RFC 3339 time in UTC ("Z") with at most three fraction digits.
std::pair<time::Time, bool> parseProductionDate(std::string_view text, const time::Zone& location);

// The API error for an error of batch production; anything else unchanged. A mapped error stays the cause.
Error batchFault(const Error& err);
Error quotaFault(const production::QuotaError& q);
Error usableUntilFault(const batchproduction::UsableUntilError& u);

// The shared steps of the area's handlers; each answers its own refusal and gives false then.
bool batchReady(http::ResponseWriter& w, const BatchProductionDeps& deps);
std::pair<tenant::ID, bool> batchScope(http::ResponseWriter& w, const http::Request& r);
std::pair<batchproduction::Batch, bool> loadBatch(http::ResponseWriter& w, const http::Request& r,
                                                  const BatchProductionDeps& deps, const tenant::ID& pharmacy);
// Writes one batch with its release-integrity header; the drawn image only for a verified release.
void answerBatch(http::ResponseWriter& w, const BatchProductionDeps& deps, const tenant::ID& pharmacy, int status,
                 const batchproduction::Batch& batch);

// Body of POST "/api/v1/batch-production".
struct batchCreateRequest {
  std::string productName, productKey, productId, pzn, category, productKind, genetics, producer, thc, cbd;
  bool irradiated = false;
  std::string sourceBatch;
  std::int64_t fillWeightMg = 0;
  int packageCount = 0;
  std::string applicationRoute, correctionFactor, targetContent, op, inspection, storageLocation, notes, scale;
  std::string producedAt, usableUntil;
  static void JsonFields(json::Fields<batchCreateRequest>& f);
};

struct batchWeightsRequest {
  std::vector<std::int64_t> weighedAmountsMg;
  static void JsonFields(json::Fields<batchWeightsRequest>& f);
};

struct batchSaleRequest {
  int quantity = 0;
  static void JsonFields(json::Fields<batchSaleRequest>& f);
};

// ---- Release ----

// Body of the single release; an empty method means none (internal).
struct batchReleaseRequest {
  std::string password;
  std::string method;
  std::string signatureImage;
  static void JsonFields(json::Fields<batchReleaseRequest>& f);
};

// Body of the collective release; a null or absent method means internal, an empty one is refused.
struct collectiveReleaseRequest {
  std::vector<std::string> batchNumbers;
  std::optional<std::string> method;
  std::string password;
  std::string signatureImage;
  static void JsonFields(json::Fields<collectiveReleaseRequest>& f);
};

struct collectiveOutcomeView {
  std::string batchNumber;
  bool ok = false;
  json::RawMessage error;
  static void JsonFields(json::Fields<collectiveOutcomeView>& f);
};

struct collectiveReleaseView {
  bool ok = false;
  bool partial = false;
  std::string method;
  std::int64_t signedCount = 0;
  std::int64_t failedCount = 0;
  std::vector<collectiveOutcomeView> outcomes;
  static void JsonFields(json::Fields<collectiveReleaseView>& f);
};

// Stores the released batch when the stored one is still the loaded one (UpdatedAt compared as instants);
// otherwise "batch.release_changed_under_signature" with the number.
Result<batchproduction::Batch> commitRelease(const Context& ctx, const BatchProductionDeps& deps,
                                             const tenant::ID& pharmacy, const batchproduction::Batch& loaded,
                                             const batchproduction::Batch& released);

// The checked collective body: the identifiers and the proof, or one "validation.failed".
struct collectiveRelease {
  std::vector<std::string> identifiers;
  releaseProof proof;
};
Result<collectiveRelease> readCollectiveRelease(const std::vector<std::string>& batch_numbers,
                                                std::optional<std::string_view> method, std::string_view password,
                                                std::string_view signature_image);

// The qualified-signature records of one request: the batch is read again for payload and commit.
class batchQESRecords final : public qesReleased {
 public:
  batchQESRecords(std::shared_ptr<const BatchProductionDeps> deps, tenant::ID scope, ReleaseApprover approver)
      : deps_(std::move(deps)), scope_(std::move(scope)), approver_(std::move(approver)) {}
  Result<std::string> Payload(const Context& ctx, std::string_view subject, const qes::Signature& sig) override;
  [[nodiscard]] veltrano::Error Commit(const Context& ctx, std::string_view subject,
                                       const qes::Signature& sig) override;
  void answerReleased(http::ResponseWriter& w) override;

 private:
  Result<batchproduction::Batch> open(const Context& ctx, std::string_view subject) const;
  batchproduction::Signature signatureOf(const qes::Signature& sig) const;

  std::shared_ptr<const BatchProductionDeps> deps_;
  tenant::ID scope_;
  ReleaseApprover approver_;
  std::optional<batchproduction::Batch> released_;
};

// ---- Coverage, fulfilment, operators and products ----

struct coverageRequest {
  std::vector<std::string> orderNumbers;
  static void JsonFields(json::Fields<coverageRequest>& f);
};

struct coverageMatchView {
  std::string batchProductionNumber, storageLocation, name;
  int packages = 0;
  int remaining = 0;
  int line = 0;
  static void JsonFields(json::Fields<coverageMatchView>& f);
};

struct coverageOrderView {
  std::string orderNumber;
  bool covered = false;
  std::string customer;
  std::string code;
  std::vector<coverageMatchView> matches;
  static void JsonFields(json::Fields<coverageOrderView>& f);
};

struct coverageView {
  std::vector<coverageOrderView> orders;
  static void JsonFields(json::Fields<coverageView>& f);
};

struct fulfilmentRequest {
  std::string orderNumber;
  static void JsonFields(json::Fields<fulfilmentRequest>& f);
};

struct fulfilmentAllocationView {
  std::string batchProductionNumber;
  int packages = 0;
  static void JsonFields(json::Fields<fulfilmentAllocationView>& f);
};

struct fulfilmentView {
  bool alreadyApplied = false;
  std::optional<response::Instant> appliedAt;
  std::vector<fulfilmentAllocationView> allocations;
  static void JsonFields(json::Fields<fulfilmentView>& f);
};

struct batchOperatorView {
  std::string id, name;
  static void JsonFields(json::Fields<batchOperatorView>& f);
};

struct batchOperatorsView {
  std::vector<batchOperatorView> operators;
  static void JsonFields(json::Fields<batchOperatorsView>& f);
};

struct productPickerRow {
  std::string id, name, kind, slug, pzn, thc, cbd;
  double stockGrams = 0;
  std::string stockBasis;
  static void JsonFields(json::Fields<productPickerRow>& f);
};

struct productPickerView {
  std::vector<productPickerRow> products;
  std::int64_t total = 0;
  bool truncated = false;
  static void JsonFields(json::Fields<productPickerView>& f);
};

coverageView coverageViewOf(const std::vector<batchproduction::CoverageOrder>& orders);
fulfilmentView fulfilmentViewOf(const batchproduction::FulfilmentResult& result);
// Active entries with a trimmed id and name, by name then id; roles are not looked at.
batchOperatorsView batchOperatorsOf(const std::vector<RosterEntry>& roster);
productPickerView productPickerOf(const inventory::Catalog& catalogue);

// The renderer's refusals as API errors; the renderer's error stays the cause, others pass unchanged.
Error batchDocumentFault(const Error& err);

}  // namespace veltrano::httpapi
