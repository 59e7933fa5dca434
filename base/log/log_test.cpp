/*
 * Checks what a logger writes, character by character: records go through a real Logger and
 * TextHandler into an in-memory sink, and the finished line is compared with the expected one. A
 * fake clock fixed at kT keeps the time field constant, so expected lines can be spelled out
 * whole. Later tests swap one link of that chain: options with a minimum level or a rewriting
 * hook, a wrapping handler that copies records, the process-wide default logger, or a stream
 * shared by several threads.
 */
#include "base/log/log.h"

#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace veltrano::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The part below the millisecond, 901'234 ns, would round .678 up to .679; the expected lines say
// .678, so the handler must cut digits rather than round.
const time::Time kT = time::Date(2026, 1, 2, 3, 4, 5, 678'901'234);

// Collects written lines.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink captures this, so a Lines object must stay alive and in place as long as a handler
  // holds the sink. The lock lets several threads log into it.
  Sink sink() {
    return [this](std::string_view l) -> veltrano::Error {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
      return {};
    };
  }
  // Gives an empty string when nothing was written, so a missing line shows up as a failed
  // comparison instead of an invalid back() call.
  std::string last() {
    std::lock_guard lock(mu);
    return lines.empty() ? "" : lines.back();
  }
};

// Member order matters: logger is built from out and clock, and members are initialised in
// declaration order, so logger has to stay last.
struct Fixture {
  Lines out;
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(kT);
  Logger logger;
  explicit Fixture(HandlerOptions opts = {})
      : logger(std::make_shared<TextHandler>(out.sink(), std::move(opts)), clock) {}
};

// Has String() but no LogValue(); the expected named="named thing" shows that Any renders such a
// type through String().
struct Named {
  std::string String() const { return "named thing"; }
};

