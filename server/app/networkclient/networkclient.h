// The workstation's one link to its paired server: a fixed origin, TLS verified against a CA pool that
// can be replaced while the program runs, the program's version on every request, the server's session
// cookie kept to the link, bounded answers and a few classified, matchable errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "base/net/url.h"
#include "base/time/time.h"
#include "server/app/networkclient/local_actor.h"
#include "server/app/networkclient/local_exchanges.h"
#include "server/internal/domain/printing/legibility.h"
#include "server/internal/domain/stations/room_config.h"
#include "server/internal/logshipping/logshipping.h"
#include "server/internal/networkhardware/limits.h"
#include "server/internal/networkhardware/networkhardware.h"
#include "server/internal/platform/transport/transport.h"

namespace veltrano::app::networkclient {

// Marks the context of a change stream relayed to a native window.
inline const ContextKey<bool> RelayedChangeStream;
// ctx marked as the window's relayed change stream.
Context WithChangeStream(const Context& ctx);
// ctx carries the change-stream mark set to true.
bool IsRelayedChangeStream(const Context& ctx);

// How long the relayed stream waits for the head of its answer, and how much silence ends it.
inline constexpr std::chrono::seconds kStreamHeadTimeout{30};
inline constexpr std::chrono::seconds kStreamSilence{35};

// A timer that runs its function once when its span has passed, unless stopped first.
class Timer {
 public:
  virtual ~Timer() = default;
  // True when this call kept the function from running (it had neither run nor been stopped).
  virtual bool Stop() = 0;
  // Starts the span anew from now; a timer that has fired or was stopped stays so.
  virtual void Reset(std::chrono::nanoseconds d) = 0;
};
using AfterFunc = std::function<std::shared_ptr<Timer>(std::chrono::nanoseconds d, std::function<void()> fire)>;
// A timer on the system's monotonic clock, with a thread of its own.
std::shared_ptr<Timer> SystemAfterFunc(std::chrono::nanoseconds d, std::function<void()> fire);

inline const Error kErrOriginRequired = errors::New("networkclient: a fixed verified server origin is required");
inline const Error kErrResponseLimitRequired =
    errors::New("networkclient: an explicit positive response limit is required");
inline const Error kErrRedirectRefused =
    errors::New("networkclient: the redirect is not a safe read of the fixed server");
inline const Error kErrUntrustedCertificate =
    errors::New("networkclient: the server's certificate is not issued by a trusted CA");
inline const Error kErrExpiredCertificate =
    errors::New("networkclient: the server's certificate is expired or not yet valid by this workstation's clock");
inline const Error kErrUnavailable = errors::New("networkclient: the configured server is unavailable");
inline const Error kErrNoConnection = errors::New("networkclient: no usable connection to the server was established");
// No session, or the window's session changed or ended.
inline const Error kErrLocalSessionEnded = errors::New("networkclient: local session ended");
inline const Error kErrNoTrustInformation = errors::New("networkclient: the server offers no trust information");
inline const Error kErrControlSessionChanged = errors::New("networkclient: control session changed");
inline const Error kErrLogBatchRefused = errors::New("networkclient: the server refused the log batch");
inline const Error kErrLogsNotShared = errors::New("networkclient: the pharmacy does not share logs");
inline const Error kErrNoUpdate = errors::New("networkclient: the server offers no update for this workstation");
// The guarded transport's own error value, so that callers match either by identity.
inline const Error& kErrAnswerTooLarge = transport::kErrAnswerTooLarge;

inline constexpr std::string_view kClientVersionHeader = "X-Veltrano-Client-Version";
inline constexpr std::string_view kServerVersionHeader = "X-Veltrano-Server-Version";

using CredentialsFunc = std::function<Result<std::string>(const Context& ctx)>;
using ErrorHandlerFunc = std::function<void(http::ResponseWriter& w, http::Request& r, const Error& err)>;

struct Options {
  // Sent only when it passes ValidVersion; otherwise no version header at all.
  std::string ClientVersion{};
  bool Demo = false;
  // Unset: the system clock.
  std::function<time::Time()> Now{};
  // The largest print document of a hardware command; 0 switches the hardware exchanges off.
  int HardwareDocumentBytes = 0;
  std::string ServerURL{};
  // The largest answer body of a forwarded request; required.
  std::int64_t MaxResponseBytes = 0;
  ErrorHandlerFunc ErrorHandler{};
  // Permits a plain http origin on a loopback host.
  bool AllowLoopbackHTTP = false;
  // The trusted CAs at start; unset: the system's roots.
  std::shared_ptr<const http::CertPool> RootCAs{};
  CredentialsFunc Credentials{};
  // The limit of one forwarded request: 0, negative or above 660 s means 660 s.
  std::chrono::nanoseconds Timeout{0};
  // Told the server's version (or "") when the server refuses the client's.
  std::function<void(std::string server_version)> UpdateRequired{};
  // Told when the server answers that it no longer knows this workstation (401 "network.device_unpaired").
  std::function<void()> Unpaired{};
  // Starts the relayed stream's timers; unset: SystemAfterFunc.
  AfterFunc Timers{};
};

// Removes the caller's authority: its credentials, cookies, forwarding and client-address headers and
// the workstation's own identity headers (names compared in lower case).
void stripCallerAuthority(http::Header& h);

// The window's writer with interim (1xx) statuses dropped; it unwraps to the window's writer, so that
// a flush of an event stream reaches the window.
class finalResponseWriter final : public http::ResponseWriter, public http::Unwrapper {
 public:
  explicit finalResponseWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    if (code >= 200) w_.WriteHeader(code);
  }
  Result<std::size_t> Write(std::string_view data) override { return w_.Write(data); }
  http::ResponseWriter* Unwrap() override { return &w_; }

