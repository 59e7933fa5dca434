// Release collaborators for tests: a payload renderer that writes the facts in a fixed order, and a
// signer that answers internal or drawn releases over that payload, with a hook to spoil its answer.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "server/internal/domain/weighing/service.h"

namespace veltrano::weighing::weighingtest {

// The facts as one line of text; equal facts give equal bytes.
std::string PayloadOf(const ReleaseFacts& facts);

class FakeReleasePayloads final : public ReleasePayloads {
 public:
  Result<std::string> ProtocolPayload(const ReleaseFacts& facts) override { return PayloadOf(facts); }
};

class FakeReleaseSigner final : public ReleaseSigner {
 public:
  // Run on every answer before it is returned.
  std::function<void(weighing::Release&)> Tamper;
  // Every later call fails with err (none restores signing).
  veltrano::Error Failure;

  Result<weighing::Release> SignProtocol(const ReleaseFacts& facts) override;
  // The facts of every call, in order.
  std::vector<ReleaseFacts> Signed() const;

 private:
  mutable std::mutex mu_;
  std::vector<ReleaseFacts> signed_;
};

}  // namespace veltrano::weighing::weighingtest
