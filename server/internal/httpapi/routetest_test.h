// Small helpers of the package's tests: a log handler that keeps the level of every record, and the
// code of an error envelope.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/http/http.h"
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

// The "code" of an error envelope, "" when the answer has none.
inline std::string ErrorCode(const http::ResponseRecorder& rec) {
  auto pos = rec.Body.find("\"code\":\"");
  if (pos == std::string::npos) return "";
  pos += 8;
  return rec.Body.substr(pos, rec.Body.find('"', pos) - pos);
}

}  // namespace veltrano::httpapi
