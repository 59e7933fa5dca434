// In-memory label and recovery repositories for tests, with failures that a test can switch on.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "server/internal/domain/shipping/coordinator.h"

namespace veltrano::shipping::shippingtest {

class MemoryLabels final : public LabelRepository {
 public:
  veltrano::Error Delete(const Context& ctx, const tenant::ID& tenant, const std::string& order) override;
  Result<std::optional<shipping::Label>> Label(const Context& ctx, const tenant::ID& tenant,
                                               const std::string& order) override;
  Result<std::vector<shipping::Label>> List(const Context& ctx, const tenant::ID& tenant) override;
  veltrano::Error Store(const Context& ctx, const tenant::ID& tenant, const shipping::Label& label) override;

  // Every later call of that kind fails with err (empty: succeeds again).
  void FailReads(veltrano::Error err);
  void FailStores(veltrano::Error err);
  int Stores() const;
  // Whether the context of the last Store had ended when it was called.
  bool LastStoreContextDone() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, shipping::Label> labels_;
  std::map<std::string, std::int64_t> versions_;
  veltrano::Error fail_reads_;
  veltrano::Error fail_stores_;
  int stores_ = 0;
  bool last_store_done_ = false;
};

class MemoryRecovery final : public RecoveryRepository {
 public:
  Result<bool> Claim(const Context& ctx, const tenant::ID& tenant, const std::string& order, time::Time at) override;
  Result<std::vector<shipping::Label>> Pending(const Context& ctx, const tenant::ID& tenant) override;
  veltrano::Error Release(const Context& ctx, const tenant::ID& tenant, const std::string& order) override;
  veltrano::Error Retain(const Context& ctx, const tenant::ID& tenant, const shipping::Label& label) override;

  void FailRetains(veltrano::Error err);
  void FailReleases(veltrano::Error err);
  void FailPendings(veltrano::Error err);
  int Calls() const;
  // Whether the context of the last Release had ended when it was called.
  bool LastReleaseContextDone() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, shipping::Label> entries_;
  veltrano::Error fail_retains_;
  veltrano::Error fail_releases_;
  veltrano::Error fail_pendings_;
  int calls_ = 0;
  bool last_release_done_ = false;
};

}  // namespace veltrano::shipping::shippingtest
