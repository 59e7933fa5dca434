/*
 * Runs the showcase guard with lookups, sources and writers made up in place, so no store is
 * needed. The tests follow the order of steps in Apply: the request, the evidence, then the
 * writer. They compare the decision's reason and message with the returned error, and some also
 * read the captured log text, so a changed log message or attribute name can break them.
 */
#include "server/internal/showcase/showcase.h"

#include <sstream>

#include <gtest/gtest.h>

namespace veltrano::showcase {
namespace {

// Answers for kEnvKey alone; another key looks unset.
config::Lookup Value(const std::string& v) {
  return [v](const std::string& k) -> std::optional<std::string> {
    if (k == kEnvKey) return v;
    return std::nullopt;
  };
}

// When asked is given, it counts the calls and must outlive the source, because the lambda keeps
// the bare pointer.
Source Counting(std::string name, std::int64_t n, int* asked = nullptr) {
  return {std::move(name), [n, asked](const Context&, const tenant::ID&) -> Result<std::int64_t> {
            if (asked) ++*asked;
            return n;
          }};
}

Source Failing(std::string name, const Error& err) {
  return {std::move(name), [err](const Context&, const tenant::ID&) -> Result<std::int64_t> { return Fail(err); }};
}

// The logger's handler writes into out, so out must stay declared before logger: members are built
// in declaration order. The Debug level lets the lowest message Apply writes through as well.
struct Capture {
  std::ostringstream out;
  log::Logger logger{std::make_shared<log::TextHandler>(
      out, log::HandlerOptions{.level = log::Level::Debug, .level_var = nullptr, .replace_attr = nullptr})};
};

const tenant::ID kTenant = tenant::MustParse("apotheke-1");

TEST(Showcase, Requested) {
  // Covers the trimming and the lower-casing at once: " TRUE " becomes "true".
  EXPECT_TRUE(Requested(Value(" TRUE ")));
  EXPECT_TRUE(Requested(Value("1")));
  EXPECT_FALSE(Requested(Value("yes")));
  // An empty lookup must be answered with false instead of being called, which would throw for an
  // empty std::function.
  EXPECT_FALSE(Requested(config::Lookup()));
}

TEST(Showcase, FirstCountAboveZeroDecidesAndLaterSourcesAreNotAsked) {
  Capture cap;
  int accounts_asked = 0;
  // The second source reports 2, so the third must not be reached; if it were, its error would
  // turn the reason into "evidence_unavailable".
  const std::vector<Source> sources = {Counting("Protokolle", 0), Counting("Defektur-Ansätze", 2),
                                       Source{"Konten", [&](const Context&, const tenant::ID&) -> Result<std::int64_t> {
                                                ++accounts_asked;
                                                return Fail(errors::New("boom"));
                                              }}};
  bool wrote = false;
  auto [d, err] = Apply(
      Context(), Value("1"), kTenant, sources,
      [&](const Context&, const tenant::ID&) {
        wrote = true;
        return Error();
      },
      &cap.logger);
  // Being kept off by real data is an ordinary outcome, hence a decision with a message but no
  // error.
  EXPECT_FALSE(err);
  EXPECT_FALSE(d.Active);
  EXPECT_EQ(d.Reason, "real_data_present");
  EXPECT_EQ(d.Message, kMessageRealData);
  EXPECT_EQ(accounts_asked, 0);
  EXPECT_FALSE(wrote);
  EXPECT_NE(cap.out.str().find("level=WARN msg=\"showcase: NICHT aktiviert \u2014 VELTRANO_SHOWCASE_MODE ist gesetzt"),
            std::string::npos);
  EXPECT_NE(cap.out.str().find("quelle=Defektur-Ansätze"), std::string::npos);
}

TEST(Showcase, CountErrorKeepsModeOffWithoutWriting) {
  Capture cap;
  const Error cause = errors::New("store: closed");
  bool wrote = false;
  // The first source counts 0, so the loop goes on to the failing one; having found nothing so far
  // must not count as proof that there is no data.
  auto [d, err] = Apply(
      Context(), Value("1"), kTenant, {Counting("Protokolle", 0), Failing("Defektur-Ansätze", cause)},
      [&](const Context&, const tenant::ID&) {
        wrote = true;
        return Error();
      },
      &cap.logger);
  EXPECT_FALSE(err);
  EXPECT_EQ(d.Reason, "evidence_unavailable");
  EXPECT_FALSE(wrote);
  EXPECT_NE(cap.out.str().find("fehler=\"showcase: cannot count Defektur-Ansätze: store: closed\""), std::string::npos);

  std::string failing;
  auto ev = HasRealData(Context(), kTenant, {Failing("Konten", cause)}, &failing);
  ASSERT_FALSE(ev);
  // The cause is still found because HasRealData wraps it with %w instead of only copying its
  // text.
  EXPECT_TRUE(errors::Is(ev.error(), cause));
  EXPECT_EQ(failing, "Konten");
  // Leaves out failing_source, which also covers the null default.
  auto nocounter = HasRealData(Context(), kTenant, {Source{"Konten", nullptr}});
  EXPECT_EQ(nocounter.error().Text(), "showcase: evidence source \"Konten\" has no counter");
}

TEST(Showcase, WriterOutcomes) {
  Capture cap;
  // With no sources there is no evidence of real data, so Apply gets as far as the missing writer.
  auto [none, none_err] = Apply(Context(), Value("1"), kTenant, {}, nullptr, &cap.logger);
  EXPECT_EQ(none.Reason, "overrides_not_stored");
  EXPECT_EQ(none.Message, kMessageNoWriter);
  EXPECT_EQ(none_err.Text(), "showcase: VELTRANO_SHOWCASE_MODE is set but no settings writer was wired");

  const Error conflict = errors::New("store: version conflict");
  // A count of -1 is not above 0 and therefore does not stop the switch; the writer's own error
  // comes back unchanged.
  auto [failed, failed_err] = Apply(
      Context(), Value("1"), kTenant, {Counting("Protokolle", -1)},
      [&](const Context&, const tenant::ID&) { return conflict; }, &cap.logger);
  EXPECT_EQ(failed.Reason, "overrides_not_stored");
  EXPECT_EQ(failed.Message, kMessageWriteFailed);
  EXPECT_EQ(failed_err, conflict);

  auto [ok, ok_err] = Apply(
      Context(), Value("1"), kTenant, {}, [](const Context&, const tenant::ID&) { return Error(); }, &cap.logger);
  EXPECT_FALSE(ok_err);
  EXPECT_TRUE(ok.Active);
  EXPECT_EQ(ok.Reason, "requested");
  EXPECT_NE(
      cap.out.str().find("msg=\"showcase: aktiv \u2014 alle Daten sind Beispieldaten\" env=VELTRANO_SHOWCASE_MODE "
                         "mandant=apotheke-1"),
      std::string::npos);

  // The missing writer does not matter here, since "no" ends the run before the writer is looked
  // at.
  auto [off, off_err] = Apply(Context(), Value("no"), kTenant, {}, nullptr, &cap.logger);
  EXPECT_EQ(off.Reason, "not_requested");
  EXPECT_FALSE(off_err);
}

}  // namespace
}  // namespace veltrano::showcase
