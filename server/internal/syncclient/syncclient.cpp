#include "server/internal/syncclient/syncclient.h"

#include "base/format.h"
#include "base/json/record.h"
#include "base/net/url.h"
#include "base/text.h"

namespace veltrano::syncclient {

void JsonFields(json::Fields<Upload>& f) {
  f.Field("sha256", &Upload::SHA256);
  f.Field("contentType", &Upload::ContentType);
  f.Field("width", &Upload::Width);
  f.Field("height", &Upload::Height);
}

namespace {

// {"error":{"code":…}}, the service's error answer.
struct ErrorBody {
  struct Inner {
    std::string code;
    static void JsonFields(json::Fields<Inner>& f) { f.Field("code", &Inner::code); }
  };
  Inner error;
  static void JsonFields(json::Fields<ErrorBody>& f) { f.Field("error", &ErrorBody::error); }
};

class HTTPSender final : public Doer {
 public:
  HTTPSender(std::chrono::nanoseconds timeout, http::TransportOptions transport) {
    // Larger bodies are refused by the transport before they are held in memory; one byte more than
    // the largest answer taken lets the reader tell "too large" from a full picture.
    transport.MaxResponseBytes = kMaxPictureBytes + 1;
    client_.Transport = std::make_shared<http::CurlTransport>(std::move(transport));
    client_.CheckRedirect = [](const http::ClientRequest&, const std::vector<http::ClientRequest>&) {
      return http::kErrUseLastResponse;
    };
    client_.Timeout = timeout.count() > 0 ? timeout : std::chrono::nanoseconds(kDefaultTimeout);
  }
  Result<http::ClientResponse> Do(const Context& ctx, http::ClientRequest req) override {
    return client_.Do(ctx, std::move(req));
  }

