#include "server/internal/integrations/telemedicine/passthrough.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json/record.h"
#include "base/net/url.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/integrations/telemedicine/dashboard_session.h"
#include "server/internal/integrations/telemedicine/session.h"
#include "server/internal/integrations/telemedicine/zerediva.h"

namespace veltrano::telemedicine {
namespace {

constexpr std::string_view kPharmacyPlaceholder = "{pharmacyId}";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool viewNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '/';
}

// An ended context answers its own error; any other failure is classified.
Error settle(const Context& ctx, const Error& err, Error (*classify)(const Error&)) {
  if (!err) return {};
  if (Error done = ctx.Err()) return done;
  return classify(err);
}

struct documentLinkAnswer {
  std::optional<bool> error;
  std::string data;
  static void JsonFields(json::Fields<documentLinkAnswer>& f) {
    f.Field("error", &documentLinkAnswer::error);
    f.Field("data", &documentLinkAnswer::data);
  }
};

struct expressLabelDocument {
  std::vector<std::uint8_t> content;
  static void JsonFields(json::Fields<expressLabelDocument>& f) { f.Field("content", &expressLabelDocument::content); }
};

struct expressLabelData {
  std::vector<expressLabelDocument> documents;
  static void JsonFields(json::Fields<expressLabelData>& f) { f.Field("documents", &expressLabelData::documents); }
};

struct expressLabelAnswer {
  expressLabelData data;
  static void JsonFields(json::Fields<expressLabelAnswer>& f) { f.Field("data", &expressLabelAnswer::data); }
};

Error noUsableLink() { return errors::Errorf("%w: the document route answered no usable link", kErrNoAnswer); }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Paths

Error unusablePath(std::string_view path) {
  return apperr::Internal(errors::New(Sprintf("telemedicine: %q is not a path on this instance", path)));
}

Result<std::string> viewPath(std::string_view name) {
  if (name.empty() || contains(name, "..") || name.front() == '/' ||
      !std::all_of(name.begin(), name.end(), viewNameChar)) {
    return Fail(unusablePath(name));
  }
  return "/api/v1/views/" + std::string(name) + "/";
}

Error checkInstancePath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.starts_with("//") || contains(path, "..") || contains(path, "://")) {
    return unusablePath(path);
  }
  return {};
}

Result<std::string> zeredivaSession::withPharmacy(std::string_view path) const {
  if (!contains(path, kPharmacyPlaceholder)) return std::string(path);
  const std::string_view id = text::TrimSpace(pharmacyID);
  if (id.empty()) return Fail(upstreamFault(kErrPharmacyUnidentified));
  const std::string segment = net::PathEscape(pharmacyID);
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t hit = path.find(kPharmacyPlaceholder, at);
    if (hit == std::string_view::npos) {
      out.append(path.substr(at));
      return out;
    }
    out.append(path.substr(at, hit - at)).append(segment);
    at = hit + kPharmacyPlaceholder.size();
  }
}

// ---------------------------------------------------------------------------------------------------
// Documents

Result<std::string> documentLink(std::string_view body) {
  std::string link(text::TrimSpace(body));
  if (link.starts_with('{')) {
    documentLinkAnswer answer;
    if (json::Unmarshal(link, answer) || answer.error.value_or(false)) return Fail(noUsableLink());
    link = std::string(text::TrimSpace(answer.data));
  }
  if (link.starts_with('"')) {
    std::string decoded;
    if (!json::Unmarshal(link, decoded)) link = std::string(text::TrimSpace(decoded));
  }
  auto url = net::ParseURL(link);
  if (!url || url->Scheme != "https" || url->Host.empty()) return Fail(noUsableLink());
  return url->String();
}

Result<std::string> fetchDocument(const Context& ctx, const transport::Transport* guarded, const std::string& link,
                                  std::chrono::nanoseconds timeout) {
  const auto failed = [&](Error err) -> Result<std::string> {
    if (Error done = ctx.Err()) return Fail(done);
    return Fail(std::move(err));
  };
  if (guarded == nullptr) return failed(errors::Errorf("%w: no document transport", kErrNoAnswer));
  transport::Request req;
  req.Method = "GET";
  req.URL = link;
  req.AllowCrossOriginRedirects = true;
  req.MaxRedirects = transport::kDefaultRedirects;
  req.MaxResponseBytes = transport::kMaxResponseBytes;
  req.Timeout = timeout;
  auto answer = guarded->Do(ctx, std::move(req));
  if (!answer) {
    const Error& err = answer.error();
    if (errors::Is(err, transport::kErrAnswerTooLarge)) {
      return failed(errors::Errorf("%w: the storage host sent more than 32 MiB", kErrNoAnswer));
    }
    if (errors::Is(err, transport::kErrTargetUnusable) || errors::Is(err, transport::kErrTargetCredentials)) {
      return failed(errors::Errorf("%w: the document link is no usable request", kErrNoAnswer));
    }
    return failed(errors::Errorf("%w: the storage host did not answer: %w", kErrNoAnswer, err));
  }
  if (answer->Status != 200)
    return failed(errors::Errorf("%w: the storage host answered %d", kErrNoAnswer, answer->Status));
  if (answer->Body.empty())
    return failed(errors::Errorf("%w: the storage host answered an empty document", kErrNoAnswer));
  return std::move(answer->Body);
}

// ---------------------------------------------------------------------------------------------------
// The pass-through session

