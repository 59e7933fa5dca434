// Collective releases: the checked list of identifiers and the release method of a request, a run that
// approves one item after another with one outcome each (a failing or crashing item never stops the
// others), and a queue that lets one collective release per pharmacy run at a time.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/platform/contextlock/contextlock.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::approvals {

inline constexpr std::string_view kCodeInputInvalid = "approval.input_invalid";
inline constexpr std::string_view kCodeInputTooLong = "approval.input_too_long";
inline constexpr std::string_view kCodeBatchSizeInvalid = "approval.batch_size_invalid";
inline constexpr std::string_view kCodeDuplicateIdentifier = "approval.duplicate_identifier";
inline constexpr std::string_view kCodeMethodInvalid = "approval.method_invalid";
// The code of every failed item.
inline constexpr std::string_view kCodeFailed = "approval.failed";

inline constexpr int kMaxIdentifierLength = 128;  // code points
inline constexpr int kMaxIdentifiers = 20;

// The method numbers, as the release kinds of protocol records and batches number them.
inline constexpr std::uint8_t kMethodInternal = 1;
inline constexpr std::uint8_t kMethodQES = 2;
inline constexpr std::uint8_t kMethodDrawn = 3;

inline const veltrano::Error kErrNoApprover = errors::New("approvals: there is no approver");
inline const veltrano::Error kErrNoWork = errors::New("approvals: there is no work to queue");

// A refused request.
class Error final : public ErrorNode, public FailureCoder {
 public:
  std::string Code;
  std::string Field;  // the request member concerned
  int Max = 0;        // the limit of the two limit codes

  Error() = default;
  Error(std::string_view code, std::string field, int max = 0) : Code(code), Field(std::move(field)), Max(max) {}

  veltrano::Error ToError() const { return MakeError<Error>(*this); }

  // "approvals: <code> (<field>)".
  std::string Message() const override;
  std::string TypeName() const override { return "*approvals.Error"; }
  std::string FailureCode() const override { return Code; }
};

// An approver that ended with an exception instead of an answer.
class PanicError final : public ErrorNode {
 public:
  std::any Value;     // what was thrown: the Panic's value, an exception's text, or a note
  std::string Stack;  // the thrown Panic's stack, else the stack where it was caught

  PanicError(std::any value, std::string valueText, std::string stack)
      : Value(std::move(value)), Stack(std::move(stack)), text_(std::move(valueText)) {}

  // "approvals: the approver panicked: <value>".
  std::string Message() const override;
  std::string TypeName() const override { return "*approvals.PanicError"; }

 private:
  std::string text_;
};

struct Outcome {
  std::string Identifier;  // as passed to the run
  bool OK = false;
  std::string Code;   // "approval.failed", or the approver's code text, sanitised
  std::string Error;  // the approver's message text, sanitised; empty for a failed item
  veltrano::Error Err;
};

struct BatchResult {
  std::vector<Outcome> Outcomes;  // in the order of the identifiers
  std::int64_t SignedCount = 0;
  std::int64_t FailedCount = 0;

  bool OK() const { return FailedCount == 0; }
  bool Partial() const { return SignedCount > 0 && FailedCount > 0; }
};

// What an approver answers for an approved item.
struct Approval {
  std::string Code;
  std::string Message;
};
using Approver = std::function<Result<Approval>(const Context& ctx, const std::string& identifier)>;

// Trimmed; refused when empty, longer than 128 code points, or holding a control or format character.
Result<std::string> NormaliseIdentifier(std::string_view text, std::string_view field);
// 1 to 20 identifiers, each normalised, none twice (compared by bytes after trimming).
Result<std::vector<std::string>> NormaliseIdentifiers(const std::vector<std::string>& texts, std::string_view field);
// No text: internal. Exactly "internal", "qes" or "drawn".
Result<std::uint8_t> ParseMethod(std::optional<std::string_view> text);

// One identifier after another in the calling thread, never stopping early: the context only goes to
// the approver, which may give up on its own.
BatchResult Run(const Context& ctx, const std::vector<std::string>& identifiers, const Approver& approve);

// One piece of work per pharmacy at a time; pharmacies do not wait for each other. A default-constructed
// queue is ready; one queue is shared by every caller.
class Queue {
 public:
  using Work = std::function<veltrano::Error()>;

  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits for the pharmacy's slot (or gives the context's error without running the work), then runs
  // the work in the caller's thread and frees the slot however the work ends; an exception from the work
  // continues to the caller.
  [[nodiscard]] veltrano::Error Do(const Context& ctx, const tenant::ID& pharmacy, const Work& work);

 private:
  contextlock::Mutex& slot(const tenant::ID& pharmacy);

  std::mutex mu_;  // guards slots_ only, never held while work runs
  // One slot per pharmacy served, never removed.
  std::map<tenant::ID, std::unique_ptr<contextlock::Mutex>> slots_;
};

}  // namespace veltrano::approvals
