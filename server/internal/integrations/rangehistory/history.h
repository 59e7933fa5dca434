// The stored order range history of one pharmacy: the orders read by censuses of creation-time spans.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::rangehistory {

// The span [Start, End) one census read, and when.
struct HistoryWindow {
  time::Time Start;
  time::Time End;
  time::Time ReadAt;

  static void JsonFields(json::Fields<HistoryWindow>& f) {
    f.Field("Start", &HistoryWindow::Start);
    f.Field("End", &HistoryWindow::End);
    f.Field("ReadAt", &HistoryWindow::ReadAt);
  }
  friend bool operator==(const HistoryWindow&, const HistoryWindow&) = default;
};

// Stored whole with its field names as members; ReadAt is the stored copy's fetch time.
struct HistorySnapshot {
  time::Time Start;
  time::Time End;
  time::Time ReadAt;
  time::Time NextBatch;
  std::vector<shop::Order> Rows;
  std::map<std::string, bool> Complete;
  std::map<std::string, time::Time> Attempted;
  std::uint64_t Revision = 0;
  std::uint64_t Published = 0;
  std::vector<HistoryWindow> Windows;

  static void JsonFields(json::Fields<HistorySnapshot>& f) {
    f.Field("Start", &HistorySnapshot::Start);
    f.Field("End", &HistorySnapshot::End);
    f.Field("ReadAt", &HistorySnapshot::ReadAt);
    f.Field("NextBatch", &HistorySnapshot::NextBatch);
    f.Field("Rows", &HistorySnapshot::Rows);
    f.Field("Complete", &HistorySnapshot::Complete);
    f.Field("Attempted", &HistorySnapshot::Attempted);
    f.Field("Revision", &HistorySnapshot::Revision);
    f.Field("Published", &HistorySnapshot::Published);
    f.Field("Windows", &HistorySnapshot::Windows);
  }
  friend bool operator==(const HistorySnapshot&, const HistorySnapshot&) = default;
};

class HistoryStore {
 public:
  virtual ~HistoryStore() = default;
  // nullopt when none was stored.
  virtual Result<std::optional<HistorySnapshot>> LoadHistory(const Context& ctx, const tenant::ID& tenant) const = 0;
  [[nodiscard]] virtual Error SaveHistory(const Context& ctx, const tenant::ID& tenant,
                                          const HistorySnapshot& history) const = 0;
};

}  // namespace veltrano::rangehistory
