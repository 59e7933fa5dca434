/*
 * Builds the server's configuration from a lookup of named variables. Load and
 * LoadWithProtectedKey each run a Loader, whose steps fill one Config in a fixed order, because
 * later steps read what earlier ones decided, such as the environment and the listen address. A
 * step that meets a bad value records a problem and usually leaves a default, so one run reports
 * as many mistakes as it can. A Config is returned only when no problem was recorded. The text
 * forms of the configuration redact the database password and leave out the keys.
 */
#include "server/internal/config/config.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include <re2/re2.h>
#include <sys/stat.h>

#include "base/codec.h"
#include "base/duration.h"
#include "base/net/ip.h"
#include "base/rand.h"
#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/config/paths.h"
#include "server/internal/showcase/requested.h"

namespace veltrano::config {

namespace {

constexpr std::string_view kProductionSyncOrigin = "https://sync.veltrano.de";
constexpr std::string_view kTestSyncOrigin = "https://sync-test.veltrano.de";

std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Anchored at both ends and compiled once. Names such as app_role pass; 1app, app-role and the
// empty string do not.
const RE2& AppRolePattern() {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_$]*$");
  return re;
}

// 127.0.0.0/8 or ::1, also in the IPv4-mapped form; never a name that merely begins like one.
bool IsLoopbackIP(std::string_view host) {
  auto ip = net::ParseAddr(host);
  return ip && ip->Unmap().IsLoopback();
}

// Two or more labels of letters, digits and inner hyphens, 63 bytes each at most, 253 in all.
bool IsDNSName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t labels = 0;
  // The bound includes host.size() so that a trailing dot yields an empty last label, which is
  // refused. For "a.de" the labels start at 0 and 2, then at becomes 5 and the loop ends with two
  // labels.
  for (std::size_t at = 0; at <= host.size(); ++labels) {
    std::size_t end = host.find('.', at);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(at, end - at);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label) {
      if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-')) {
        return false;
      }
    }
    at = end + 1;
  }
  // A single label such as localhost is refused.
  return labels >= 2;
}

bool IsLoopbackAddr(std::string_view addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return true;  // reported by the listen-address step
  // An address such as ":8088" has no host and listens on every interface, so it counts as
  // exposed.
  if (hp->host.empty()) return false;
  return text::ToLower(hp->host) == "localhost" || IsLoopbackIP(hp->host);
}

bool IsLoopbackOrigin(const net::URL& u) {
  const std::string h = u.Hostname();
  return h == "localhost" || IsLoopbackIP(h);
}

// Parses a configured origin. The problems name only what is wrong: a raw origin may hold a
// password, also one that failed to parse.
Result<net::URL> ParseOrigin(std::string_view text) {
  auto u = net::ParseURL(text);
  if (!u) return Fail(errors::New("not an absolute URL: it cannot be parsed"));
  if (u->User) return Fail(errors::New("must not carry credentials"));
  if (u->Host.empty()) return Fail(errors::New("not an absolute URL: it has no host"));
  return u;
}

// Why a device token cannot be used; empty when it can.
std::string ValidateDeviceToken(std::string_view token) {
  if (token.empty()) return "no token is set";
  if (token.size() < 32) return "the token is too short (fewer than 32 characters)";
  if (token.size() > 4096) return "the token is too long (more than 4096 characters)";
  for (const char c : token) {
    // The range 0x21 to 0x7E is printable ASCII without the space. The cast makes bytes of UTF-8
    // text compare as 0x80 and above, whatever the sign of char.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return "the token holds a character an HTTP header cannot carry";
  }
  return "";
}

