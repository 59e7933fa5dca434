// The vocabulary of the partner write queue: jobs, their kinds and states, submissions, what an executor
// reports, and the stored JSON form of a job.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"

namespace veltrano::zeredivawrites {

// The store's answer for an unknown job identifier.
inline const Error kErrJobNotFound = errors::New("zeredivawrites: job not found");
// A submission of a kind that has no registered executor (wrapped with the kind).
inline const Error kErrNoExecutor = errors::New("zeredivawrites: no executor for kind");
// A decision on a job whose state the decision does not accept.
inline const Error kErrNotHeld = errors::New("zeredivawrites: job is not held");

// Every job identifier begins with this.
inline constexpr std::string_view kIDPrefix = "job:";

// What a job writes. A text, so that a submission of an unknown kind can be held and refused.
class Kind {
 public:
  Kind() = default;
  explicit Kind(std::string value) : value_(std::move(value)) {}

  const std::string& String() const { return value_; }
  // One of the six kinds below.
  bool Valid() const;
  // True for the two prescription kinds.
  bool Prescription() const;
  // The part of the partner's record the kind changes; empty for kinds without one.
  std::string_view field() const;
  // Both or neither are prescription kinds: jobs of one family on one subject are one line of work.
  bool sharesSubjectWith(const Kind& other) const { return Prescription() == other.Prescription(); }

  friend bool operator==(const Kind&, const Kind&) = default;
  friend auto operator<=>(const Kind&, const Kind&) = default;

 private:
  std::string value_;
};

inline const Kind kShipment{"shipment"};
inline const Kind kOrderCancel{"order-cancel"};
inline const Kind kOrderStatus{"order-status"};
inline const Kind kInternalNote{"internal-note"};
inline const Kind kPrescriptionStatus{"prescription-status"};
inline const Kind kPrescriptionAssignment{"prescription-assignment"};

void to_json(json::Writer& w, const Kind& k);
Error from_json(const json::Value& j, Kind& out, json::Decoder& d);

enum class State { Queued, Running, Retrying, Unconfirmed, Failed, Conflict, Done, Discarded };

// "queued", "running", "retrying", "unconfirmed", "failed", "conflict", "done", "discarded".
std::string ToString(State s);
veltrano::Result<State> ParseState(std::string_view text);
// Done or discarded: nothing changes such a job again.
bool Finished(State s);
// Failed or conflict: waits for a person.
bool Held(State s);
// Held or finished: the job has an outcome worth a lasting record.
bool Settled(State s);

void to_json(json::Writer& w, const State& s);
Error from_json(const json::Value& j, State& out, json::Decoder& d);

// How an executor treats a partner state that differs from the job's base.
class ConflictPolicy {
 public:
  ConflictPolicy() = default;
  explicit ConflictPolicy(std::string value) : value_(std::move(value)) {}
  const std::string& String() const { return value_; }
  bool Valid() const;
  friend bool operator==(const ConflictPolicy&, const ConflictPolicy&) = default;

 private:
  std::string value_;
};

inline const ConflictPolicy kRefreshFirst{"refreshFirst"};
inline const ConflictPolicy kOverwrite{"overwrite"};

// What one run of an executor came to. Any value outside 1 to 5 counts as Failed.
enum class Outcome : std::int64_t { Done = 1, Retry = 2, Uncertain = 3, Failed = 4, Conflict = 5 };

// Who caused a write; every member is left out of the JSON form when empty.
struct Actor {
  std::string UserID;
  std::string UserName;
  std::string DeviceID;
  std::string WorkstationID;
  std::string Workstation;
  std::string ClientVersion;
  std::string Source;

  bool empty() const { return *this == Actor{}; }
  friend bool operator==(const Actor&, const Actor&) = default;
  static void JsonFields(json::Fields<Actor>& f);
};

// Why the last run did not succeed.
struct Problem {
  std::string Code;
  json::RawMessage Params;
  time::Time At;

  friend bool operator==(const Problem&, const Problem&) = default;
  static void JsonFields(json::Fields<Problem>& f);
};

// One write to the partner platform.
struct Job {
  std::string ID;
  zeredivawrites::Kind Kind;
  std::string Subject;
  json::RawMessage Request;
  json::RawMessage Base;
  json::RawMessage Expect;
  zeredivawrites::Actor Actor;
  zeredivawrites::State State = zeredivawrites::State::Queued;
  std::int64_t Attempts = 0;
  std::optional<zeredivawrites::Problem> Problem;
  bool Uncertain = false;
  bool Force = false;
  bool NeverSent = false;
  std::int64_t Requeues = 0;
  bool PersonChecked = false;
  json::RawMessage Result;
  bool Simulated = false;
  time::Time AcceptedAt;
  time::Time StartedAt;
  time::Time FinishedAt;
  std::optional<zeredivawrites::Actor> Resolver;
  // The store's: never part of the JSON form.
  std::int64_t Version = 0;
  time::Time UpdatedAt;

  // "prescription:" or "order:" followed by the subject: the line the job runs in.
  std::string subjectKey() const;
  // True for a job of the order family on that order number.
  bool orderOf(std::string_view order) const;
  // Failed, not possibly received, and provably not sent by its last run.
  bool ProvablyUnsent() const;
  // The problem as an application error: its code, with its parameters when they are a usable object;
  // "internal.error" without a problem.
  veltrano::Error Err() const;

  friend bool operator==(const Job&, const Job&) = default;
  static void JsonFields(json::Fields<Job>& f);
};

// One submission; it has no JSON form.
struct Spec {
  zeredivawrites::Kind Kind;
  std::string Subject;
  json::RawMessage Request;
  json::RawMessage Base;
  json::RawMessage Expect;
  zeredivawrites::Actor Actor;
};

// What an executor reports for one run.
struct Result {
  zeredivawrites::Outcome Outcome = zeredivawrites::Outcome::Failed;
  // The reason when the run did not succeed.
  veltrano::Error Err;
  json::RawMessage Data;
  bool Simulated = false;
  // The partner refused because of rate limiting: the lane pauses.
  bool Throttled = false;
  // The request provably never reached the partner.
  bool Unsent = false;
};

// The error of a write that still waits in the queue; callers report it as accepted, not as failed.
class Queued final : public ErrorNode {
 public:
  std::string JobID;

  explicit Queued(std::string job_id) : JobID(std::move(job_id)) {}
  veltrano::Error ToError() const { return MakeError<Queued>(*this); }

  std::string Message() const override { return "zeredivawrites: the write waits in the queue (" + JobID + ")"; }
  std::string TypeName() const override { return "zeredivawrites.Queued"; }
};

// The job identifier of a Queued error anywhere in err's chain, and true; otherwise empty and false.
std::pair<std::string, bool> QueuedJob(const veltrano::Error& err);

// What became of a write, as its caller's error: none when done, the problem when held,
// "resource.conflict" when discarded, Queued while it still waits.
veltrano::Error Settle(const Job& job);

// The stored JSON form of a job (without version and update time), and back.
veltrano::Result<std::string> MarshalJob(const Job& job);
[[nodiscard]] Error UnmarshalJob(std::string_view text, Job& out);

// A raw member as the JSON form writes it (compact, < > & and U+2028/2029 escaped), so that an
// in-memory job holds the same bytes as its stored copy. Empty stays empty; invalid JSON fails.
veltrano::Result<std::string> CompactRaw(std::string_view raw);

// "job:" + twenty digits of the time in nanoseconds since 1970 + ":" + twelve random hexadecimal digits.
// Fails when the random source fails.
veltrano::Result<std::string> NewJobID(time::Time at);

}  // namespace veltrano::zeredivawrites
