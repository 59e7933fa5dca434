#include "server/internal/store/postgres/pool_config.h"

#include <cstdlib>

#include <libpq-fe.h>
#include <openssl/x509.h>

#include "server/internal/platform/pgdsn/pgdsn.h"

namespace veltrano::store::postgres {
namespace {

// Paths that can never exist (a file below /dev/null): no client certificate, key or CRL is read.
constexpr const char* kAbsentFile = "/dev/null/veltrano-absent";

}  // namespace

std::string SystemRootCertificates() { return X509_get_default_cert_file(); }

Result<PoolConfig> neutralPoolConfig() {
  PoolConfig cfg;
  ConnParams& p = cfg.conn;
  p.Set("host", "127.0.0.1");
  p.Set("port", "5432");
  p.Set("dbname", "veltrano-neutral");
  p.Set("user", "veltrano-neutral");
  // Always replaced by the sealed password.
  p.Set("password", "veltrano-neutral-placeholder");
  p.Set("passfile", "/dev/null");
  p.Set("application_name", "veltrano");
  p.Set("client_encoding", "UTF8");
  // A blank keeps PGOPTIONS out and asks for no option.
  p.Set("options", " ");
  p.Set("connect_timeout", "1");
  p.Set("sslmode", "disable");
  p.Set("sslcert", kAbsentFile);
  p.Set("sslkey", kAbsentFile);
  p.Set("sslrootcert", SystemRootCertificates());
  p.Set("sslcrl", kAbsentFile);
  p.Set("sslcrldir", kAbsentFile);
  p.Set("sslsni", "0");
  p.Set("sslcompression", "0");
  p.Set("ssl_min_protocol_version", "TLSv1.2");
  p.Set("ssl_max_protocol_version", "TLSv1.3");
  p.Set("gssencmode", "disable");
  p.Set("krbsrvname", "postgres");
  p.Set("gsslib", "gssapi");
  p.Set("target_session_attrs", "any");
  p.Set("channel_binding", "prefer");
  p.Set("keepalives", "1");
  p.Set("keepalives_idle", "300");
  p.resolve_host = true;
  p.connect_timeout = std::chrono::seconds(1);

  // Every keyword must be one this libpq knows, or connecting would fail later.
  std::string conninfo;
  for (const auto& [k, v] : p.keywords) {
    conninfo += k;
    conninfo += "='";
    conninfo += v;
    conninfo += "' ";
  }
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return Fail(pgdsn::kErrUnsupportedSealedConnection);
  PQconninfoFree(opts);
  return cfg;
}

Result<PoolConfig> parsePoolConfig(std::string_view text, bool sealed) {
  if (!sealed) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(std::string(text).c_str(), &err);
    if (err) PQfreemem(err);
    // libpq's message may quote parts of the string, a password among them.
    if (!opts) return Fail(errors::New("postgres: the connection string cannot be parsed"));
    PoolConfig cfg;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
      if (o->val) cfg.conn.Set(o->keyword, o->val);
    }
    PQconninfoFree(opts);
    std::string timeout = cfg.conn.Get("connect_timeout");
    if (timeout.empty()) {
      const char* env = std::getenv("PGCONNECT_TIMEOUT");
      timeout = env ? env : "";
    }
    if (!timeout.empty()) {
      long v = std::strtol(timeout.c_str(), nullptr, 10);
      // libpq treats anything below 2 seconds as 2.
      if (v > 0) cfg.conn.connect_timeout = std::chrono::seconds(std::max(v, 2L));
    }
    return cfg;
  }

  auto dsn = pgdsn::Parse(text);
  if (!dsn) return Fail(dsn.error());
  auto tmpl = neutralPoolConfig();
  if (!tmpl) return Fail(tmpl.error());
  PoolConfig cfg = std::move(*tmpl);
  ConnParams& p = cfg.conn;
  p.Set("host", dsn->Host);
  p.Set("port", std::to_string(dsn->Port));
  p.Set("user", dsn->User);
  // An empty value would let PGPASSWORD in; the placeholder stays then.
  if (!dsn->Password.empty()) p.Set("password", dsn->Password);
  p.Set("dbname", dsn->Database);
  if (dsn->SSLMode == "verify-full") {
    p.Set("sslmode", "verify-full");
    p.Set("sslsni", "1");
    p.Set("sslrootcert", SystemRootCertificates());
  } else {
    p.Set("sslmode", "disable");
    p.Set("sslsni", "0");
  }
  p.Set("connect_timeout", std::to_string(dsn->ConnectTimeout.count()));
  p.connect_timeout = dsn->ConnectTimeout;
  return cfg;
}

}  // namespace veltrano::store::postgres