TEST(TextHandler, WritesLinesAsTheTextHandlerOfSlog) {
  struct Case {
    const char* name;
    std::string msg;
    std::vector<Attr> attrs;
    const char* want;  // after "time=2026-01-02T03:04:05.678Z level=INFO "
  };
  // Quotes are expected for an empty string, a space, '=', a double quote, a newline or tab, a
  // no-break space, invalid UTF-8 and the replacement character. A backslash, ü and DEL stay bare.
  // Times keep their offset: 12:00 with an offset of 7200 seconds prints as 14:00 with +02:00.
  const std::vector<Case> cases = {
      {"plain", "hello", {}, "msg=hello"},
      {"message with space", "hello world", {}, R"(msg="hello world")"},
      {"empty message", "", {}, R"(msg="")"},
      {"strings",
       "m",
       {String("a", "b"), String("empty", ""), String("eq", "x=y"), String("quote", R"(say "hi")"),
        String("nl", "one\ntwo"), String("tab", "a\tb"), String("path", R"(C:\dir)"), String("umlaut", "Grüße"),
        String("nbsp", "a\u00a0b"), String("bad", "\xff"), String("replacement", "\uFFFD"), String("del", "\x7f")},
       "msg=m a=b empty=\"\" eq=\"x=y\" quote=\"say \\\"hi\\\"\" nl=\"one\\ntwo\" tab=\"a\\tb\" path=C:\\dir "
       "umlaut=Grüße nbsp=\"a\\u00a0b\" bad=\"\\xff\" replacement=\"\uFFFD\" del=\x7f"},
      {"numbers",
       "m",
       {Int("i", -42), Int64("big", std::numeric_limits<std::int64_t>::min()),
        Uint64("u", std::numeric_limits<std::uint64_t>::max()), Float64("f", 1.5), Float64("e", 1e21),
        Float64("small", 0.00001), Float64("whole", 3), Float64("inf", -std::numeric_limits<double>::infinity()),
        Bool("yes", true), Bool("no", false)},
       "msg=m i=-42 big=-9223372036854775808 u=18446744073709551615 f=1.5 e=1e+21 small=1e-05 whole=3 inf=-Inf "
       "yes=true no=false"},
      {"durations and times",
       "m",
       {Duration("d", milliseconds(1500)), Duration("us", nanoseconds(1500)), Duration("zero", nanoseconds(0)),
        Time("at", time::Date(2025, 12, 31, 23, 59, 59, 999'999'999)),
        Time("local", time::Date(2026, 6, 1, 12).WithOffset(7200))},
       "msg=m d=1.5s us=1.5µs zero=0s at=2025-12-31T23:59:59.999Z local=2026-06-01T14:00:00.000+02:00"},
      {"errors and custom values",
       "m",
       {Err(errors::New("disk full")), Any("eof", errors::kEOF), Any("nil", veltrano::Error()), Any("named", Named{}),
        Any("level", Level::Warn), Any("n", 7), Attr("", Value::String("keyless")), Attr("empty", Value())},
       R"(msg=m error="disk full" eof=EOF nil=<nil> named="named thing" level=WARN n=7 ""=keyless empty=<nil>)"},
      {"keys are quoted too", "m", {String("my key", "v"), String("k=v", "v")}, R"(msg=m "my key"=v "k=v"=v)"},
      {"dropped empty attr", "m", {Attr(), String("k", "v")}, "msg=m k=v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Fixture for each case means last() can only return the line of that case; if nothing
    // is written it is empty.
    Fixture f;
    f.logger.LogAttrs(Context(), Level::Info, c.msg, c.attrs);
    EXPECT_EQ(f.out.last(), std::string("time=2026-01-02T03:04:05.678Z level=INFO ") + c.want + "\n");
  }
}

TEST(TextHandler, GroupsBecomeKeyPrefixes) {
  Fixture f;
  // Nested group names are joined with dots, a group with no attributes disappears, and one with
  // an empty name puts its members at the outer level. Quoting applies to the joined key as a
  // whole, hence "my group.k".
  f.logger.Info("req", Group("http", String("method", "GET"), Int("status", 200), Group("peer", String("ip", "::1"))),
                Group("empty"), Group("", String("inlined", "yes")), Group("my group", String("k", "v")));
  EXPECT_EQ(f.out.last(),
            "time=2026-01-02T03:04:05.678Z level=INFO msg=req http.method=GET http.status=200 http.peer.ip=::1 "
            "inlined=yes \"my group.k\"=v\n");

  // With and WithGroup: attributes added before a group stay outside it; built-ins never move.
  Logger l = f.logger.With(String("a", "1")).WithGroup("g").With(String("b", "2")).WithGroup("h");
  // Each attribute takes the groups that were open when it was added: a before any, b inside g, c
  // inside g and h.
  l.Warn("m", String("c", "3"));
  EXPECT_EQ(f.out.last(), "time=2026-01-02T03:04:05.678Z level=WARN msg=m a=1 g.b=2 g.h.c=3\n");
  // A group without attributes in the record writes nothing.
  l.Warn("m");
  EXPECT_EQ(f.out.last(), "time=2026-01-02T03:04:05.678Z level=WARN msg=m a=1 g.b=2\n");
  // An empty group name changes nothing; the parent logger is unchanged.
  f.logger.WithGroup("").Info("m", String("k", "v"));
  EXPECT_EQ(f.out.last(), "time=2026-01-02T03:04:05.678Z level=INFO msg=m k=v\n");
  // A group value given to Any is a group too.
  f.logger.Info("m", Any("grp", std::vector<Attr>{Int("x", 1)}));
  EXPECT_EQ(f.out.last(), "time=2026-01-02T03:04:05.678Z level=INFO msg=m grp.x=1\n");
}

TEST(TextHandler, ZeroTimeIsLeftOut) {
  Lines out;
  TextHandler h(out.sink());
  // Calls the handler directly, because a Logger would stamp the record with its clock. An Error
  // converts to true when it holds a failure, so ASSERT_FALSE means that the write succeeded.
  ASSERT_FALSE(h.Handle(Context(), Record{time::Time(), Level::Error, "boom", {Int("n", 1)}}));
  EXPECT_EQ(out.last(), "level=ERROR msg=boom n=1\n");
  // A level between two names prints as the lower name plus the distance: 2 lies above INFO (0)
  // and below WARN (4), so it is INFO+2.
  EXPECT_EQ(h.Format(Record{kT, static_cast<Level>(2), "x", {}}), "time=2026-01-02T03:04:05.678Z level=INFO+2 msg=x\n");
}

TEST(Level, NamesAndParsing) {
  struct Case {
    int v;
    const char* text;
  };
  // Named levels are four apart, from DEBUG at -4 to ERROR at 8. Values below DEBUG have no lower
  // name and count down from it, so -8 becomes DEBUG-4; 7 is WARN (4) plus 3.
  const Case cases[] = {{-8, "DEBUG-4"}, {-5, "DEBUG-1"}, {-4, "DEBUG"}, {-3, "DEBUG+1"}, {0, "INFO"},
                        {2, "INFO+2"},   {4, "WARN"},     {7, "WARN+3"}, {8, "ERROR"},    {12, "ERROR+4"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ToString(static_cast<Level>(c.v)), c.text);
    auto p = ParseLevel(c.text);
    // Has to be an ASSERT, since the next check dereferences p.
    ASSERT_TRUE(p.has_value()) << c.text;
    EXPECT_EQ(static_cast<int>(*p), c.v);
  }
  EXPECT_EQ(ParseLevel("warn").value(), Level::Warn);
  EXPECT_EQ(ParseLevel("Info+1").value(), static_cast<Level>(1));
  EXPECT_EQ(ParseLevel("loud").error().Text(), R"(log: level string "loud": unknown name)");
  EXPECT_FALSE(ParseLevel("INFO+x").has_value());
  EXPECT_FALSE(ParseLevel("").has_value());
  EXPECT_EQ(Sprintf("%v", Level::Error), "ERROR");
}

TEST(TextHandler, MinimumLevelFixedAndDynamic) {
  Fixture f(HandlerOptions{.level = Level::Warn});
  f.logger.Info("dropped");
  f.logger.Debug("dropped");
  f.logger.Warn("kept");
  // Level 3 is one below Warn (4), so together with the kept Warn line this pins the limit as
  // inclusive.
  f.logger.Log(Context(), static_cast<Level>(3), "dropped");
  f.logger.Error("kept");
  ASSERT_EQ(f.out.lines.size(), 2u);
  EXPECT_FALSE(f.logger.Enabled(Context(), Level::Info));

  // The test and the handler share this variable, so Set changes the limit of a logger that
  // already exists, from its next call on.
  auto var = std::make_shared<LevelVar>(Level::Error);
  Fixture d(HandlerOptions{.level_var = var});
  d.logger.Warn("dropped");
  var->Set(Level::Debug);
  d.logger.Debug("kept");
  ASSERT_EQ(d.out.lines.size(), 1u);
  EXPECT_EQ(d.out.last(), "time=2026-01-02T03:04:05.678Z level=DEBUG msg=kept\n");
}

// The member keeps the real text; only LogValue stands between it and the log line.
struct Password : LogValuer {
  explicit Password(std::string s) : secret(std::move(s)) {}
  std::string secret;
  Value LogValue() const override { return Value::String("REDACTED"); }
};
// The returned group carries pw as another LogValuer, so the handler must also resolve values
// inside a group. Stopping at the first level would leave the password unresolved.
struct User : LogValuer {
  User(std::string n, Password p) : name(std::move(n)), pw(std::move(p)) {}
  std::string name;
  Password pw;
  Value LogValue() const override { return Value::Group({String("name", name), Any("password", pw)}); }
};
// Resolves to a new value of its own type every time, so resolution ends only if the handler
// limits the number of rounds.
struct Forever : LogValuer {
  Value LogValue() const override { return Value::Of(Forever{}); }
};
// The exception must not escape from the logging call; its text is expected in the line in place
// of the value.
struct Throws : LogValuer {
  Value LogValue() const override { throw std::runtime_error("no value"); }
};

TEST(TextHandler, ValuesRedactThemselves) {
  Fixture f;
  f.logger.Info("login", Any("pw", Password("hunter2")), Any("user", User("anna", Password("pw"))),
                Any("loop", Forever{}), Any("bad", Throws{}));
  const std::string line = f.out.last();
  EXPECT_EQ(line,
            "time=2026-01-02T03:04:05.678Z level=INFO msg=login pw=REDACTED user.name=anna user.password=REDACTED "
            "loop=\"LogValue called too many times\" bad=\"LogValue panicked: no value\"\n");
  EXPECT_EQ(line.find("hunter2"), std::string::npos);
  // Attributes given to With are resolved the same way.
  f.logger.With(Any("pw", Password("hunter2"))).Info("m");
  EXPECT_EQ(f.out.last(), "time=2026-01-02T03:04:05.678Z level=INFO msg=m pw=REDACTED\n");
}

TEST(TextHandler, ReplaceAttrRewritesAndDrops) {
  HandlerOptions opts;
  std::vector<std::string> seen;
  // Runs once for each attribute that is not a group, with the names of the enclosing groups.
  // Returning an empty Attr drops the attribute. It writes to seen by reference, so seen must
  // outlive the logger.
  opts.replace_attr = [&](const std::vector<std::string>& groups, const Attr& a) -> Attr {
    std::string path;
    for (const auto& g : groups) path += g + "/";
    seen.push_back(path + a.key);
    // The groups.empty() test confines this to top-level keys; an attribute named time inside req
    // would be kept.
    if (groups.empty() && a.key == kTimeKey) return Attr();
    if (groups.empty() && a.key == kLevelKey) {
      // The level arrives as a typed Level, not as text, and AnyAs gives a pointer that is tested
      // before use.
      const Level* l = a.value.AnyAs<Level>();
      return String("severity", l && *l >= Level::Error ? "bad" : "fine");
    }
    if (a.key == "token") return String(a.key, "***");
    return a;
  };
  Fixture f(std::move(opts));
  f.logger.WithGroup("req").Error("m", String("token", "abc"), Group("inner", String("token", "def"), Int("n", 1)));
  EXPECT_EQ(f.out.last(), "severity=bad msg=m req.token=*** req.inner.token=*** req.inner.n=1\n");
  // Built-in fields come first, then attributes in written order. The group inner has no entry of
  // its own; only its members are passed to the hook.
  EXPECT_EQ(seen, (std::vector<std::string>{"time", "level", "msg", "req/token", "req/inner/token", "req/inner/n"}));
}

// A wrapping handler, as crash reporting adds: sees every record with its error values intact, then
// passes it on.
class Capture final : public Handler {
 public:
  explicit Capture(std::shared_ptr<Handler> inner, std::shared_ptr<std::vector<Record>> seen)
      : inner_(std::move(inner)), seen_(std::move(seen)) {}
  bool Enabled(const Context& ctx, Level l) const override { return inner_->Enabled(ctx, l); }
  veltrano::Error Handle(const Context& ctx, const Record& r) override {
    // Copies the record before passing it on. Nothing locks seen_, so this handler suits tests
    // that log from one thread.
    seen_->push_back(r);
    return inner_->Handle(ctx, r);
  }
  // Wraps the derived inner handler again; returning it bare would end the capture for loggers
  // made by With. Sharing seen_ collects the records of all derived loggers in one vector.
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    return std::make_shared<Capture>(inner_->WithAttrs(std::move(attrs)), seen_);
  }
  std::shared_ptr<Handler> WithGroup(std::string name) const override {
    return std::make_shared<Capture>(inner_->WithGroup(std::move(name)), seen_);
  }

 private:
  std::shared_ptr<Handler> inner_;
  std::shared_ptr<std::vector<Record>> seen_;
};

