// An in-memory job store for tests: it keeps each job in its stored JSON form with a revision and an
// update time, as the write-job repository does, and lets a test make any call fail.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/domain/zeredivawrites/service.h"

namespace veltrano::zeredivawrites::zeredivawritestest {

// The cause of an Insert or Save refused because of the revision.
inline const Error kErrRevision = errors::New("memory store: the job changed since it was read");

class MemoryStore final : public Store {
 public:
  enum class Op { Get, Insert, Pending, Recent, Save };
  // Asked before each call with the job identifier (empty for the lists); an error fails the call. A
  // call whose context has ended fails with the context's error, as it would against a database.
  using Hook = std::function<Error(Op op, const tenant::ID& t, std::string_view id)>;

  // now stamps UpdatedAt; empty: the system clock.
  explicit MemoryStore(NowFunc now = nullptr);

  veltrano::Result<Job> Get(const Context& ctx, const tenant::ID& t, std::string_view id) override;
  veltrano::Result<Job> Insert(const Context& ctx, const tenant::ID& t, const Job& job) override;
  veltrano::Result<std::vector<Job>> Pending(const Context& ctx, const tenant::ID& t) override;
  veltrano::Result<std::vector<Job>> Recent(const Context& ctx, const tenant::ID& t, int limit) override;
  veltrano::Result<Job> Save(const Context& ctx, const tenant::ID& t, const Job& job) override;

  void SetHook(Hook hook);
  // The stored JSON of a job, or nullopt.
  std::optional<std::string> Payload(const tenant::ID& t, std::string_view id);

 private:
  struct Doc {
    std::string payload;
    std::int64_t version = 0;
    time::Time updated;
  };
  Error ask(const Context& ctx, Op op, const tenant::ID& t, std::string_view id);
  veltrano::Result<Job> write(const tenant::ID& t, const Job& job, std::int64_t expected);
  static veltrano::Result<Job> decode(const std::string& id, const Doc& doc);

  NowFunc now_;
  std::mutex mu_;
  Hook hook_;
  std::map<tenant::ID, std::map<std::string, Doc, std::less<>>> docs_;
};

}  // namespace veltrano::zeredivawrites::zeredivawritestest