// The length alone selects the encoding: 32 bytes take 64 hex digits, or 44 base64 characters with
// padding. The two can't be confused, and any other length is refused.
Result<std::string> DecodeMasterKey(std::string_view text) {
  constexpr int kHex = 64, kB64 = 44, kBytes = 32;
  if (text.size() == 44) {
    auto raw = codec::Base64Decode(text);
    if (!raw) {
      return Fail(
          errors::Errorf("looks like base64 but is not: %v; expected %d hex characters or %d base64 "
                         "characters (%d bytes)",
                         raw.error(), kHex, kB64, kBytes));
    }
    // 44 base64 characters need not be 32 bytes: they hold 33 without padding, 32 with one "=" and
    // 31 with two. The hex branch needs no such check, since 64 digits always make 32 bytes.
    if (raw->size() != 32) {
      return Fail(errors::Errorf("decodes to %d bytes; expected %d hex characters or %d base64 characters (%d bytes)",
                                 raw->size(), kHex, kB64, kBytes));
    }
    return *raw;
  }
  if (text.size() == 64) {
    auto raw = codec::HexDecode(text);
    if (!raw) {
      return Fail(
          errors::Errorf("looks like hex but is not: %v; expected %d hex characters or %d base64 characters "
                         "(%d bytes)",
                         raw.error(), kHex, kB64, kBytes));
    }
    return *raw;
  }
  return Fail(errors::Errorf("is %d characters long; expected %d hex characters or %d base64 characters (%d bytes)",
                             text.size(), kHex, kB64, kBytes));
}

std::string LevelName(LogLevel l) { return ToString(l); }

}  // namespace

std::string ToString(Environment e) { return e == Environment::kProduction ? "production" : "development"; }
std::string ToString(Deployment d) { return d == Deployment::kDesktop ? "desktop" : "server"; }
std::string ToString(Driver d) { return d == Driver::kPostgres ? "postgres" : "unsupported"; }
std::string ToString(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  // Reached only by a value outside the enumeration, which prints as the default level.
  return "INFO";
}

// Anything but production talks to the test origin, so a development setup doesn't reach the
// production service by default.
std::string DefaultSyncBaseURL(Environment env) {
  return std::string(IsProduction(env) ? kProductionSyncOrigin : kTestSyncOrigin);
}

// Only "1" and "true" count, in any letter case. Other text, "yes" included, means off and is not
// reported, unlike the switches read through Loader::Boolean.
bool DemoRequested(const Lookup& lookup) {
  auto v = Ask(lookup, "VELTRANO_DEMO");
  if (!v) return false;
  const std::string t = text::ToLower(Trim(*v));
  return t == "1" || t == "true";
}

// Follows the same rule as DemoRequested, so a mistyped value leaves the proxy untrusted.
bool TrustProxy(const Lookup& lookup) {
  auto v = Ask(lookup, "VELTRANO_TRUST_PROXY");
  if (!v) return false;
  const std::string t = text::ToLower(Trim(*v));
  return t == "1" || t == "true";
}

// Works on its own copy and fills only empty fields, so a device mode that was set explicitly
// survives in a demonstration.
struct Integrations WithDemoDevices(struct Integrations in) {
  for (std::string* field : {&in.Scale.Mode, &in.Printing.Mode, &in.Release.CardStation, &in.Carrier}) {
    if (field->empty()) *field = "simulated";
  }
  return in;
}

// The DSN can hold a password, so it is printed only through RedactDSN. GoString wraps this text
// and is redacted with it.
std::string DatabaseConfig::String() const {
  return Sprintf("%s(%s, maxOpen=%d)", ToString(Driver), RedactDSN(DSN), MaxOpenConns);
}
std::string DatabaseConfig::GoString() const { return "config.DatabaseConfig{" + String() + "}"; }

// States whether the master key is temporary but never prints its bytes. The device token is left
// out altogether, so a new secret field must not be added here.
std::string Config::String() const {
  return Sprintf("env=%s listen=%s origin=%s sync=%s dataDir=%s db=%s masterKey=%s idleTimeout=%s logLevel=%s%s",
                 ToString(Env), ListenAddr, PublicOrigin ? PublicOrigin->String() : std::string("<unset>"), SyncBaseURL,
                 DataDir, Database.String(),
                 MasterKeyEphemeral ? "EPHEMERAL (data will not survive a restart)" : "configured", SessionIdleTimeout,
                 LevelName(LogLevel), Demo ? " demo=DEMONSTRATION" : "");
}
std::string Config::GoString() const { return "config.Config{" + String() + "}"; }

