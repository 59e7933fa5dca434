// The partner write queue. Every write to the partner platform is stored as a job before anything is
// sent, runs later one at a time per pharmacy, paced by a sliding window of starts and by a pause after
// rate limiting, is retried within limits and waits for a person when it fails for good.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/sync/sync.h"
#include "base/time/time.h"
#include "server/internal/domain/zeredivawrites/job.h"
#include "server/internal/domain/zeredivawrites/marks.h"
#include "server/internal/domain/zeredivawrites/settings.h"
#include "server/internal/platform/contextlock/contextlock.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::zeredivawrites {

// Where jobs are kept. Insert fails for an identifier that exists; Save writes only while the job's
// Version equals the stored revision; both give the job with Version and UpdatedAt filled in. Pending
// lists the jobs not stored "done" or "discarded", ascending by identifier; Recent lists the newest
// identifiers first (a limit outside 1 to 200 counts as 200); Get of an unknown identifier fails with
// kErrJobNotFound.
class Store {
 public:
  virtual ~Store() = default;
  virtual veltrano::Result<Job> Get(const Context& ctx, const tenant::ID& t, std::string_view id) = 0;
  virtual veltrano::Result<Job> Insert(const Context& ctx, const tenant::ID& t, const Job& job) = 0;
  virtual veltrano::Result<std::vector<Job>> Pending(const Context& ctx, const tenant::ID& t) = 0;
  virtual veltrano::Result<std::vector<Job>> Recent(const Context& ctx, const tenant::ID& t, int limit) = 0;
  virtual veltrano::Result<Job> Save(const Context& ctx, const tenant::ID& t, const Job& job) = 0;
};

// Performs the partner call of one kind. The context carries the admission mark of the job and a time
// limit of 120 s.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual zeredivawrites::Result Run(const Context& ctx, const tenant::ID& t, const Job& job,
                                     const ConflictPolicy& policy) = 0;
};

// Keeps a lasting record of a settled job.
class Recorder {
 public:
  virtual ~Recorder() = default;
  [[nodiscard]] virtual Error Record(const Context& ctx, const tenant::ID& t, const Job& job) = 0;
};

using SettingsFunc = std::function<veltrano::Result<Settings>(const Context& ctx, const tenant::ID& t)>;
using PublishFunc = std::function<void(const tenant::ID& t, const Kind& kind)>;
using NowFunc = std::function<time::Time()>;
using NewIDFunc = std::function<veltrano::Result<std::string>(time::Time accepted)>;

// What New takes; every member but Store may be left empty.
struct Options {
  std::shared_ptr<zeredivawrites::Store> Store;
  std::map<Kind, std::shared_ptr<Executor>> Executors;
  // Empty: settled jobs are not recorded.
  std::shared_ptr<zeredivawrites::Recorder> Recorder;
  // Empty: always the defaults.
  SettingsFunc Settings;
  // Empty: nothing is published.
  PublishFunc Publish;
  // Empty: the system clock.
  NowFunc Now;
  // Empty: NewJobID.
  NewIDFunc NewID;
  // Empty: the process's default logger.
  std::optional<log::Logger> Log;
};

// The state of a pharmacy's window of job starts.
struct Allowance {
  std::int64_t Size = 0;
  std::int64_t Used = 0;
  time::Duration Interval{};
  // Zero unless the window is full; then when the next slot frees.
  time::Time NextFreeAt;

  friend bool operator==(const Allowance&, const Allowance&) = default;
};

class Service {
 public:
  // Use New.
  explicit Service(Options opts);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Closes.
  ~Service();

  // Adds or replaces the executor of a kind.
  void Register(const Kind& kind, std::shared_ptr<Executor> executor);

  // Accepts a submission and gives the job that now stands for it; starts nothing.
  veltrano::Result<Job> Submit(const Context& ctx, const tenant::ID& t, const Spec& spec);
  // Accepts, starts the job at once when the queue allows it and waits for its first outcome, unless
  // ctx is marked WithoutWaiting. The end of ctx is no error: the job as last known is given.
  veltrano::Result<Job> SubmitAndWait(const Context& ctx, const tenant::ID& t, const Spec& spec);
  // SubmitAndWait, then Settle of the job: no job only when the submission failed.
  [[nodiscard]] std::pair<std::optional<Job>, Error> Write(const Context& ctx, const tenant::ID& t, const Spec& spec);

  // A person's decisions on a held job: run it again (overwriting the partner's state after a
  // conflict), or drop it. Both refuse states they do not apply to with kErrNotHeld.
  veltrano::Result<Job> Retry(const Context& ctx, const tenant::ID& t, std::string_view id, const Actor& actor);
  veltrano::Result<Job> Discard(const Context& ctx, const tenant::ID& t, std::string_view id, const Actor& actor);

  veltrano::Result<Job> Get(const Context& ctx, const tenant::ID& t, std::string_view id);
  // The open jobs in acceptance order.
  veltrano::Result<std::vector<Job>> Pending(const Context& ctx, const tenant::ID& t);
  // The newest jobs first.
  veltrano::Result<std::vector<Job>> Recent(const Context& ctx, const tenant::ID& t, int limit);

