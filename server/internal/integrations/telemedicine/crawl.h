// The prescription and catalogue crawls of the dashboard's paged views: their resumable states, the
// plan, the history window, the collection of rows and the merge with newer open rows. Package-internal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/integrations/telemedicine/rows.h"
#include "server/internal/integrations/zeredivaview/zeredivaview.h"
#include "server/internal/platform/progress/progress.h"

namespace veltrano::telemedicine {

inline constexpr std::int64_t kViewPageSize = 50;
inline constexpr int kPrescriptionPageCeiling = 100;
inline constexpr int kCataloguePageCeiling = 40;
// From this page on a page whose rows ignore the status filter ends the status.
inline constexpr int kIgnoredFilterPageLimit = 20;
// A saved crawl older than this starts afresh.
inline constexpr time::Duration kCrawlResumeLimit = std::chrono::seconds(7200);

// The warm cell of the held prescriptions.
inline constexpr std::string_view kPrescriptionCell = "prescriptions:alle";
inline constexpr std::string_view kPrescriptionViewPath = "/api/v1/views/prescriptions/prescriptions/";
inline constexpr std::string_view kCatalogueViewPath = "/api/v1/views/wawi/products/";

// "new", "confirmed", "canceled", "complete": the full crawl's statuses; the first two are the open ones.
const std::vector<prescriptions::Status>& fullCrawlStatuses();
std::vector<prescriptions::Status> openCrawlStatuses();
bool closedStatus(const prescriptions::Status& s);

// Pages expected and read; a progress sink.
class crawlTally final : public progress::Sink, public std::enable_shared_from_this<crawlTally> {
 public:
  void Expect(std::int64_t count) override;
  void Advance(std::int64_t count) override;
  bool progressed() const;
  // (expected, done).
  std::pair<std::int64_t, std::int64_t> counts() const;
  // Reports the counts so far to ctx's sink and returns a context whose later counts reach both.
  Context continueOn(const Context& ctx);

 private:
  mutable std::mutex mu_;
  std::int64_t expected_ = 0;
  std::int64_t done_ = 0;
};

// The position inside one view crawl.
template <class Row>
struct viewCursor {
  int page = 0;  // below 1 means 1
  std::vector<Row> rows;
  bool known = false;
};

// The request body of a crawl page: never a sort.
struct viewRequest {
  zeredivaview::Pagination pagination;
  std::optional<zeredivaview::Filters> filters;
  static void JsonFields(json::Fields<viewRequest>& f) {
    f.Field("pagination", &viewRequest::pagination);
    f.Field("filters", &viewRequest::filters, json::kOmitEmpty);
  }
};

// The view path (without the pharmacy id), the page ceiling and the filters of one view crawl.
struct viewBounds {
  std::string path;
  int ceiling = 0;
  std::optional<zeredivaview::Filters> filters;
};

viewBounds prescriptionCrawl(const prescriptions::Status& status);

// Whether every row's status is the trimmed status; true for an empty page.
bool filterHonoured(const std::vector<rawPrescription>& rows, const prescriptions::Status& status);
// Created on or after 00:00 UTC of the calendar date days before now (that date read at now's offset);
// every row with days 0 or less, none with an unreadable time.
bool prescriptionInsideWindow(std::string_view createdAt, time::Time now, int days);
// Sorted by creation time text, newest first; equal texts keep their order.
std::vector<prescriptions::Prescription> newestFirst(std::vector<prescriptions::Prescription> rows);
// The full crawl's closed rows, the held rows that are new, marked or inside the window, and the full
// rows the held list does not know; newest first.
std::vector<prescriptions::Prescription> keepNewerOpenRows(std::vector<prescriptions::Prescription> full,
                                                           const std::vector<prescriptions::Prescription>& held,
                                                           time::Time now, int days);

struct prescriptionCrawlState {
  bool planned = false;
  std::vector<prescriptions::Status> statuses;
  int days = 0;
  std::size_t next = 0;
  std::vector<prescriptions::Prescription> rows;
  std::unordered_map<std::string, std::size_t> seen;
  viewCursor<prescriptions::Prescription> cursor;
  time::Time startedAt;
  std::shared_ptr<crawlTally> tally = std::make_shared<crawlTally>();
  std::string phase;
  std::optional<std::unordered_map<std::string, prescriptions::Prescription>> held;
  std::int64_t openReadAfter = 0;
  bool openRestarted = false;
  std::int64_t sourceEpoch = 0;

  // "new" rows always, others inside the window; a repeated id keeps its first position and takes the
  // later row.
  void collect(std::vector<prescriptions::Prescription> page, time::Time now);
  // Back to the first status with nothing collected.
  void restartLists();
};

struct catalogueCrawlState {
  std::size_t next = 0;
  std::vector<prescriptions::CatalogProduct> rows;
  viewCursor<prescriptions::CatalogProduct> cursor;
  time::Time startedAt;
  std::shared_ptr<crawlTally> tally = std::make_shared<crawlTally>();
  std::string phase;
};

// One catalogue pass: its category and filters.
struct cataloguePass {
  std::string category;
  zeredivaview::Filters filters;
};
// The flower pass, then the extract pass.
const std::vector<cataloguePass>& cataloguePasses();
// Each id once, at the position of its first row with the content of its last.
std::vector<prescriptions::CatalogProduct> distinctProducts(std::vector<prescriptions::CatalogProduct> rows);

// The crawls saved for the next run.
class crawlResume {
 public:
  prescriptionCrawlState takePrescriptions(time::Time now);
  void keepPrescriptions(prescriptionCrawlState state, const Error& result);
  catalogueCrawlState takeCatalogue(time::Time now);
  void keepCatalogue(catalogueCrawlState state, const Error& result);

 private:
  std::mutex mu_;
  std::optional<prescriptionCrawlState> prescriptions_;
  std::optional<catalogueCrawlState> catalogue_;
};

// The warning of a status crawl that reached its ceiling.
void warnCrawlCeiling(const Context& ctx, const prescriptions::Status& status, const viewBounds& bounds,
                      std::size_t rowCount);
// The warning of a crawl that ended with an error; nothing when it succeeded.
void logCrawlStop(const Context& ctx, std::string_view crawl, std::string_view phase, std::size_t list, int page,
                  const crawlTally& tally, const Error& result);

}  // namespace veltrano::telemedicine
