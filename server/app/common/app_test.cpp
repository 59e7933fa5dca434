/*
 * Pins down what the shared helpers promise to the rest of the server: the shape of identifiers,
 * the texts of joined and panic errors, log levels and attributes, the patterns and limits of the
 * tables, and the startup notice. Log checks put a Recorder behind a Logger, run a guard and then
 * read the collected records back. Two tests touch state of the whole process, the default logger
 * and the display variables of the environment, so the order of their set, run and restore steps
 * matters.
 */
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/panic.h"
#include "server/app/common/guards.h"
#include "server/app/common/helpers.h"
#include "server/app/common/tables.h"
#include "server/app/common/testlog_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/prescriptions/prescriptions.h"

namespace veltrano::app {
namespace {

// Keeps the attributes in record order, so comparing the result checks their order as well as
// their names.
std::vector<std::string> keys(const log::Record& r) {
  std::vector<std::string> out;
  for (const log::Attr& a : r.attrs) out.push_back(a.key);
  return out;
}

TEST(Identifiers, ThirtyTwoLowerCaseHexDigitsEachNew) {
  std::set<std::string> seen;
  // A repeated identifier would leave the set smaller than the number of rounds, which is what the
  // size check after the loop catches.
  for (int i = 0; i < 1000; ++i) {
    std::string id = mintIdentifier();
    ASSERT_EQ(id.size(), 32U);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000U);
  auto lease = mintLeaseID();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->size(), 32U);
  clockFunc clock([] { return time::Time::FromUnix(42); });
  EXPECT_EQ(clock.Now(), time::Time::FromUnix(42));
}

TEST(JoinDistinct, FlattensAndKeepsTheFirstOfEachText) {
  const Error a = errors::New("stage a failed");
  const Error b = errors::New("stage b failed");
  // Has the same text as b but is a separate error, which lets the test tell which of the two was
  // kept.
  const Error b2 = errors::New("stage b failed");
  // The list flattens to a, b, a, b2, with the empty error skipped. The second a and b2 repeat
  // texts already seen, so only a and b remain, in that order.
  Error got = joinDistinct({a, Error(), errors::Join({b, a}), b2});
  ASSERT_TRUE(got);
  EXPECT_EQ(got.Text(), "stage a failed\nstage b failed");
  EXPECT_TRUE(errors::Is(got, a));
  EXPECT_TRUE(errors::Is(got, b));
  EXPECT_FALSE(errors::Is(got, b2));
  // With no error left to join the result is itself the empty error, so callers can test it like
  // any single error.
  EXPECT_FALSE(joinDistinct({}));
  EXPECT_FALSE(joinDistinct({Error(), Error()}));
}

TEST(Guards, PassesTurnPanicsIntoErrors) {
  auto recorder = std::make_shared<Recorder>();
  log::Logger logger(recorder);

  Error panicked = passWithoutPanic("retention", []() -> Error { throw Panic("disk vanished"); });
  ASSERT_TRUE(panicked);
  EXPECT_TRUE(panicked.Text().starts_with("retention: the pass panicked: disk vanished\n")) << panicked.Text();
  // The text must be longer than its first line, because the captured stack follows the line
  // break.
  EXPECT_GT(panicked.Text().size(), std::string("retention: the pass panicked: disk vanished\n").size());
  // Callers may add their own context with %w; the panic must still be found by type underneath
  // it, as logPassFailure relies on that.
  Error wrapped = errors::Errorf("cycle: %w", panicked);
  EXPECT_NE(errors::As<passPanic>(wrapped), nullptr);

  // A standard exception is reported by its what() text, just as a Panic is by its value.
  Error thrown = passWithoutPanic("rollups", []() -> Error { throw std::runtime_error("bad alloc"); });
  EXPECT_TRUE(thrown.Text().starts_with("rollups: the pass panicked: bad alloc\n")) << thrown.Text();
  // An int is neither a Panic nor a standard exception, so there is no text to take from it and a
  // fixed one stands in.
  Error odd = passWithoutPanic("odd", []() -> Error { throw 42; });
  EXPECT_TRUE(odd.Text().starts_with("odd: the pass panicked: unknown exception\n")) << odd.Text();

  const Error plain = errors::New("backup: disk full");
  // An error that the pass returns, rather than throws, comes back unchanged, without the pass
  // name or a stack.
  EXPECT_EQ(passWithoutPanic("backup", [&] { return plain; }), plain);
  EXPECT_FALSE(passWithoutPanic("backup", [] { return Error(); }));

  // The wrapped error is logged here, not the bare panic, so the error level also proves the
  // search through the wrapping.
  logPassFailure(logger, "retention pass failed", wrapped);
  logPassFailure(logger, "backup pass failed", plain);
  ASSERT_EQ(recorder->records.size(), 2U);
  EXPECT_EQ(recorder->records[0].level, log::Level::Error);
  EXPECT_EQ(recorder->records[0].message, "retention pass failed");
  EXPECT_EQ(keys(recorder->records[0]), std::vector<std::string>{"error"});
  EXPECT_EQ(recorder->records[1].level, log::Level::Warn);
  EXPECT_EQ(keys(recorder->records[1]), std::vector<std::string>{"error"});
}

TEST(Guards, LoopsLogOnceAndReturn) {
  auto recorder = std::make_shared<Recorder>();
  log::Logger logger(recorder);
  bool after = false;
  loopWithoutPanic(&logger, "server-certificate", [] { throw Panic("renewal broke"); });
  // Reached only if the guard returned normally; an exception escaping from it would end the test
  // before this line.
  after = true;
  EXPECT_TRUE(after);
  ASSERT_EQ(recorder->records.size(), 1U);
  const log::Record& r = recorder->records[0];
  EXPECT_EQ(r.level, log::Level::Error);
  EXPECT_EQ(r.message, "background task panicked and was stopped");
  EXPECT_EQ(keys(r), (std::vector<std::string>{"task", "error", "stack"}));
  EXPECT_EQ(r.attrs[0].value.AsString(), "server-certificate");
  // Unlike the text of a panicked pass, this one carries no stack, which has its own attribute.
  EXPECT_EQ(r.attrs[1].value.AsString(), "server-certificate: the loop panicked: renewal broke");
  EXPECT_FALSE(r.attrs[2].value.AsString().empty());

  // A loop that ends by itself is no event worth a record, so the count stays at one.
  loopWithoutPanic(&logger, "quiet", [] {});
  EXPECT_EQ(recorder->records.size(), 1U);

  // Without a logger the default one gets the record.
  auto fallback = std::make_shared<Recorder>();
  // The default logger is shared by the whole process, so it is kept here and put back right after
  // the call; otherwise later tests would log into this recorder.
  const log::Logger before = log::Default();
  log::SetDefault(log::Logger(fallback));
  loopWithoutPanic(nullptr, "backup", [] { throw std::runtime_error("boom"); });
  log::SetDefault(before);
  ASSERT_EQ(fallback->records.size(), 1U);
  EXPECT_EQ(fallback->records[0].attrs[1].value.AsString(), "backup: the loop panicked: boom");
}

TEST(Tables, BackupNamesFaultCodesAndMailCleaning) {
  std::string kind, stamp;
  // FullMatch has to cover the whole name and fills one group with the kind and one with the time
  // stamp. The same name followed by .part is therefore no backup, but it does count as a
  // leftover.
  EXPECT_TRUE(RE2::FullMatch("veltrano-auto-20261228-013000.sql", backupNamePattern(), &kind, &stamp));
  EXPECT_EQ(kind, "auto");
  EXPECT_EQ(stamp, "20261228-013000");
  EXPECT_FALSE(RE2::FullMatch("veltrano-auto-20261228-013000.sql.part", backupNamePattern()));
  EXPECT_TRUE(RE2::FullMatch("veltrano-auto-20261228-013000.sql.part", backupLeftoverPattern()));
  EXPECT_TRUE(RE2::FullMatch(".restore-12.part", backupLeftoverPattern()));
  EXPECT_TRUE(RE2::FullMatch(".veltrano-copy-3.part", backupCopyLeftoverPattern()));
  EXPECT_TRUE(RE2::FullMatch(".protected-key-Ab9", protectedKeyLeftoverPattern()));
  EXPECT_TRUE(RE2::PartialMatch("D:\\Sicherung", drivePathPattern()));
  // Escaped for C++, this is \\nas\backup. A share starts with two slashes of either sort, so
  // /srv/backup with its single slash is refused.
  EXPECT_TRUE(RE2::PartialMatch("\\\\nas\\backup", sharePathPattern()));
  EXPECT_TRUE(RE2::PartialMatch("//nas/backup", sharePathPattern()));
  EXPECT_FALSE(RE2::PartialMatch("/srv/backup", sharePathPattern()));
  EXPECT_TRUE(RE2::FullMatch("selected-" + std::string(32, 'a'), selectedBackupPattern()));
  EXPECT_TRUE(RE2::FullMatch("manual-20261228T013000.123456789Z-" + std::string(32, '0'), uploadedBackupPattern()));

  // The three cases differ: offline is translated to another name, media_jam keeps its own, and
  // toner_low comes out as the general print.printer_reason.
  EXPECT_EQ(printerFaultCode("offline"), "print.agent_unreachable");
  EXPECT_EQ(printerFaultCode("media_jam"), "print.media_jam");
  EXPECT_EQ(printerFaultCode("toner_low"), "print.printer_reason");
  EXPECT_EQ(productTypeDocumentName(2), "herstellungsanweisung");
  EXPECT_EQ(productTypeDocumentName(4), "");

  // The order of the two replacements matters. Active parts go first together with their content,
  // leaving <p>Hallo</p>Gruß, and then each tag becomes a space. Tags first would leave alert(1)
  // and p{} behind as text. The capitals, the line break and the space in the closing tag check
  // that the pattern tolerates them.
  std::string body = "<p>Hallo</p><SCRIPT type=x>alert(1)\n</script ><style>p{}</style>Gruß";
  RE2::GlobalReplace(&body, mailActivePartsPattern(), "");
  RE2::GlobalReplace(&body, mailTagPattern(), " ");
  EXPECT_EQ(body, " Hallo Gruß");

  EXPECT_EQ(staleWarningDefault, std::chrono::seconds(1200) + std::chrono::nanoseconds(1));
  // 5100 * 4 is 20400, which is three times 6800, so both checks agree on 6800 per unit above the
  // fixed 4194304: 4201104 for one and 4214704 for three.
  EXPECT_EQ(localHardwareRecordLimit(3), 5100 * 4 + 4194304U);
  EXPECT_EQ(localHardwareRecordLimit(1), 6800 + 4194304U);
  EXPECT_TRUE(errors::Is(rehearsalAssignmentError(), prescriptions::kErrAssignmentUnavailable));
  EXPECT_EQ(rehearsalAssignmentError().Text(),
            "app: no assignment while rehearsing: prescription assignment unavailable");
  EXPECT_TRUE(apperr::HasCode(missingShopSeamError(), "internal.unavailable"));
  EXPECT_NE(missingShopSeamError().Text().find("app: the shop transport has no requested seam"), std::string::npos);
}

TEST(StartupFailureNotice, WithoutADisplayTheTextGoesToStandardError) {
  const char* display = std::getenv("DISPLAY");
  // Copied before unsetenv, since the pointer from getenv may not outlive a change of the
  // environment. Afterwards display is only tested for null.
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  testing::internal::CaptureStderr();
  Error err = startupFailureNotice("Die Datenbank ist nicht erreichbar.");
  const std::string out = testing::internal::GetCapturedStderr();
  // Set again only if it was set before, so an absent variable does not turn into an empty one.
  if (display) setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_NE(out.find("Die Datenbank ist nicht erreichbar."), std::string::npos) << out;

  testing::internal::CaptureStderr();
  // The explicit length keeps all three bytes; without it the string would end at the zero byte.
  // Such a text must be refused with an error before anything is written.
  Error nul = startupFailureNotice(std::string("a\0b", 3));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(nul);
}

}  // namespace
}  // namespace veltrano::app
