// A log handler for tests that keeps every record it is handed.
#pragma once

#include <mutex>
#include <vector>

#include "base/log/log.h"

namespace veltrano::app {

// Handle and Count take mu, so code under test may log from several threads while the test counts.
// Reading records directly goes round that lock and needs the logging to have ended.
class Recorder final : public log::Handler {
 public:
  // No level is filtered out.
  bool Enabled(const Context&, log::Level) const override { return true; }
  Error Handle(const Context&, const log::Record& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
    return Error();
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override { return nullptr; }
  std::shared_ptr<log::Handler> WithGroup(std::string) const override { return nullptr; }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return records.size();
  }

  std::mutex mu;
  std::vector<log::Record> records;
};

}  // namespace veltrano::app
