// The printer for IPP over HTTP or HTTPS: network label printers and the local print service. Each
// operation is one POST of one request: Get-Printer-Attributes for status, Print-Job for a job,
// Get-Job-Attributes to follow it. Every failure after the whole request was written carries
// kErrAnswerLost: the document may be printing, and nobody sends it again on a guess.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "devices/printer/ipp_message.h"
#include "devices/printer/printer.h"

namespace veltrano::devices::printer {

inline constexpr std::string_view kLocalPrintServiceAddress = "127.0.0.1:631";
inline constexpr std::int64_t kMaxIPPAnswerBytes = 1048576;

class IPP;
using ippAdjustment = std::function<void(IPP&)>;

class IPP final : public Printer, public std::enable_shared_from_this<IPP> {
 public:
  Error Close() override { return {}; }
  devices::Descriptor Descriptor() const override { return descriptor_; }
  Result<JobStatus> Job(const Context& ctx, const std::string& id) override;
  Error Probe(const Context& ctx) override;
  Result<printer::Status> Status(const Context& ctx) override;
  Result<JobStatus> Submit(const Context& ctx, const printer::Job& job) override;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& printerURI() const { return printerURI_; }

  // What the adjustments may change; for the local print service an empty transport chooses its socket
  // at each exchange.
  std::shared_ptr<http::RoundTripper> transport;
  Clock::duration timeout = std::chrono::seconds(10);
  Clock::duration submitTimeout = std::chrono::seconds(15);

 private:
  friend Result<std::shared_ptr<IPP>> NewIPP(const devices::Descriptor&, const std::vector<ippAdjustment>&);
  IPP() = default;
  std::uint32_t nextRequestID() { return ++requestID_; }
  Result<ippMessage> exchange(const Context& ctx, std::string request) const;
  Result<ippMessage> call(const Context& ctx, std::string request) const;

  // The local print service's transport: through the first socket that answers, else over TCP.
  std::shared_ptr<http::RoundTripper> localTransport() const;

  devices::Descriptor descriptor_;
  std::string endpoint_;
  std::string printerURI_;
  bool local_ = false;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::shared_ptr<http::RoundTripper>> bySocket_;
  std::atomic<std::uint32_t> requestID_{0};
};

Result<std::shared_ptr<IPP>> NewIPP(const devices::Descriptor& descriptor,
                                    const std::vector<ippAdjustment>& adjustments = {});

// The socket paths tried, in order, before TCP when dialling the local print service.
std::vector<std::string> localPrintServiceSockets();
void setLocalPrintServiceSockets(std::vector<std::string> paths);

printer::Status statusFromIPP(const ippMessage& m);
JobStatus jobStatusOf(const ippMessage& m);

}  // namespace veltrano::devices::printer