// Runs the loading steps in order and records every problem.
class Loader {
 public:
  // Keeps a reference, so the lookup must outlive the loader.
  explicit Loader(const Lookup& lookup) : lookup_(lookup) {}

  Result<Config> Run(const std::optional<std::string_view>& protected_key) {
    Config c;
    // Comes first because the demonstration flag selects the default data directory in the next
    // step.
    c.Demo = DemoRequested(lookup_);
    LoadDirectories(c);
    c.TrustProxy = TrustProxy(lookup_);
    // The environment and deployment must be known before the sync origin, listen address, public
    // origin and master key, whose defaults or requirements depend on them. The listen address in
    // turn must precede the exposure check and the public origin.
    LoadEnvironment(c);
    LoadDeployment(c);
    LoadSyncURL(c);
    LoadListenAddress(c);
    LoadExposure(c);
    LoadPublicOrigin(c);
    LoadLogLevel(c);
    LoadDatabase(c);
    // A protected key replaces the environment's key settings entirely; the two sources are never
    // mixed.
    if (protected_key) {
      LoadProtectedKey(c, *protected_key);
    } else {
      LoadMasterKey(c);
    }
    LoadSessionIdleTimeout(c);
    LoadIntegrations(c);
    // Must follow LoadIntegrations, which assigns these fields and would overwrite the simulated
    // modes.
    if (c.Demo) c.Integrations = WithDemoDevices(c.Integrations);
    c.ShowcaseMode = showcase::Requested(lookup_);
    // Checked once, after the last step, so that an operator sees the problems together instead of
    // one per start.
    if (!problems_.empty()) return Fail(ProblemsError());
    return c;
  }

 private:
  // Tells an unset variable from one that is set but blank, which Value does not.
  std::optional<std::string> Raw(const std::string& key) const { return Ask(lookup_, key); }

  // A blank variable counts as unset and gives the default; surrounding spaces are dropped.
  std::string Value(const std::string& key, const std::string& def) const {
    auto v = Raw(key);
    if (!v) return def;
    std::string t = Trim(*v);
    return t.empty() ? def : t;
  }

  // Returning the default after a bad value only lets later steps go on; the recorded problem
  // still makes the load fail.
  bool Boolean(const std::string& key, bool def) {
    auto v = Raw(key);
    if (!v || Trim(*v).empty()) return def;
    auto b = strconv::ParseBool(Trim(*v));
    if (!b) {
      Add(key, Sprintf("not a switch: %q (want true or false)", *v));
      return def;
    }
    return *b;
  }

  // Text that is not decimal or does not fit in 64 bits is a problem, not a truncated number.
  std::int64_t Integer(const std::string& key, std::int64_t def) {
    auto v = Raw(key);
    if (!v || Trim(*v).empty()) return def;
    auto n = strconv::ParseInt(Trim(*v), 10, 64);
    if (!n) {
      Add(key, Sprintf("not a whole number: %q", *v));
      return def;
    }
    return *n;
  }

  void Add(const std::string& key, const std::string& message) { problems_.push_back(key + ": " + message); }

  Error ProblemsError() const {
    std::string out = Sprintf("configuration is invalid (%d problems):", problems_.size());
    for (const auto& p : problems_) out += "\n  - " + p;
    return errors::New(out);
  }

  void LoadDirectories(Config& c) {
    // The demonstration changes only the default directory. An explicit VELTRANO_DATA_DIR wins in
    // both cases, so a demonstration pointed at real data would use it.
    c.DataDir = Value("VELTRANO_DATA_DIR", c.Demo ? DemoDataDir(lookup_) : DataDir(lookup_));
    c.ConfigDir = Value("VELTRANO_CONFIG_DIR", ConfigDir(lookup_));
    c.LogDir = Value("VELTRANO_LOG_DIR", LogDir(lookup_));
  }