 private:
  http::Client client_;
};

struct Origin {
  std::string origin;  // lower-cased scheme "://" host
  std::string avatar;
};

Result<Origin> ParseOrigin(std::string_view raw) {
  auto u = net::ParseURL(text::TrimSpace(raw));
  if (!u || u->Host.empty()) {
    return Fail(errors::Errorf("%w: sync service URL is not absolute", kErrUnusableConfiguration));
  }
  if (u->Scheme != "https" || u->User.has_value()) {
    return Fail(errors::Errorf("%w: sync service URL must be an HTTPS origin", kErrUnusableConfiguration));
  }
  if ((!u->Path.empty() && u->Path != "/") || !u->RawQuery.empty() || !u->Fragment.empty()) {
    return Fail(errors::Errorf("%w: sync service URL must be a bare origin", kErrUnusableConfiguration));
  }
  std::string origin = text::ToLower(u->Scheme + "://" + u->Host);
  return Origin{origin, origin + std::string(kAvatarPath)};
}

Result<std::string> ReadCapped(const http::ClientResponse& resp, std::int64_t n) {
  if (static_cast<std::int64_t>(resp.Body.size()) > n) return Fail(kErrAnswerTooLarge);
  return resp.Body;
}

// Every status the operation does not accept: the service's code, when it gave one.
Error Refused(const http::ClientResponse& resp) {
  auto body = ReadCapped(resp, kMaxAnswerBytes);
  if (!body) return body.error();
  ErrorBody parsed;
  std::string code;
  if (!json::Unmarshal(*body, parsed)) code = parsed.error.code;
  if (code.empty()) code = "upstream.refused";
  return MakeError<Fault>(resp.StatusCode, std::move(code));
}

}  // namespace

std::string Fault::Message() const {
  return Sprintf("syncclient: service refused the request with status %d and code %s", Status, Code);
}

std::optional<Fault> AsFault(const Error& err) {
  if (const Fault* f = errors::As<Fault>(err)) return *f;
  return std::nullopt;
}

std::shared_ptr<Doer> NewSender(std::chrono::nanoseconds timeout, http::TransportOptions transport) {
  return std::make_shared<HTTPSender>(timeout, std::move(transport));
}

Result<Client> New(std::string_view origin, std::shared_ptr<Doer> sender, std::chrono::nanoseconds timeout) {
  auto parsed = ParseOrigin(origin);
  if (!parsed) return Fail(parsed.error());
  if (!sender) sender = NewSender(timeout);
  return Client(std::move(parsed->origin), std::move(parsed->avatar), std::move(sender));
}

Result<http::ClientResponse> Client::Call(const Context& ctx, std::string_view method,
                                          const syncauth::Credential& credential, std::string_view body) const {
  auto req = http::NewClientRequest(method, avatar_, std::string(body));
  if (!req) return Fail(errors::Errorf("syncclient: build the request: %w", req.error()));
  // A missing credential ends here, before anything is sent.
  if (Error err = credential.Authorize(&*req)) return Fail(err);
  req->Header.Set("Accept", "application/json, image/png");
  if (method == "PUT") {
    req->Header.Set("Content-Type", "application/octet-stream");
    req->Header.Set("Content-Length", std::to_string(body.size()));
  }
  auto resp = http_->Do(ctx, std::move(*req));
  if (!resp) {
    if (errors::Is(resp.error(), http::kErrResponseTooLarge)) {
      return Fail(errors::Errorf("%w: %w", kErrAnswerTooLarge, resp.error()));
    }
    return Fail(errors::Errorf("syncclient: service did not answer: %w", resp.error()));
  }
  // A status outside the protocol's range means no usable answer came.
  if (resp->StatusCode < 100 || resp->StatusCode > 999) return Fail(kErrInvalidAnswer);
  if (!resp->URL.Host.empty() && text::ToLower(resp->URL.Scheme + "://" + resp->URL.Host) != origin_) {
    return Fail(kErrOtherOrigin);
  }
  // A redirect that was not followed points somewhere else.
  if (resp->StatusCode >= 300 && resp->StatusCode <= 399) return Fail(kErrOtherOrigin);
  return resp;
}

Result<Avatar> Client::GetAvatar(const Context& ctx, const syncauth::Credential& credential) const {
  auto resp = Call(ctx, "GET", credential, "");
  if (!resp) return Fail(resp.error());
  if (resp->StatusCode != 200) return Fail(Refused(*resp));
  auto bytes = ReadCapped(*resp, kMaxPictureBytes);
  if (!bytes) return Fail(bytes.error());
  std::string type = resp->Header.Get("Content-Type");
  type = text::ToLower(text::TrimSpace(std::string_view(type).substr(0, type.find(';'))));
  if (type != "image/png") return Fail(kErrInvalidAnswer);
  return Avatar{std::move(*bytes), "image/png", resp->Header.Get("ETag")};
}

Result<Upload> Client::PutAvatar(const Context& ctx, const syncauth::Credential& credential,
                                 std::string_view picture) const {
  if (static_cast<std::int64_t>(picture.size()) > kMaxPictureBytes) return Fail(kErrUploadTooLarge);
  auto resp = Call(ctx, "PUT", credential, picture);
  if (!resp) return Fail(resp.error());
  if (resp->StatusCode != 200) return Fail(Refused(*resp));
  auto body = ReadCapped(*resp, kMaxAnswerBytes);
  if (!body) return Fail(body.error());
  Upload up;
  if (Error err = json::Unmarshal(*body, up, json::DecodeOptions::Strict())) {
    return Fail(errors::Errorf("%w: %w", kErrInvalidAnswer, err));
  }
  if (up.SHA256.empty() || up.ContentType != "image/png" || up.Width <= 0 || up.Height <= 0) {
    return Fail(kErrInvalidAnswer);
  }
  return up;
}

Error Client::DeleteAvatar(const Context& ctx, const syncauth::Credential& credential) const {
  auto resp = Call(ctx, "DELETE", credential, "");
  if (!resp) return resp.error();
  if (resp->StatusCode != 204) return Refused(*resp);
  return Error();
}

}  // namespace veltrano::syncclient
