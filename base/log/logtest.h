// For tests: a log handler that keeps every record it is handed.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.h"

namespace veltrano::log {

class Recorder final : public Handler {
 public:
  bool Enabled(const Context&, Level) const override { return true; }
  // Stores a copy under the lock, so loggers on several threads may share one Recorder.
  veltrano::Error Handle(const Context&, const Record& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
    return {};
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) const override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string) const override { return nullptr; }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return records.size();
  }

  // Guards records. Hold it when reading records directly while another thread may still log;
  // Count takes it itself.
  std::mutex mu;
  std::vector<Record> records;
};

}  // namespace veltrano::log