 private:
  http::ResponseWriter& w_;
};

// The body of a relayed stream: each arriving byte renews the silence timer, whose firing cancels the
// stream's context and so ends the pending read.
class silenceWatch final : public http::ResponseBody {
 public:
  silenceWatch(std::unique_ptr<http::ResponseBody> body, std::shared_ptr<Timer> timer, CancelFunc cancel)
      : body_(std::move(body)), timer_(std::move(timer)), cancel_(std::move(cancel)) {}
  ~silenceWatch() override { Close(); }
  Result<std::size_t> Read(std::span<char> buf) override;
  // The timer stop and the cancel run once; the server's body is closed on every call.
  void Close() override;

 private:
  std::unique_ptr<http::ResponseBody> body_;
  std::shared_ptr<Timer> timer_;
  CancelFunc cancel_;
  std::once_flag closed_;
};

// The server origin of raw (scheme and host only), or kErrOriginRequired.
Result<net::URL> serverOrigin(std::string_view raw, bool allow_loopback_http);
// 1 to 64 characters: an ASCII letter or digit, then letters, digits, "+", "-" and ".".
bool ValidVersion(std::string_view version);
// "scheme://host:port" in lower case with the default port filled in.
std::string originOf(const net::URL& u);

// Sets the program's version on every request and reports a refused version and a refused device.
class versionTransport : public http::RoundTripper, public http::StreamingRoundTripper {
 public:
  versionTransport(std::shared_ptr<http::RoundTripper> next, std::string version,
                   std::function<void(std::string)> required, std::function<void()> unpaired = {})
      : next_(std::move(next)),
        version_(std::move(version)),
        required_(std::move(required)),
        unpaired_(std::move(unpaired)) {}
  Result<http::ClientResponse> RoundTrip(const Context& ctx, const http::ClientRequest& req) override;
  // The same for a streamed answer; next must stream.
  Result<http::StreamedResponse> RoundTripStream(const Context& ctx, const http::ClientRequest& req) override;

 private:
  http::ClientRequest versioned(const http::ClientRequest& req) const;
  void check(const http::ClientResponse& resp) const;

  std::shared_ptr<http::RoundTripper> next_;
  std::string version_;  // empty when the program's version was refused
  std::function<void(std::string)> required_;
  std::function<void()> unpaired_;
};

