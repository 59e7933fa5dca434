/*
 * Sends printer operations as IPP messages inside HTTP POSTs and turns the answers into status
 * values. Status, Submit and Job each encode a request and pass it, under guarded, to call, which
 * adds the IPP status check to what exchange sends and decodes; Probe builds on Status. Without a
 * fixed transport, exchange asks localTransport for one, which tries the socket list shared by the
 * whole process and keeps one transport per socket path for reuse.
 */
#include "devices/printer/ipp.h"

#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/strconv.h"
#include "devices/guard.h"
#include "devices/printer/errors.h"
#include "devices/printer/guarded.h"

namespace veltrano::devices::printer {

namespace {

// Guards the list returned by sockets(); hold it for as long as that reference is in use.
std::mutex socketsMu;
std::vector<std::string>& sockets() {
  static std::vector<std::string> paths = {"/run/cups/cups.sock"};
  return paths;
}

bool socketAnswers(const std::string& path) {
  sockaddr_un addr{};
  // The path must fit with its closing NUL, which the copy below includes, so a path as long as
  // sun_path itself is already refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::shared_ptr<http::RoundTripper> transportFor(std::string socketPath, bool proxied) {
  http::TransportOptions o;
  o.MaxResponseBytes = kMaxIPPAnswerBytes + 1;
  // The local print service never goes through a proxy; other printers follow the environment's.
  o.ProxyFromEnvironment = socketPath.empty() && proxied;
  o.UnixSocketPath = std::move(socketPath);
  return std::make_shared<http::CurlTransport>(std::move(o));
}

std::string firstText(const ippMessage& m, std::string_view name) {
  const ippAttribute* a = m.attr(name);
  return a && !a->Values.empty() ? a->Values.front().Text() : "";
}

}  // namespace

std::vector<std::string> localPrintServiceSockets() {
  std::lock_guard lock(socketsMu);
  return sockets();
}

void setLocalPrintServiceSockets(std::vector<std::string> paths) {
  std::lock_guard lock(socketsMu);
  sockets() = std::move(paths);
}

Result<std::shared_ptr<IPP>> NewIPP(const devices::Descriptor& descriptor,
                                    const std::vector<ippAdjustment>& adjustments) {
  if (Error err = requirePrinter("address", descriptor)) return Fail(err);
  // The constructor is private, so std::make_shared can't reach it; the shared_ptr is needed
  // because the operations call shared_from_this.
  std::shared_ptr<IPP> p(new IPP());
  p->descriptor_ = descriptor;
  bool secure = false;
  for (const auto& c : descriptor.Capabilities) secure = secure || c == "ipps";
  std::string path = "ipp/print";
  for (const auto& c : descriptor.Capabilities) {
    // The first rp= entry with something after it wins, and a bare "rp=" is passed over.
    // "rp=/printers/label" gives printers/label, because the URLs below add the slash themselves.
    if (c.starts_with("rp=") && c.size() > 3) {
      path = c.substr(3);
      if (path.starts_with("/")) path.erase(0, 1);
      break;
    }
  }
  p->endpoint_ = std::string(secure ? "https" : "http") + "://" + descriptor.Address + "/" + path;
  p->printerURI_ = std::string(secure ? "ipps" : "ipp") + "://" + descriptor.Address + "/" + path;
  p->local_ = descriptor.Address == kLocalPrintServiceAddress;
  if (!p->local_) p->transport = transportFor("", true);
  // Runs last so that an adjustment can replace the defaults; a transport set here also switches
  // off the socket search for the local service.
  for (const auto& adjust : adjustments) adjust(*p);
  return p;
}

std::shared_ptr<http::RoundTripper> IPP::localTransport() const {
  std::string chosen;
  for (const auto& path : localPrintServiceSockets()) {
    if (socketAnswers(path)) {
      chosen = path;
      break;
    }
  }
  // Taken after the probing, so that a slow connect doesn't hold up other exchanges on mu_. The
  // empty key stands for TCP.
  std::lock_guard lock(mu_);
  auto& t = bySocket_[chosen];
  if (!t) t = transportFor(chosen, false);
  return t;
}

Result<ippMessage> IPP::exchange(const Context& ctx, std::string request) const {
  auto req = http::NewClientRequest("POST", endpoint_, std::move(request));
  if (!req) return Fail(errors::Errorf("printer: %s: %w", endpoint_, req.error()));
  req->Header.Set("Content-Type", "application/ipp");
  auto res = (transport ? transport : localTransport())->RoundTrip(ctx, *req);
  if (!res) {
    const Error& err = res.error();
    // The checks from here on tell the caller whether the request may have arrived: an oversized
    // or broken-off answer means the printer did respond, so both carry kErrAnswerLost.
    if (errors::Is(err, http::kErrResponseTooLarge)) {
      return Fail(
          errors::Errorf("%w: %w: answer exceeds %d bytes", kErrAnswerLost, kErrMalformedResponse, kMaxIPPAnswerBytes));
    }
    if (errors::As<http::BodyReadError>(err) != nullptr) {
      return Fail(errors::Errorf("%w: reading the answer: %w", kErrAnswerLost, err));
    }
    // The request went out in full but no answer came, so the job may exist. Without
    // RequestWritten the plain error below applies, which doesn't claim a lost answer.
    if (const auto* t = errors::As<http::TransportError>(err); t != nullptr && t->RequestWritten) {
      return Fail(errors::Errorf("%w: %s: %w", kErrAnswerLost, endpoint_, err));
    }
    return Fail(errors::Errorf("printer: %s: %w", endpoint_, err));
  }
  if (res->StatusCode != 200) return Fail(errors::Errorf("printer: %s answered HTTP %s", endpoint_, res->Status));
  if (res->Body.size() > static_cast<std::size_t>(kMaxIPPAnswerBytes)) {
    return Fail(
        errors::Errorf("%w: %w: answer exceeds %d bytes", kErrAnswerLost, kErrMalformedResponse, kMaxIPPAnswerBytes));
  }
  auto m = decodeIPP(std::move(res->Body));
  // An answer that can't be decoded says nothing about the job's fate, so it too counts as lost.
  if (!m) return Fail(errors::Errorf("%w: %w", kErrAnswerLost, m.error()));
  return m;
}

Result<ippMessage> IPP::call(const Context& ctx, std::string request) const {
  auto m = exchange(ctx, std::move(request));
  if (!m) return m;
  if (Error err = ippStatusError(m->status, m->statusMessage())) return Fail(err);
  return m;
}

printer::Status statusFromIPP(const ippMessage& m) {
  printer::Status s;
  s.State = printerStateFromIPP(m.integer("printer-state"));
  s.Reasons = m.texts("printer-state-reasons");
  const ippAttribute* accepting = m.attr("printer-is-accepting-jobs");
  // A missing attribute counts as not accepting jobs.
  s.AcceptingJobs = accepting && !accepting->Values.empty() && accepting->Values.front().Bool();
  s.Model = firstText(m, "printer-make-and-model");
  s.Capabilities.MediaSupported = m.texts("media-supported");
  s.Capabilities.Media = mediaOptions(s.Capabilities.MediaSupported);
  s.Capabilities.MediaDefault = firstText(m, "media-default");
  s.Capabilities.MediaReady = m.texts("media-ready");
  s.Capabilities.ScalingSupported = m.texts("print-scaling-supported");
  return s;
}

JobStatus jobStatusOf(const ippMessage& m) {
  JobStatus j;
  j.ID = std::to_string(m.integer("job-id"));
  j.State = jobStateFromIPP(m.integer("job-state"));
  j.Reasons = m.texts("job-state-reasons");
  j.Message = firstText(m, "job-state-message");
  if (j.Message.empty()) j.Message = m.statusMessage();
  return j;
}

Result<printer::Status> IPP::Status(const Context& ctx) {
  // The call may still run after a time-out, so it holds its own reference to the printer. This
  // requires the object to be owned by a shared_ptr.
  auto self = shared_from_this();
  return guarded(ctx, timeout, [self](const Context& c) -> Result<printer::Status> {
    auto m = self->call(c, encodeGetPrinterAttributes(self->printerURI_, self->nextRequestID()));
    if (!m) return Fail(m.error());
    return statusFromIPP(*m);
  });
}

Error IPP::Probe(const Context& ctx) {
  auto s = Status(ctx);
  if (!s) return s.error();
  return s->Err();
}

Result<JobStatus> IPP::Submit(const Context& ctx, const printer::Job& job) {
  // Checked before anything is sent, so a job refused here never reaches the printer. The prepared
  // job is then moved into the call.
  auto ready = job.ready();
  if (!ready) return Fail(ready.error());
  auto self = shared_from_this();
  return guarded(ctx, submitTimeout, [self, j = std::move(*ready)](const Context& c) -> Result<JobStatus> {
    // local_ becomes the fitToPage argument, so fit-to-page can go to the local service but not to
    // network printers.
    auto m = self->call(c, encodePrintJobForTransport(self->printerURI_, self->nextRequestID(), self->local_, j));
    if (!m) return Fail(m.error());
    return jobStatusOf(*m);
  });
}

Result<JobStatus> IPP::Job(const Context& ctx, const std::string& id) {
  // The 32-bit limit makes the narrowing cast below lossless: "2147483648" is refused rather than
  // wrapped to a negative id.
  auto number = strconv::ParseInt(id, 10, 32);
  if (!number) return Fail(errors::Errorf("%w: job id %q is not an IPP job id", kErrMalformedResponse, id));
  auto self = shared_from_this();
  return guarded(ctx, timeout, [self, n = static_cast<std::int32_t>(*number)](const Context& c) -> Result<JobStatus> {
    auto m = self->call(c, encodeGetJobAttributes(self->printerURI_, self->nextRequestID(), n));
    if (!m) return Fail(m.error());
    return jobStatusOf(*m);
  });
}

}  // namespace veltrano::devices::printer
