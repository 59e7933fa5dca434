// The protocol routes of the weighing area: the list with its filters, sorting and paging, one order's
// revision history, the check of the journal's hash chain, and the three ways to release protocols
// (station operator, collective by a pharmacist, qualified signature).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/json/record.h"
#include "server/internal/domain/weighing/record.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/handler.h"
#include "server/internal/httpapi/paging/paging.h"
#include "server/internal/httpapi/qes_route.h"
#include "server/internal/httpapi/weighing.h"

namespace veltrano::httpapi {

struct weighingProtocolSummaryView {
  std::int64_t all = 0;
  std::int64_t pending = 0;
  std::int64_t released = 0;
  static void JsonFields(json::Fields<weighingProtocolSummaryView>& f);
};

struct weighingProtocolListView {
  std::vector<weighingProtocolRow> protocols;
  std::int64_t count = 0;
  weighingProtocolSummaryView summary;
  std::optional<std::int64_t> page;  // both only when paging is on
  std::optional<std::int64_t> size;
  static void JsonFields(json::Fields<weighingProtocolListView>& f);
};

struct weighingProtocolHistoryView {
  std::string orderNumber;
  std::vector<weighingRecordView> revisions;
  std::int64_t count = 0;
  static void JsonFields(json::Fields<weighingProtocolHistoryView>& f);
};

struct weighingChainView {
  bool valid = false;
  std::uint64_t count = 0;
  std::optional<std::uint64_t> brokenAt;  // null for an intact chain
  std::string head;
  static void JsonFields(json::Fields<weighingChainView>& f);
};

// Body of the single release. "signedBy" is accepted and ignored: the station token names the operator.
struct weighingReleaseRequest {
  std::string signedBy;
  std::string stationToken;
  static void JsonFields(json::Fields<weighingReleaseRequest>& f);
};

struct collectiveProtocolRequest {
  std::vector<std::string> orderNumbers;
  std::string password;
  std::optional<std::string> method;
  std::optional<std::string> signatureImage;
  static void JsonFields(json::Fields<collectiveProtocolRequest>& f);
};

struct collectiveProtocolOutcomeView {
  std::string orderNumber;
  bool ok = false;
  json::RawMessage error;  // left out for a released entry
  static void JsonFields(json::Fields<collectiveProtocolOutcomeView>& f);
};

struct collectiveProtocolView {
  bool ok = false;
  bool partial = false;
  std::string method;
  std::int64_t signedCount = 0;
  std::int64_t failedCount = 0;
  std::vector<collectiveProtocolOutcomeView> outcomes;
  static void JsonFields(json::Fields<collectiveProtocolView>& f);
};

// The list query as read: limit 0 lists everything.
struct weighingProtocolQuery {
  int limit = 100;
  paging::Sorting sorting;
  std::string release;
  std::optional<paging::Window> window;
  bool grouped = false;
  std::string search;
};
// The parameters checked in the order limit, sort and order, release, page and size; the first refusal
// is returned.
Result<weighingProtocolQuery> readWeighingProtocolQuery(const net::Values& query);
// Sorting, the grouped cut, the summary, the release filter and the page over the service's rows.
weighingProtocolListView weighingProtocolListOf(std::vector<weighing::Summary> rows, const weighingProtocolQuery& q);

void handleProtocols(const WeighingDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleProtocolHistory(const WeighingDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleProtocolChain(const WeighingDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleProtocolRelease(const WeighingDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleCollectiveProtocolRelease(const WeighingDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleProtocolQESPrepare(const std::shared_ptr<const WeighingDeps>& deps, http::ResponseWriter& w,
                              http::Request& r);
void handleProtocolQESFinish(const std::shared_ptr<const WeighingDeps>& deps, http::ResponseWriter& w,
                             http::Request& r);

// The qualified-signature records of one pharmacy's protocols; keeps the revision the commit filed.
class protocolQESRecords final : public qesReleased {
 public:
  protocolQESRecords(std::shared_ptr<const WeighingDeps> deps, tenant::ID pharmacy)
      : deps_(std::move(deps)), pharmacy_(std::move(pharmacy)) {}
  Result<std::string> Payload(const Context& ctx, std::string_view id, const qes::Signature& sig) override;
  [[nodiscard]] veltrano::Error Commit(const Context& ctx, std::string_view id, const qes::Signature& sig) override;
  void answerReleased(http::ResponseWriter& w) override;

 private:
  std::shared_ptr<const WeighingDeps> deps_;
  tenant::ID pharmacy_;
  std::optional<weighing::Record> released_;
};

// The seven protocol patterns.
const std::vector<std::string_view>& weighingProtocolPatterns();
// The handler of one of the protocol patterns; empty for any other pattern.
http::HandlerFn weighingProtocolRoute(std::string_view pattern, const std::shared_ptr<const WeighingDeps>& deps);

}  // namespace veltrano::httpapi
