// Capture receipts: the key and request checks, the receipt read and cancellation, and the replay that
// makes a workstation's repeated submission harmless.
#include <algorithm>

#include "base/text.h"
#include "server/internal/domain/weighing/service.h"

namespace veltrano::weighing {
namespace {

constexpr std::size_t kMaxIdentityBytes = 128;

// Upper-case digits are refused, not folded, so an id or digest has a single spelling.
bool lowerHex(std::string_view s, std::size_t length) {
  return s.size() == length &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool control(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// A device or user identity: 1-128 bytes of UTF-8, no surrounding white space, no control character.
bool cleanIdentity(std::string_view s) {
  // Validity comes before the loop, which relies on DecodeRune finding a whole character at each
  // offset. The limit counts bytes, so a name of 64 two-byte letters just fits.
  if (s.empty() || s.size() > kMaxIdentityBytes || !text::ValidUTF8(s)) return false;
  // Trimming takes only the ends, so a shorter result means surrounding white space; a blank
  // inside, as in "Waage Küche", is allowed.
  if (text::TrimSpace(s).size() != s.size()) return false;
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, size] = text::DecodeRune(s, i);
    if (control(r)) return false;
    i += static_cast<std::size_t>(size);
  }
  return true;
}

bool fromScale(const RecordRequest& request) {
  return !request.Confirmation.IsZero() && request.Confirmation.Measurement().Source() == Source::kScale;
}

}  // namespace

veltrano::Error CaptureKey::Validate() const {
  if (!lowerHex(ID, 32) || !cleanIdentity(DeviceID) || !cleanIdentity(UserID)) return kErrCaptureConflict;
  return {};
}

veltrano::Error CaptureRequest::Validate() const {
  if (auto err = Key.Validate()) return err;
  if (!lowerHex(Digest, 64)) return kErrCaptureConflict;
  return {};
}

// The context is asked first, so a cancelled call reports its own error even where the repository
// keeps no receipts. The pointer is borrowed from deps_ and must not outlive it.
Result<CaptureRepository*> Service::captures(const Context& ctx) const {
  if (auto err = ctx.Err()) return Fail(err);
  auto* repo = dynamic_cast<CaptureRepository*>(deps_.Protocols.get());
  if (repo == nullptr) return Fail(kErrCaptureUnavailable);
  return repo;
}

Result<CaptureReceipt> Service::Capture(const Context& ctx, const tenant::ID& t, const CaptureKey& key) const {
  if (auto err = requireTenant(t)) return Fail(err);
  if (auto err = key.Validate()) return Fail(err);
  auto repo = captures(ctx);
  if (!repo) return Fail(repo.error());
  return (*repo)->Capture(ctx, t, key);
}

Result<CaptureReceipt> Service::CancelCapture(const Context& ctx, const tenant::ID& t,
                                              const CaptureRequest& request) const {
  if (auto err = requireTenant(t)) return Fail(err);
  if (auto err = request.Validate()) return Fail(err);
  auto repo = captures(ctx);
  if (!repo) return Fail(repo.error());
  return (*repo)->CancelCapture(ctx, t, request);
}

// Both changes are made to a copy, so holders of this service keep their pan and their rules. A
// repository that cannot keep receipts is refused here rather than at the first capture.
Result<std::shared_ptr<const Service>> Service::WithLocalCaptureReceipts() const {
  if (dynamic_cast<CaptureRepository*>(deps_.Protocols.get()) == nullptr) return Fail(kErrCaptureUnavailable);
  auto copy = std::make_shared<Service>(*this);
  copy->deps_.Pan = nullptr;
  copy->require_capture_ = true;
  return std::shared_ptr<const Service>(std::move(copy));
}

// An empty Replay means there is nothing to replay and the record may be filed; a filled one
// carries the record stored by an earlier, equal submission; an error means this submission must
// not be filed.
Result<Service::Replay> Service::captureReplay(const Context& ctx, const tenant::ID& t,
                                               const RecordRequest& request) const {
  const bool scale = fromScale(request);
  if (!request.Capture) {
    if (require_capture_ && scale) return Fail(kErrCaptureConflict);
    return Replay{};
  }
  const CaptureRequest& submitted = *request.Capture;
  if (submitted.Validate() || !scale) return Fail(kErrCaptureConflict);
  auto receipt = Capture(ctx, t, submitted.Key);
  if (!receipt) {
    // No receipt means a first submission. Two racing ones can both get this answer, so
    // AppendCapture still has to settle which of them files.
    if (errors::Is(receipt.error(), kErrCaptureNotFound)) return Replay{};
    return Fail(receipt.error());
  }
  // The whole request is compared, so the same key with another digest is a conflict and not a
  // repeat.
  if (receipt->Cancelled || receipt->Request != submitted) return Fail(kErrCaptureConflict);
  return Replay{true, std::move(receipt->Record)};
}

Result<weighing::Record> Service::appendRecord(const Context& ctx, const tenant::ID& t, const weighing::Record& record,
                                               const RecordRequest& request) const {
  // Without a capture the record takes the plain Append, even when the repository could keep
  // receipts.
  if (!request.Capture) return deps_.Protocols->Append(ctx, t, record, request.Replace);
  auto* repo = dynamic_cast<CaptureRepository*>(deps_.Protocols.get());
  if (repo == nullptr) return Fail(kErrCaptureUnavailable);
  return repo->AppendCapture(ctx, t, record, request.Replace, *request.Capture);
}

}  // namespace veltrano::weighing
