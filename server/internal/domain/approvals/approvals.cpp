/*
 * Checks the input of a collective release, runs the approver over the identifiers and lets one
 * piece of work per pharmacy run at a time. The normalising functions and ParseMethod turn request
 * texts into accepted values or a refusal naming the field. Run takes its identifiers as they are
 * and turns whatever the approver does, answer, error or exception, into an outcome. Queue is
 * independent of Run: a caller passes the run in as the work, and the slots are the state that
 * callers share.
 */
#include "server/internal/domain/approvals/approvals.h"

#include <set>

#include "base/format.h"
#include "base/panic.h"
#include "base/text.h"

namespace veltrano::approvals {

namespace {

constexpr std::size_t kMaxCodeLength = 64;
constexpr std::size_t kMaxMessageLength = 500;

bool controlOrFormat(char32_t r) { return text::IsControl(r) || text::IsFormat(r); }

// Control and format characters as blanks, white space runs as one blank, no blank at the ends, then cut
// after n code points. Invalid bytes come out as U+FFFD.
std::string sanitise(std::string_view s, std::size_t n) {
  // Unwanted characters become blanks instead of vanishing, so words parted by a line break alone
  // stay apart. The reserved size is a starting guess: an invalid byte grows to the three bytes of
  // U+FFFD.
  std::string blanked;
  blanked.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const text::DecodedRune d = text::DecodeRune(s, i);
    text::AppendRune(blanked, controlOrFormat(d.rune) ? U' ' : d.rune);
    i += static_cast<std::size_t>(d.size);
  }
  std::string joined;
  for (std::string_view piece : text::Fields(blanked)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  // Walks whole code points to find the byte position of the cut, so a multi-byte character is
  // never split.
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < joined.size() && count < n; ++count) {
    pos += static_cast<std::size_t>(text::DecodeRune(joined, pos).size);
  }
  joined.resize(pos);
  return joined;
}

veltrano::Error refuse(std::string_view code, std::string_view field, int max = 0) {
  return Error(code, std::string(field), max).ToError();
}

// OK stays false and the Error text stays empty; the reason travels in Err.
Outcome failed(std::string identifier, veltrano::Error err) {
  Outcome o;
  o.Identifier = std::move(identifier);
  o.Code = std::string(kCodeFailed);
  o.Err = std::move(err);
  return o;
}

Outcome approveOne(const Context& ctx, const std::string& identifier, const Approver& approve) {
  // Calling an empty std::function would throw, and the item would then be reported as a panic
  // instead of with this plain error.
  if (!approve) return failed(identifier, kErrNoApprover);
  try {
    auto answer = approve(ctx, identifier);
    if (!answer) return failed(identifier, answer.error());
    Outcome o;
    o.Identifier = identifier;
    o.OK = true;
    o.Code = sanitise(answer->Code, kMaxCodeLength);
    o.Error = sanitise(answer->Message, kMaxMessageLength);
    return o;
  } catch (...) {
    // Must run inside the handler, while the exception is still the current one. A stack carried
    // by a Panic shows where it was thrown; for anything else the stack is taken here, after
    // unwinding.
    Recovered r = RecoverCurrent();
    std::string stack = r.is_panic && !r.stack.empty() ? std::move(r.stack) : CaptureStack();
    return failed(identifier, MakeError<PanicError>(std::move(r.value), std::move(r.text), std::move(stack)));
  }
}

}  // namespace

std::string Error::Message() const { return "approvals: " + Code + " (" + Field + ")"; }

std::string PanicError::Message() const { return Sprintf("approvals: the approver panicked: %v", text_); }

Result<std::string> NormaliseIdentifier(std::string_view text, std::string_view field) {
  const std::string_view t = text::TrimSpace(text);
  if (t.empty()) return Fail(refuse(kCodeInputInvalid, field));
  // Counts code points, not bytes: 128 times "ä" is 256 bytes and still passes.
  if (text::RuneCount(t) > static_cast<std::size_t>(kMaxIdentifierLength)) {
    return Fail(refuse(kCodeInputTooLong, field, kMaxIdentifierLength));
  }
  for (std::size_t i = 0; i < t.size();) {
    const text::DecodedRune d = text::DecodeRune(t, i);
    if (controlOrFormat(d.rune)) return Fail(refuse(kCodeInputInvalid, field));
    i += static_cast<std::size_t>(d.size);
  }
  return std::string(t);
}

Result<std::vector<std::string>> NormaliseIdentifiers(const std::vector<std::string>& texts, std::string_view field) {
  if (texts.empty() || texts.size() > static_cast<std::size_t>(kMaxIdentifiers)) {
    return Fail(refuse(kCodeBatchSizeInvalid, field, kMaxIdentifiers));
  }
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& t : texts) {
    auto id = NormaliseIdentifier(t, field);
    if (!id) return Fail(id.error());
    // Compares the trimmed form, so " A-1" and "A-1  " are duplicates. The set keeps its own copy,
    // which leaves the identifier free to be moved into the result.
    if (!seen.insert(*id).second) return Fail(refuse(kCodeDuplicateIdentifier, field));
    out.push_back(std::move(*id));
  }
  return out;
}

Result<std::uint8_t> ParseMethod(std::optional<std::string_view> text) {
  // A missing text means internal, whereas a present but empty one matches no word and is refused.
  if (!text || *text == "internal") return kMethodInternal;
  if (*text == "qes") return kMethodQES;
  if (*text == "drawn") return kMethodDrawn;
  return Fail(refuse(kCodeMethodInvalid, "method"));
}

BatchResult Run(const Context& ctx, const std::vector<std::string>& identifiers, const Approver& approve) {
  BatchResult result;
  result.Outcomes.reserve(identifiers.size());
  for (const std::string& id : identifiers) {
    Outcome o = approveOne(ctx, id, approve);
    // Reads OK before the outcome is moved away below. One counter grows per item, so the two add
    // up to the number of identifiers.
    ++(o.OK ? result.SignedCount : result.FailedCount);
    result.Outcomes.push_back(std::move(o));
  }
  return result;
}

contextlock::Mutex& Queue::slot(const tenant::ID& pharmacy) {
  std::lock_guard lock(mu_);
  // The map lock covers lookup and creation only. The returned reference outlives it because each
  // mutex has its own allocation and no slot is ever removed.
  std::unique_ptr<contextlock::Mutex>& s = slots_[pharmacy];
  if (!s) s = std::make_unique<contextlock::Mutex>();
  return *s;
}

veltrano::Error Queue::Do(const Context& ctx, const tenant::ID& pharmacy, const Work& work) {
  // Both refusals come before the slot lookup, so an invalid pharmacy or empty work leaves no
  // entry in the map.
  if (veltrano::Error err = pharmacy.Validate()) return err;
  if (!work) return kErrNoWork;
  contextlock::Mutex& s = slot(pharmacy);
  if (veltrano::Error err = s.LockContext(ctx)) return err;
  // Built only once the lock is held, so a failed wait never unlocks a slot that belongs to
  // someone else. The destructor also runs when the work throws.
  struct Release {
    contextlock::Mutex& s;
    ~Release() { s.Unlock(); }
  } release{s};
  return work();
}

}  // namespace veltrano::approvals
