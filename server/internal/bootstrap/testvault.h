// Key-vault writes that stop after a number of them went through, as a program that is killed there.
#pragma once

#include "server/internal/bootstrap/vaultwrites.h"

namespace veltrano::bootstrap::testing {

inline const Error kErrStopped = errors::New("test: the program stopped before this write");

// Lets `allowed` creations, replacements and removals through; every later one writes nothing.
class StoppingWrites : public VaultWrites {
 public:
  explicit StoppingWrites(int allowed) : left_(allowed) {}
  Error Create(std::string_view path, std::string_view content, std::int64_t limit) override {
    return Stop() ? kErrStopped : VaultWrites::Create(path, content, limit);
  }
  Error Replace(std::string_view path, std::string_view old, std::string_view next, std::int64_t limit) override {
    return Stop() ? kErrStopped : VaultWrites::Replace(path, old, next, limit);
  }
  Error Remove(std::string_view path) override { return Stop() ? kErrStopped : VaultWrites::Remove(path); }
  // Whether a write was refused.
  bool Stopped() const { return stopped_; }

 private:
  bool Stop() {
    if (left_ > 0) {
      --left_;
      return false;
    }
    stopped_ = true;
    return true;
  }
  int left_;
  bool stopped_ = false;
};

// A stop after the n-th write, for the lifetime of the object.
class StopAfter {
 public:
  explicit StopAfter(int n) : writes_(n), scope_(&writes_) {}
  bool Stopped() const { return writes_.Stopped(); }

 private:
  StoppingWrites writes_;
  ScopedVaultWrites scope_;
};

}  // namespace veltrano::bootstrap::testing