const veltrano::Error kErrDisk = errors::New("disk full");

TEST(Logger, WrappedHandlersSeeTheErrorTree) {
  Lines out;
  auto seen = std::make_shared<std::vector<Record>>();
  Logger logger(std::make_shared<Capture>(std::make_shared<TextHandler>(out.sink()), seen),
                std::make_shared<time::FakeClock>(kT));
  logger.WithGroup("job").Error("save failed", Err(errors::Errorf("save %q: %w", "a.txt", kErrDisk)));
  ASSERT_EQ(seen->size(), 1u);
  const Record& r = seen->front();
  EXPECT_EQ(r.level, Level::Error);
  EXPECT_EQ(r.time, kT);
  // The group job went to the inner handler through WithGroup, so the record itself holds just the
  // error attribute, while the written line shows job.error.
  ASSERT_EQ(r.attrs.size(), 1u);
  ASSERT_EQ(r.attrs[0].value.kind(), Value::Kind::Error);
  // The value still holds the error object and not its text, so Is can follow the %w link down to
  // kErrDisk.
  EXPECT_TRUE(errors::Is(r.attrs[0].value.AsError(), kErrDisk));
  EXPECT_EQ(
      out.last(),
      "time=2026-01-02T03:04:05.678Z level=ERROR msg=\"save failed\" job.error=\"save \\\"a.txt\\\": disk full\"\n");
}

