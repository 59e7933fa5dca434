/*
 * Pins how crash details are built, cleaned and grouped, using literal inputs and literal expected
 * results. Text rules come first, then the limits on a whole report, then the grouping form and
 * the hash over it, and last the two builders that turn an error or a panic value into exceptions
 * with frames. The cases share no state, so each runs on its own. The expected strings and digests
 * are the contract: a changed placeholder, limit or member order shows up here.
 */
#include "agentkit/crashreport/details.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/format.h"
#include "base/text.h"

namespace veltrano::sentry {
namespace {

struct TextCase {
  std::string in;
  std::string want;
};

// Many rows come in pairs around a boundary. Sixteen hex digits become [id], but fifteen do not,
// nor do sixteen without a decimal digit; six digits become [number] and five stay. Loopback and
// unspecified addresses stay readable, while other peers become [ip].
TEST(CleanText, ScrubsPersonalDataSecretsAndIdentifiers) {
  const std::vector<TextCase> cases = {
      {"GET https://example.com/x?token=1 failed", "GET [url] failed"},
      {"dial postgres://app:pw@db:5432/x: refused", "dial [url] refused"},
      {"mail to max.mustermann@example.de ok", "mail to [email] ok"},
      {"sent Basic dXNlcjpwdw== upstream", "sent [credential] upstream"},
      // The credential goes first, then the header takes key and value together.
      {"Authorization: Bearer abc.def-123", "[redacted]"},
      {"login failed password=\"a b c\"; user=x", "login failed [redacted]; user=x"},
      {"api_key=abc123, next", "[redacted], next"},
      {"patient: Max Mustermann", "[redacted]"},
      {"tokens are fine", "tokens are fine"},
      {"open C:\\Users\\Jane Doe\\Documents\\r.pdf", "open [home]\\Documents\\r.pdf"},
      {"/home/alice", "[home]"},
      {"read /home/alice/notes.txt", "read [home]/notes.txt"},
      {"printer.local failed", "[host] failed"},
      {"printer.local.x failed", "printer.local.x failed"},
      {"id 123e4567-e89b-12d3-a456-426614174000", "id [id]"},
      {"hash deadbeef00112233", "hash [id]"},
      {"hash abcdefabcdefabcd", "hash abcdefabcdefabcd"},
      {"hash deadbeef0011223", "hash deadbeef0011223"},
      {"peer 10.1.2.3 and 127.0.0.1 and 0.0.0.0", "peer [ip] and 127.0.0.1 and 0.0.0.0"},
      {"at fe80::1%eth0 now", "at [ip] now"},
      {"(2001:db8::1)", "([ip])"},
      {"listen [::1]:8088 and :: ok", "listen [::1]:8088 and :: ok"},
      {"order 123456", "order [number]"},
      {"order 12345", "order 12345"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanText(c.in), c.want) << c.in;
}

TEST(CleanText, CutsLongTextAndDropsBrokenCharacters) {
  std::string in = "x";
  // Each ä takes two bytes, so 1 + 9999 * 2 + 1 gives 20000. After the leading x every ä starts at
  // an odd offset; the one at 2047 straddles the cut at 2048 and goes as a whole, leaving 2047
  // bytes.
  for (int i = 0; i < 9999; ++i) in += "ä";
  in += "y";
  ASSERT_EQ(in.size(), 20000u);
  const std::string out = CleanText(in);
  EXPECT_EQ(out.size(), 2047u);  // the character cut at byte 2048 disappears
  EXPECT_TRUE(text::ValidUTF8(out));
  // Text past the first 16384 bytes is not looked at: a secret there cannot leak, it is cut anyway.
  EXPECT_EQ(CleanText(std::string(16380, 'a') + " 10.1.2.3").size(), 2048u);
}

// Paths under a known source folder keep the part from that folder on, and others shrink to the
// last element. A folder name must match whole: myserver does not count as server. URLs lose
// scheme, host, query and fragment.
TEST(SourceFile, KeepsModuleOrScriptPathOtherwiseTheName) {
  const std::vector<TextCase> cases = {
      {"", "."},
      {"a/b/c/", "c"},
      {"///", "/"},
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", "libc.so.6"},
      {"/work/main/agentkit/crashreport/details.cpp", "agentkit/crashreport/details.cpp"},
      {"C:\\build\\veltrano\\server\\internal\\x.cpp", "server/internal/x.cpp"},
      {"/b/myserver/x.cpp", "x.cpp"},
      {"http://127.0.0.1:8088/assets/index-4f2a.js?v=1#top", "assets/index-4f2a.js"},
      {"webpack:///src/components/Order.vue", "src/components/Order.vue"},
      {"src/App.vue", "src/App.vue"},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceFile(c.in), c.want) << c.in;
}

TEST(CleanDetails, EnforcesLimitsAndPatterns) {
  Details d;
  d.Message = "failed for max@example.com";
  // Lists are cut at the front, since the reported failure and the newest call stand last. Of e0
  // to e11 the last 8 remain, starting at e4; of f0 to f79 the last 50 remain, starting at f30.
  for (int i = 0; i < 12; ++i) d.Exceptions.push_back(Exception{Sprintf("e%d", i), "v", {}});
  for (int i = 0; i < 80; ++i) d.Exceptions.back().Frames.push_back(Frame{Sprintf("f%d", i), "a.cpp", -3, -1});
  d.Code = "internal.error";
  d.Status = 599;
  d.Route = "POST /api/v1/orders";
  d.Component = "OrderList";
  d.Hook = "mounted";
  const Details c = CleanDetails(d);
  EXPECT_EQ(c.Message, "failed for [email]");
  // ASSERT rather than EXPECT, because front() and back() on an empty vector would be undefined
  // behaviour.
  ASSERT_EQ(c.Exceptions.size(), 8u);
  EXPECT_EQ(c.Exceptions.front().Type, "e4");
  ASSERT_EQ(c.Exceptions.back().Frames.size(), 50u);
  EXPECT_EQ(c.Exceptions.back().Frames.front().Function, "f30");
  EXPECT_EQ(c.Exceptions.back().Frames.front().Lineno, 0);
  EXPECT_EQ(c.Exceptions.back().Frames.front().Colno, 0);
  EXPECT_EQ(c.Code, "internal.error");
  EXPECT_EQ(c.Status, 599);
  EXPECT_EQ(c.Route, "POST /api/v1/orders");
  EXPECT_EQ(c.Component, "OrderList");
  EXPECT_EQ(c.Hook, "mounted");
  EXPECT_EQ(d.Exceptions.size(), 12u);  // the input is left alone
  EXPECT_EQ(CleanDetails(c), c);        // cleaning again changes nothing

  struct Dropped {
    std::string code, route, component, hook;
    std::int64_t status;
  };
  // Invalid fields are emptied, not repaired, and the rest of the report survives. The statuses 99
  // and 600 lie just outside the accepted range, whose upper end 599 passes above.
  for (const Dropped& x : std::vector<Dropped>{{"has space", "api/v1/orders", "1abc", "Mounted", 99},
                                               {std::string(101, 'a'), "TRACE /x", "a-b", "x\ny", 600}}) {
    Details e;
    e.Code = x.code;
    e.Route = x.route;
    e.Component = x.component;
    e.Hook = x.hook;
    e.Status = x.status;
    const Details ce = CleanDetails(e);
    EXPECT_EQ(ce.Code, "");
    EXPECT_EQ(ce.Route, "");
    EXPECT_EQ(ce.Component, "");
    EXPECT_EQ(ce.Hook, "");
    EXPECT_EQ(ce.Status, 0);
  }
  // Picks the pointer overload: absent details stay absent instead of turning into an empty
  // report.
  EXPECT_FALSE(CleanDetails(nullptr).has_value());
}

TEST(NormalizedFailure, GroupsLikeFailures) {
  // The semicolon splits the text into two parts, which are sorted and joined by a line feed;
  // "read" sorts before "retry".
  EXPECT_EQ(NormalizedFailure("read 42 bytes from localhost:8080 in 3ms; retry"),
            "read <n> bytes from <addr> in <duration>\nretry");
  EXPECT_EQ(NormalizedFailure("user ab12cd34 x1"), "user <id> x<n>");
  EXPECT_EQ(NormalizedFailure("dial tcp 10.0.0.1:5432: timeout after 1.5s"),
            NormalizedFailure("dial tcp 10.0.0.2:6543: timeout after 1m30s"));
  // Splitting at semicolons and line feeds gives b, a, a, b once trimmed; sorting and removing
  // duplicates leaves a and b.
  EXPECT_EQ(NormalizedFailure("b;  a  \n a;b"), "a\nb");
}

// The digests depend on every byte of the JSON, so a different escape or member order would split
// failures that were grouped together before.
TEST(FingerprintOf, HashesTheGroupingFieldsInOrder) {
  Details d;
  d.Message = "boom <1>";
  d.Code = "internal.error";
  d.Status = 500;
  d.Route = "GET /api/v1/orders/{id}";
  d.Exceptions.push_back(Exception{"first", "other", {}});
  d.Exceptions.push_back(Exception{"T\u2028&", "a & b", {}});
  // Compact JSON with < > & and U+2028 escaped, members in the fixed order.
  EXPECT_EQ(FingerprintOf("http", "internal-error", &d),
            "41e06ce27e26b7321bd42f3d43e6fb305c631e2e162152b4c1027478caa85f6d");
  EXPECT_EQ(FingerprintOf("vue", "Error", nullptr), "e56d936c5102bba0c024ba99e84cfc255af0b87532f7c0ad7d13824fe8384e96");
  const Details empty;
  EXPECT_EQ(FingerprintOf("vue", "Error", nullptr), FingerprintOf("vue", "Error", &empty));
  // Backspace and form feed as \u0008 and \u000c, a line feed as \n.
  Details control;
  control.Exceptions.push_back(Exception{"T\b\f\n", "", {}});
  EXPECT_EQ(FingerprintOf("vue", "Error", &control),
            "bb0932ac80111a618ad2dad9800123a7ca596ee625dc0f083a531ef78f15e690");

  // The two values differ in port, duration, order of parts and a repeated "retry", all of which
  // normalizing removes. The code is not normalized, so changing it alone must give another group.
  Details a = d, b = d;
  a.Exceptions.back().Value = "dial 10.0.0.1:5432 failed after 3s; retry";
  b.Exceptions.back().Value = "retry;dial 10.0.0.1:6000 failed after 250ms;retry";
  EXPECT_EQ(FingerprintOf("http", "internal-error", &a), FingerprintOf("http", "internal-error", &b));
  b.Code = "internal.other";
  EXPECT_NE(FingerprintOf("http", "internal-error", &a), FingerprintOf("http", "internal-error", &b));
}

// An error with a stack of its own, which lets the test tell frames taken from the error from
// those captured on the spot.
class TracedError : public ErrorNode, public sentryclient::StackTracer {
 public:
  std::string Message() const override { return "traced"; }
  std::string TypeName() const override { return "*store.tracedError"; }
  sentryclient::Stacktrace StackTrace() const override {
    sentryclient::Stacktrace st;
    st.frames.push_back(
        {"server/internal/store", "veltrano::store::Open", "server/internal/store/open.cpp", "", 12, 3, true});
    st.frames.push_back({"base/log", "veltrano::log::Logger::Emit", "base/log/log.cpp", "", 5, 0, false});
    // Ends in the same true as the store frame, so it has to be dropped for its package and not
    // for that flag.
    st.frames.push_back(
        {"agentkit/crashreport", "veltrano::sentry::ErrorDetails", "agentkit/crashreport/details.cpp", "", 7, 0, true});
    return st;
  }
};

TEST(ErrorDetails, ChainInnermostFirstWithStacks) {
  const Error inner = MakeError<TracedError>();
  const Error err = errors::Errorf("orders: load: %w", inner);
  const Details d = ErrorDetails("response: request failed", err);
  EXPECT_EQ(d.Message, "response: request failed");
  ASSERT_EQ(d.Exceptions.size(), 2u);
  EXPECT_EQ(d.Exceptions[0].Type, "*store.tracedError");
  EXPECT_EQ(d.Exceptions[0].Value, "traced");
  // Frames of the logging library and of crash reporting itself are dropped.
  ASSERT_EQ(d.Exceptions[0].Frames.size(), 1u);
  // Function is the module and the function name joined by a dot.
  EXPECT_EQ(d.Exceptions[0].Frames[0],
            (Frame{"server/internal/store.veltrano::store::Open", "server/internal/store/open.cpp", 12, 3}));
  EXPECT_EQ(d.Exceptions[1].Type, "*fmt.wrapError");
  EXPECT_EQ(d.Exceptions[1].Value, "orders: load: traced");
  // The reported error carries no stack of its own: it gets the stack of this moment, whose frames in
  // this test file stay.
  ASSERT_FALSE(d.Exceptions[1].Frames.empty());
  bool saw_test_frame = false;
  for (const auto& f : d.Exceptions[1].Frames) {
    EXPECT_EQ(f.Function.find("agentkit/crashreport.veltrano::sentry::ErrorDetails"), std::string::npos);
    // Compares only the end of the name, as the leading part depends on where the build ran.
    if (f.Filename.ends_with("details_test.cpp")) saw_test_frame = true;
  }
  EXPECT_TRUE(saw_test_frame);

  // With an empty error the message itself becomes the value of a single exception, so a report
  // still has one.
  const Details none = ErrorDetails("backend: boom", Error());
  ASSERT_EQ(none.Exceptions.size(), 1u);
  EXPECT_EQ(none.Exceptions[0].Type, "Error");
  EXPECT_EQ(none.Exceptions[0].Value, "backend: boom");
}

TEST(ErrorDetails, StopsEightLevelsBelowTheReportedError) {
  Error err = errors::New("root");
  // Makes 13 errors: root and w0 to w11. The walk takes the reported w11 and eight levels below
  // it, down to w3, hence 9. That is one more than kMaxExceptions, which only cleaning enforces.
  for (int i = 0; i < 12; ++i) err = errors::Errorf("w%d: %w", i, err);
  EXPECT_EQ(ErrorDetails("m", err).Exceptions.size(), 9u);
}

TEST(PanicDetails, FramesFromTheDumpOutermostFirst) {
  // The dump lists the newest call first, so the expected frames are in reverse order. Both
  // capture frames and the recovery frame disappear, and argument lists are cut from the names.
  const std::string dump =
      "veltrano::CaptureStack(int) at /work/main/base/panic.cpp:22\n"
      "veltrano::Panic::Panic(std::any) at /work/main/base/panic.cpp:34\n"
      "veltrano::orders::Handle(veltrano::http::ResponseWriter&, veltrano::http::Request&) at "
      "/work/main/server/internal/orders/handler.cpp:10\n"
      "veltrano::httpserver::RecoverWithObserver(veltrano::log::Logger)::{lambda(auto:1)#1}::operator()(int) const "
      "at /work/main/agentkit/httpserver/recover.cpp:50\n"
      "main at /work/main/server/cmd/main.cpp:5\n";
  auto d = PanicDetails("http", "panic-before-response", std::any(std::string("boom at 10.1.2.3")), dump);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Message, "HTTP handler panicked");
  ASSERT_EQ(d->Exceptions.size(), 1u);
  EXPECT_EQ(d->Exceptions[0].Type, "panic(string)");
  EXPECT_EQ(d->Exceptions[0].Value, "boom at [ip]");
  const std::vector<Frame> want = {
      {"main", "server/cmd/main.cpp", 5, 0},
      {"veltrano::orders::Handle", "server/internal/orders/handler.cpp", 10, 0},
  };
  EXPECT_EQ(d->Exceptions[0].Frames, want);

  // In this format a call and its file stand on separate lines. The goroutine header yields no
  // frame, and the trailing offset is not part of the line number.
  const std::string go_dump =
      "goroutine 7 [running]:\nmain.handler({0x1, 0x2})\n\t/build/src/veltrano-server/main.go:42 +0x1d\n";
  auto g = PanicDetails("http", "panic-after-response", std::any(42), go_dump);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Exceptions[0].Type, "panic(int)");
  EXPECT_EQ(g->Exceptions[0].Value, "42");
  EXPECT_EQ(g->Exceptions[0].Frames, (std::vector<Frame>{{"main.handler", "src/veltrano-server/main.go", 42, 0}}));

  // An Error value keeps its own chain, cause first, instead of becoming one "panic(...)"
  // exception.
  auto e = PanicDetails("http", "panic-before-response", std::any(errors::Errorf("x: %w", errors::New("y"))), "");
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->Exceptions.size(), 2u);
  EXPECT_EQ(e->Exceptions[1].Type, "*fmt.wrapError");
  EXPECT_FALSE(e->Exceptions[1].Frames.empty());  // no dump: the stack of this moment

  // Without a value there is no panic to report, even though a dump is given.
  EXPECT_FALSE(PanicDetails("http", "panic-before-response", std::any(), dump).has_value());
}

}  // namespace
}  // namespace veltrano::sentry
