/*
 * Exercises the identifier checks, the method words, the per-item outcomes of a run and the
 * pharmacy queue. The first parts call the functions directly with tables or small approvers that
 * refuse, throw or answer with untidy text. The queue tests use real threads, ordered by latches
 * instead of sleeps, so that a slot is known to be taken before another caller asks for it. A
 * queue that fails to free a slot shows up there as a hanging test.
 */
#include "server/internal/domain/approvals/approvals.h"

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "base/text.h"

namespace veltrano::approvals {
namespace {

// "A-1" to "A-n".
std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("A-" + std::to_string(i));
  return out;
}

// Repeats a text and not a char, because "ä" takes two bytes in UTF-8.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The refusal's fields, or a test failure when err is not one.
void expectRefusal(const veltrano::Error& err, std::string_view code, int max = 0) {
  // The assertion leaves this helper alone, not the calling test. It also keeps the following
  // lines from dereferencing a null pointer.
  const Error* e = errors::As<Error>(err);
  ASSERT_NE(e, nullptr) << err.Text();
  EXPECT_EQ(e->Code, code);
  EXPECT_EQ(e->Field, "orderNumbers");
  EXPECT_EQ(e->Max, max);
}

TEST(Identifiers, Normalise) {
  // The max column is the limit the refusal carries: 20 for an empty list as well as for one of
  // 21, 128 for an identifier that is too long, and 0 for codes without a limit. In the last row
  // both texts are bad, and the code shows that checking ends at the first.
  const struct {
    const char* name;
    std::vector<std::string> in;
    std::string_view code;  // empty: accepted
    int max;
    std::vector<std::string> want;
  } cases[] = {
      {"twenty", numbered(20), "", 0, numbered(20)},
      {"twenty-one", numbered(21), kCodeBatchSizeInvalid, 20, {}},
      {"none", {}, kCodeBatchSizeInvalid, 20, {}},
      {"128 umlauts", {repeat("ä", 128)}, "", 0, {repeat("ä", 128)}},
      {"129 umlauts", {repeat("ä", 129)}, kCodeInputTooLong, 128, {}},
      {"blank", {"A-1", " \t "}, kCodeInputInvalid, 0, {}},
      {"blanks around a duplicate", {" A-1", "B-2", "A-1  "}, kCodeDuplicateIdentifier, 0, {}},
      {"letter case differs", {"a-1", "A-1"}, "", 0, {"a-1", "A-1"}},
      {"tab inside", {"A\t1"}, kCodeInputInvalid, 0, {}},
      {"zero-width space", {"A\u200B1"}, kCodeInputInvalid, 0, {}},
      {"soft hyphen", {"A\u00AD1"}, kCodeInputInvalid, 0, {}},
      {"byte order mark", {"\uFEFFA1"}, kCodeInputInvalid, 0, {}},
      {"tabs at the ends", {"\tA-1\t", " B-2 "}, "", 0, {"A-1", "B-2"}},
      {"first failure wins", {"A\t1", repeat("x", 129)}, kCodeInputInvalid, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NormaliseIdentifiers(c.in, "orderNumbers");
    if (c.code.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      if (!c.want.empty()) {
        EXPECT_EQ(*got, c.want);
      }
      continue;
    }
    ASSERT_FALSE(got);
    expectRefusal(got.error(), c.code, c.max);
  }
  EXPECT_EQ(NormaliseIdentifiers({}, "orderNumbers").error().Text(),
            "approvals: approval.batch_size_invalid (orderNumbers)");
}

TEST(Method, Parse) {
  // Plain numbers instead of the constants, so that renumbering a method fails here.
  EXPECT_EQ(ParseMethod(std::nullopt).value(), 1);
  EXPECT_EQ(ParseMethod("internal").value(), 1);
  EXPECT_EQ(ParseMethod("qes").value(), 2);
  EXPECT_EQ(ParseMethod("drawn").value(), 3);
  // The empty text is refused although a missing one means internal.
  for (const char* bad : {"QES", "", " qes", "signature"}) {
    auto got = ParseMethod(bad);
    ASSERT_FALSE(got) << bad;
    const Error* e = errors::As<Error>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, kCodeMethodInvalid);
    EXPECT_EQ(e->Field, "method");
  }
}

TEST(Run, OutcomesPerItem) {
  const veltrano::Error refused = errors::New("release refused");
  std::vector<std::string> calls;
  // One approver covers the ways an item can end: A is approved, B gives an error, and C, D and E
  // throw a Panic, a standard exception and a bare int.
  Approver approve = [&](const Context&, const std::string& id) -> Result<Approval> {
    calls.push_back(id);
    if (id == "B") return Fail(refused);
    if (id == "C") throw Panic("release broke");
    if (id == "D") throw std::runtime_error("disk gone");
    if (id == "E") throw 7;
    return Approval{"  signed\n\n  internally ", "\t done\u200B now  "};
  };
  // The namespace is needed: inside a test body, plain Run would find the member function of the
  // same name in testing::Test.
  const BatchResult r = approvals::Run(Context(), {"A", "B", "C", "D", "E"}, approve);
  EXPECT_EQ(calls, (std::vector<std::string>{"A", "B", "C", "D", "E"})) << "in order, none skipped";
  ASSERT_EQ(r.Outcomes.size(), 5u);
  EXPECT_EQ(r.SignedCount, 1);
  EXPECT_EQ(r.FailedCount, 4);
  EXPECT_TRUE(r.Partial());
  EXPECT_FALSE(r.OK());

  const Outcome& a = r.Outcomes[0];
  EXPECT_TRUE(a.OK);
  // The leading blanks go, and the two line breaks with the blanks after them shrink to one.
  EXPECT_EQ(a.Code, "signed internally");
  // The zero-width space is a format character and becomes a blank, which merges with the one
  // after it.
  EXPECT_EQ(a.Error, "done now");
  EXPECT_FALSE(a.Err);

  const Outcome& b = r.Outcomes[1];
  EXPECT_FALSE(b.OK);
  EXPECT_EQ(b.Code, kCodeFailed);
  EXPECT_EQ(b.Error, "");
  // The approver's own error is handed on unchanged, not wrapped.
  EXPECT_EQ(b.Err, refused);

  const struct {
    std::size_t index;
    const char* text;
  } thrown[] = {
      {2, "approvals: the approver panicked: release broke"},
      {3, "approvals: the approver panicked: disk gone"},
      {4, "approvals: the approver panicked: unknown exception"},
  };
  for (const auto& t : thrown) {
    const Outcome& o = r.Outcomes[t.index];
    SCOPED_TRACE(o.Identifier);
    EXPECT_FALSE(o.OK);
    EXPECT_EQ(o.Code, kCodeFailed);
    EXPECT_EQ(o.Error, "");
    const PanicError* p = errors::As<PanicError>(o.Err);
    ASSERT_NE(p, nullptr) << o.Err.Text();
    EXPECT_EQ(o.Err.Text(), t.text);
    // The runtime_error and the int carry no stack, so for them this checks the one captured where
    // they were caught.
    EXPECT_FALSE(p->Stack.empty());
  }
  const PanicError* p = errors::As<PanicError>(r.Outcomes[2].Err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::any_cast<std::string>(p->Value), "release broke");

  const BatchResult none = approvals::Run(Context(), {"X", "Y"}, nullptr);
  EXPECT_EQ(none.FailedCount, 2);
  // Partial needs at least one success, so a run in which everything failed is not partial.
  EXPECT_FALSE(none.Partial());
  EXPECT_EQ(none.Outcomes[1].Err, kErrNoApprover);
  EXPECT_EQ(none.Outcomes[1].Code, kCodeFailed);

  // With no identifiers nothing can fail, so an empty run counts as OK.
  EXPECT_TRUE(approvals::Run(Context(), {}, approve).OK());
}

TEST(Run, SanitisesAndCuts) {
  // The carriage return and line feed are two control characters that end up as one blank, and the
  // double blanks shrink to single ones.
  const std::string longCode = "line one\r\n" + repeat("ab  ", 40);
  const std::string longMessage = repeat("ä", 600);
  const BatchResult r = approvals::Run(Context(), {"A"}, [&](const Context&, const std::string&) -> Result<Approval> {
    return Approval{longCode, longMessage};
  });
  ASSERT_TRUE(r.Outcomes[0].OK);
  const std::string& code = r.Outcomes[0].Code;
  // "line one " has 9 characters and 19 times "ab " has 57, together 66, so 19 repeats are enough
  // to fill the 64 that are kept.
  EXPECT_EQ(code, ("line one " + repeat("ab ", 19)).substr(0, 64));
  EXPECT_EQ(text::RuneCount(r.Outcomes[0].Error), 500u);
  // 600 code points are 1200 bytes; the cut leaves 500 code points in 1000 bytes.
  EXPECT_EQ(r.Outcomes[0].Error, repeat("ä", 500)) << "cut at code points, not bytes";
}

TEST(Run, DoesNotStopWhenTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Context());
  // The context has ended before the run starts. Both items still reach the approver, which gives
  // up by itself, so the result is two failures and not a shortened list.
  cancel();
  int calls = 0;
  const BatchResult r = approvals::Run(ctx, {"A", "B"}, [&](const Context& c, const std::string&) -> Result<Approval> {
    ++calls;
    if (c.Err()) return Fail(c.Err());
    return Approval{};
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r.FailedCount, 2);
}

const tenant::ID kNord = tenant::MustParse("apotheke-nord");
const tenant::ID kSued = tenant::MustParse("apotheke-sued");

TEST(Queue, OneRunPerPharmacy) {
  Queue q;
  // firstRunning tells that the slot is taken, releaseFirst keeps it taken for as long as the test
  // needs, and secondDone reports the end of the second run.
  std::latch firstRunning(1), releaseFirst(1), secondDone(1);
  std::atomic<bool> secondRan{false};
  // Atomic because it is written in one thread and read in another.
  std::atomic<bool> firstFinished{false};

  std::thread first([&] {
    EXPECT_FALSE(q.Do(Context(), kNord, [&]() -> veltrano::Error {
      firstRunning.count_down();
      releaseFirst.wait();
      firstFinished = true;
      return {};
    }));
  });
  // From here on the slot of kNord is certainly held; without this wait one of the later callers
  // could get it first.
  firstRunning.wait();

  // Another pharmacy runs at once while the first holds its slot.
  bool otherRan = false;
  // Runs in the main thread: if pharmacies shared a slot, this would block for good, since
  // releaseFirst is counted down further below.
  EXPECT_FALSE(q.Do(Context(), kSued, [&]() -> veltrano::Error {
    otherRan = true;
    return {};
  }));
  EXPECT_TRUE(otherRan);

  // A waiter whose context ends gives up without running.
  {
    auto [ctx, cancel] = WithCancel(Context());
    std::latch waiting(1);
    std::thread giveUp([&] {
      waiting.count_down();
      bool ran = false;
      veltrano::Error err = q.Do(ctx, kNord, [&]() -> veltrano::Error {
        ran = true;
        return {};
      });
      EXPECT_TRUE(errors::Is(err, kCanceled)) << err.Text();
      EXPECT_FALSE(ran);
    });
    waiting.wait();
    // The cancel may arrive before or during the wait for the slot. Either way the first work
    // still holds it, so the caller must end with the context's error.
    cancel();
    // Joined inside the block because the thread uses the latch and the context declared here.
    giveUp.join();
  }

  // The same pharmacy waits until the first run is over; the work's error comes back.
  const veltrano::Error workErr = errors::New("second failed");
  std::latch secondStarting(1);
  std::thread second([&] {
    secondStarting.count_down();
    veltrano::Error err = q.Do(Context(), kNord, [&]() -> veltrano::Error {
      EXPECT_TRUE(firstFinished) << "ran while the first still held the slot";
      secondRan = true;
      return workErr;
    });
    EXPECT_EQ(err, workErr);
    secondDone.count_down();
  });
  secondStarting.wait();
  // The first work is still blocked on releaseFirst, so the second must not have run, however far
  // its thread has come. The check of firstFinished inside the work proves the order itself.
  EXPECT_FALSE(secondRan);
  releaseFirst.count_down();
  secondDone.wait();
  EXPECT_TRUE(secondRan);
  // Both threads refer to the queue and latches of this test and must be joined before those are
  // destroyed.
  first.join();
  second.join();
}

TEST(Queue, WorkThatThrowsFreesTheSlot) {
  Queue q;
  // The cast drops the result, which Do marks as nodiscard. The exception must arrive with its own
  // type, here a Panic and below an int.
  EXPECT_THROW((void)q.Do(Context(), kNord, []() -> veltrano::Error { throw Panic("work broke"); }), Panic);
  EXPECT_THROW((void)q.Do(Context(), kNord, []() -> veltrano::Error { throw 1; }), int);
  // A slot left taken would keep this call waiting for ever.
  bool ran = false;
  EXPECT_FALSE(q.Do(Context(), kNord, [&]() -> veltrano::Error {
    ran = true;
    return {};
  }));
  EXPECT_TRUE(ran);
}

TEST(Queue, Refusals) {
  Queue q;
  bool ran = false;
  const Queue::Work work = [&]() -> veltrano::Error {
    ran = true;
    return {};
  };
  // The work is valid, so the refusal can come from the pharmacy alone; the last check turns this
  // round with a valid pharmacy and no work.
  veltrano::Error invalid = q.Do(Context(), tenant::ID(), work);
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid.Text(), tenant::ID().Validate().Text()) << "the pharmacy's own error";
  EXPECT_FALSE(ran);
  EXPECT_EQ(q.Do(Context(), kNord, nullptr), kErrNoWork);
}

}  // namespace
}  // namespace veltrano::approvals
