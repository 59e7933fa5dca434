/*
 * Checks lookups from both ends: through LookupIP with the real system resolver, and through
 * LookupIPWith with resolvers written in the test. The first two tests need only literals,
 * localhost and a name that cannot exist. The last one holds a resolver on a promise, so that the
 * context's timeout is what ends the wait.
 */
#include "base/net/lookup.h"

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace veltrano::net {
namespace {

using namespace std::chrono_literals;

TEST(LookupTest, LiteralsAndLocalNamesAnswerWithTheirAddresses) {
  auto v4 = LookupIP(Context(), "127.0.0.1");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(*v4, std::vector<Addr>{MustParseAddr("127.0.0.1")});
  auto v6 = LookupIP(Context(), "::1");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(*v6, std::vector<Addr>{MustParseAddr("::1")});

  // The hosts file names localhost on every machine this runs on.
  auto local = LookupIP(Context(), "localhost");
  ASSERT_TRUE(local.has_value()) << local.error().Text();
  ASSERT_FALSE(local->empty());
  for (const auto& a : *local) EXPECT_TRUE(a.Unmap().IsLoopback()) << a.String();
}

TEST(LookupTest, FailuresAreNameResolutionErrors) {
  // ".invalid" never resolves.
  auto missing = LookupIP(Context(), "no-such-host.invalid");
  ASSERT_FALSE(missing.has_value());
  const auto* dns = errors::As<DNSError>(missing.error());
  ASSERT_NE(dns, nullptr) << missing.error().Text();
  EXPECT_NE(dynamic_cast<const NameResolutionError*>(dns), nullptr);
  EXPECT_EQ(dns->Name, "no-such-host.invalid");
  EXPECT_TRUE(missing.error().Text().starts_with("lookup no-such-host.invalid: ")) << missing.error().Text();

  // The context is canceled before the call, so LookupIPWith fails at its first context check and
  // starts no thread; example.com is not asked for.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto ended = LookupIP(ctx, "example.com");
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(errors::Is(ended.error(), kCanceled));
  EXPECT_NE(errors::As<DNSError>(ended.error()), nullptr);
  EXPECT_EQ(ended.error().Text(), "lookup example.com: context canceled");
}

TEST(LookupTest, AnEndingContextAbandonsALookupInFlight) {
  // A resolver that answers only when the test lets it, long after the caller has given up.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto [ctx, cancel] = WithTimeout(Context(), 50ms);
  const auto start = Clock::now();
  // The lambda holds its own copies of the future and the flag, because the resolving thread goes
  // on using them after LookupIPWith has returned.
  auto r = lookup_detail::LookupIPWith(ctx, "slow.example", [open, answered](const std::string&) {
    open.wait();
    answered->store(true);
    return lookup_detail::Answer{.addrs = {MustParseAddr("5.6.7.8")}};
  });
  // The bound is far above the 50ms timeout to tolerate a busy machine, yet a call that waited for
  // the resolver would never return, as the gate opens only below.
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), kDeadlineExceeded));
  EXPECT_NE(errors::As<DNSError>(r.error()), nullptr);
  EXPECT_EQ(r.error().Text(), "lookup slow.example: context deadline exceeded");
  // Still false, which proves the call came back while the resolver was blocked.
  EXPECT_FALSE(answered->load());
  gate->set_value();  // the late answer is dropped by the resolving thread
  cancel();

  auto quick = lookup_detail::LookupIPWith(Context(), "quick.example", [](const std::string&) {
    return lookup_detail::Answer{.addrs = {MustParseAddr("5.6.7.8"), MustParseAddr("2a01::1")}};
  });
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->size(), 2u);
  // A default Answer has code 0 and no addresses, so it passes the switch and fails at the
  // empty-list check.
  auto empty = lookup_detail::LookupIPWith(Context(), "empty.example",
                                           [](const std::string&) { return lookup_detail::Answer{}; });
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "lookup empty.example: no such host");
}

}  // namespace
}  // namespace veltrano::net
