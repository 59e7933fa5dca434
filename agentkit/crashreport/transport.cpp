/*
 * Sends reports in two stages that meet in the event hint. CaptureEvent checks class and project,
 * cleans the details and looks for a recent repeat; what passes goes to the client as a bare event
 * with two tags, the cleaned details riding in the hint. The hook from BeforeSend, installed by
 * New, rebuilds the event from those tags, the hint and the release and environment fixed at New.
 * Capture and Close share one mutex, so nothing is handed to the client once Close has set its
 * flag.
 */
#include "agentkit/crashreport/transport.h"

#include <array>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <re2/re2.h>

#include "agentkit/crashreport/patterns.h"
#include "base/json/record.h"
#include "base/net/url.h"

namespace veltrano::sentry {

void Tags::JsonFields(json::Fields<Tags>& f) {
  f.Field("project", &Tags::Project);
  f.Field("source", &Tags::Source);
  f.Field("category", &Tags::Category);
}

void Event::JsonFields(json::Fields<Event>& f) {
  f.Field("platform", &Event::Platform);
  f.Field("level", &Event::Level);
  f.Field("tags", &Event::Tags);
  f.Field("fingerprint", &Event::Fingerprint);
  f.Field("details", &Event::Details, json::kOmitEmpty);
}

namespace {

// Shared by the HTTP client's timeout, the client's upload timeout and the last flush in Close, so
// raising it also lengthens shutdown.
constexpr std::chrono::milliseconds kUploadLimit{3000};
constexpr std::size_t kQueueSize = 32;

// Built on first use and not deleted, so the pattern stays usable while other statics are being
// destroyed. The key class has no colon, which keeps "key:password@" out; further path segments
// may precede the final one, which must be all digits.
const patterns::Regex& DsnPattern() {
  static const auto* re = new patterns::Regex(R"(^https://[A-Za-z0-9_-]+@[^/@]+/(?:[A-Za-z0-9_-]+/)*[0-9]+$)");
  return *re;
}

// One suffix is allowed, led by - or +, and a second + does not fit: "1.2.3-rc.1" matches,
// "1.2.3-rc.1+b5" does not.
const patterns::Regex& ReleasePattern() {
  static const auto* re = new patterns::Regex(R"(^[0-9]+\.[0-9]+\.[0-9]+(?:[-+][A-Za-z0-9.-]+)?$)");
  return *re;
}

// The suffix alone is not enough: "other-backend" ends correctly but is not in the project list.
bool IsBackend(std::string_view project) { return KnownProject(project) && project.ends_with("-backend"); }
bool IsInterface(std::string_view project) { return KnownProject(project) && project.ends_with("-vue"); }

bool OneOf(std::string_view v, std::initializer_list<std::string_view> list) {
  for (auto x : list)
    if (v == x) return true;
  return false;
}

// "veltrano-" counts anywhere in the path, the other prefixes only at its start: "src/main.ts" is
// in-app, "/usr/src/main.c" is not.
bool InApp(std::string_view file) {
  if (file.find("veltrano-") != std::string_view::npos) return true;
  for (std::string_view prefix : {"assets/", "src/", "agentkit/", "server/", "desktop/", "devices/"})
    if (file.starts_with(prefix)) return true;
  return false;
}

// Returns the raw digest, not hex, so the string may hold zero bytes and is fit for a map key but
// not for printing.
std::string Sha256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

}  // namespace

bool KnownProject(std::string_view p) {
  return OneOf(p, {kServerBackend, kServerVue, kDesktopBackend, kDesktopVue, kPortalBackend, kPortalVue});
}

// Source and category are judged as a pair: "http" takes three categories, "backend" only
// "internal-error". CaptureEvent asks before queueing and the before-send hook asks again, so a
// new class added here takes effect in both.
std::optional<std::string> EventClass(std::string_view project, std::string_view source, std::string_view category) {
  if (IsBackend(project)) {
    if (source == "http" && OneOf(category, {"panic-before-response", "panic-after-response", "internal-error"}))
      return std::string(kBackendPlatform);
    if (source == "backend" && category == "internal-error") return std::string(kBackendPlatform);
    return std::nullopt;
  }
  if (IsInterface(project) && OneOf(source, {"vue", "error", "unhandledrejection"}) &&
      OneOf(category, {"Error", "Unknown", "URIError", "EvalError", "TypeError", "RangeError", "SyntaxError",
                       "AggregateError", "ReferenceError"}))
    return std::string(kInterfacePlatform);
  return std::nullopt;
}

bool ValidDSN(std::string_view dsn) {
  // The length test comes first, so an oversized string never reaches the pattern.
  if (dsn.size() > 2048 || !RE2::FullMatch(re2::StringPiece(dsn.data(), dsn.size()), *DsnPattern().re)) return false;
  // The pattern's host part accepts nearly any byte except / and @, so spaces, control bytes,
  // non-ASCII and escapes are refused here.
  for (char c : dsn) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '%' || c == '?' || c == '#' || u < 33 || u > 126) return false;
  }
  auto u = net::ParseURL(dsn);
  if (!u) return false;
  const std::string port = u->Port();
  if (!port.empty()) {
    // At most five digits keeps std::stoi within int, so it cannot throw; 65535 then passes and
    // 65536 does not.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    if (std::stoi(port) > 65535) return false;
  } else if (u->Host.ends_with(":")) {
    return false;
  }
  if (u->Scheme != "https" || u->Hostname().empty()) return false;
  if (!u->User || u->User->Password().second) return false;
  return true;
}

