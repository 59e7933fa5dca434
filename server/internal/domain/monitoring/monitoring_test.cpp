/*
 * Checks what the ring keeps of a fault and how many faults it keeps for each pharmacy. Both tests
 * inject a clock through the constructor, so times are predictable, and read back through Entries,
 * whose newest-first order they rely on.
 */
#include "server/internal/domain/monitoring/monitoring.h"

#include <gtest/gtest.h>

namespace veltrano::monitoring {
namespace {

const tenant::ID kA = tenant::MustParse("apotheke-nord");
const tenant::ID kB = tenant::MustParse("apotheke-sued");

TEST(ErrorRing, RedactsWhatItKeeps) {
  const time::Time at = time::Time::FromUnix(1'800'000'000);
  ErrorRing ring([&] { return at; });
  struct Case {
    Fault fault;
    Entry want;
  };
  // Each row pairs a reported fault with the entry expected from it. The 300-letter path comes
  // back as 256 characters, the slash and 255 letters; the refused codes fail by an upper-case
  // letter, an empty segment, a segment that starts with a digit or underscore, or the lack of a
  // dot.
  for (const Case& c : std::vector<Case>{
           {{"  post ", "/api/v1/orders", "resource.locked", "secret detail"},
            {at, "POST", "/api/v1/orders", "Error (resource.locked)"}},
           {{"abcdefghijklmnopqrst", "/x", "validation.too_long", ""},
            {at, "ABCDEFGHIJKLMNOP", "/x", "Error (validation.too_long)"}},
           {{"GET", " /api/v1/orders/a b?token=secret#frag ", "", ""}, {at, "GET", "/api/v1/orders/a%20b", "Error"}},
           {{"GET", "https://host.example:8443/api/v1/x?y=1", "internal", ""}, {at, "GET", "/api/v1/x", "Error"}},
           {{"GET", "/bad%zz?q#f", "Internal.Error", ""}, {at, "GET", "/bad%zz", "Error"}},
           {{"GET", "/a#f?q", "a..b", ""}, {at, "GET", "/a", "Error"}},
           {{"GET", "/" + std::string(300, 'p'), "orders.1st", ""}, {at, "GET", "/" + std::string(255, 'p'), "Error"}},
           {{"GET", "/", "orders._x", ""}, {at, "GET", "/", "Error"}},
           {{"GET", "/", "orders.x_1.y", ""}, {at, "GET", "/", "Error (orders.x_1.y)"}},
           {{"GET", "/", "orders.", ""}, {at, "GET", "/", "Error"}},
       }) {
    ring.Record(kA, c.fault);
    // All rows share one ring, so a limit of 1 picks the entry just recorded.
    EXPECT_EQ(ring.Entries(kA, 1).at(0), c.want) << c.fault.Method << " " << c.fault.Path << " " << c.fault.Code;
  }
}

TEST(ErrorRing, KeepsTheNewestHundredPerPharmacy) {
  int n = 0;
  // The clock reads n by reference and so advances with the loop below.
  ErrorRing ring([&] { return time::Time::FromUnix(n); });
  for (n = 1; n <= 150; ++n) ring.Record(kA, {"GET", "/" + std::to_string(n), "", ""});
  ring.Record(kB, {"PUT", "/b", "", ""});
  ring.Record(tenant::ID(), {"GET", "/nobody", "", ""});
  auto all = ring.Entries(kA, 1000);
  // Of 150 faults the first 50 have fallen out, leaving /150 down to /51.
  ASSERT_EQ(all.size(), 100U);
  EXPECT_EQ(all.front().Path, "/150");
  EXPECT_EQ(all.back().Path, "/51");
  EXPECT_EQ(ring.Entries(kA, 0).size(), 1U);
  EXPECT_EQ(ring.Entries(kA, -5).size(), 1U);
  ASSERT_EQ(ring.Entries(kB, 50).size(), 1U);
  EXPECT_EQ(ring.Entries(kB, 50)[0].Path, "/b");
  // An invalid pharmacy and one without faults both read as empty.
  EXPECT_TRUE(ring.Entries(tenant::ID(), 10).empty());
  EXPECT_TRUE(ring.Entries(tenant::MustParse("apotheke-west"), 10).empty());
  // Callers get copies.
  all[0].Path = "changed";
  EXPECT_EQ(ring.Entries(kA, 1)[0].Path, "/150");
}

}  // namespace
}  // namespace veltrano::monitoring