Error DashboardSession::unencodable() {
  return apperr::Internal(errors::New("telemedicine: unencodable request body"));
}

Error DashboardSession::ViewEncoded(const Context& ctx, std::string_view name, std::string body,
                                    const jsonTarget& target) {
  auto path = viewPath(name);
  if (!path) return path.error();
  zeredivaSession& s = *session_;
  const auto acquire = [&s](const Context& c) { return markedYielding(c) ? s.conn.yielding(c) : s.conn.lock(c); };
  if (Error err = s.enter(ctx, acquire)) return settle(ctx, err, recordFault);
  Error err = s.postEncodedProbe(ctx, *path + s.pharmacyID, std::move(body), target);
  s.conn.unlock();
  return settle(ctx, err, recordFault);
}

Error DashboardSession::WriteEncoded(const Context& ctx, std::string_view path, std::string body,
                                     const jsonTarget& target) {
  return onInstance(ctx, path, false, [&](zeredivaSession& s, const std::string& full) {
    return s.callJSONBody(ctx, "PUT", full, std::move(body), target);
  });
}

Error DashboardSession::CreateEncoded(const Context& ctx, std::string_view path, std::string body,
                                      const jsonTarget& target) {
  return onInstance(ctx, path, true, [&](zeredivaSession& s, const std::string& full) {
    return s.postEncodedProbe(ctx, full, std::move(body), target);
  });
}

Error DashboardSession::Get(const Context& ctx, std::string_view path, const jsonTarget& target) {
  return onInstance(ctx, path, false, [&](zeredivaSession& s, const std::string& full) {
    return s.getJSONRenewingProbe(ctx, full, kJSONAnswerLimit, target);
  });
}

Error DashboardSession::onInstance(const Context& ctx, std::string_view path, bool plainLogin,
                                   const std::function<Error(zeredivaSession&, const std::string&)>& send) {
  if (Error err = checkInstancePath(path)) return err;
  zeredivaSession& s = *session_;
  Error entered = plainLogin ? s.lockAndLogin(ctx) : s.enter(ctx, [&s](const Context& c) { return s.conn.lock(c); });
  if (entered) return settle(ctx, entered, recordFault);
  auto full = s.withPharmacy(path);
  Error err = full ? send(s, *full) : full.error();
  s.conn.unlock();
  return settle(ctx, err, recordFault);
}

Result<std::string> DashboardSession::Document(const Context& ctx, std::string_view path) {
  if (Error err = checkInstancePath(path)) return Fail(err);
  zeredivaSession& s = *session_;
  if (Error err = s.lockAndLogin(ctx)) return Fail(settle(ctx, err, upstreamFault));
  auto full = s.withPharmacy(path);
  if (!full) {
    s.conn.unlock();
    return Fail(full.error());
  }
  Result<std::string> out = [&]() -> Result<std::string> {
    auto body = s.getRaw(ctx, *full, kDocumentLinkLimit);
    if (!body) return Fail(body.error());
    auto link = documentLink(*body);
    if (!link) return Fail(link.error());
    const auto timeout = s.client ? s.client->Timeout : std::chrono::nanoseconds(0);
    return fetchDocument(ctx, s.opts.DocumentTransport.get(), *link, timeout);
  }();
  s.conn.unlock();
  if (!out) return Fail(settle(ctx, out.error(), upstreamFault));
  return out;
}

Result<std::string> DashboardSession::ExpressLabel(const Context& ctx, std::string_view orderNumber) {
  zeredivaSession& s = *session_;
  if (Error err = s.enter(ctx, [&s](const Context& c) { return s.conn.lock(c); })) {
    return Fail(settle(ctx, err, recordFault));
  }
  Result<std::string> out = [&]() -> Result<std::string> {
    std::uint64_t id = 0;
    const std::string& text = s.pharmacyID;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || id == 0) {
      return Fail(apperr::New("partner.unexpected_response"));
    }
    expressLabelAnswer answer;
    const std::string path =
        "/api/v1/views/orders/shipment/dhl-express/" + text + "?orderNr=" + net::QueryEscape(orderNumber);
    if (Error err = s.getJSONRenewingProbe(ctx, path, kExpressLabelLimit, into(answer))) {
      return Fail(settle(ctx, err, recordFault));
    }
    if (answer.data.documents.empty()) {
      return Fail(shipping::Error("shipping.label_recovery_failed", std::string(orderNumber)).ToError());
    }
    const auto& content = answer.data.documents.front().content;
    return std::string(content.begin(), content.end());
  }();
  s.conn.unlock();
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Session operations of the adapter

Error zeredivaSession::lockAndLogin(const Context& ctx) {
  if (Error err = conn.lock(ctx)) return err;
  if (Error err = login(ctx)) {
    conn.unlock();
    return err;
  }
  return {};
}

Error Zerediva::Probe(const Context& ctx, const tenant::ID& tenant) {
  auto s = session(ctx, tenant);
  if (!s) return settle(ctx, s.error(), upstreamFault);
  if (Error err = (*s)->lockAndLogin(ctx)) return settle(ctx, err, upstreamFault);
  (*s)->conn.unlock();
  return {};
}

Result<telemedicine::DashboardSession> Zerediva::DashboardSession(const Context& ctx, const tenant::ID& tenant) {
  auto s = session(ctx, tenant);
  if (!s) return Fail(settle(ctx, s.error(), upstreamFault));
  return telemedicine::DashboardSession(std::move(*s));
}

}  // namespace veltrano::telemedicine