  void LoadEnvironment(Config& c) {
    const std::string t = text::ToLower(Value("VELTRANO_ENV", "development"));
    if (t == "dev" || t == "development") {
      c.Env = Environment::kDevelopment;
    } else if (t == "prod" || t == "production") {
      c.Env = Environment::kProduction;
    } else {
      Add("VELTRANO_ENV", Sprintf("unknown environment %q (want development or production)", t));
      // Gives the remaining steps a definite environment, so their own problems can be collected
      // as well.
      c.Env = Environment::kDevelopment;
    }
  }

  // The comparison is exact after trimming: "Desktop" is refused, unlike the environment, which
  // ignores case.
  void LoadDeployment(Config& c) {
    auto v = Raw("VELTRANO_DEPLOYMENT");
    c.Deployment = Deployment::kServer;
    if (!v || Trim(*v).empty()) return;
    const std::string t = Trim(*v);
    if (t == "server") return;
    if (t == "desktop") {
      c.Deployment = Deployment::kDesktop;
      return;
    }
    Add("VELTRANO_DEPLOYMENT", Sprintf("unknown value %q; expected \"server\" or \"desktop\"", *v));
  }

  void LoadSyncURL(Config& c) {
    const std::string key = "VELTRANO_SYNC_URL";
    const std::string t = Value(key, DefaultSyncBaseURL(c.Env));
    auto u = ParseOrigin(t);
    if (!u) {
      Add(key, u.error().Text());
      return;
    }
    if (text::ToLower(u->Scheme) != "https") {
      Add(key, Sprintf("must be https, got %q", u->Scheme));
      return;
    }
    // A lone "/" passes as an empty path. The tests run in order and name only the first kind
    // found.
    const char* extra = !u->Path.empty() && u->Path != "/"      ? "a path"
                        : !u->RawQuery.empty() || u->ForceQuery ? "a query"
                        : !u->Fragment.empty()                  ? "a fragment"
                                                                : nullptr;
    if (extra) {
      Add(key, Sprintf("must be an origin without a path, query or fragment, got %s", extra));
      return;
    }
    std::string s = t;
    if (!s.empty() && s.back() == '/') s.pop_back();
    c.SyncBaseURL = s;
  }

  void LoadListenAddress(Config& c) {
    const std::string key = "VELTRANO_LISTEN_ADDRESS";
    // Only a production server listens on every interface by default; a desktop or a development
    // setup stays on this machine.
    const std::string def = IsProduction(c.Env) && !IsDesktop(c.Deployment) ? "0.0.0.0:8088" : "127.0.0.1:8088";
    const std::string t = Value(key, def);
    // Set before any check, so that LoadExposure and LoadPublicOrigin have a well-formed address
    // to work with when the configured one is refused.
    c.ListenAddr = def;
    auto hp = net::SplitHostPort(t);
    if (!hp) {
      Add(key, Sprintf("not a host:port address: %q", t));
      return;
    }
    auto port = strconv::ParseInt(hp->port, 10, 64);
    const bool port_ok = port && *port >= 1 && *port <= 65535;
    if (!port_ok) {
      Add(key, Sprintf("port %q is not in 1..65535", hp->port));
      return;
    }
    // An empty host is allowed and means every interface. Names other than localhost are refused,
    // so the address never depends on name resolution.
    if (!hp->host.empty() && hp->host != "localhost" && !net::ParseAddr(hp->host)) {
      Add(key, Sprintf("host %q is neither an IP address nor localhost", hp->host));
      return;
    }
    c.ListenAddr = t;
  }

