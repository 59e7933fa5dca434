/*
 * Pins down the job limits, the defaults, the PDF fitting, the reading of state reasons and the
 * exact error texts that the printer code produces. Most tests run a table of inputs through one
 * function and compare whole strings, so a reworded message fails here too. Jobs are driven
 * through ready, which covers validation, defaults and fitting in one call. The fitting test
 * builds a small real PDF, while the others use filler bytes that are never taken for a PDF.
 */
#include "devices/printer/printer.h"

#include <gtest/gtest.h>

#include "devices/printer/errors.h"
#include "devices/printer/pdf_testing.h"

namespace veltrano::devices::printer {
namespace {

// Filler of an exact length; it lacks the PDF signature, so fitting would leave it alone.
std::string Doc(std::size_t n) { return std::string(n, 'x'); }

TEST(Job, ValidateChecksTheLimitsInOrder) {
  struct Case {
    std::string document;
    std::int64_t copies;
    std::string want;
  };
  // The first row breaks two rules at once, no document and 25 copies, and expects the document
  // error, which fixes the order of the checks. The last two rows sit exactly on the limits and
  // must pass, including 0 copies.
  const Case cases[] = {
      {"", 25, "printer: invalid job: no document"},
      {Doc(200), -1, "printer: invalid job: -1 copies"},
      {Doc(200), 21, "printer: invalid job: 21 copies, limit is 20"},
      {Doc(99), 1, "printer: invalid job: document is 99 bytes, which is a truncated upload rather than a document"},
      {Doc(52428801), 1, "printer: invalid job: document is 52428801 bytes, limit is 52428800"},
      {Doc(100), 0, ""},
      {Doc(52428800), 20, ""},
  };
  for (const Case& c : cases) {
    Job j;
    j.Document = c.document;
    j.Copies = c.copies;
    const Error err = j.Validate();
    EXPECT_EQ(err.Text(), c.want) << c.document.size() << " bytes, " << c.copies << " copies";
    if (err) {
      EXPECT_TRUE(errors::Is(err, kErrInvalidJob));
    }
    // Fitting is off and the bytes are no PDF, so ready can fail here only through Validate.
    EXPECT_EQ(j.ready().has_value(), c.want.empty());
  }
}

TEST(Job, PreparedFillsDefaults) {
  Job j;
  j.Document = Doc(100);
  auto p = j.ready();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Copies, 1);
  EXPECT_EQ(p->Format, "application/octet-stream");
  EXPECT_EQ(p->Name, "Veltrano");
  // The job still has its empty fields at this point, because ready filled in a copy. Values that
  // are set must come through unchanged.
  j.Copies = 3;
  j.Format = "application/pdf";
  j.Name = "Etikett";
  p = j.ready();
  EXPECT_EQ(p->Copies, 3);
  EXPECT_EQ(p->Format, "application/pdf");
  EXPECT_EQ(p->Name, "Etikett");
}

TEST(Job, FittingOnlyWhenAskedForAPDFOnSelfDescribingMedia) {
  const std::string a4 = testing::ClassicPDF(testing::PageObjects({"0 0 1 rg 0 0 100 100 re f"}, 595.276, 841.89));
  // A floor of 0 sets no lower limit on the scale, so the calls without a fourth argument cannot
  // be refused for being too small.
  const auto fit = [](std::string doc, std::string media, bool enabled, double floor = 0) {
    Job j;
    j.Document = std::move(doc);
    j.Media = std::move(media);
    j.Fit = {enabled, floor};
    j.Format = "text/plain";  // the bytes decide, not the format
    return j.ready();
  };
  auto fitted = fit(a4, "oe_shipping-label_100x150mm", true);
  ASSERT_TRUE(fitted) << fitted.error().Text();
  EXPECT_GT(fitted->Document.size(), a4.size());
  // The original bytes remain as a prefix: the fitting appends to the file rather than writing it
  // anew.
  EXPECT_EQ(fitted->Document.substr(0, a4.size()), a4);

  // Three reasons to leave a valid PDF alone: the policy is off, the media name carries no size,
  // or one of its sides is zero.
  EXPECT_EQ(fit(a4, "oe_shipping-label_100x150mm", false)->Document, a4);
  EXPECT_EQ(fit(a4, "iso_a4", true)->Document, a4);
  EXPECT_EQ(fit(a4, "oe_x_10x0mm", true)->Document, a4);
  // Same length with one byte of the signature changed, so only the signature check can make the
  // difference.
  const std::string notPDF = "%PDX-" + a4.substr(5);
  EXPECT_EQ(fit(notPDF, "oe_shipping-label_100x150mm", true)->Document, notPDF);
  // Unreadable as a PDF: sent unchanged.
  const std::string broken = "%PDF-1.4\n" + Doc(200);
  EXPECT_EQ(fit(broken, "oe_shipping-label_100x150mm", true)->Document, broken);
  // Past legibility: the job fails.
  auto refused = fit(a4, "oe_shipping-label_100x150mm", true, 0.5);
  // A4 is about 210 mm wide, so fitting it to 100 mm needs a scale near 0.476, which lies under
  // the floor of 0.5.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrIllegibleFit));
}

TEST(StateReasons, SplitSeverityAndRemedies) {
  // The rows cover lower-casing, a suffix with nothing before it, a missing suffix and two
  // suffixes in a row, of which the last alone is removed.
  const std::tuple<std::string, std::string, int> splits[] = {
      {"Cover-Open-Error", "cover-open", 3}, {"-error", "-error", 0}, {"media-jam-warning", "media-jam", 2},
      {"toner-low-report", "toner-low", 1},  {"paused", "paused", 0}, {"x-error-warning", "x-error", 2},
  };
  for (const auto& [reason, base, severity] : splits) {
    const severitySplit s = splitSeverity(reason);
    EXPECT_EQ(s.base, base) << reason;
    EXPECT_EQ(s.severity, severity) << reason;
  }

  struct Case {
    std::vector<std::string> reasons;
    std::optional<Remedy> want;
  };
  // The first row shows an error beating an earlier warning, the second and the last show the
  // earlier of two equals winning. A report loses to a warning, and the remedy keeps the reason's
  // own spelling without the outer spaces.
  const Case cases[] = {
      {{"none", "media-jam-warning", "media-empty-error"}, Remedy{"out_of_paper", "media-empty-error", true}},
      {{"toner-low-warning", "media-jam-warning"}, Remedy{"unnamed", "toner-low-warning", false}},
      {{}, std::nullopt},
      {{"none", " NONE ", "  "}, std::nullopt},
      {{"  Cover-Open-Error "}, Remedy{"cover_open", "Cover-Open-Error", true}},
      {{"offline-report", "com.dymo.slot-status-warning"}, Remedy{"label_slot", "com.dymo.slot-status-warning", false}},
      {{"jam", "door-open"}, Remedy{"media_jam", "jam", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(RemedyFor(c.reasons), c.want) << ::testing::PrintToString(c.reasons);
}

TEST(StateReasons, StatusErr) {
  struct Case {
    PrinterState state;
    bool accepting;
    std::vector<std::string> reasons;
    // An empty error marks a row where the printer can take the job; the cause check is then
    // skipped.
    Error is;
    std::string want;
  };
  // Paper and offline reasons count at any severity and come before the accepting flag, as
  // "shutdown-warning" shows. A cover reason blocks an idle printer only with the "-error" suffix.
  // A stopped printer lists its reasons joined by commas, and empty parentheses when there are
  // none.
  const Case cases[] = {
      {PrinterState::kIdle,
       true,
       {"media-needed-report"},
       kErrOutOfPaper,
       "printer: out of paper (media-needed-report)"},
      {PrinterState::kIdle, true, {"connecting-to-device"}, kErrOffline, "printer: offline (connecting-to-device)"},
      {PrinterState::kIdle, true, {"toner-low", "Media-Empty"}, kErrOutOfPaper, "printer: out of paper (Media-Empty)"},
      {PrinterState::kIdle, false, {"shutdown-warning"}, kErrOffline, "printer: offline (shutdown-warning)"},
      {PrinterState::kIdle, false, {}, kErrOffline, "printer: offline: not accepting jobs"},
      {PrinterState::kStopped, true, {"other", "paused"}, kErrStopped, "printer: stopped (other, paused)"},
      {PrinterState::kStopped, true, {}, kErrStopped, "printer: stopped ()"},
      {PrinterState::kIdle, true, {"cover-open-warning"}, Error{}, ""},
      {PrinterState::kIdle, true, {"cover-open-error"}, kErrStopped, "printer: stopped (cover-open-error)"},
      {PrinterState::kProcessing, true, {"none"}, Error{}, ""},
      {PrinterState::kIdle, true, {"media-emptyish"}, Error{}, ""},
  };
  for (const Case& c : cases) {
    Status s;
    s.State = c.state;
    s.AcceptingJobs = c.accepting;
    s.Reasons = c.reasons;
    const Error err = s.Err();
    EXPECT_EQ(err.Text(), c.want) << ::testing::PrintToString(c.reasons);
    if (c.is) {
      EXPECT_TRUE(errors::Is(err, c.is)) << c.want;
    }
  }
  EXPECT_TRUE(hasReason("media-empty-error", "media-empty"));
  EXPECT_TRUE(hasReason("MEDIA-EMPTY", "media-empty"));
  EXPECT_FALSE(hasReason("media-emptyx", "media-empty"));
}

TEST(Contract, NamesHashesAndErrors) {
  // The numbers are written out instead of the enum names, so renumbering a state fails the test.
  // Zero stands for a value outside the enum.
  const std::pair<JobState, std::string> states[] = {
      {JobState{1}, "pending"},   {JobState{2}, "held"},     {JobState{3}, "processing"}, {JobState{4}, "stopped"},
      {JobState{5}, "completed"}, {JobState{6}, "canceled"}, {JobState{7}, "aborted"},    {JobState{0}, "unknown"},
  };
  for (const auto& [s, text] : states) {
    EXPECT_EQ(ToString(s), text);
    EXPECT_EQ(Terminal(s), s == JobState{5} || s == JobState{6} || s == JobState{7}) << text;
  }
  EXPECT_EQ(ToString(PrinterState{3}), "stopped");
  EXPECT_EQ(ToString(PrinterState{9}), "unknown");

  // Fixed results hold the hash to the same text across changes.
  EXPECT_EQ(shortHash("Veltrano Simulator"), "f91fc63cc5c8");
  EXPECT_EQ(shortHash("local:q1"), "d2d7d571e993");

  const Error mismatch(std::make_shared<PaperMismatchError>("iso_a6_105x148mm", 105, 148, 100, 150));
  EXPECT_EQ(mismatch.Text(), "printer: paper \"iso_a6_105x148mm\" requires 105 x 148 mm; device reports 100 x 150 mm");
  EXPECT_TRUE(errors::Is(mismatch, kErrJobRejected));
  // The %g format keeps 58.76 as it is, drops needless zeros and turns a million into 1e+06.
  const Error fractional(std::make_shared<PaperMismatchError>("oe_x_58.76x101.6mm", 58.76, 101.6, 0, 1e6));
  EXPECT_EQ(fractional.Text(),
            "printer: paper \"oe_x_58.76x101.6mm\" requires 58.76 x 101.6 mm; device reports 0 x 1e+06 mm");

  // One descriptor is changed step by step: first the wrong kind, then an empty address, then an
  // empty id on top of it, which is reported first, and at last a valid printer.
  devices::Descriptor d{"s1", devices::Kind::kScale, devices::Mode::kHardware, "Waage", "COM3", "", {}, {}};
  EXPECT_EQ(requirePrinter("address", d).Text(), "devices: invalid descriptor: scale is not a printer");
  d.Kind = devices::Kind::kPrinter;
  d.Address = "";
  EXPECT_EQ(requirePrinter("queue name", d).Text(), "devices: invalid descriptor: no queue name");
  EXPECT_TRUE(errors::Is(requirePrinter("queue name", d), devices::kErrInvalidDescriptor));
  d.ID = "";
  EXPECT_EQ(requirePrinter("address", d).Text(), "devices: invalid descriptor: empty id");
  d.ID = "p1";
  d.Address = "192.0.2.10";
  EXPECT_FALSE(requirePrinter("address", d));

  const auto media = mediaOptions({" iso_a4_210x297mm ", "A4"});
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0], (devices::Media{"iso_a4_210x297mm", 210, 297}));
  // A name without dimensions is kept as a medium of size 0 x 0 rather than dropped.
  EXPECT_EQ(media[1], (devices::Media{"A4", 0, 0}));
  EXPECT_TRUE(mediaOptions({}).empty());
}

}  // namespace
}  // namespace veltrano::devices::printer
