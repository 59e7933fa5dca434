// A one-shot flag the window's pages pass on: the sign-in page marks it right before it moves to the
// start page, the shell takes it once to decide whether to greet.
#pragma once

#include <mutex>

namespace veltrano::handoff {

class Flag {
 public:
  // Several marks before a take count once.
  void Mark();
  // Whether a mark was pending; resets it.
  bool Take();

 private:
  std::mutex mu_;
  bool pending_ = false;
};

}  // namespace veltrano::handoff
