/*
 * Turns jobs, kinds and states into text and back, and answers the questions the queue asks about
 * them. Two constant tables carry the rules: a kind is looked up by its text in one, and a state's
 * number is its index in the other. MarshalJob and UnmarshalJob go through the JsonFields lists,
 * which fix the names, the order and the omission of members. Settle turns a job's state into its
 * caller's error, taking held jobs through Err and waiting ones through Queued, which QueuedJob
 * finds again in an error chain.
 */
#include "server/internal/domain/zeredivawrites/job.h"

#include <array>

#include "base/format.h"
#include "base/json/value.h"
#include "base/rand.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::zeredivawrites {

namespace {

struct KindRow {
  std::string_view kind;
  bool prescription;
  std::string_view field;
};

// A new kind needs a row here and a larger count. A count above the number of rows would leave a
// blank row, and then the empty kind would pass as valid.
constexpr std::array<KindRow, 6> kKinds{{
    {"shipment", false, ""},
    {"order-cancel", false, "order-status"},
    {"order-status", false, "order-status"},
    {"internal-note", false, "note"},
    {"prescription-status", true, "prescription-status"},
    {"prescription-assignment", true, ""},
}};

// Matches the whole text, case included. Null means an unknown kind, so callers test the pointer
// before reading the row.
const KindRow* rowOf(std::string_view kind) {
  for (const KindRow& r : kKinds) {
    if (r.kind == kind) return &r;
  }
  return nullptr;
}

// The order must be that of the State enum, since ToString indexes with the state and ParseState
// casts the index back: Conflict is 5, and entry 5 is "conflict".
constexpr std::array<std::string_view, 8> kStates{"queued", "running",  "retrying", "unconfirmed",
                                                  "failed", "conflict", "done",     "discarded"};

}  // namespace

bool Kind::Valid() const { return rowOf(value_) != nullptr; }

// An unknown kind gives false, so its job falls into the "order:" line.
bool Kind::Prescription() const {
  const KindRow* r = rowOf(value_);
  return r != nullptr && r->prescription;
}

std::string_view Kind::field() const {
  const KindRow* r = rowOf(value_);
  return r == nullptr ? std::string_view() : r->field;
}

void to_json(json::Writer& w, const Kind& k) { w.String(k.String()); }

// Null succeeds and leaves the target as it was. Any other text is taken, known or not; Valid is
// the check for that.
Error from_json(const json::Value& j, Kind& out, json::Decoder& d) {
  if (j.IsNull()) return Error();
  if (!j.IsString()) return d.TypeError(j, "zeredivawrites.Kind");
  out = Kind(j.Text());
  return Error();
}

std::string ToString(State s) {
  // A negative value turns into a huge unsigned one, so the single comparison below covers both
  // ends. A state of 9 becomes "State(9)", which ParseState refuses.
  const auto i = static_cast<std::size_t>(s);
  return i < kStates.size() ? std::string(kStates[i]) : Sprintf("State(%d)", static_cast<int>(s));
}

veltrano::Result<State> ParseState(std::string_view text) {
  for (std::size_t i = 0; i < kStates.size(); ++i) {
    if (kStates[i] == text) return static_cast<State>(i);
  }
  return Fail(errors::Errorf("zeredivawrites: unknown job state %q", text));
}

bool Finished(State s) { return s == State::Done || s == State::Discarded; }
bool Held(State s) { return s == State::Failed || s == State::Conflict; }
bool Settled(State s) { return Held(s) || Finished(s); }

void to_json(json::Writer& w, const State& s) { w.String(ToString(s)); }

Error from_json(const json::Value& j, State& out, json::Decoder& d) {
  // Unlike a kind, a state with unknown text fails the decoding, because the enum has no value to
  // hold it.
  return json::DecodeEnumText(j, out, d, "zeredivawrites.State", ParseState);
}

bool ConflictPolicy::Valid() const { return *this == kRefreshFirst || *this == kOverwrite; }

void Actor::JsonFields(json::Fields<Actor>& f) {
  f.Field("userId", &Actor::UserID, json::kOmitEmpty);
  f.Field("userName", &Actor::UserName, json::kOmitEmpty);
  f.Field("deviceId", &Actor::DeviceID, json::kOmitEmpty);
  f.Field("workstationId", &Actor::WorkstationID, json::kOmitEmpty);
  f.Field("workstation", &Actor::Workstation, json::kOmitEmpty);
  f.Field("clientVersion", &Actor::ClientVersion, json::kOmitEmpty);
  f.Field("source", &Actor::Source, json::kOmitEmpty);
}

void Problem::JsonFields(json::Fields<Problem>& f) {
  f.Field("code", &Problem::Code);
  f.Field("params", &Problem::Params, json::kOmitEmpty);
  f.Field("at", &Problem::At);
}

