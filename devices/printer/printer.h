// What every printer driver has in common: the abstract printer, print jobs with their limits and
// preparation, job and printer statuses, and the table that turns printer state reasons into remedies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "devices/devices.h"

namespace veltrano::devices::printer {

inline constexpr std::int64_t kMaxCopies = 20;
inline constexpr std::size_t kMinDocumentBytes = 100;
inline constexpr std::size_t kMaxDocumentBytes = 52428800;

struct FitPolicy {
  // Rewrite the PDF so that its pages fit the media before sending.
  bool Enabled = false;
  // The smallest scale factor the fitting may use; zero or less means no floor.
  double MinScale = 0;
};

struct Job {
  std::string Name;
  std::string Document;
  std::string Format;
  std::int64_t Copies = 0;
  std::string Media;
  bool Duplex = false;
  // 0 the printer's choice, 1 portrait, 2 landscape.
  std::int64_t Orientation = 0;
  // 0 the printer's default, 1 none, 2 fit, 3 auto-fit.
  std::uint8_t Scaling = 0;
  FitPolicy Fit;

  // The job limits; the first broken one.
  [[nodiscard]] Error Validate() const;
  // Validate, then prepared: the job every driver actually sends.
  Result<Job> ready() const;
  // Defaults (1 copy, "application/octet-stream", "Veltrano"), then fitted.
  Result<Job> prepared() const;
  // The document rewritten onto the media when the fit policy asks and the bytes are a PDF.
  Result<Job> fitted() const;
};

enum class JobState : std::int64_t {
  kPending = 1,
  kHeld = 2,
  kProcessing = 3,
  kStopped = 4,
  kCompleted = 5,
  kCanceled = 6,
  kAborted = 7,
};
// "pending" ... "aborted"; "unknown" for any other value.
std::string ToString(JobState s);
// Completed, canceled and aborted.
bool Terminal(JobState s);

struct JobStatus {
  std::string ID;
  JobState State{};
  std::vector<std::string> Reasons;
  std::string Message;
  std::int64_t Attempts = 0;
  std::string LastError;

  friend bool operator==(const JobStatus&, const JobStatus&) = default;
};

enum class PrinterState : std::int64_t { kIdle = 1, kProcessing = 2, kStopped = 3 };
// "idle", "processing", "stopped"; "unknown" for any other value.
std::string ToString(PrinterState s);

struct Capabilities {
  std::vector<devices::Media> Media;
  std::vector<std::string> MediaSupported;
  std::string MediaDefault;
  std::vector<std::string> MediaReady;
  std::vector<std::string> ScalingSupported;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct Remedy {
  std::string Key;
  std::string Reason;
  bool Stops = false;

  friend bool operator==(const Remedy&, const Remedy&) = default;
};

struct Status {
  PrinterState State{};
  std::vector<std::string> Reasons;
  bool AcceptingJobs = false;
  std::string Model;
  printer::Capabilities Capabilities;

  // RemedyFor of the reasons.
  std::optional<printer::Remedy> Remedy() const;
  // Whether the printer can take a job now, judged from the status.
  [[nodiscard]] Error Err() const;
};

class Printer {
 public:
  virtual ~Printer() = default;
  virtual Error Close() = 0;
  virtual devices::Descriptor Descriptor() const = 0;
  virtual Result<JobStatus> Job(const Context& ctx, const std::string& id) = 0;
  virtual Error Probe(const Context& ctx) = 0;
  virtual Result<printer::Status> Status(const Context& ctx) = 0;
  virtual Result<JobStatus> Submit(const Context& ctx, const printer::Job& job) = 0;
};

// A paper the device does not confirm or that differs from the wanted one; a rejected job.
class PaperMismatchError : public ErrorNode {
 public:
  PaperMismatchError(std::string media, double expectedW, double expectedH, double actualW, double actualH)
      : Media(std::move(media)),
        ExpectedWidthMM(expectedW),
        ExpectedHeightMM(expectedH),
        ActualWidthMM(actualW),
        ActualHeightMM(actualH) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*printer.PaperMismatchError"; }
  std::vector<Error> Causes() const override;

  std::string Media;
  double ExpectedWidthMM;
  double ExpectedHeightMM;
  double ActualWidthMM;
  double ActualHeightMM;
};

// The printer check of the drivers' constructors; what names the address ("address", "queue name").
[[nodiscard]] Error requirePrinter(std::string_view what, const devices::Descriptor& d);

// The first reason of the highest severity, skipping empty ones and "none"; nothing when none is left.
std::optional<Remedy> RemedyFor(const std::vector<std::string>& reasons);

// The reason equals keyword ignoring case, or begins with keyword and "-" in lower case.
bool hasReason(std::string_view reason, std::string_view keyword);

struct severitySplit {
  std::string base;
  int severity = 0;
};
// The lower-cased reason without its "-error" (3), "-warning" (2) or "-report" (1) suffix.
severitySplit splitSeverity(std::string_view reason);

// One medium per keyword, with the size of a self-describing name.
std::vector<devices::Media> mediaOptions(const std::vector<std::string>& keywords);

// The first 6 bytes of the SHA-256 of text as 12 lower-case hexadecimal digits.
std::string shortHash(std::string_view text);

}  // namespace veltrano::devices::printer