  void LoadExposure(Config& c) {
    const bool allow = Boolean("VELTRANO_ALLOW_NON_LOOPBACK", false);
    const std::string token = Value("VELTRANO_DEVICE_TOKEN", "");
    if (IsLoopbackAddr(c.ListenAddr)) {
      // A token without a network bind is refused rather than ignored, because the operator would
      // believe in a protection that is not active.
      if (!token.empty()) {
        Add("VELTRANO_DEVICE_TOKEN",
            Sprintf("a device token is configured but %s is %q, so the gate is never armed; remove the token or bind "
                    "a network address",
                    "VELTRANO_LISTEN_ADDRESS", c.ListenAddr));
      }
      // The permission alone has no effect on a loopback address, so it may stay set.
      c.AllowNonLoopback = false;
      c.DeviceToken.clear();
      return;
    }
    if (!allow) {
      Add("VELTRANO_LISTEN_ADDRESS",
          Sprintf("%q is not loopback; set %s=true if this pharmacy really must be reachable from the network, and %s "
                  "with it",
                  c.ListenAddr, "VELTRANO_ALLOW_NON_LOOPBACK", "VELTRANO_DEVICE_TOKEN"));
    }
    // Checked even when the permission is missing, so both problems show up in one run. The
    // messages describe the token but never quote it.
    const std::string why = ValidateDeviceToken(token);
    if (!why.empty()) {
      Add("VELTRANO_DEVICE_TOKEN", Sprintf("%s, and a network bind needs one in front of the device routes", why));
    } else {
      c.DeviceToken = token;
    }
    c.AllowNonLoopback = allow;
  }

  void LoadPublicOrigin(Config& c) {
    const std::string key = "VELTRANO_PUBLIC_ORIGIN";
    auto v = Raw(key);
    if (!v || Trim(*v).empty()) {
      // A desktop gets the default below even in production, since it listens on loopback unless
      // told otherwise.
      if (IsProduction(c.Env) && !IsDesktop(c.Deployment)) {
        Add(key, "must be set in production; it decides cookie flags and the same-origin check");
        return;
      }
      net::URL u;
      u.Scheme = "http";
      u.Host = c.ListenAddr;
      c.PublicOrigin = u;
      return;
    }
    // An origin with credentials would print its password in every summary and header.
    auto u = ParseOrigin(Trim(*v));
    if (!u) {
      Add(key, u.error().Text());
      return;
    }
    const std::string scheme = text::ToLower(u->Scheme);
    if (scheme == "http") {
      if (!IsLoopbackOrigin(*u)) {
        Add(key, Sprintf("plain HTTP is only allowed for loopback, got host %q", u->Hostname()));
        return;
      }
    } else if (scheme != "https") {
      Add(key, Sprintf("scheme %q is neither http nor https", u->Scheme));
      return;
    }
    net::URL origin;
    origin.Scheme = u->Scheme;
    origin.Host = u->Host;
    c.PublicOrigin = origin;
  }

  void LoadLogLevel(Config& c) {
    const std::string t = text::ToLower(Value("VELTRANO_LOG_LEVEL", "info"));
    if (t == "debug") {
      c.LogLevel = LogLevel::kDebug;
    } else if (t == "info") {
      c.LogLevel = LogLevel::kInfo;
    } else if (t == "warn" || t == "warning") {
      c.LogLevel = LogLevel::kWarn;
    } else if (t == "error") {
      c.LogLevel = LogLevel::kError;
    } else {
      Add("VELTRANO_LOG_LEVEL", Sprintf("unknown level %q (want debug, info, warn or error)", t));
      c.LogLevel = LogLevel::kInfo;
    }
  }

  std::string DSNFromPGVars() const {
    const std::string host = Value("PGHOST", ""), port = Value("PGPORT", ""), user = Value("PGUSER", "");
    const std::string password = Value("PGPASSWORD", ""), db = Value("PGDATABASE", ""), ssl = Value("PGSSLMODE", "");
    if (host.empty() || user.empty() || db.empty()) return "";
    net::URL u;
    u.Scheme = "postgres";
    u.Host = host;
    // An IPv6 address needs brackets before a port, or its colons would run into it: ::1 with 5432
    // becomes [::1]:5432.
    if (!port.empty()) u.Host = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    u.Path = "/" + db;
    u.User = password.empty() ? net::User(user) : net::UserPassword(user, password);
    if (!ssl.empty()) {
      net::Values q;
      q.Set("sslmode", ssl);
      u.RawQuery = q.Encode();
    }
    return u.String();
  }

