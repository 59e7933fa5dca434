/*
 * Derives the claim size and the memory reservation of one print from a document size, refusing a
 * size whose reservation would pass the cap.
 */
#include "server/internal/networkhardware/limits.h"

namespace veltrano::networkhardware {

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kMaxDocumentBytes = 256 * kMiB;
constexpr std::int64_t kMaxPrintReservation = 240 * kMiB;
// The frame's metadata and the claim's own members around the document.
constexpr std::int64_t kFrameOverhead = 65536;
constexpr std::int64_t kClaimOverhead = 65540;

constexpr std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

Result<Limits> DocumentLimits(std::int64_t b) {
  if (b < 1 || b > kMaxDocumentBytes) return Fail(kErrDenied);
  // For 50 MiB the base64 text and overhead round up to 67 MiB, giving 134 + 100 + 4 = 238 MiB; 51
  // MiB gives 244 and is refused.
  const std::int64_t reservation = 2 * kMiB * CeilDiv(4 * CeilDiv(b, 3) + kFrameOverhead, kMiB) + 2 * b + 4 * kMiB;
  if (reservation > kMaxPrintReservation) return Fail(kErrDenied);
  return Limits{
      .DocumentBytes = static_cast<int>(b), .ClaimBytes = b + kClaimOverhead, .PrintReservation = reservation};
}

}  // namespace veltrano::networkhardware
