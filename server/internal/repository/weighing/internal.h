// The stored forms of the weighing journal, shared by the protocol, capture and listing code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/domain/weighing/record.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::weighing::detail {

namespace domain = veltrano::weighing;

struct accountRow {
  std::string id;
  std::string username;
  std::string role;
  std::string source;
  std::string tenant;
  static void JsonFields(json::Fields<accountRow>& f);
};

struct drawingRow {
  std::string image;
  static void JsonFields(json::Fields<drawingRow>& f);
};

struct certificateRow {
  std::string subject;
  std::string serial;
  std::optional<std::vector<std::string>> chain;  // null when empty
  static void JsonFields(json::Fields<certificateRow>& f);
};

struct releaseRow {
  std::int64_t payloadVersion = 0;
  std::optional<accountRow> account;
  std::optional<drawingRow> drawing;
  std::string kind;
  std::string algorithm;
  std::string value;
  std::string signedBy;
  std::string signedAt;
  std::string container;
  certificateRow certificate;
  static void JsonFields(json::Fields<releaseRow>& f);
};

// The release object of a record; the all-empty object for no release.
releaseRow encodeRelease(const domain::Release& release);
// An all-empty object is no release; otherwise the stored release, which must validate.
Result<domain::Release> decodeRelease(const releaseRow& row);

// RFC 3339 in UTC with "Z" and the fraction only when non-zero, without trailing zeros.
std::string utcText(const time::Time& t);

// The journal payload of a record.
Result<std::string> encodeRecord(const domain::Record& record);
// A payload of another kind gives nullopt without error.
Result<std::optional<domain::Record>> decodeRecord(std::string_view payload);
Result<domain::Comparison> decodeComparison(std::string_view status, std::int64_t targetMg, std::int64_t measuredMg,
                                            std::int64_t deviationMg, std::int64_t toleranceMg,
                                            std::int64_t tolerancePermyriad, std::int64_t tolerancePositionMg);

// Visits the protocol records from the newest journal entry back; visit answers whether to go on.
using RecordVisit = std::function<Result<bool>(const domain::Record&)>;
[[nodiscard]] Error eachRecordNewestFirst(const Context& ctx, store::Store& s, const tenant::ID& t,
                                          const RecordVisit& visit);

// The newest revision of order through s (a store or a transaction).
Result<domain::Record> latestIn(const Context& ctx, store::Store& s, const tenant::ID& t,
                                const domain::OrderNumber& order);
// The error for an entry under an order's reference that is not that order's weighing record.
Error foreignEntry(std::int64_t seq, const domain::OrderNumber& order);

// The receipt of key through s; kErrCaptureNotFound when there is none.
Result<domain::CaptureReceipt> captureIn(const Context& ctx, store::Store& s, const tenant::ID& t,
                                         const domain::CaptureKey& key);

inline constexpr std::string_view kRecordKind = "weighing";
inline constexpr std::string_view kCaptureKind = "weighing-capture";
inline constexpr std::string_view kCaptureRefPrefix = "weighing-capture:";

}  // namespace veltrano::repository::weighing::detail