  zeredivawrites::Allowance Allowance(const Context& ctx, const tenant::ID& t);
  // The end of the pharmacy's pause after rate limiting, and true while it lies ahead.
  std::pair<time::Time, bool> ThrottledUntil(const tenant::ID& t);
  // Whether a write of this queue may still change the order on the partner platform.
  veltrano::Result<bool> MayLand(const Context& ctx, const tenant::ID& t, std::string_view order);

  // Runs the due jobs of one pharmacy until nothing more may run.
  [[nodiscard]] Error Pass(const Context& ctx, const tenant::ID& t);

  // Waits for the immediate starts still running; later ones are refused. Runs once.
  void Close();

 private:
  friend struct ServiceProbe;

  // The starts inside the window, oldest first.
  struct window {
    std::deque<time::Time> starts;
    void forget(time::Time now, time::Duration interval);
    std::int64_t room(time::Time now, const zeredivawrites::Settings& s);
    void spend(time::Time now) { starts.push_back(now); }
  };

  // One pharmacy's in-memory state; made on first use, never removed, never stored.
  struct lane {
    // Guards the fields below and every read-modify-write of the pharmacy's jobs.
    std::mutex mu;
    // Held while a job of the pharmacy runs.
    contextlock::Mutex sending;
    window allowance;
    bool recovered = false;
    time::Time throttledUntil;
    // Done prescription-status jobs by confirmation key.
    std::map<std::string, Job> confirmed;
  };

  // The job that stands for a submission, and whether an earlier open job of its line precedes it.
  struct accepted {
    Job job;
    bool behind = false;
  };
  using decision = std::function<Error(Job& job)>;

  struct picked {
    zeredivawrites::Settings settings;
    std::optional<Job> job;
  };

  std::shared_ptr<lane> laneOf(const tenant::ID& t);
  std::shared_ptr<Executor> executorOf(const Kind& kind);
  time::Time now() const { return opts_.Now(); }
  zeredivawrites::Settings settingsFor(const Context& ctx, const tenant::ID& t);
  void record(const Context& ctx, const tenant::ID& t, const Job& job);
  void publish(const tenant::ID& t, const Kind& kind);

  // Wake-up signals of callers waiting for a job.
  sync::Event watch(const std::string& id);
  void unwatch(const std::string& id, const sync::Event& signal);
  void notify(const std::string& id);

  veltrano::Result<accepted> submit(const Context& ctx, const tenant::ID& t, const Spec& spec);
  veltrano::Result<accepted> accept(const Context& ctx, const tenant::ID& t, lane& l, std::vector<Job>& superseded,
                                    const Spec& spec);
  bool mayRequeue(const Context& ctx, const tenant::ID& t, const Job& job);
  veltrano::Result<Job> resolve(const Context& ctx, const tenant::ID& t, std::string_view id, const Actor& actor,
                                const decision& rule, bool rebase);
  void rebaseAfter(const Context& ctx, const tenant::ID& t, const Job& discarded);
  // Waits until the job has run once or ctx ends.
  veltrano::Result<Job> await(const Context& ctx, const tenant::ID& t, Job job);
  // The confirmation memory's key of a prescription status: the subject, a zero byte, the expected state.
  static std::string recentKey(std::string_view subject, const json::RawMessage& expect);

  veltrano::Result<picked> nextDue(const Context& ctx, const tenant::ID& t, lane& l, const std::set<std::string>& ran);
  std::optional<Job> begin(const Context& ctx, const tenant::ID& t, lane& l, Job job);
  bool finish(const Context& ctx, const tenant::ID& t, lane& l, time::Time reference,
              const zeredivawrites::Settings& settings, Job job);
  zeredivawrites::Result execute(const Context& run_ctx, const tenant::ID& t, const Job& job,
                                 const ConflictPolicy& policy);
  json::RawMessage resultData(const Job& job, const json::RawMessage& data);
  void apply(Job& job, const zeredivawrites::Result& result, const zeredivawrites::Settings& settings, time::Time at);
  std::optional<Job> store(const Context& ctx, const tenant::ID& t, lane& l, Job& job);
  [[nodiscard]] Error recover(const Context& ctx, const tenant::ID& t, lane& l);
  void keepAlive(const Context& ctx, const tenant::ID& t, std::vector<Job>& open);
  std::optional<Job> claim(const Context& ctx, const tenant::ID& t, lane& l, const std::string& id,
                           const zeredivawrites::Settings& settings, time::Time reference);
  void startNow(const tenant::ID& t, const std::string& id, const std::shared_ptr<sync::Mailbox<bool>>& signal,
                const zeredivawrites::Settings& settings);
  // Runs startNow on a task of its own; signals false at once when the service is closed.
  void startImmediately(const tenant::ID& t, const std::string& id, const std::shared_ptr<sync::Mailbox<bool>>& signal,
                        const zeredivawrites::Settings& settings);

  Options opts_;
  log::Logger log_;
  // The service lock: held only for the map access itself.
  std::mutex mu_;
  std::map<Kind, std::shared_ptr<Executor>> executors_;
  std::map<tenant::ID, std::shared_ptr<lane>> lanes_;
  std::map<std::string, std::vector<sync::Event>> waiters_;
  // Last, so that its tasks are joined before anything they use goes away.
  sync::TaskRunner runner_;
};

// The service over opts; an empty store stops with the fault "zeredivawrites: nil store".
std::shared_ptr<Service> New(Options opts);

}  // namespace veltrano::zeredivawrites
