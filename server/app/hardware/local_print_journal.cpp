// The local print journal records and their validity rules.
#include "server/app/hardware/local_print_journal.h"

#include <cmath>
#include <limits>

#include "base/codec.h"
#include "base/json/record.h"
#include "base/panic.h"
#include "base/secret.h"
#include "base/text.h"
#include "server/app/common/tables.h"
#include "server/internal/apperr/registry.h"
#include "server/internal/networksetup/networksetup.h"
#include "server/internal/repository/printing/key.h"

namespace veltrano::app {
namespace {

// Lengths in hex digits, two to a byte: an ID stands for 16 bytes, and a digest for the 32 bytes
// of a SHA-256.
constexpr std::size_t kHexIDLength = 32;
constexpr std::size_t kHexDigestLength = 64;
// The text limits count bytes of UTF-8, not characters. longestPrintFlowResult fills its texts to
// these same constants, so raising one also raises the measured entry size.
constexpr std::size_t kMaxCodeBytes = 128;
constexpr std::size_t kMaxMessageBytes = 4096;
constexpr std::size_t kMaxReasonBytes = 256;
constexpr std::size_t kMaxMediaTextBytes = 1024;
constexpr double kMaxMillimetres = 100000;

// Both ends are included: 0 and 100000 pass, -0.5 and 100000.5 do not. NaN and the infinities are
// refused as well.
bool millimetres(double v) { return std::isfinite(v) && v >= 0 && v <= kMaxMillimetres; }

bool mediaTexts(std::string_view printer, std::string_view medium) {
  return localPrintText(printer, kMaxMediaTextBytes) && localPrintText(medium, kMaxMediaTextBytes);
}

// Carries a wire result into the journal type so that localPrintResult::valid can judge it. The
// fields are matched by position, so the order here must follow the declaration of
// localPrintResult.
localPrintResult outcomeOf(const networkprinting::Result& r) {
  return localPrintResult{r.State, r.Code, r.Message, r.Reason, r.PaperMismatch, r.MediaSelection};
}

// Compares against a result that holds nothing but the simulated state, so a stray code, message,
// reason or media detail makes it fail.
bool simulatedResult(const networkprinting::Result& r) {
  networkprinting::Result simulated;
  simulated.State = std::string(networkprinting::kResultSimulated);
  return r == simulated;
}

// Flow rules 1 to 3: identifiers, bounds and how the flow ended.
bool validFlowShape(const localPrintFlow& flow) {
  if (!localPrintHex(flow.ID, kHexIDLength) || !localPrintHex(flow.Fingerprint, kHexDigestLength) ||
      !localPrintHex(flow.Digest, kHexDigestLength)) {
    return false;
  }
  // Keeping results no longer than plans is what lets validFlowResults index Plans by result
  // position.
  if (flow.Begin.size() > kMaxLocalPrintBeginBytes || flow.Plans.size() > kMaxLocalPrintPlans ||
      flow.Results.size() > flow.Plans.size()) {
    return false;
  }
  const bool finished = !flow.FinishedAt.IsZero();
  // A flow ended by a terminal code must carry a finish time and a code known to the error table.
  // It may stop early, so two plans with no results are fine here.
  if (!flow.TerminalCode.empty()) return apperr::StatusFor(flow.TerminalCode).has_value() && finished;
  // Without a terminal code, finishing needs at least one plan and a result for each. A running
  // flow may already hold all its results and still lack a finish time.
  return !finished || (!flow.Plans.empty() && flow.Results.size() == flow.Plans.size());
}

// Results answer the plans in order, so result i must repeat plan i exactly. Call this only after
// validFlowShape, which bounds the index.
bool validFlowResults(const localPrintFlow& flow) {
  for (std::size_t i = 0; i < flow.Results.size(); ++i) {
    const localPrintFlowResult& r = flow.Results[i];
    if (!(r.Plan == flow.Plans[i])) return false;
    // The flag picks the rule: a flagged result must be the bare simulated one, and an unflagged
    // result must pass the ordinary outcome rules, which do not accept that state.
    if (r.Simulated ? !simulatedResult(r.Result) : !outcomeOf(r.Result).valid()) return false;
  }
  return true;
}

}  // namespace

// longestPrintFlowEntryBytes marshals this record, so a member added here must also be filled to
// its bound in longestPrintFlowResult, or the measured size falls short.
void localPrintFlowResult::JsonFields(json::Fields<localPrintFlowResult>& f) {
  f.Field("Plan", &localPrintFlowResult::Plan);
  f.Field("Result", &localPrintFlowResult::Result);
  f.Field("Simulated", &localPrintFlowResult::Simulated);
}

void localPrintFlow::JsonFields(json::Fields<localPrintFlow>& f) {
  f.Field("ID", &localPrintFlow::ID);
  f.Field("Actor", &localPrintFlow::Actor);
  f.Field("Begin", &localPrintFlow::Begin);
  f.Field("Fingerprint", &localPrintFlow::Fingerprint);
  f.Field("Digest", &localPrintFlow::Digest);
  f.Field("Plans", &localPrintFlow::Plans);
  f.Field("Results", &localPrintFlow::Results);
  f.Field("FinishedAt", &localPrintFlow::FinishedAt);
  f.Field("TerminalCode", &localPrintFlow::TerminalCode);
}

void localPrintIdentity::JsonFields(json::Fields<localPrintIdentity>& f) {
  f.Field("ID", &localPrintIdentity::ID);
  f.Field("Tenant", &localPrintIdentity::Tenant);
  f.Field("DeviceID", &localPrintIdentity::DeviceID);
  f.Field("UserID", &localPrintIdentity::UserID);
  f.Field("Generation", &localPrintIdentity::Generation);
  f.Field("Workstation", &localPrintIdentity::Workstation);
  f.Field("RequestDigest", &localPrintIdentity::RequestDigest);
  f.Field("DocumentDigest", &localPrintIdentity::DocumentDigest);
}

void localPrintResult::JsonFields(json::Fields<localPrintResult>& f) {
  f.Field("State", &localPrintResult::State);
  f.Field("Code", &localPrintResult::Code);
  f.Field("Message", &localPrintResult::Message);
  f.Field("Reason", &localPrintResult::Reason);
  f.Field("PaperMismatch", &localPrintResult::PaperMismatch);
  f.Field("MediaSelection", &localPrintResult::MediaSelection);
}

void localPrintState::JsonFields(json::Fields<localPrintState>& f) {
  f.Field("Identity", &localPrintState::Identity);
  f.Field("JobDigest", &localPrintState::JobDigest);
  f.Field("Result", &localPrintState::Result);
  f.Field("Acknowledged", &localPrintState::Acknowledged);
}

// Refusing upper case leaves one spelling per digest, so digests can be compared as plain strings.
bool localPrintHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The byte limit is tested before the text is decoded. Line breaks, tabs and DEL are refused,
// while U+0085 passes because its two bytes are both above 0x7f.
bool localPrintText(std::string_view text, std::size_t limit) {
  if (text.size() > limit || !text::ValidUTF8(text)) return false;
  for (char c : text) {
    // Bytes of multi-byte sequences are all 0x80 or above, so a byte test finds every such character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Prints belong to a concrete tenant: one that does not parse, or the platform itself, is refused.
bool localPrintIdentity::valid() const {
  auto tenant = networksetup::ParseServerTenant(Tenant);
  if (!tenant || tenant->IsPlatform()) return false;
  // The key takes the workstation before the user and the generation last, unlike the member order
  // of this struct. Swapping two strings here would still compile.
  const repository::printing::PrintAttemptKey key{ID, DeviceID, Workstation, UserID, Generation};
  // Validate reports a problem, so a value that tests true means the key is refused.
  if (key.Validate()) return false;
  return localPrintHex(RequestDigest, kHexDigestLength) && localPrintHex(DocumentDigest, kHexDigestLength);
}

// Checks the bounds of each field first, whatever the state, and then which fields the state
// allows.
bool localPrintResult::valid() const {
  // Message gets only the size and UTF-8 checks because it may span lines; Code and Reason must be
  // free of control characters.
  if (Message.size() > kMaxMessageBytes || !text::ValidUTF8(Message) || !localPrintText(Code, kMaxCodeBytes) ||
      !localPrintText(Reason, kMaxReasonBytes)) {
    return false;
  }
  if (PaperMismatch && (!mediaTexts(PaperMismatch->Printer, PaperMismatch->Media) ||
                        !millimetres(PaperMismatch->ExpectedWidthMM) || !millimetres(PaperMismatch->ExpectedHeightMM) ||
                        !millimetres(PaperMismatch->ActualWidthMM) || !millimetres(PaperMismatch->ActualHeightMM))) {
    return false;
  }
  if (MediaSelection && !mediaTexts(MediaSelection->Printer, MediaSelection->Media)) return false;
  // Reason, paper mismatch and media selection explain a failure, so another state carrying one of
  // them is refused.
  if (State != networkprinting::kResultFailed && (!Reason.empty() || PaperMismatch || MediaSelection)) return false;
  if (State == networkprinting::kResultPrinted || State == networkprinting::kResultDeduplicated) {
    return Code.empty() && Message.empty();
  }
  // Pending and uncertain each go with exactly one code, while the message stays free.
  if (State == networkprinting::kResultPending) return Code == printing::kCodePending;
  if (State == networkprinting::kResultUncertain) return Code == printing::kCodeAgentUnreachable;
  // A failure needs a code, but unlike a flow's terminal code it is not looked up in the error
  // table.
  if (State == networkprinting::kResultFailed) return !Code.empty();
  // Unknown states end here, and so does the simulated one, which validFlowResults handles
  // separately.
  return false;
}

// Works on the parsed call, so white space in the stored text has no influence. A digest that
// cannot be computed counts as a mismatch.
bool currentBeginDigests(const localPrintFlow& flow, const networkprinting::Call& call) {
  auto digest = networkprinting::DigestBegin(call);
  if (!digest || *digest != flow.Digest) return false;
  // The call is const, so the id is cleared on a copy.
  networkprinting::Call anonymous = call;
  anonymous.ID.clear();
  auto fingerprint = networkprinting::DigestBegin(anonymous);
  return fingerprint && *fingerprint == flow.Fingerprint;
}

// Hashes the stored bytes themselves, so the proof does not depend on how a parsed call is encoded
// again.
bool storedBeginDigests(const localPrintFlow& flow) {
  const std::string member = "\"id\":" + json::Quoted(flow.ID);
  const std::size_t at = flow.Begin.find(member);
  // The member must occur exactly once; with a second copy it would be unclear which one to empty.
  // A text with a space after the colon is not found and is refused too.
  if (at == std::string::npos || flow.Begin.find(member, at + 1) != std::string::npos) return false;
  if (networkprinting::sha256Hex(flow.Begin) != flow.Digest) return false;
  std::string emptied = flow.Begin;
  // The copy holds the whole begin text, so it is wiped on leaving, after the comparison below has
  // been made. The guard must be declared after the string it refers to.
  secret::WipeOnExit wipe(emptied);
  // For a 32-digit id the member shrinks from 39 bytes to 7, and the rest of the text stays byte
  // for byte.
  emptied.replace(at, member.size(), "\"id\":\"\"");
  return networkprinting::sha256Hex(emptied) == flow.Fingerprint;
}

// The shape check comes first because the later steps rely on it: it limits the begin text before
// parsing and the results before indexing.
bool validLocalPrintFlow(const std::optional<localPrintFlow>& entry) {
  if (!entry) return true;
  const localPrintFlow& flow = *entry;
  if (!validFlowShape(flow)) return false;
  networkprinting::Call call;
  if (flow.Begin.empty() || json::Unmarshal(flow.Begin, call, json::DecodeOptions::Strict(kMaxLocalPrintBeginBytes))) {
    return false;
  }
  if (call.Action != networkprinting::kActionBegin || call.ID != flow.ID) return false;
  // Either proof is enough. A begin text with a trailing space fails the first and can pass the
  // second; one with the compact member twice can pass only the first.
  if (!currentBeginDigests(flow, call) && !storedBeginDigests(flow)) return false;
  const networkprinting::Actor& a = flow.Actor;
  // Borrows the identity rules to check the actor. A flow has no request or document digest, so
  // its own digest, already checked for form, fills both places. An empty generation is replaced
  // by the placeholder, since the identity rules refuse an empty one.
  const localPrintIdentity identity{flow.ID,
                                    a.Tenant,
                                    a.DeviceID,
                                    a.UserID,
                                    a.Generation.empty() ? std::string(kNotYetAdmittedGeneration) : a.Generation,
                                    a.Workstation,
                                    flow.Digest,
                                    flow.Digest};
  return identity.valid() && validFlowResults(flow);
}

bool validLocalPrint(const std::optional<localPrintState>& state) {
  if (!state) return true;
  if (!state->Identity.valid() || !localPrintHex(state->JobDigest, kHexDigestLength)) return false;
  // Only an outcome can be acknowledged, so the flag without a result is refused.
  if (!state->Result) return !state->Acknowledged;
  return state->Result->valid();
}

// Two absent states are the same, and an absent one differs from any present one. Present states
// are compared in full, including the acknowledged flag.
bool sameLocalPrint(const std::optional<localPrintState>& a, const std::optional<localPrintState>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

localPrintFlowResult longestPrintFlowResult() {
  // The escape multiplies each text by six: a message of 4096 such characters takes 24576 bytes.
  const auto lt = [](std::size_t n) { return std::string(n, '<'); };
  // The next double above one millionth needs 17 significant digits to be read back exactly, far
  // more than a round size such as 10.
  const double size = std::nextafter(0.000001, 1.0);
  constexpr auto kMax = std::numeric_limits<std::uint8_t>::max();
  localPrintFlowResult worst;
  worst.Plan = printing::Plan{.DeviceMedia = lt(255),
                              .Order = lt(128),
                              .Doc = documents::Type(kMax),
                              .Printer = lt(128),
                              .Copies = networkprinting::kMaxPlanCopies,
                              .Paper = static_cast<stations::PaperSize>(kMax),
                              .Scale = static_cast<stations::PrintScale>(kMax),
                              .Orientation = static_cast<stations::PrintOrientation>(kMax),
                              .Blank = true};
  // Failed is the one state that may carry a reason, a mismatch and a selection together, so it
  // gives the longest result.
  worst.Result = networkprinting::Result{
      .State = std::string(networkprinting::kResultFailed),
      .Code = lt(kMaxCodeBytes),
      .Message = lt(kMaxMessageBytes),
      .Reason = lt(kMaxReasonBytes),
      .PaperMismatch = printing::PaperMismatch{lt(kMaxMediaTextBytes), lt(kMaxMediaTextBytes), size, size, size, size},
      .MediaSelection = printing::MediaSelection{lt(kMaxMediaTextBytes), lt(kMaxMediaTextBytes)}};
  return worst;
}

std::size_t longestPrintFlowEntryBytes() {
  // Measured once, on the first call, and kept for later ones.
  static const std::size_t bytes = [] {
    const localPrintFlowResult worst = longestPrintFlowResult();
    auto plan = json::Marshal(worst.Plan);
    auto result = json::Marshal(worst);
    // Without an encoding there is no size to build a limit on, so this stops the program instead
    // of returning a number.
    if (!plan || !result) Panicf("app: the longest print-flow entry does not encode");
    // A flow holds each plan twice: in its plans and in the plan's result.
    return plan->size() + result->size() + 2;
  }();
  return bytes;
}

}  // namespace veltrano::app