  void LoadDatabase(Config& c) {
    c.Database.MaxOpenConns = 20;
    const std::string driver = text::ToLower(Value("VELTRANO_DB_DRIVER", ""));
    if (driver.empty() || driver == "postgres" || driver == "postgresql" || driver == "pgx") {
      c.Database.Driver = Driver::kPostgres;
    } else {
      Add("VELTRANO_DB_DRIVER", Sprintf("unsupported database driver %q (want postgres)", driver));
      // Without a known driver the rest could not be judged, so the DSN, pool size and role stay
      // unread.
      return;
    }
    // An explicit DSN wins outright; the PG variables are used only without one and never fill
    // gaps in it.
    std::string dsn = Value("VELTRANO_DB_DSN", "");
    if (dsn.empty()) dsn = DSNFromPGVars();
    if (dsn.empty()) {
      // A desktop may load without a database. The DSN then stays empty, so users of the
      // configuration must expect that, and the pool size keeps its default of 20.
      if (Value("VELTRANO_DEPLOYMENT", "") == "desktop") return;
      Add("VELTRANO_DB_DSN",
          "required when VELTRANO_DB_DRIVER=postgres, unless the standard PGHOST/PGUSER/PGDATABASE variables are set");
      return;
    }
    c.Database.DSN = dsn;
    // Read through Raw, so a variable that is set but blank is a problem here and does not mean
    // the default. The upper bound keeps the cast to int lossless.
    if (auto v = Raw("VELTRANO_DB_MAX_OPEN_CONNS")) {
      auto n = strconv::ParseInt(Trim(*v), 10, 64);
      if (n && *n > 0 && *n <= INT32_MAX) {
        c.Database.MaxOpenConns = static_cast<int>(*n);
      } else {
        Add("VELTRANO_DB_MAX_OPEN_CONNS", Sprintf("not a positive integer: %q", *v));
      }
    }
    // Here too a blank value is refused, because the pattern needs at least one character.
    if (auto v = Raw("VELTRANO_DB_APP_ROLE")) {
      const std::string t = Trim(*v);
      if (RE2::FullMatch(t, AppRolePattern())) {
        c.Database.AppRole = t;
      } else {
        Add("VELTRANO_DB_APP_ROLE", Sprintf("not a PostgreSQL identifier: %q", *v));
      }
    }
  }

  // Takes the 32 raw bytes as they are, without decoding. No key is generated in their place, even
  // in development: a wrong length is a problem.
  void LoadProtectedKey(Config& c, std::string_view key) {
    if (key.size() != 32) {
      Add("VELTRANO_KEY_PROVIDER", "OS-protected encryption key is unavailable or invalid");
      return;
    }
    c.MasterKey.assign(key.data(), key.size());
    c.MasterKeyEphemeral = false;
  }