// The link's cookie jar (no public-suffix list) with a signal that ends on every cookie update.
class sessionJar : public http::CookieJar {
 public:
  sessionJar();
  void SetCookies(const net::URL& u, const std::vector<http::Cookie>& cookies) override;
  std::vector<http::Cookie> Cookies(const net::URL& u) override;
  // Ends at the next SetCookies, whether or not a cookie changed.
  Context Changed();
  // The cookies for u and the current signal, read together.
  std::pair<std::vector<http::Cookie>, Context> snapshot(const net::URL& u);
  // Under the lock: pick chooses among the cookies for u the one to store (a removal); when it does,
  // the signal is renewed before the lock is released and the old one fired after.
  void replace(const net::URL& u,
               const std::function<std::optional<http::Cookie>(const std::vector<http::Cookie>&)>& pick);

 private:
  std::mutex mu_;
  http::MemoryCookieJar next_;
  Context changed_;
  CancelFunc signal_;
};

// Sends forwarded requests through the link's client and holds their answers whole, bounded; the
// relayed change stream goes through stream.
class sessionTransport : public http::RoundTripper {
 public:
  sessionTransport(std::function<Result<http::ClientResponse>(const Context&, const http::ClientRequest&)> send,
                   std::chrono::nanoseconds timeout, std::int64_t max_response_bytes, http::Client stream_client = {},
                   AfterFunc timers = {})
      : send_(std::move(send)),
        timeout_(timeout),
        max_(max_response_bytes),
        stream_client_(std::move(stream_client)),
        timers_(timers ? std::move(timers) : AfterFunc(SystemAfterFunc)) {}
  Result<http::ClientResponse> RoundTrip(const Context& ctx, const http::ClientRequest& req) override;
  // The relayed change stream: a 200 event-stream answer comes with a silenceWatch body and without
  // Set-Cookie; any other answer (or one whose head took longer than kStreamHeadTimeout) comes bounded,
  // whole in Head.Body, with no Body, read within the forwarding limit and kStreamSilence (else
  // kDeadlineExceeded).
  Result<http::StreamedResponse> stream(const Context& ctx, const http::ClientRequest& req);

 private:
  std::function<Result<http::ClientResponse>(const Context&, const http::ClientRequest&)> send_;
  std::chrono::nanoseconds timeout_;
  std::int64_t max_;
  // The link's transport, jar and redirect rule, no overall limit.
  http::Client stream_client_;
  AfterFunc timers_;
};

// An unexpected HTTP status of a direct exchange; a 404 counts as kErrNoTrustInformation.
class StatusError : public ErrorNode {
 public:
  explicit StatusError(int status) : Status(status) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*networkclient.StatusError"; }
  bool Matches(const Error& target) const override;

  int Status = 0;
};

// The server's trust answer: the CA it uses now and the one it will switch to.
struct TrustAnswer {
  std::string Active{};
  std::string Pending{};  // left out when empty
  static void JsonFields(json::Fields<TrustAnswer>& f) {
    f.Field("active", &TrustAnswer::Active);
    f.Field("pending", &TrustAnswer::Pending, json::kOmitEmpty);
  }
};
// The largest trust answer read.
inline constexpr std::int64_t kTrustAnswerBytes = 65536;

// A claimed hardware command and the moment by which it must be finished.
struct HardwareClaim {
  networkhardware::Command Command{};
  time::Time Deadline{};
};
// The claim's deadline: start + the command's remaining time - 10 s, for a remaining time above 10 s
// and within its kind's budget; else networkhardware::kErrDenied.
Result<time::Time> hardwareClaimDeadline(time::Time start, const networkhardware::Command& command);

// The context limit the link's transport reads an answer's body to (limit + 1 bytes, then cut).
inline const ContextKey<std::int64_t> BoundedReadKey;

class Handler : public http::Handler {
 public:
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Ends the lifecycle (cancelling every request under a request context of the link) and closes the
  // idle connections. Safe to call more than once.
  void Close();
  // New TLS connections verify against pool from now on; open ones keep theirs. Null is ignored.
  void Trust(std::shared_ptr<const http::CertPool> pool);

