// Routes the process logger into a recorder for the life of the value.
#pragma once

#include <memory>
#include <vector>

#include "base/log/log.h"
#include "server/app/common/testlog_test.h"

namespace veltrano::app {

class CapturedLog {
 public:
  CapturedLog() : previous_(log::Default()), recorder_(std::make_shared<Recorder>()) {
    log::SetDefault(log::Logger(recorder_));
  }
  ~CapturedLog() { log::SetDefault(previous_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::vector<log::Record> Records() {
    std::lock_guard lock(recorder_->mu);
    return recorder_->records;
  }

 private:
  log::Logger previous_;
  std::shared_ptr<Recorder> recorder_;
};

}  // namespace veltrano::app
