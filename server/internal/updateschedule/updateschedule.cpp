/*
 * Keeps a pharmacy's signed report answer as one stored document, with a phase and message beside
 * it. Receive checks an answer's signature and pharmacy, then decides inside a transaction whether
 * to keep, replace or delete the stored record. Held verifies the stored answer again before
 * handing out its schedule, and State builds on Held. Start moves a pending schedule to
 * installing, and Advance records the phase it is given. Writes carry the version that read
 * returned, so the store can detect a change in between.
 */
#include "server/internal/updateschedule/updateschedule.h"

#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/store/collection.h"

namespace veltrano::updateschedule {

namespace {

constexpr std::string_view kDocument = "schedule";

// Compares all four fields, so an answer that repeats an id with a different notBefore counts as a
// new schedule.
bool sameSchedule(const accountwire::UpdateSchedule& a, const accountwire::UpdateSchedule& b) {
  return a.id == b.id && a.targetVersion == b.targetVersion && a.notBefore == b.notBefore &&
         a.scheduledAt == b.scheduledAt;
}

}  // namespace

void record::JsonFields(json::Fields<record>& f) {
  f.Field("signed", &record::signed_answer);
  f.Field("phase", &record::phase);
  f.Field("message", &record::message);
}

bool Held::Due(const time::Time& now) const { return now.Unix() >= Schedule.notBefore.Plain().Unix(); }

std::string cutMessage(std::string_view message) {
  if (message.size() <= kMaxMessageBytes) return std::string(message);
  // Starts at the first byte to be dropped: if byte 512 is a continuation byte, the character
  // began earlier and is left out whole. With its lead byte at 511 the result is 511 bytes.
  std::size_t end = kMaxMessageBytes;
  // Back over continuation bytes, so the cut never splits a character.
  while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
  return std::string(message.substr(0, end));
}

Store::Store(std::shared_ptr<store::Store> st, std::map<std::string, std::string> keys)
    : st_(std::move(st)), keys_(std::move(keys)) {}

// An empty Error means the answer verified. The pharmacy is compared last, using the id from the
// verified content.
Error Store::verify(const accountwire::SignedServerReportResponse& answer, const tenant::ID& tenant) const {
  auto key = keys_.find(answer.keyId);
  if (key == keys_.end()) return kErrUnknownKey;
  auto ok = accountwire::VerifyServerReportResponse(key->second, answer);
  if (!ok) return ok.error();
  if (ok->pharmacyId != tenant.String()) return kErrOtherPharmacy;
  return {};
}

// Takes the store handle as a parameter so that callers in a transaction read through tx. A
// missing document is no error but a result with exists false.
Result<Store::stored> Store::read(const Context& ctx, store::Store& st, const tenant::ID& tenant) const {
  auto doc = st.Documents().Get(ctx, tenant, store::kServerUpdateSchedule, kDocument);
  stored out;
  if (!doc) {
    if (errors::Is(doc.error(), store::kErrNotFound)) return out;
    return Fail(doc.error());
  }
  out.exists = true;
  out.version = doc->Version;
  record rec;
  // An undecodable payload counts as an empty record that exists.
  if (!json::Unmarshal(doc->Payload, rec)) out.rec = std::move(rec);
  return out;
}

Error Store::write(const Context& ctx, store::Store& st, const tenant::ID& tenant, const stored& s) const {
  auto payload = json::Marshal(s.rec);
  if (!payload) return apperr::Internal(payload.error());
  store::PutRequest req;
  req.ID = std::string(kDocument);
  req.Payload = std::move(*payload);
  req.ExpectedVersion = s.exists ? s.version : 0;
  auto put = st.Documents().Put(ctx, tenant, store::kServerUpdateSchedule, req);
  if (!put) return put.error();
  return {};
}

Error Store::Receive(const Context& ctx, const tenant::ID& tenant,
                     const accountwire::SignedServerReportResponse& answer) {
  if (Error err = verify(answer, tenant)) return err;
  return st_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto s = read(ctx, tx, tenant);
    if (!s) return s.error();
    // verify yields an error on failure, hence the negation. A stored record that does not verify
    // cannot hold back the new answer.
    const bool verified = s->exists && !verify(s->rec.signed_answer, tenant);
    const auto& old = s->rec.signed_answer.answer;
    // Only a strictly later stored time wins; an answer with an equal serverTime goes on to the
    // checks below.
    if (verified && old.serverTime.After(answer.answer.serverTime)) return {};
    if (verified && s->rec.phase == "installing") return {};
    if (answer.answer.schedule) {
      if (verified && old.schedule && sameSchedule(*old.schedule, *answer.answer.schedule)) return {};
      // The copy keeps exists and version from the read, which write needs for ExpectedVersion.
      stored next = *s;
      next.rec = record{answer, "pending", ""};
      return write(ctx, tx, tenant, next);
    }
    if (s->exists) return tx.Documents().Delete(ctx, tenant, store::kServerUpdateSchedule, kDocument);
    return {};
  });
}

Result<std::optional<Held>> Store::Held(const Context& ctx, const tenant::ID& tenant) {
  auto s = read(ctx, *st_, tenant);
  if (!s) return Fail(s.error());
  // An error from verify counts as nothing held, not as a failure of the call.
  if (!s->exists || verify(s->rec.signed_answer, tenant) || !s->rec.signed_answer.answer.schedule)
    return std::optional<updateschedule::Held>{};
  return std::optional<updateschedule::Held>(
      updateschedule::Held{*s->rec.signed_answer.answer.schedule, s->rec.phase, s->rec.message});
}

Result<accountwire::ServerUpdateState> Store::State(const Context& ctx, const tenant::ID& tenant) {
  auto held = Held(ctx, tenant);
  if (!held) return Fail(held.error());
  accountwire::ServerUpdateState out;
  if (*held) out = {(*held)->Schedule.id, (*held)->Phase, (*held)->Message};
  return out;
}

Error Store::Advance(const Context& ctx, const tenant::ID& tenant, std::string_view id, std::string_view phase,
                     std::string_view message) {
  const std::string cut = cutMessage(message);
  return st_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto s = read(ctx, tx, tenant);
    if (!s) return s.error();
    const auto& schedule = s->rec.signed_answer.answer.schedule;
    // A report for a schedule that has since been replaced or deleted is dropped and still
    // succeeds, so it cannot change another schedule's phase.
    if (!s->exists || !schedule || schedule->id != id) return {};
    stored next = *s;
    next.rec.phase = std::string(phase);
    next.rec.message = cut;
    return write(ctx, tx, tenant, next);
  });
}

Error Store::Start(const Context& ctx, const tenant::ID& tenant, std::string_view id) {
  return st_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto s = read(ctx, tx, tenant);
    if (!s) return s.error();
    const auto& schedule = s->rec.signed_answer.answer.schedule;
    // After one successful Start the phase is installing, so a second call with the same id gets
    // kErrNoLongerHeld.
    if (!s->exists || verify(s->rec.signed_answer, tenant) || !schedule || schedule->id != id ||
        s->rec.phase != "pending")
      return kErrNoLongerHeld;
    stored next = *s;
    next.rec.phase = "installing";
    next.rec.message.clear();
    return write(ctx, tx, tenant, next);
  });
}

}  // namespace veltrano::updateschedule
