#include "server/internal/networkhardware/limits.h"

#include <gtest/gtest.h>

namespace veltrano::networkhardware {
namespace {

TEST(DocumentLimits, FollowFromTheDocumentSize) {
  struct row {
    std::int64_t b;
    std::int64_t claim, reservation;
  } rows[] = {
      {50 << 20, 52494340, 249561088},
      {1, 65541, 2 * (1 << 20) + 2 + 4 * (1 << 20)},
      // The base64 text and the frame fill one MiB exactly at 737,280 bytes; one byte more takes two.
      {737280, 802820, 2 * (1 << 20) + 2 * 737280 + 4 * (1 << 20)},
      {737281, 802821, 4 * (1 << 20) + 2 * 737281 + 4 * (1 << 20)},
  };
  for (const auto& r : rows) {
    auto l = DocumentLimits(r.b);
    ASSERT_TRUE(l) << r.b;
    EXPECT_EQ(l->DocumentBytes, r.b);
    EXPECT_EQ(l->ClaimBytes, r.claim) << r.b;
    EXPECT_EQ(l->PrintReservation, r.reservation) << r.b;
  }
}

TEST(DocumentLimits, RefusesSizesOutsideTheRangeOrTheReservation) {
  // 256 MiB is inside the document range, but its reservation is not.
  for (std::int64_t b : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{51} << 20, std::int64_t{256} << 20,
                         (std::int64_t{256} << 20) + 1}) {
    auto l = DocumentLimits(b);
    ASSERT_FALSE(l) << b;
    EXPECT_EQ(l.error(), kErrDenied);
  }
}

}  // namespace
}  // namespace veltrano::networkhardware