// The order of these calls is the order of the members in the stored text, and renaming one would
// leave that member unread in jobs already stored. Version and UpdatedAt are absent because they
// belong to the store.
void Job::JsonFields(json::Fields<Job>& f) {
  f.Field("id", &Job::ID);
  f.Field("kind", &Job::Kind);
  f.Field("subject", &Job::Subject);
  f.Field("request", &Job::Request, json::kOmitEmpty);
  f.Field("base", &Job::Base, json::kOmitEmpty);
  f.Field("expect", &Job::Expect, json::kOmitEmpty);
  f.Field("actor", &Job::Actor);
  f.Field("state", &Job::State);
  f.Field("attempts", &Job::Attempts);
  f.Field("problem", &Job::Problem, json::kOmitEmpty);
  f.Field("uncertain", &Job::Uncertain, json::kOmitEmpty);
  f.Field("force", &Job::Force, json::kOmitEmpty);
  f.Field("neverSent", &Job::NeverSent, json::kOmitEmpty);
  f.Field("requeues", &Job::Requeues, json::kOmitEmpty);
  f.Field("personChecked", &Job::PersonChecked, json::kOmitEmpty);
  f.Field("result", &Job::Result, json::kOmitEmpty);
  f.Field("simulated", &Job::Simulated, json::kOmitEmpty);
  // The three times have no omission flag, so an unset one is written as "0001-01-01T00:00:00Z".
  f.Field("acceptedAt", &Job::AcceptedAt);
  f.Field("startedAt", &Job::StartedAt);
  f.Field("finishedAt", &Job::FinishedAt);
  f.Field("resolver", &Job::Resolver, json::kOmitEmpty);
}

// A shipment on "1001" gives "order:1001" and a prescription status on "1001" gives
// "prescription:1001", so equal subjects of the two families do not block each other.
std::string Job::subjectKey() const { return (Kind.Prescription() ? "prescription:" : "order:") + Subject; }

bool Job::orderOf(std::string_view order) const { return !Kind.Prescription() && Subject == order; }

// All three conditions count. NeverSent speaks of the last run alone, while Uncertain stays set
// from an earlier run until the job is done, so a job whose first run was uncertain and whose last
// was unsent gives false.
bool Job::ProvablyUnsent() const { return State == zeredivawrites::State::Failed && !Uncertain && NeverSent; }

namespace {

// The problem's stored parameters as the error's parameters: a non-empty object of plain values that the
// parameter rules accept; anything else gives none, so that a damaged record still yields its code.
std::optional<apperr::Params> paramsOf(const json::RawMessage& raw) {
  if (raw.empty()) return std::nullopt;
  auto doc = json::Parse(raw.text);
  if (!doc || !doc->IsObject() || doc->Members().empty()) return std::nullopt;
  apperr::ParamMap map;
  for (const json::Member& m : doc->Members()) {
    const json::Value& v = m.value;
    apperr::ParamValue value;
    switch (v.kind()) {
      case json::Value::Kind::Null: break;
      case json::Value::Kind::Bool: value = apperr::ParamValue(v.AsBool()); break;
      case json::Value::Kind::String: value = apperr::ParamValue(v.Text()); break;
      case json::Value::Kind::Number: {
        auto f = v.Float64();
        // One number that does not fit drops the whole set, not just this member.
        if (!f) return std::nullopt;
        value = apperr::ParamValue(*f);
        break;
      }
      // Nested lists and objects are no parameter values.
      default: return std::nullopt;
    }
    // Should a name come twice, the later value replaces the earlier one.
    map.insert_or_assign(m.name, std::move(value));
  }
  auto params = apperr::NewParams(map);
  if (!params) return std::nullopt;
  return std::move(*params);
}

}  // namespace

veltrano::Error Job::Err() const {
  if (!Problem) return apperr::New("internal.error");
  apperr::Error e = apperr::New(Problem->Code);
  if (auto params = paramsOf(Problem->Params)) e = e.WithParams(std::move(*params));
  return e;
}

std::pair<std::string, bool> QueuedJob(const veltrano::Error& err) {
  if (const Queued* q = errors::As<Queued>(err)) return {q->JobID, true};
  return {std::string(), false};
}

veltrano::Error Settle(const Job& job) {
  switch (job.State) {
    case State::Done: return veltrano::Error();
    case State::Failed:
    case State::Conflict: return job.Err();
    case State::Discarded: return apperr::New("resource.conflict");
    // Queued, running, retrying and unconfirmed jobs end up here.
    default: return Queued(job.ID).ToError();
  }
}

veltrano::Result<std::string> MarshalJob(const Job& job) { return json::Marshal(job); }

Error UnmarshalJob(std::string_view text, Job& out) {
  // Decoding goes into a fresh job, so a failure leaves the caller's job untouched, and members
  // missing from the text get their defaults instead of old values.
  Job job;
  if (Error err = json::Unmarshal(text, job)) return err;
  out = std::move(job);
  return Error();
}

veltrano::Result<std::string> CompactRaw(std::string_view raw) {
  // Empty text is not valid JSON, so an absent member has to be answered before the compaction.
  if (raw.empty()) return std::string();
  return json::Compact(raw, /*escape_html=*/true);
}

veltrano::Result<std::string> NewJobID(time::Time at) {
  auto random = rand::HexToken(6);
  if (!random) return Fail(errors::Errorf("zeredivawrites: job identifier: %w", random.error()));
  // The zero padding makes text order follow time order. Within the same nanosecond the random
  // digits decide.
  return Sprintf("job:%020d:%s", at.UnixNano(), *random);
}

}  // namespace veltrano::zeredivawrites
