/*
 * Splits a DSN into its parts and builds from them the upload address and the authentication
 * header value. ParseDsn checks scheme, key, host and project id in turn and returns at the first
 * failure, so the two builders can join the fields without checking them again.
 */
#include <string>
#include <string_view>

#include "agentkit/sentryclient/sentryclient.h"
#include "base/net/url.h"

namespace veltrano::sentryclient {

Result<Dsn> ParseDsn(std::string_view text) {
  auto u = net::ParseURL(text);
  // Both errors are wrapped, so a caller can match kErrInvalidDsn and still find the parser's own
  // reason.
  if (!u) return Fail(errors::Errorf("%w: %w", kErrInvalidDsn, u.error()));
  Dsn d;
  d.raw = std::string(text);
  d.scheme = u->Scheme;
  if (d.scheme != "https" && d.scheme != "http") return Fail(errors::Errorf("%w: scheme %q", kErrInvalidDsn, d.scheme));
  if (!u->User || u->User->Username().empty()) return Fail(errors::Errorf("%w: no public key", kErrInvalidDsn));
  d.public_key = u->User->Username();
  d.host = u->Hostname();
  d.port = u->Port();
  if (d.host.empty()) return Fail(errors::Errorf("%w: no host", kErrInvalidDsn));
  // Trailing slashes go before the split: "/team/sub/7/" gives path "/team/sub" and project id
  // "7", "/42" gives an empty path, and "/" fails.
  std::string path = u->Path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return Fail(errors::Errorf("%w: no project id", kErrInvalidDsn));
  d.project_id = path.substr(slash + 1);
  d.path = path.substr(0, slash);
  if (d.project_id.empty()) return Fail(errors::Errorf("%w: no project id", kErrInvalidDsn));
  return d;
}

std::string Dsn::EnvelopeURL() const {
  // A colon in the host means an IPv6 address, which needs brackets to keep it apart from the
  // port.
  std::string host_part = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) host_part += ":" + port;
  return scheme + "://" + host_part + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::AuthHeader() const {
  return "Sentry sentry_version=7, sentry_client=veltrano-cpp/1.0, sentry_key=" + public_key;
}

}  // namespace veltrano::sentryclient