std::string ReleaseOf(std::string_view release) {
  return RE2::FullMatch(re2::StringPiece(release.data(), release.size()), *ReleasePattern().re) ? std::string(release)
                                                                                                : "development";
}

std::string EnvironmentOf(std::string_view env) {
  return OneOf(env, {"test", "production", "development"}) ? std::string(env) : "development";
}

// Only the transport is taken from base; its own timeout, cookie jar and redirect rule do not
// carry over.
std::shared_ptr<http::Client> UploadClient(const http::Client* base) {
  auto c = std::make_shared<http::Client>();
  if (base != nullptr) c->Transport = base->Transport;
  c->Timeout = kUploadLimit;
  c->Jar = nullptr;
  c->CheckRedirect = [](const http::ClientRequest&, const std::vector<http::ClientRequest>&) {
    return http::kErrUseLastResponse;
  };
  return c;
}

// A null pointer gives an empty list. An exception without frames leaves its stack trace unset
// instead of carrying an empty one.
std::vector<sentryclient::Exception> SdkExceptions(const Details* d) {
  std::vector<sentryclient::Exception> out;
  if (d == nullptr) return out;
  for (const auto& ex : d->Exceptions) {
    sentryclient::Exception e;
    e.type = ex.Type;
    e.value = ex.Value;
    if (!ex.Frames.empty()) {
      sentryclient::Stacktrace st;
      for (const auto& f : ex.Frames) {
        sentryclient::Frame g;
        g.function = f.Function;
        g.filename = f.Filename;
        g.lineno = static_cast<int>(f.Lineno);
        g.colno = static_cast<int>(f.Colno);
        g.in_app = InApp(f.Filename);
        st.frames.push_back(std::move(g));
      }
      e.stacktrace = std::move(st);
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string TransactionOf(const Details* d) { return d ? d->Route : ""; }

// Named JSON fields keep the parts apart: "a" with "bc" and "ab" with "c" hash differently.
// Missing details are written as null. The project is left out because each Transport has its own
// table.
std::string DiagnosticKey(std::string_view source, std::string_view category, const Details* d) {
  json::Writer w;
  w.BeginObject();
  w.Key("Source");
  w.String(source);
  w.Key("Category");
  w.String(category);
  w.Key("Details");
  if (d != nullptr) {
    json::Encode(w, *d);
  } else {
    w.Null();
  }
  w.EndObject();
  return Sha256(w.Text());
}

sentryclient::BeforeSendFn BeforeSend(Project project, std::string release, std::string environment) {
  // The strings are captured by value because the hook outlives this call.
  return [project = std::move(project), release = std::move(release), environment = std::move(environment)](
             sentryclient::Event ev, const sentryclient::EventHint& hint) -> std::optional<sentryclient::Event> {
    // A missing tag reads as empty text, which no event class accepts, so such an event is dropped
    // below.
    const std::string source = ev.tags.contains("source") ? ev.tags.at("source") : "";
    const std::string category = ev.tags.contains("category") ? ev.tags.at("category") : "";
    const auto platform = EventClass(project, source, category);
    if (!platform || !ev.type.empty()) return std::nullopt;
    std::optional<Details> details;
    // CaptureEvent puts an optional in the hint, while a direct caller may pass plain Details. The
    // pointer form of any_cast gives null on another type instead of throwing, so an unknown hint
    // means no details.
    if (const auto* d = std::any_cast<std::optional<Details>>(&hint.data); d != nullptr && d->has_value()) {
      details = CleanDetails(**d);
    } else if (const auto* e = std::any_cast<Details>(&hint.data); e != nullptr) {
      details = CleanDetails(*e);
    }
    // Starts from an empty event, so host name, extras, modules or tags that were added to ev stay
    // behind. A field that should reach the service must be copied here by hand.
    sentryclient::Event out;
    out.event_id = ev.event_id;
    out.timestamp = ev.timestamp;
    out.platform = *platform;
    out.level = "error";
    out.release = release;
    out.environment = environment;
    out.message = source + ": " + category;
    out.tags = {{"project", project}, {"source", source}, {"category", category}};
    out.fingerprint = {project, source, category};
    if (details) {
      if (!details->Code.empty()) out.tags["code"] = details->Code;
      if (details->Status != 0) out.tags["status"] = std::to_string(details->Status);
      if (!details->Route.empty()) out.tags["route"] = details->Route;
      if (!details->Component.empty()) out.tags["component"] = details->Component;
      if (!details->Hook.empty()) out.tags["hook"] = details->Hook;
      // Details add a fourth part to the fingerprint, so different failures of one category can be
      // grouped apart.
      out.fingerprint.push_back(FingerprintOf(source, category, &*details));
      if (!details->Message.empty()) out.message = details->Message;
    }
    out.transaction = TransactionOf(details ? &*details : nullptr);
    out.exceptions = SdkExceptions(details ? &*details : nullptr);
    return out;
  };
}

// Does no locking of its own; CaptureEvent calls it with mu_ held. A key exactly 60 s old counts
// as new.
bool RecentEvents::Repeats(time::Time now, const std::string& key) {
  if (auto it = last_.find(key); it != last_.end() && now.Sub(it->second) < kWindow) return true;
  // Old keys are removed only when the table is full. If all 256 are still fresh, an arbitrary one
  // goes, and its next report passes before its window ends.
  if (last_.size() >= kMaxKeys) {
    std::erase_if(last_, [&](const auto& kv) { return now.Sub(kv.second) >= kWindow; });
    if (last_.size() >= kMaxKeys) last_.erase(last_.begin());
  }
  last_[key] = now;
  return false;
}

Transport::Transport(std::shared_ptr<sentryclient::Client> client, Project project, std::shared_ptr<time::Clock> clock)
    : client_(std::move(client)), project_(std::move(project)), now_(std::move(clock)) {}

Transport::~Transport() { Close(); }

Result<std::shared_ptr<Transport>> Transport::New(std::string_view project, std::string_view dsn,
                                                  const http::Client* base, std::string_view release,
                                                  std::string_view environment, std::shared_ptr<time::Clock> clock) {
  if (!KnownProject(project) || !ValidDSN(dsn)) return Fail(kErrInvalidTarget);
  const std::string rel = ReleaseOf(release);
  const std::string env = EnvironmentOf(environment);
  // Filled in before use, so the client and the repeat window run on the same clock.
  if (!clock) clock = time::SystemClock();
  sentryclient::ClientOptions opts;
  opts.dsn = std::string(dsn);
  opts.release = rel;
  opts.environment = env;
  opts.http_client = UploadClient(base);
  opts.queue_size = kQueueSize;
  opts.upload_timeout = kUploadLimit;
  opts.sample_rate = 1.0;
  opts.attach_environment = false;
  opts.before_send = BeforeSend(std::string(project), rel, env);
  opts.clock = clock;
  auto client = sentryclient::Client::New(std::move(opts));
  if (!client) return Fail(kErrTransportUnavailable);
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<Transport>(new Transport(std::move(*client), std::string(project), std::move(clock)));
}

Error Transport::CaptureEvent(const Event& ev) {
  // Needs no lock, since project_ does not change after construction.
  if (!EventClass(project_, ev.Tags.Source, ev.Tags.Category) || ev.Tags.Project != project_) return kErrInvalidEvent;
  std::lock_guard lk(mu_);
  if (closed_) return {};
  std::optional<Details> cleaned = CleanDetails(ev.Details ? &*ev.Details : nullptr);
  // The key is taken from the cleaned details, so reports that differ only in text that cleaning
  // replaces count as one.
  const std::string key = DiagnosticKey(ev.Tags.Source, ev.Tags.Category, cleaned ? &*cleaned : nullptr);
  // The key is stored before the upload, so a report whose upload fails still holds back its
  // repeats for the window.
  if (last_.Repeats(now_->Now(), key)) return {};
  sentryclient::Event sev;
  sev.level = "error";
  sev.tags = {{"source", ev.Tags.Source}, {"category", ev.Tags.Category}};
  client_->CaptureEvent(std::move(sev), sentryclient::EventHint{std::move(cleaned)});
  return {};
}

bool Transport::Flush(std::chrono::milliseconds timeout) { return client_->Flush(timeout); }

void Transport::Close() {
  {
    // The lock is released before the flush, so a concurrent CaptureEvent returns at once instead
    // of waiting up to 3 seconds. A concurrent second Close also returns, possibly before the
    // first has finished.
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  client_->Flush(kUploadLimit);
  client_->Close();
}

}  // namespace veltrano::sentry
