// The dashboard's own web sign-in: a CSRF token, a form post of the credentials, a session check, and
// the discovery of the pharmacy the login belongs to.
#include <re2/re2.h>

#include "base/json/value.h"
#include "base/net/url.h"
#include "base/text.h"
#include "server/internal/integrations/telemedicine/session.h"

namespace veltrano::telemedicine {
namespace {

// A pharmacy id: a JSON number's text, or a string holding a valid number.
struct dashboardNumber {
  std::string text;
};

Error from_json(const json::Value& j, dashboardNumber& out, json::Decoder& d) {
  if (j.IsNull()) return {};
  if (j.IsNumber()) {
    out.text = j.Text();
    return {};
  }
  if (!j.IsString()) return d.TypeError(j, "json.Number");
  const std::string_view trimmed = text::TrimSpace(j.Text());
  if (!trimmed.empty() && !json::IsValidNumber(trimmed)) {
    return d.InvalidValue("json.Number", errors::New("invalid number literal"));
  }
  out.text = std::string(trimmed);
  return {};
}

void to_json(json::Writer& w, const dashboardNumber& n) { w.String(n.text); }

struct pharmacyRef {
  dashboardNumber id;
  static void JsonFields(json::Fields<pharmacyRef>& f) { f.Field("id", &pharmacyRef::id); }
};

// {"pharmacy": {"id": number}} of "/api/account/me", and the page context of the start page's data.
struct accountAnswer {
  pharmacyRef pharmacy;
  static void JsonFields(json::Fields<accountAnswer>& f) { f.Field("pharmacy", &accountAnswer::pharmacy); }
};

struct pageProps {
  accountAnswer pageContext;
  static void JsonFields(json::Fields<pageProps>& f) { f.Field("pageContext", &pageProps::pageContext); }
};

struct pageProperties {
  pageProps pageProps_;
  static void JsonFields(json::Fields<pageProperties>& f) { f.Field("pageProps", &pageProperties::pageProps_); }
};

struct nextData {
  pageProperties props;
  static void JsonFields(json::Fields<nextData>& f) { f.Field("props", &nextData::props); }
};

struct csrfAnswer {
  std::string csrfToken;
  static void JsonFields(json::Fields<csrfAnswer>& f) { f.Field("csrfToken", &csrfAnswer::csrfToken); }
};

// The member a decoder would fill for name: the last one equal to it without regard to case.
const json::Value* memberNamed(const json::Value& object, std::string_view name) {
  const json::Value* found = nullptr;
  for (const json::Member& m : object.Members()) {
    if (text::EqualFold(m.name, name)) found = &m.value;
  }
  return found;
}

bool emptyUser(const json::Value* user) {
  return user == nullptr || user->IsNull() || (user->IsObject() && user->Members().empty()) ||
         (user->IsString() && user->Text().empty());
}

RE2::Options bytewise() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

}  // namespace

Error zeredivaSession::login(const Context& ctx) {
  if (loggedIn) return {};
  const time::Time at = nowTime();
  const Credentials c = currentCredentials();
  if (Error refused = breaker.blockedBy(c, at)) return refused;
  Error result = performLogin(ctx);
  breaker.record(c, result, at);
  return result;
}

Error zeredivaSession::performLogin(const Context& ctx) {
  jar.clear();
  auto token = csrfToken(ctx);
  if (!token) return token.error();
  if (Error err = postCredentials(ctx, *token)) return err;
  if (Error err = confirmSession(ctx)) return err;
  if (!jar.authenticated()) return kErrCredentialsRefused;
  loggedIn = true;
  if (Error err = discoverPharmacy(ctx)) {
    invalidate();
    return err;
  }
  return {};
}

Result<std::string> zeredivaSession::csrfToken(const Context& ctx) {
  csrfAnswer answer;
  if (Error err = call(ctx, "GET", "/api/auth/csrf", kLoginAnswerLimit, false, std::nullopt, into(answer))) {
    return Fail(err);
  }
  if (answer.csrfToken.empty()) return Fail(errors::Errorf("%w: no CSRF token", kErrNoAnswer));
  return answer.csrfToken;
}

Error zeredivaSession::postCredentials(const Context& ctx, const std::string& token) {
  const Credentials c = currentCredentials();
  net::Values form;
  form.Set("csrfToken", token);
  form.Set("email", c.Email);
  form.Set("json", "true");
  form.Set("password", c.Password);
  auto answer = doRequest(ctx, "POST", "/api/auth/callback/credentials", "application/x-www-form-urlencoded",
                          form.Encode(), kLoginAnswerLimit);
  if (!answer) return answer.error();
  jar.merge(answer->Header);
  const int status = answer->StatusCode;
  // The default client follows no redirect: the sign-in's 302 is a success.
  if (status >= 200 && status <= 399) return {};
  switch (status) {
    case 401: return kErrCredentialsRefused;
    case 403: return kErrTemporarilyBlocked;
    case 429: throttleFromAnswer(&*answer, answer->Body); return kErrRateLimited;
    default: return kErrNoAnswer;
  }
}

Error zeredivaSession::confirmSession(const Context& ctx) {
  auto answer = doRequest(ctx, "GET", "/api/auth/session", "", std::nullopt, kLoginAnswerLimit);
  // Only an answer that shows no user refuses; anything else leaves the verdict to the cookies.
  if (!answer) return {};
  jar.merge(answer->Header);
  if (answer->StatusCode != 200) return {};
  auto session = json::Parse(answer->Body);
  if (!session || !session->IsObject()) return {};
  if (emptyUser(memberNamed(*session, "user"))) return kErrCredentialsRefused;
  return {};
}

Error zeredivaSession::discoverPharmacy(const Context& ctx) {
  accountAnswer account;
  if (!getJSONProbe(ctx, "/api/account/me", kJSONAnswerLimit, into(account)) && !account.pharmacy.id.text.empty()) {
    pharmacyID = account.pharmacy.id.text;
    return {};
  }
  auto page = getRaw(ctx, "/", kStartPageLimit);
  if (page) {
    static const RE2 kNextData("<script id=\"__NEXT_DATA__\"[^>]*>([^<]+)</script>", bytewise());
    std::string data;
    nextData embedded;
    if (RE2::PartialMatch(*page, kNextData, &data) && !json::Unmarshal(data, embedded) &&
        !embedded.props.pageProps_.pageContext.pharmacy.id.text.empty()) {
      pharmacyID = embedded.props.pageProps_.pageContext.pharmacy.id.text;
      return {};
    }
  } else if (!refusedRequest(page.error())) {
    return page.error();
  }
  return kErrPharmacyUnidentified;
}

}  // namespace veltrano::telemedicine