TEST(Logger, DefaultLoggerCanBeReplaced) {
  const Logger before = Default();
  Lines out;
  SetDefault(Logger(std::make_shared<TextHandler>(out.sink(), HandlerOptions{.level = Level::Debug}),
                    std::make_shared<time::FakeClock>(kT)));
  Debug("d", Int("n", 1));
  Info("i");
  Warn("w");
  Error("e", Err(kErrDisk));
  // Restores the default before the first ASSERT, which would leave the test early on failure and
  // keep a default logger whose sink points into the destroyed out.
  SetDefault(before);
  Info("goes to the old default");
  // Four lines, not five: the last Info went to the restored logger.
  ASSERT_EQ(out.lines.size(), 4u);
  EXPECT_EQ(out.lines[0], "time=2026-01-02T03:04:05.678Z level=DEBUG msg=d n=1\n");
  EXPECT_EQ(out.lines[3], "time=2026-01-02T03:04:05.678Z level=ERROR msg=e error=\"disk full\"\n");
  // A logger without a handler drops everything rather than crash.
  Logger(nullptr).Error("nothing");
}

TEST(TextHandler, StreamSinkAndConcurrentWriters) {
  std::ostringstream os;
  auto h = std::make_shared<TextHandler>(os);
  Logger logger(h, std::make_shared<time::FakeClock>(kT));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Deriving the logger inside the thread also exercises concurrent With calls on the shared
      // logger.
      Logger l = logger.With(Int("t", t));
      for (int i = 0; i < 200; ++i) l.Info("tick", Int("i", i));
    });
  }
  // Destroying a jthread joins it, so every write has finished before os is read.
  threads.clear();
  std::istringstream in(os.str());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    // Requiring the full prefix on each line catches output from two threads mixed within a line.
    ASSERT_EQ(line.rfind("time=2026-01-02T03:04:05.678Z level=INFO msg=tick t=", 0), 0u) << line;
  }
  EXPECT_EQ(n, 1600);

  std::ostringstream broken;
  // With badbit set the stream refuses all output, which the handler must report as kErrWrite.
  broken.setstate(std::ios::badbit);
  TextHandler bad(broken);
  EXPECT_TRUE(errors::Is(bad.Handle(Context(), Record{kT, Level::Info, "x", {}}), kErrWrite));
}

}  // namespace
}  // namespace veltrano::log