  // Tries the key text first, then the key file, and reads the file only when the text is unset or
  // blank. With neither, production refuses to start and development generates a key.
  void LoadMasterKey(Config& c) {
    std::string text;
    if (auto v = Raw("VELTRANO_MASTER_KEY"); v && !Trim(*v).empty()) {
      text = Trim(*v);
    } else if (auto f = Raw("VELTRANO_MASTER_KEY_FILE"); f && !Trim(*f).empty()) {
      const std::string path = Trim(*f);
      c.master_key_file_ = path;
      // The mode only sets a flag and does not stop loading: 0640 sets it, 0600 does not. If stat
      // fails the flag keeps its value, and opening the file decides whether there is a problem.
      struct stat st {};
      // Readable by anyone but the owner: group or other read bits.
      if (::stat(path.c_str(), &st) == 0) c.master_key_group_readable_ = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        // A failed stream need not have set errno, so EIO stands in when it is 0.
        Add("VELTRANO_MASTER_KEY_FILE", Sprintf("cannot be read: %v", errors::FromErrno(errno ? errno : EIO)));
        return;
      }
      std::ostringstream buf;
      buf << in.rdbuf();
      if (in.bad()) {
        Add("VELTRANO_MASTER_KEY_FILE", Sprintf("cannot be read: %v", errors::FromErrno(EIO)));
        return;
      }
      // Trimming removes the newline that editors add, which would otherwise make 64 hex digits 65
      // characters long. A file with only white space counts as no key and goes on to the rules
      // below.
      text = Trim(buf.str());
    }
    if (!text.empty()) {
      auto key = DecodeMasterKey(text);
      if (!key) {
        Add("VELTRANO_MASTER_KEY", key.error().Text());
        return;
      }
      c.MasterKey = *key;
      return;
    }
    if (IsProduction(c.Env)) {
      Add("VELTRANO_MASTER_KEY",
          "required in production: without it every restart would generate a new key and orphan all stored data");
      return;
    }
    // Each start gets a different key, so data sealed under one cannot be opened after a restart.
    // The flag below makes the summary say so.
    auto key = rand::Bytes(32);
    if (!key) {
      Add("VELTRANO_MASTER_KEY", Sprintf("cannot generate a development key: %v", key.error()));
      return;
    }
    c.MasterKey = *key;
    c.MasterKeyEphemeral = true;
  }

  // The default is in place before the variable is read, and a refused value never replaces it.
  void LoadSessionIdleTimeout(Config& c) {
    const std::string key = "VELTRANO_SESSION_IDLE_TIMEOUT";
    c.SessionIdleTimeout = kDefaultSessionIdleTimeout;
    auto v = Raw(key);
    if (!v || Trim(*v).empty()) return;
    const std::string t = Trim(*v);
    auto d = ParseDuration(t);
    if (!d) {
      Add(key, Sprintf("not a duration such as %q or %q: %q", "15m", "90s", t));
      return;
    }
    if (d->count() <= 0) {
      Add(key, Sprintf("must be positive: there is no value that switches the idle logout off (ADR-0017), got %q", t));
      return;
    }
    // Shorter timeouts and the default itself need nothing more. A longer one weakens the idle
    // logout, so a second variable must say "yes", in any letter case; "true" or "1" is not
    // enough.
    if (*d > kDefaultSessionIdleTimeout) {
      auto ack = Raw("VELTRANO_SESSION_IDLE_TIMEOUT_ABOVE_DEFAULT");
      if (!ack || text::ToLower(Trim(*ack)) != "yes") {
        Add(key, Sprintf("%v is longer than the %v of ADR-0017; set %s=%s as well to state that deliberately", *d,
                         kDefaultSessionIdleTimeout, "VELTRANO_SESSION_IDLE_TIMEOUT_ABOVE_DEFAULT", "yes"));
        return;
      }
    }
    c.SessionIdleTimeout = *d;
  }

  // Checks only switches, numbers and tracking hosts. The other values are stored trimmed but
  // otherwise as given, so whoever uses them must validate them.
  void LoadIntegrations(Config& c) {
    auto& in = c.Integrations;
    in.Pharmacy = Value("VELTRANO_PHARMACY", "");
    in.Shop.Disabled = Boolean("VELTRANO_SHOP_DISABLED", false);
    in.Shop.Mode = Value("VELTRANO_SHOP_MODE", "");
    in.Shop.BaseURL = Value("VELTRANO_SHOP_BASE_URL", "");
    in.Shop.CatalogPath = Value("VELTRANO_SHOP_CATALOG_PATH", "");
    in.Shop.APIKeyFile = Value("VELTRANO_SHOP_API_KEY_FILE", "");
    // Fixed in the program rather than read from a variable.
    in.Shop.APIVersion = std::string(kShopAPIVersion);
    in.Telemedicine.Provider = Value("VELTRANO_TELEMEDICINE_PROVIDER", "");
    in.Telemedicine.Host = Value("VELTRANO_TELEMEDICINE_HOST", "");
    in.Telemedicine.Email = Value("VELTRANO_TELEMEDICINE_EMAIL", "");
    in.Telemedicine.PasswordFile = Value("VELTRANO_TELEMEDICINE_PASSWORD_FILE", "");
    // Kept as text, unlike CarrierDryRun, so an unknown word is not reported here.
    in.Telemedicine.DashboardDryRun = Value("VELTRANO_INTERIM_DRY_RUN", "");
    in.Telemedicine.DHLTrackingHost = TrackingHost("VELTRANO_TRACKING_DHL_HOST", kDefaultDHLTrackingHost);
    in.Telemedicine.GOTrackingHost = TrackingHost("VELTRANO_TRACKING_GO_HOST", kDefaultGOTrackingHost);
    // Has no default host, so it stays empty unless configured.
    in.Telemedicine.APOMAPTrackingHost = TrackingHost("VELTRANO_TRACKING_APOMAP_HOST", "");
    in.Carrier = Value("VELTRANO_CARRIER", "");
    in.CarrierDryRun = Boolean("VELTRANO_CARRIER_DRY_RUN", false);
    in.Release.QESDisabled = Boolean("VELTRANO_RELEASE_QES_DISABLED", false);
    in.Release.CardReaderVerified = Boolean("VELTRANO_RELEASE_CARD_READER_VERIFIED", false);
    in.Release.AgentURL = Value("VELTRANO_RELEASE_AGENT_URL", "");
    in.Release.AgentTokenFile = Value("VELTRANO_RELEASE_AGENT_TOKEN_FILE", "");
    in.Release.CardStation = Value("VELTRANO_QES_STATION", "");
    in.Release.CardStationReader = Value("VELTRANO_QES_STATION_READER", "");
    in.Release.CardStationDryRun = Value("SIGNATURE_AGENT_DRY_RUN", "");
    in.Release.AccountsFile = Value("VELTRANO_RELEASE_ACCOUNTS_FILE", "");
    in.Printing.Mode = Value("VELTRANO_PRINTING_MODE", "");
    in.Scale.Mode = Value("VELTRANO_SCALE_MODE", "");
    in.Scale.Port = Value("VELTRANO_SCALE_PORT", "");
    // 0 means that no rate was given.
    in.Scale.Baud = Integer("VELTRANO_SCALE_BAUD", 0);
    in.Scale.Address = Value("VELTRANO_SCALE_ADDRESS", "");
    in.Scale.Dialect = Value("VELTRANO_SCALE_DIALECT", "");
  }

  // A host that links in customer mails lead to: a DNS name, bare or as an https origin, kept lower case
  // without the scheme; a path, query, port or user info is refused.
  std::string TrackingHost(const std::string& key, std::string_view def) {
    const std::string given = Value(key, "");
    if (given.empty()) return std::string(def);
    std::string host = text::ToLower(given);
    if (host.starts_with("https://")) host.erase(0, std::string_view("https://").size());
    if (host.ends_with('/')) host.pop_back();
    // What is left must be a plain name. A path, query, port, user info or other scheme brings in
    // "/", "?", ":" or "@", none of which a label may hold.
    if (!IsDNSName(host)) {
      Add(key, Sprintf("not an https host name such as %q (no scheme but https, no path, port or user info): %q",
                       kDefaultDHLTrackingHost, given));
      return std::string(def);
    }
    return host;
  }

  const Lookup& lookup_;
  std::vector<std::string> problems_;
};

Result<Config> Load(const Lookup& lookup) {
  // An empty lookup is replaced before use. The local copy also keeps the loader's reference valid
  // for the whole run.
  const Lookup use = lookup ? lookup : NoLookup();
  return Loader(use).Run(std::nullopt);
}

Result<Config> LoadWithProtectedKey(const Lookup& lookup, std::string_view key) {
  const Lookup use = lookup ? lookup : NoLookup();
  // The key is passed on even when empty, so a failed provider is reported as a problem and never
  // falls back to VELTRANO_MASTER_KEY or a generated key.
  return Loader(use).Run(key);
}

}  // namespace veltrano::config
