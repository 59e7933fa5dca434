/*
 * Checks how delivery marks wrap an error and persist, how a system number is read out of a
 * wrapped error, that the error values do not match one another, and how guarded turns a call's
 * outcome into a value or an error. The last test leaves a call running past its limit on purpose,
 * so it releases that call and waits for it to end before returning.
 */
#include "devices/printer/errors.h"

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/sync/sync.h"
#include "devices/devices.h"
#include "devices/printer/guarded.h"

namespace veltrano::devices::printer {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Marks, NoneStaysNoneAndAMarkIsNeverReplaced) {
  EXPECT_TRUE(notSent(Error()).ok());
  EXPECT_TRUE(maybeSent(Error()).ok());

  const Error maybe = maybeSent(errors::New("write: broken pipe"));
  EXPECT_EQ(notSent(maybe), maybe);
  EXPECT_EQ(maybeSent(maybe), maybe);
  // The first mark stands in this direction too: a refused dial stays "not handed over" when an
  // outer caller marks it again.
  const Error not_sent = notSent(errors::New("dial: refused"));
  EXPECT_EQ(maybeSent(not_sent), not_sent);
  // A bare mark counts as already marked and is not wrapped in the other one.
  EXPECT_EQ(maybeSent(kErrNotSent), kErrNotSent);
}

TEST(Marks, AMarkedErrorKeepsBothCauses) {
  const Error conn = errors::FromErrno(ECONNREFUSED);
  const Error err = notSent(errors::Errorf("raw: dial printer:9100: %w", conn));
  EXPECT_TRUE(errors::Is(err, kErrNotSent));
  EXPECT_TRUE(errors::Is(err, conn));
  EXPECT_FALSE(errors::Is(err, kErrMaybeSent));
  EXPECT_EQ(err.Text(), "printer: the document was not handed over: raw: dial printer:9100: Connection refused");

  const Error late = maybeSent(kErrOffline);
  EXPECT_EQ(late.Text(), "printer: the document may already be at the printer: printer: offline");
  EXPECT_TRUE(errors::Is(late, kErrOffline));
}

// The number is found beneath wrapping text, and that text ("open port", "submit") is left out of
// the result. An errno of 0 and an absent error read the same.
TEST(Win32Cause, NumberNoneOrOwnText) {
  const std::pair<Error, std::string> cases[] = {
      {errors::Errorf("open port: %w", errors::FromErrno(EACCES)), "Win32 error 13: Permission denied"},
      {errors::FromErrno(0), "no Win32 error reported"},
      {Error(), "no Win32 error reported"},
      {errors::New("plain failure"), "plain failure"},
      {errors::Errorf("submit: %w", MakeError<SystemError>(1030, "Not Found")), "Win32 error 1030: Not Found"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(win32Cause(err), want);
}

TEST(ErrorValues, AreDistinctFromEachOtherAndTheDeviceErrors) {
  const Error all[] = {kErrDiscoveryIncomplete,
                       kErrMalformedDNS,
                       kErrOutOfPaper,
                       kErrOffline,
                       kErrStopped,
                       kErrJobRejected,
                       kErrInvalidJob,
                       kErrNotSent,
                       kErrMaybeSent,
                       kErrAnswerLost,
                       kErrNotSupported,
                       kErrMalformedResponse,
                       kErrNoLocalPrintService,
                       kErrNoMulticastInterface,
                       kErrIllegibleFit,
                       kErrNotRewritablePDF,
                       kErrUnpaintable,
                       kErrPageMaybeOut,
                       kErrTimeout,
                       kErrDeviceFailure};
  // Compares all 20 values pairwise, 400 checks, and expects a match only of a value with itself.
  // The array is kept by hand, so a new error value is covered only once it is added there.
  for (std::size_t i = 0; i < std::size(all); ++i) {
    for (std::size_t j = 0; j < std::size(all); ++j) EXPECT_EQ(errors::Is(all[i], all[j]), i == j) << i << " " << j;
  }
}

TEST(Guarded, GivesTheValueOrNothingWithTheError) {
  const auto ok = guarded(Context(), seconds(5), [](const Context&) { return Result<int>(42); });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 42);

  const Error broken = errors::New("status: broken");
  // The call returns a value and an error together; the error wins and the partial value is lost.
  const auto both = guarded(Context(), seconds(5), [broken](const Context&) {
    return std::pair<std::string, Error>("partial status", broken);
  });
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error(), broken);

  const auto pair_ok =
      guarded(Context(), seconds(5), [](const Context&) { return std::pair<std::string, Error>("idle", Error()); });
  EXPECT_EQ(pair_ok.value_or(""), "idle");
}

TEST(Guarded, TimesOutAndCatchesUnwinding) {
  // Shared and captured by value, because the abandoned call still uses the event after guarded
  // has returned.
  auto release = std::make_shared<sync::Event>();
  const auto hung = guarded(Context(), milliseconds(20), [release](const Context&) {
    // The wait is far longer than the 20 ms limit but bounded, so the call ends even if a failed
    // assertion skips Set.
    release->WaitFor(seconds(30));
    return Result<int>(1);
  });
  ASSERT_FALSE(hung.has_value());
  EXPECT_TRUE(errors::Is(hung.error(), kErrTimeout));
  release->Set();

  // The return type has to be spelled out: a body that only throws would otherwise be deduced as
  // void.
  const auto thrown = guarded(Context(), seconds(5), [](const Context&) -> Result<int> { throw Panic("boom"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().Text(), "devices: device failure: driver panicked: boom");
  EXPECT_TRUE(AwaitAbandonedCalls(seconds(30)));
}

}  // namespace
}  // namespace veltrano::devices::printer
