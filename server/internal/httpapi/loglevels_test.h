// A log handler for tests that keeps the level of every record.
#pragma once

#include <mutex>
#include <vector>

#include "base/log/log.h"

namespace veltrano::httpapi {

class Levels final : public log::Handler {
 public:
  bool Enabled(const Context&, log::Level) const override { return true; }
  veltrano::Error Handle(const Context&, const log::Record& r) override {
    std::lock_guard lock(mu);
    levels.push_back(r.level);
    return {};
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override { return nullptr; }
  std::shared_ptr<log::Handler> WithGroup(std::string) const override { return nullptr; }
  std::mutex mu;
  std::vector<log::Level> levels;
};

}  // namespace veltrano::httpapi
