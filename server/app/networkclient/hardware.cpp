#include <string>

#include "base/secret.h"
#include "server/app/networkclient/bounded.h"
#include "server/app/networkclient/networkclient.h"

namespace veltrano::app::networkclient {
namespace {

constexpr std::string_view kHardwarePollPath = "/api/v1/network/hardware/poll";
constexpr std::string_view kHardwareClaimPath = "/api/v1/network/hardware/claim";
constexpr std::string_view kHardwareAckPath = "/api/v1/network/hardware/ack/";
constexpr std::string_view kFrameType = "application/vnd.veltrano.hardware-v1";
constexpr std::int64_t kHardwareAnswerBytes = 4096;
constexpr std::chrono::seconds kPollLimit{40};
constexpr std::chrono::seconds kClaimLimit{20};
constexpr std::chrono::seconds kAckLimit{10};
constexpr std::chrono::seconds kClaimMargin{10};

// A declared length within limit; an unknown length passes.
bool declaredWithin(const http::Header& h, std::int64_t limit) {
  const std::string cl = h.Get("Content-Length");
  if (cl.empty()) return true;
  if (cl.size() > 18 || cl.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoll(cl) <= limit;
}

bool lowerHex32(std::string_view id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

class bodyReader final : public io::Reader {
 public:
  explicit bodyReader(std::string_view text) : text_(text) {}
  veltrano::Result<std::size_t> Read(std::span<char> buf) override {
    if (text_.empty()) return Fail(errors::kEOF);
    const std::size_t n = std::min(buf.size(), text_.size());
    std::copy_n(text_.data(), n, buf.data());
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

void wipeDocument(networkhardware::Command& c) {
  if (c.Job) secret::Wipe(c.Job->Document.Bytes.data(), c.Job->Document.Bytes.size());
}

}  // namespace

Result<time::Time> hardwareClaimDeadline(time::Time start, const networkhardware::Command& command) {
  const auto [budget, known] = networkhardware::CommandBudget(command.Notice.Kind);
  const std::int64_t budgetMillis = std::chrono::duration_cast<std::chrono::milliseconds>(budget).count();
  if (!known || start.IsZero() || command.RemainingMillis <= 10000 || command.RemainingMillis > budgetMillis)
    return Fail(networkhardware::kErrDenied);
  return start + time::Duration(std::chrono::milliseconds(command.RemainingMillis)) - time::Duration(kClaimMargin);
}

Error Handler::hardwareExchange(const Context& parent, std::string_view path, std::string body, hardwareAnswer answer,
                                networkhardware::Notice* notice, networkhardware::Command* command,
                                std::chrono::nanoseconds limit, std::string_view mark) const {
  secret::WipeOnExit wipeBody(body);
  auto [scoped, release] = requestContext(parent);
  struct Guard {
    CancelFunc& c;
    ~Guard() { c(); }
  } release_guard{release};
  if (Error err = scoped.Err()) return err;
  if (hardware_limits_.DocumentBytes <= 0) return networkhardware::kErrUnavailable;
  auto [timed, cancel] = WithTimeout(scoped, limit);
  struct Guard2 {
    CancelFunc& c;
    ~Guard2() { c(); }
  } cancel_guard{cancel};
  Context ctx = timed;
  CancelFunc unmark = [] {};
  if (!mark.empty()) std::tie(ctx, unmark) = HardwareContext(timed, mark);
  struct Guard3 {
    CancelFunc& c;
    ~Guard3() { c(); }
  } unmark_guard{unmark};

  Result<std::string> token = Fail(kErrControlSessionChanged);
  if (credentials_) {
    try {
      token = credentials_(ctx);
    } catch (...) {
    }
  }
  if (!token || token->empty() || !safeToken(*token)) return kErrControlSessionChanged;
  secret::WipeOnExit wipeToken(*token);

  http::ClientRequest req;
  req.Method = "POST";
  req.URL = target_;
  req.URL.Path = std::string(path);
  req.Body = body;
  req.Header.Set("Authorization", "Bearer " + *token);
  req.Header.Set("Content-Type", "application/json");
  if (!mark.empty()) {
    sessionState s = sessionSnapshot();
    const bool same = s.cookie && s.mark == mark;
    if (same) req.Header.Set("Cookie", s.cookie->Name + "=" + s.cookie->Value);
    if (s.cookie) wipe(s.cookie->Value);
    if (!same) return kErrControlSessionChanged;
  }
  const std::int64_t bound = answer == hardwareAnswer::kFrame ? hardware_limits_.ClaimBytes : kHardwareAnswerBytes;
  auto resp = exchange(WithValue(ctx, BoundedReadKey, bound), std::move(req), std::chrono::nanoseconds::zero());
  if (!resp) return classified(resp.error());
  secret::WipeOnExit wipeAnswer(resp->Body);

  const int status = resp->StatusCode;
  if (status == 401 || status == 403) return kErrControlSessionChanged;
  if (status == 204) return answer == hardwareAnswer::kFrame ? networkhardware::kErrDenied : ctx.Err();
  if (status != 200) return networkhardware::kErrUnavailable;
  if (static_cast<std::int64_t>(resp->Body.size()) > bound) return networkhardware::kErrDenied;
  bodyReader reader(resp->Body);
  if (answer == hardwareAnswer::kFrame) {
    if (resp->Header.Get("Content-Type") != kFrameType || !declaredWithin(resp->Header, bound))
      return networkhardware::kErrDenied;
    if (Error err = networkhardware::ReadFrame(ctx, reader, hardware_limits_, *command)) return err;
    return ctx.Err();
  }
  if (answer == hardwareAnswer::kNone || resp->Header.Get("Content-Type") != "application/json" ||
      !declaredWithin(resp->Header, kHardwareAnswerBytes))
    return networkhardware::kErrDenied;
  return networkhardware::DecodeJSON(reader, kHardwareAnswerBytes, *notice);
}

Handler::hardwarePoll Handler::PollHardware(const Context& ctx) const {
  hardwarePoll out;
  out.Mark = SessionMark();
  if (out.Mark.empty()) {
    out.Err = kErrControlSessionChanged;
    return out;
  }
  auto body = networkhardware::EncodeJSON(networkhardware::Empty{}, networkhardware::kMaxMessageBytes);
  if (!body) {
    out.Err = body.error();
    return out;
  }
  out.Err = hardwareExchange(ctx, kHardwarePollPath, std::move(*body), hardwareAnswer::kJSON, &out.Notice, nullptr,
                             kPollLimit, out.Mark);
  return out;
}

Result<HardwareClaim> Handler::ClaimHardware(const Context& ctx, const networkhardware::Notice& notice,
                                             std::string_view mark) const {
  const time::Time start = now_ ? now_() : time::Now();
  auto body =
      networkhardware::EncodeJSON(networkhardware::ClaimRequest{.ID = notice.ID}, networkhardware::kMaxMessageBytes);
  if (!body) return Fail(body.error());
  networkhardware::Command command;
  const Error err = mark.empty() ? kErrControlSessionChanged
                                 : hardwareExchange(ctx, kHardwareClaimPath, std::move(*body), hardwareAnswer::kFrame,
                                                    nullptr, &command, kClaimLimit, mark);
  auto deadline = hardwareClaimDeadline(start, command);
  const time::Time now = now_ ? now_() : time::Now();
  if (!err && deadline && command.Notice == notice && now < *deadline)
    return HardwareClaim{.Command = std::move(command), .Deadline = *deadline};
  wipeDocument(command);
  return Fail(err ? err : networkhardware::kErrDenied);
}

Error Handler::AckHardware(const Context& ctx, const networkhardware::Acknowledgement& ack) const {
  if (!lowerHex32(ack.ID)) return networkhardware::kErrDenied;
  auto body = networkhardware::EncodeJSON(ack.Result, networkhardware::kMaxMessageBytes);
  if (!body) return body.error();
  return hardwareExchange(ctx, std::string(kHardwareAckPath) + ack.ID, std::move(*body), hardwareAnswer::kNone, nullptr,
                          nullptr, kAckLimit, "");
}

}  // namespace veltrano::app::networkclient
