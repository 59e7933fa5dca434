#include "server/internal/platform/progress/progress.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"

namespace veltrano::progress {
namespace {

using Journal = std::vector<std::string>;

// Writes every call it receives, under its name, into a journal shared by the sinks of a case.
class Plain : public Sink {
 public:
  Plain(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}
  void Advance(std::int64_t count) override { note(Sprintf("advance %d", count)); }
  void Expect(std::int64_t count) override { note(Sprintf("expect %d", count)); }

 protected:
  void note(const std::string& what) { journal_.push_back(name_ + " " + what); }

 private:
  std::string name_;
  Journal& journal_;
};

class Counting final : public Plain, public Tallier {
 public:
  using Plain::Plain;
  void Tally(std::string_view name, std::int64_t count) override { note(Sprintf("tally %s %d", name, count)); }
};

void reportAll(const Context& ctx) {
  Expect(ctx, 3);
  Advance(ctx, 2);
  Tally(ctx, "cold", 1);
}

TEST(Progress, Forwarding) {
  const struct {
    const char* name;
    std::function<Context(Journal&)> context;
    std::function<void(const Context&)> report;
    Journal want;
  } cases[] = {
      {"a tallying sink takes all", [](Journal& j) { return With(Context(), std::make_shared<Counting>("a", j)); },
       reportAll, Journal{"a expect 3", "a advance 2", "a tally cold 1"}},
      {"zero and negative counts reach nothing",
       [](Journal& j) { return With(Context(), std::make_shared<Counting>("a", j)); },
       [](const Context& ctx) {
         Expect(ctx, 0);
         Advance(ctx, 0);
         Tally(ctx, "failed", 0);
         Expect(ctx, -1);
         Advance(ctx, -5);
         Tally(ctx, "failed", -2);
       },
       Journal{}},
      {"a plain sink takes no tallies", [](Journal& j) { return With(Context(), std::make_shared<Plain>("a", j)); },
       reportAll, Journal{"a expect 3", "a advance 2"}},
      {"no sink at all", [](Journal&) { return Context(); }, reportAll, Journal{}},
      {"a null sink is none", [](Journal&) { return With(Context(), nullptr); }, reportAll, Journal{}},
      {"also without a sink: counts to the added sink, tallies to none",
       [](Journal& j) { return Also(Context(), std::make_shared<Counting>("b", j)); }, reportAll,
       Journal{"b expect 3", "b advance 2"}},
      {"also over a tallier: counts to both in order, tallies to the first",
       [](Journal& j) {
         return Also(With(Context(), std::make_shared<Counting>("a", j)), std::make_shared<Counting>("b", j));
       },
       reportAll, Journal{"a expect 3", "b expect 3", "a advance 2", "b advance 2", "a tally cold 1"}},
      {"also over a plain sink: tallies to none",
       [](Journal& j) {
         return Also(With(Context(), std::make_shared<Plain>("a", j)), std::make_shared<Counting>("b", j));
       },
       reportAll, Journal{"a expect 3", "b expect 3", "a advance 2", "b advance 2"}},
      {"also twice: tallies reach the innermost sink only",
       [](Journal& j) {
         Context ctx = With(Context(), std::make_shared<Counting>("a", j));
         ctx = Also(ctx, std::make_shared<Counting>("b", j));
         return Also(ctx, std::make_shared<Counting>("c", j));
       },
       [](const Context& ctx) {
         Advance(ctx, 1);
         Tally(ctx, "coldWarmed", 4);
       },
       Journal{"a advance 1", "b advance 1", "c advance 1", "a tally coldWarmed 4"}},
      {"a derived context reports to the same sink",
       [](Journal& j) { return WithoutCancel(With(Context(), std::make_shared<Plain>("a", j))); },
       [](const Context& ctx) { Advance(ctx, 9); }, Journal{"a advance 9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    const Context ctx = c.context(journal);
    c.report(ctx);
    EXPECT_EQ(journal, c.want);
  }
}

}  // namespace
}  // namespace veltrano::progress
