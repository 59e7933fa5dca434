// In-memory station tables for tests: one repository that keeps the table order, registers under one
// lock as the store's transaction does, binds workstations to stations, and fails on request.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/internal/domain/stations/stations.h"

namespace veltrano::stations::stationstest {

class FakeRepository final : public Repository, public WorkstationRepository {
 public:
  enum class Op { kList, kRegister, kReplace, kCurrentWorkstation };

  // Every later call of op fails with err (none restores the operation).
  void FailWith(Op op, veltrano::Error err);
  // Calls of op so far, failed ones included.
  int Calls(Op op) const;
  // The stored table, read without going through List.
  std::vector<Station> Table(const tenant::ID& pharmacy) const;

  Result<std::vector<Station>> List(const Context& ctx, const tenant::ID& pharmacy) override;
  Result<Station> Register(const Context& ctx, const tenant::ID& pharmacy, const Draft& draft) override;
  [[nodiscard]] veltrano::Error Replace(const Context& ctx, const tenant::ID& pharmacy,
                                        const std::vector<Station>& stations) override;
  Result<WorkstationState> CurrentWorkstation(const Context& ctx, const tenant::ID& pharmacy,
                                              const WorkstationIdentity& identity) override;

 private:
  veltrano::Error enter(Op op);

  mutable std::mutex mu_;
  std::map<std::string, std::vector<Station>> tables_;
  std::map<Op, veltrano::Error> fail_;
  std::map<Op, int> calls_;
};

}  // namespace veltrano::stations::stationstest