  // Forwards one request of the window to the server with the device token in place of the caller's
  // authority; the relayed change stream is passed on live.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  // A context that ends with ctx or with the link's lifecycle; release ends it and stops watching.
  std::pair<Context, CancelFunc> requestContext(const Context& ctx) const;
  // One direct request: the version transport, no cookie jar, redirects handed back, the given limit
  // (0: none).
  Result<http::ClientResponse> exchange(const Context& ctx, http::ClientRequest req,
                                        std::chrono::nanoseconds limit) const;
  // Sends through client, marking a failure before any connection was obtained.
  Result<http::ClientResponse> doRequest(const http::Client& client, const Context& ctx, http::ClientRequest req) const;
  // A small authenticated exchange with the server; read is given a 2xx answer. Without read the status
  // alone decides and the body is closed unread.
  [[nodiscard]] Error deviceCall(const Context& ctx, std::string_view method, std::string_view path,
                                 const std::function<Error(const http::ClientResponse&)>& read,
                                 std::string body = "") const;

  // ---- The server's CA hand-over ----

  // The CAs the server announces; unknown members are ignored.
  Result<TrustAnswer> ReadTrust(const Context& ctx) const;
  // Tells the server that this workstation holds the pending CA of that fingerprint.
  [[nodiscard]] Error AcknowledgeTrust(const Context& ctx, std::string_view fingerprint) const;

  // Hands log lines to the server as one batch: 400 and 413 become kErrLogBatchRefused, 404 and 409
  // kErrLogsNotShared.
  [[nodiscard]] Error ShareLogs(const Context& ctx, const std::vector<logshipping::Line>& lines) const;

  // ---- The update download ----

  // GET of target (a path below /api/v1/client-update/ with an optional query) at the server, with
  // the device token, no redirect followed and 30 min in all; handle is given a 200 answer with its
  // body still to read. 404 and 409 are kErrNoUpdate, like a missing or unsafe token or another target.
  [[nodiscard]] Error FetchUpdate(const Context& ctx, std::string_view target,
                                  const std::function<Error(http::StreamedResponse&)>& handle) const;

  // ---- The remote hardware exchange ----

  struct hardwarePoll {
    networkhardware::Notice Notice{};
    std::string Mark{};
    Error Err{};
  };
  // The server's next hardware notice for this session (empty when there is none).
  hardwarePoll PollHardware(const Context& ctx) const;
  // Claims the polled command in the poll's session.
  Result<HardwareClaim> ClaimHardware(const Context& ctx, const networkhardware::Notice& notice,
                                      std::string_view mark) const;
  [[nodiscard]] Error AckHardware(const Context& ctx, const networkhardware::Acknowledgement& ack) const;

  // ---- The device session and the local actor ----

  struct sessionState {
    std::string mark;
    std::optional<http::Cookie> cookie;
    Context changed;
  };
  // The mark, the session cookie and the jar's change signal, read under the jar's lock.
  sessionState sessionSnapshot() const;
  std::string SessionMark() const;
  // Returns once the current mark differs from mark, or the context's error.
  [[nodiscard]] Error WaitSessionChange(const Context& ctx, std::string_view mark) const;
  // A child of ctx that ends when the session leaves mark (at once when mark is empty or not current).
  std::pair<Context, CancelFunc> HardwareContext(const Context& ctx, std::string_view mark) const;

  struct verifiedActor {
    LocalActor Actor{};
    Context Ctx{};
    // Set on failure too; must always be called.
    CancelFunc Release{};
    Error Err{};
  };
  // Asks the server who is signed in at this workstation and stamps the actor into the context.
  verifiedActor VerifyLocalActor(const Context& ctx) const;
  Result<LocalActor> VerifiedLocalActor(const Context& ctx) const { return verifiedLocalActor(ctx); }
  Result<LocalActor> verifiedLocalActor(const Context& ctx) const;
  // Forgets the session cookie whose activity key is mark; nothing when the session already changed.
  void clearLocalSession(std::string_view mark) const;

  // ---- Exchanges bound to the local actor ----

