/*
 * Checks and completes print jobs, and turns raw printer state reasons into errors and remedies
 * for the drivers. A job goes from ready through Validate to prepared, which fills in defaults,
 * and on to fitted, which may swap the document for one scaled to the media; the caller's own job
 * is left untouched. Reasons are read in two ways over one keyword table: RemedyFor picks the most
 * severe one, while Status::Err decides whether a job can be taken now.
 */
#include "devices/printer/printer.h"

#include <unordered_map>

#include <openssl/evp.h>

#include "base/format.h"
#include "base/text.h"
#include "devices/printer/errors.h"
#include "devices/printer/fit.h"

namespace veltrano::devices::printer {

namespace {

// Printer-state-reason keywords (lower case, without severity) and their remedy keys.
const std::unordered_map<std::string, std::string>& stateReasons() {
  // Built once on first use and never deleted, so the reference stays valid even while other
  // static objects are being destroyed at exit.
  static const auto* table = new std::unordered_map<std::string, std::string>{
      {"media-empty", "out_of_paper"},
      {"media-needed", "out_of_paper"},
      {"media-jam", "media_jam"},
      {"jam", "media_jam"},
      {"cover-open", "cover_open"},
      {"door-open", "cover_open"},
      {"interlock-open", "cover_open"},
      {"offline", "offline"},
      {"shutdown", "offline"},
      {"connecting-to-device", "offline"},
      {"marker-supply-empty", "ink_empty"},
      {"toner-empty", "ink_empty"},
      {"developer-empty", "ink_empty"},
      {"com.dymo.slot-status", "label_slot"},
  };
  return *table;
}

bool isPDF(const std::string& document) { return document.size() >= 8 && document.compare(0, 5, "%PDF-") == 0; }

}  // namespace

// Zero copies pass because prepared later turns them into 1. Both size limits are inclusive: 100
// and 52428800 bytes pass, 99 and 52428801 fail.
Error Job::Validate() const {
  if (Document.empty()) return errors::Errorf("%w: no document", kErrInvalidJob);
  if (Copies < 0) return errors::Errorf("%w: %d copies", kErrInvalidJob, Copies);
  if (Copies > kMaxCopies) return errors::Errorf("%w: %d copies, limit is %d", kErrInvalidJob, Copies, kMaxCopies);
  if (Document.size() < kMinDocumentBytes) {
    return errors::Errorf("%w: document is %d bytes, which is a truncated upload rather than a document",
                          kErrInvalidJob, Document.size());
  }
  if (Document.size() > kMaxDocumentBytes) {
    return errors::Errorf("%w: document is %d bytes, limit is %d", kErrInvalidJob, Document.size(), kMaxDocumentBytes);
  }
  return {};
}

Result<Job> Job::ready() const {
  if (Error err = Validate()) return Fail(err);
  return prepared();
}

Result<Job> Job::prepared() const {
  Job j = *this;
  if (j.Copies == 0) j.Copies = 1;
  if (j.Format.empty()) j.Format = "application/octet-stream";
  if (j.Name.empty()) j.Name = "Veltrano";
  return j.fitted();
}

Result<Job> Job::fitted() const {
  // The leading bytes decide, not Format, which may hold just the default by now.
  if (!Fit.Enabled || !isPDF(Document)) return *this;
  const mediaMM size = mediaSize(Media);
  if (!size.present) return *this;
  auto fitted = fitPDFToMedia(Document, size.width, size.height, Fit.MinScale);
  if (!fitted) {
    // A PDF that cannot be rewritten goes out unchanged; other failures, such as a scale below the
    // floor, fail the job.
    if (errors::Is(fitted.error(), kErrNotRewritablePDF)) return *this;
    return Fail(fitted.error());
  }
  Job j = *this;
  j.Document = std::move(*fitted);
  return j;
}

std::string ToString(JobState s) {
  // Without a default case a compiler can warn about a state missing here; numbers outside the
  // enum fall through to "unknown".
  switch (s) {
    case JobState::kPending: return "pending";
    case JobState::kHeld: return "held";
    case JobState::kProcessing: return "processing";
    case JobState::kStopped: return "stopped";
    case JobState::kCompleted: return "completed";
    case JobState::kCanceled: return "canceled";
    case JobState::kAborted: return "aborted";
  }
  return "unknown";
}

bool Terminal(JobState s) { return s == JobState::kCompleted || s == JobState::kCanceled || s == JobState::kAborted; }

std::string ToString(PrinterState s) {
  switch (s) {
    case PrinterState::kIdle: return "idle";
    case PrinterState::kProcessing: return "processing";
    case PrinterState::kStopped: return "stopped";
  }
  return "unknown";
}

std::string PaperMismatchError::Message() const {
  return Sprintf("printer: paper %q requires %g x %g mm; device reports %g x %g mm", Media, ExpectedWidthMM,
                 ExpectedHeightMM, ActualWidthMM, ActualHeightMM);
}

std::vector<Error> PaperMismatchError::Causes() const { return {kErrJobRejected}; }

Error requirePrinter(std::string_view what, const devices::Descriptor& d) {
  // The descriptor's general check runs first, so an empty id is reported before a wrong kind or
  // an empty address.
  if (Error err = d.Validate()) return err;
  if (d.Kind != devices::Kind::kPrinter) {
    return errors::Errorf("%w: %s is not a printer", kErrInvalidDescriptor, ToString(d.Kind));
  }
  if (d.Address.empty()) return errors::Errorf("%w: no %s", kErrInvalidDescriptor, std::string(what));
  return {};
}

bool hasReason(std::string_view reason, std::string_view keyword) {
  if (text::EqualFold(reason, keyword)) return true;
  const std::string lower = text::ToLower(reason);
  // The hyphen keeps "media-emptyish" from matching "media-empty", and the size test keeps the
  // index in range. Only the reason is lower-cased here, so keyword must already be lower case.
  return lower.size() > keyword.size() && lower.compare(0, keyword.size(), keyword) == 0 &&
         lower[keyword.size()] == '-';
}

severitySplit splitSeverity(std::string_view reason) {
  std::string lower = text::ToLower(reason);
  static constexpr std::pair<std::string_view, int> kSuffixes[] = {{"-error", 3}, {"-warning", 2}, {"-report", 1}};
  for (const auto& [suffix, severity] : kSuffixes) {
    // The reason must be longer than the suffix, so a bare "-error" stays whole with severity 0.
    // One suffix at most is removed: "x-error-warning" gives "x-error" and 2.
    if (lower.size() > suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return {lower.substr(0, lower.size() - suffix.size()), severity};
    }
  }
  return {std::move(lower), 0};
}

std::optional<Remedy> RemedyFor(const std::vector<std::string>& reasons) {
  std::optional<Remedy> best;
  int bestSeverity = -1;
  for (const std::string& raw : reasons) {
    const std::string_view reason = text::TrimSpace(raw);
    if (reason.empty() || text::EqualFold(reason, "none")) continue;
    const severitySplit split = splitSeverity(reason);
    // An equal severity does not replace the earlier find, so the first of several warnings wins
    // even if its remedy is "unnamed".
    if (best && split.severity <= bestSeverity) continue;
    const auto& table = stateReasons();
    // This lookup needs the exact keyword, unlike the prefix match of hasReason.
    const auto it = table.find(text::ToLower(split.base));
    best = Remedy{it == table.end() ? "unnamed" : it->second, std::string(reason), split.severity == 3};
    bestSeverity = split.severity;
  }
  return best;
}

std::optional<Remedy> Status::Remedy() const { return RemedyFor(Reasons); }

Error Status::Err() const {
  for (const std::string& reason : Reasons) {
    // No keyword continues another one after a hyphen, so a reason matches at most one entry and
    // the map's unspecified order cannot change the result. Severity is ignored here:
    // "media-needed-report" already means out of paper.
    for (const auto& [keyword, key] : stateReasons()) {
      if (!hasReason(reason, keyword)) continue;
      if (key == "offline") return errors::Errorf("%w (%s)", kErrOffline, reason);
      if (key == "out_of_paper") return errors::Errorf("%w (%s)", kErrOutOfPaper, reason);
    }
  }
  if (!AcceptingJobs) return errors::Errorf("%w: not accepting jobs", kErrOffline);
  if (State == PrinterState::kStopped) {
    std::string joined;
    for (std::size_t i = 0; i < Reasons.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += Reasons[i];
    }
    return errors::Errorf("%w (%s)", kErrStopped, joined);
  }
  // An error-severity reason blocks the printer even when its state is idle; "cover-open-warning"
  // does not.
  if (const auto remedy = Remedy(); remedy && remedy->Stops) {
    return errors::Errorf("%w (%s)", kErrStopped, remedy->Reason);
  }
  return {};
}

std::vector<devices::Media> mediaOptions(const std::vector<std::string>& keywords) {
  std::vector<devices::Media> out;
  out.reserve(keywords.size());
  for (const std::string& k : keywords) out.push_back(ParseMedia(k));
  return out;
}

std::string shortHash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Six bytes give twelve digits, high half first: 0xf9 becomes "f9".
  for (int i = 0; i < 6; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace veltrano::devices::printer
