// Runs a function when the scope ends, on every way out.
#pragma once

#include <functional>
#include <utility>

namespace veltrano {

class Defer {
 public:
  explicit Defer(std::function<void()> f) : f_(std::move(f)) {}
  ~Defer() {
    if (f_) f_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> f_;
};

}  // namespace veltrano