  Result<LocalPrintAnswer> ExchangeLocalPrint(const Context& ctx, std::string body) const;
  Result<WeighingAnswer> SubmitWeighing(const Context& ctx, std::string body) const;
  Result<WeighingAnswer> ReadWeighingCapture(const Context& ctx, std::string_view captureID) const;
  Result<WeighingAnswer> CancelWeighingCapture(const Context& ctx, std::string_view captureID,
                                               std::string_view requestDigest) const;
  Result<stations::RoomConfig> ReadRoomPrintPolicy(const Context& ctx, const tenant::ID& tenant,
                                                   const stations::StationID& station, stations::Room room) const;
  Result<printing::LabelArtwork> ReadLabelArtwork(const Context& ctx, const tenant::ID& tenant) const;

  bool demo() const { return demo_; }
  time::Time Now() const { return now_(); }
  const net::URL& target() const { return target_; }
  const networkhardware::Limits& hardwareLimits() const { return hardware_limits_; }
  const std::shared_ptr<sessionJar>& jar() const { return jar_; }
  // The link's client: version transport, session jar, the redirect rule, the forwarding limit.
  const http::Client& client() const { return client_; }
  // The bounded forwarding transport over the link's client.
  const std::shared_ptr<sessionTransport>& forwarding() const { return forwarding_; }
  const ErrorHandlerFunc& errorHandler() const { return error_handler_; }

 private:
  friend Result<std::shared_ptr<Handler>> New(Options options);
  Handler() = default;
  // The forwarding error answer: the classified failure to the ErrorHandler, else the error envelope.
  struct localCall;
  struct localReply {
    int status = 0;
    std::string body;
  };
  struct localOutcome {
    bool unsubmitted = true;  // nothing was handed to the network
    int status = 0;           // 401 when the server refused the session
  };
  // The actor-bound exchange; outcome tells a failure's marks.
  Result<localReply> localExchange(const Context& ctx, const localCall& call, localOutcome& outcome) const;
  Result<WeighingAnswer> weighingExchange(const Context& ctx, std::string_view method, std::string path,
                                          std::string body) const;
  Result<std::string> readLocalJSON(const Context& ctx, const tenant::ID& tenant, const stations::StationID& station,
                                    std::string path) const;
  void forwardingError(http::ResponseWriter& w, http::Request& r, const Error& err) const;
  enum class hardwareAnswer { kNone, kJSON, kFrame };
  // The common hardware exchange: a POST of body under the limit (and the session of mark, when set),
  // the answer judged by its kind and read into notice or command.
  [[nodiscard]] Error hardwareExchange(const Context& ctx, std::string_view path, std::string body,
                                       hardwareAnswer answer, networkhardware::Notice* notice,
                                       networkhardware::Command* command, std::chrono::nanoseconds limit,
                                       std::string_view mark) const;
  // The outbound request: the origin's scheme and host, the window's path and query and its headers
  // without hop-by-hop headers and the caller's authority, the token as bearer.
  Result<http::ClientRequest> outbound(http::Request& r, const Context& ctx) const;

  Context lifecycle_;
  CancelFunc cancel_;
  bool demo_ = false;
  std::function<time::Time()> now_;
  std::shared_ptr<http::CurlTransport> transport_;
  std::shared_ptr<versionTransport> outbound_;
  CredentialsFunc credentials_;
  net::URL target_;
  std::shared_ptr<sessionJar> jar_;
  http::Client client_;
  std::shared_ptr<sessionTransport> forwarding_;
  networkhardware::Limits hardware_limits_;
  ErrorHandlerFunc error_handler_;
};

Result<std::shared_ptr<Handler>> New(Options options);

// The redirect rule of the link's client: at most three followed, same origin as target, no user
// information, and only for a chain that began with a bodiless GET or HEAD.
http::CheckRedirectFn readRedirects(net::URL target);

// A failure turned into one of the link's errors: the caller's cancellation bare, the certificate
// errors alone, everything else named and, when no connection was obtained, behind kErrNoConnection.
Error classified(const Error& err);
// A deadline, and a connection had been obtained.
bool TimedOut(const Error& err);
// The failure happened before any connection to the server was obtained.
bool NeverConnected(const Error& err);

}  // namespace veltrano::app::networkclient
