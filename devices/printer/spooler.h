// The printer for a queue of the machine's print spooler: RAW or drawn delivery, the queue's paper
// checked before anything is handed over, jobs followed through the spooler's status bits. The
// translations between the spooler's words (status bits, forms, DEVMODE fields) and the printer
// contract live here too; the spooler itself is reached only through spoolerAccess.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/sync/sync.h"
#include "devices/devices.h"
#include "devices/printer/local.h"
#include "devices/printer/paint.h"
#include "devices/printer/printer.h"
#include "devices/printer/raw.h"
#include "devices/printer/spooler_document.h"

namespace veltrano::devices::printer {

inline constexpr std::size_t kDevModeMinBytes = 166;

enum class spoolFormat : std::int64_t { spoolGDI = 0, spoolXPS = 1 };

struct devicePaper {
  double WidthMM = 0;
  double HeightMM = 0;
};

struct spoolerForm {
  std::string Name;
  double WidthMM = 0;
  double HeightMM = 0;
  std::int16_t Index = 0;

  friend bool operator==(const spoolerForm&, const spoolerForm&) = default;
};

struct spoolerQueue {
  std::string Driver;
  std::string Port;
  std::uint32_t StatusBits = 0;
  std::uint32_t Attributes = 0;
  std::string DevMode;
  spoolFormat Spool = spoolFormat::spoolGDI;
  devicePaper Paper;
  std::vector<spoolerForm> Forms;

  printer::Status Status() const;
};

struct spoolerPlacement {
  std::int64_t ScalePercent = 0;
  double WidthMM = 0;
  double HeightMM = 0;
  bool Turned = false;
  bool Paper = false;
};

struct spoolerJobAnswer {
  std::uint32_t status = 0;
  bool present = false;
};

struct spoolerPrinted {
  std::uint32_t job = 0;
  spoolerPlacement placement;
};

// The spooler as the printer sees it.
class spoolerAccess {
 public:
  virtual ~spoolerAccess() = default;
  virtual Result<spoolerQueue> Inspect(const Context& ctx, const std::string& queue) = 0;
  virtual Result<spoolerJobAnswer> JobStatus(const Context& ctx, const std::string& queue, std::uint32_t job) = 0;
  virtual Result<spoolerPrinted> Print(const Context& ctx, const std::string& queue,
                                       const spoolerDocument& document) = 0;
};

using pdfPainter = std::function<Result<std::vector<PaintPage>>(const Context&, std::string_view)>;

class Spooler;
using spoolerOption = std::function<void(Spooler&)>;

class Spooler : public Printer, public std::enable_shared_from_this<Spooler> {
 public:
  Error Close() override { return {}; }
  devices::Descriptor Descriptor() const override { return descriptor_; }
  Result<JobStatus> Job(const Context& ctx, const std::string& id) override;
  Error Probe(const Context& ctx) override;
  Result<printer::Status> Status(const Context& ctx) override;
  Result<JobStatus> Submit(const Context& ctx, const printer::Job& job) override;

  // What the options may change.
  std::shared_ptr<spoolerAccess> access;
  pdfPainter paintPDF;
  Clock::duration timeout = std::chrono::seconds(30);
  std::string outputFile;

  const std::string& queue() const { return queue_; }

 private:
  friend Result<std::shared_ptr<Spooler>> NewSpooler(const devices::Descriptor&, const std::vector<spoolerOption>&);
  Spooler() = default;
  Result<JobStatus> spool(const Context& ctx, const printer::Job& job) const;
  Result<spoolerDocument> spoolerDocumentFor(const Context& ctx, const printer::Job& job) const;

  devices::Descriptor descriptor_;
  std::string queue_;
  mutable std::mutex mu_;
  jobLog jobs_;
};

// The spooler printer on the descriptor's address (the queue name); the options may replace the port,
// the painter, the time limit or the output file.
Result<std::shared_ptr<Spooler>> NewSpooler(const devices::Descriptor& descriptor,
                                            const std::vector<spoolerOption>& options = {});

// The default port of this machine.
std::shared_ptr<spoolerAccess> defaultSpoolerPort();

// The process-wide slot that lets one drawn job at a time render and draw.
sync::Semaphore& spoolerDrawingSlot();

struct queueState {
  PrinterState state{};
  std::vector<std::string> reasons;
};
queueState spoolerStatus(std::uint32_t bits);
struct jobState {
  JobState state{};
  std::vector<std::string> reasons;
};
jobState spoolerJobStatus(std::uint32_t bits);

LocalQueue spoolerQueueOf(const std::string& name, const std::string& driver, const std::string& location,
                          std::uint32_t statusBits, std::uint32_t attributes, double paperWidth, double paperHeight,
                          std::string_view devMode);

// Drawn when a PDF, else RAW on a GDI driver or for a ZIP container; an XPS driver refuses the rest.
Result<bool> spoolerDeliveryIsRaw(spoolFormat spool, std::string_view document);
bool samePaper(double w1, double h1, double w2, double h2);
std::optional<spoolerPaper> spoolerPaperFor(std::string_view media, const std::vector<spoolerForm>& forms);
std::optional<spoolerForm> matchingForm(const std::vector<spoolerForm>& forms, double width, double height);
[[nodiscard]] Error spoolerPaperAgrees(std::string_view devMode, std::string_view media, devicePaper paper);

std::string pwgKeyword(double width, double height);
std::string trimMillimetres(double mm);
std::string spooledMessage(bool raw, const std::string& queue, const spoolerPlacement& placement);

struct devModePaper {
  std::string name;
  bool found = false;
  double width = 0;
  double height = 0;
};
devModePaper paperFromDevModeNamed(std::string_view devMode);
std::string utf16FieldString(std::string_view bytes);
void putPaper(std::string& devMode, const spoolerPaper& paper);
bool putFormNameInto(std::string& devMode, std::string_view name);
// papers: 16-bit numbers; names: 64 UTF-16 units a paper; sizes: width and height a paper, tenths of mm.
std::vector<spoolerForm> driverForms(const std::vector<std::uint16_t>& papers, const std::u16string& names,
                                     const std::vector<std::int32_t>& sizes);

}  // namespace veltrano::devices::printer
