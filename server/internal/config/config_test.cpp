#include "server/internal/config/config.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace veltrano::config {
namespace {

Lookup MapLookup(std::map<std::string, std::string> m) {
  return [m = std::move(m)](const std::string& k) -> std::optional<std::string> {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

const std::string kDSN = "postgres://app:secret@db.local:5432/veltrano";
const std::string kHexKey(64, 'a');

std::vector<std::string> Problems(const Result<Config>& r) {
  std::vector<std::string> out;
  if (r) return out;
  const std::string t = r.error().Text();
  std::size_t pos = t.find('\n');
  while (pos != std::string::npos) {
    const std::size_t next = t.find('\n', pos + 1);
    out.push_back(t.substr(pos + 5, next == std::string::npos ? std::string::npos : next - pos - 5));
    pos = next;
  }
  return out;
}

TEST(Config, EmptyLookupNeedsADatabase) {
  auto r = Load(Lookup());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "configuration is invalid (1 problems):\n  - VELTRANO_DB_DSN: required when VELTRANO_DB_DRIVER=postgres, "
            "unless the standard PGHOST/PGUSER/PGDATABASE variables are set");

  auto desk = Load(MapLookup({{"VELTRANO_DEPLOYMENT", "desktop"}}));
  ASSERT_TRUE(desk) << desk.error().Text();
  EXPECT_EQ(desk->ListenAddr, "127.0.0.1:8088");
  EXPECT_TRUE(desk->MasterKeyEphemeral);
  EXPECT_EQ(desk->MasterKey.size(), 32u);
  EXPECT_TRUE(desk->Database.DSN.empty());
  EXPECT_EQ(desk->SessionIdleTimeout, std::chrono::minutes(15));
  ASSERT_TRUE(desk->PublicOrigin);
  EXPECT_EQ(desk->PublicOrigin->String(), "http://127.0.0.1:8088");
}

TEST(Config, ProductionAloneReportsFiveProblemsInOrder) {
  auto r = Load(MapLookup({{"VELTRANO_ENV", "production"}}));
  EXPECT_EQ(Problems(r),
            (std::vector<std::string>{
                ("VELTRANO_LISTEN_ADDRESS: \"0.0.0.0:8088\" is not loopback; set VELTRANO_ALLOW_NON_LOOPBACK=true if "
                 "this pharmacy really must be reachable from the network, and VELTRANO_DEVICE_TOKEN with it"),
                "VELTRANO_DEVICE_TOKEN: no token is set, and a network bind needs one in front of the device routes",
                "VELTRANO_PUBLIC_ORIGIN: must be set in production; it decides cookie flags and the same-origin check",
                ("VELTRANO_DB_DSN: required when VELTRANO_DB_DRIVER=postgres, unless the standard "
                 "PGHOST/PGUSER/PGDATABASE variables are set"),
                ("VELTRANO_MASTER_KEY: required in production: without it every restart would generate a new key and "
                 "orphan all stored data"),
            }));
  EXPECT_EQ(r.error().Text().rfind("configuration is invalid (5 problems):\n", 0), 0u);
}

TEST(Config, SingleKeyProblems) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"VELTRANO_DEPLOYMENT", "Desktop"}},
       "VELTRANO_DEPLOYMENT: unknown value \"Desktop\"; expected \"server\" or \"desktop\""},
      {{{"VELTRANO_ENV", "staging"}}, "VELTRANO_ENV: unknown environment \"staging\" (want development or production)"},
      {{{"VELTRANO_SYNC_URL", "https://sync.example/api"}},
       "VELTRANO_SYNC_URL: must be an origin without a path, query or fragment, got a path"},
      {{{"VELTRANO_SYNC_URL", "https://sync.example?token=secret"}},
       "VELTRANO_SYNC_URL: must be an origin without a path, query or fragment, got a query"},
      {{{"VELTRANO_SYNC_URL", "http://u:secret@sync.example"}}, "VELTRANO_SYNC_URL: must not carry credentials"},
      {{{"VELTRANO_SYNC_URL", "https://u:secret%zz@sync.example"}},
       "VELTRANO_SYNC_URL: not an absolute URL: it cannot be parsed"},
      {{{"VELTRANO_SYNC_URL", "http://sync.example"}}, "VELTRANO_SYNC_URL: must be https, got \"http\""},
      {{{"VELTRANO_SYNC_URL", "https://u:p@sync.example"}}, "VELTRANO_SYNC_URL: must not carry credentials"},
      {{{"VELTRANO_LISTEN_ADDRESS", "127.0.0.1"}}, "VELTRANO_LISTEN_ADDRESS: not a host:port address: \"127.0.0.1\""},
      {{{"VELTRANO_LISTEN_ADDRESS", "127.0.0.1:0"}}, "VELTRANO_LISTEN_ADDRESS: port \"0\" is not in 1..65535"},
      {{{"VELTRANO_LISTEN_ADDRESS", "example.org:80"}},
       "VELTRANO_LISTEN_ADDRESS: host \"example.org\" is neither an IP address nor localhost"},
      {{{"VELTRANO_DEVICE_TOKEN", std::string(40, 'x')}},
       "VELTRANO_DEVICE_TOKEN: a device token is configured but VELTRANO_LISTEN_ADDRESS is \"127.0.0.1:8088\", so the "
       "gate is never armed; remove the token or bind a network address"},
      {{{"VELTRANO_PUBLIC_ORIGIN", "http://192.168.1.2:9000/x?token=secret"}},
       "VELTRANO_PUBLIC_ORIGIN: plain HTTP is only allowed for loopback, got host \"192.168.1.2\""},
      {{{"VELTRANO_PUBLIC_ORIGIN", "http://admin:secret@192.168.1.2"}},
       "VELTRANO_PUBLIC_ORIGIN: must not carry credentials"},
      {{{"VELTRANO_PUBLIC_ORIGIN", "https://admin:secret@"}}, "VELTRANO_PUBLIC_ORIGIN: must not carry credentials"},
      {{{"VELTRANO_PUBLIC_ORIGIN", "https://admin:secret%zz@pharmacy.example"}},
       "VELTRANO_PUBLIC_ORIGIN: not an absolute URL: it cannot be parsed"},
      {{{"VELTRANO_PUBLIC_ORIGIN", "https://"}}, "VELTRANO_PUBLIC_ORIGIN: not an absolute URL: it has no host"},
      {{{"VELTRANO_PUBLIC_ORIGIN", "ftp://x"}}, "VELTRANO_PUBLIC_ORIGIN: scheme \"ftp\" is neither http nor https"},
      {{{"VELTRANO_PUBLIC_ORIGIN", "https://admin:pw@pharmacy.example"}},
       "VELTRANO_PUBLIC_ORIGIN: must not carry credentials"},
      {{{"VELTRANO_LOG_LEVEL", "TRACE"}},
       "VELTRANO_LOG_LEVEL: unknown level \"trace\" (want debug, info, warn or error)"},
      {{{"VELTRANO_DB_DRIVER", "MySQL"}}, "VELTRANO_DB_DRIVER: unsupported database driver \"mysql\" (want postgres)"},
      {{{"VELTRANO_DB_MAX_OPEN_CONNS", ""}}, "VELTRANO_DB_MAX_OPEN_CONNS: not a positive integer: \"\""},
      {{{"VELTRANO_DB_APP_ROLE", ""}}, "VELTRANO_DB_APP_ROLE: not a PostgreSQL identifier: \"\""},
      {{{"VELTRANO_DB_APP_ROLE", "app-role"}}, "VELTRANO_DB_APP_ROLE: not a PostgreSQL identifier: \"app-role\""},
      {{{"VELTRANO_SHOP_DISABLED", " yes"}}, "VELTRANO_SHOP_DISABLED: not a switch: \" yes\" (want true or false)"},
      {{{"VELTRANO_SCALE_BAUD", "9600.5"}}, "VELTRANO_SCALE_BAUD: not a whole number: \"9600.5\""},
      {{{"VELTRANO_SESSION_IDLE_TIMEOUT", "20m"}},
       "VELTRANO_SESSION_IDLE_TIMEOUT: 20m0s is longer than the 15m0s of ADR-0017; set "
       "VELTRANO_SESSION_IDLE_TIMEOUT_ABOVE_DEFAULT=yes as well to state that deliberately"},
      {{{"VELTRANO_SESSION_IDLE_TIMEOUT", "0s"}},
       "VELTRANO_SESSION_IDLE_TIMEOUT: must be positive: there is no value that switches the idle logout off "
       "(ADR-0017), got \"0s\""},
      {{{"VELTRANO_SESSION_IDLE_TIMEOUT", "soon"}},
       "VELTRANO_SESSION_IDLE_TIMEOUT: not a duration such as \"15m\" or \"90s\": \"soon\""},
      {{{"VELTRANO_MASTER_KEY", std::string(43, 'A') + "="}},
       "VELTRANO_MASTER_KEY: decodes to 32 bytes; expected 64 hex characters or 44 base64 characters (32 bytes)"},
      {{{"VELTRANO_MASTER_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="}},
       "VELTRANO_MASTER_KEY: decodes to 31 bytes; expected 64 hex characters or 44 base64 characters (32 bytes)"},
      {{{"VELTRANO_MASTER_KEY", "short"}},
       "VELTRANO_MASTER_KEY: is 5 characters long; expected 64 hex characters or 44 base64 characters (32 bytes)"},
  };
  for (const auto& c : cases) {
    auto vars = c.vars;
    if (!vars.count("VELTRANO_DB_DSN")) vars["VELTRANO_DB_DSN"] = kDSN;
    auto r = Load(MapLookup(vars));
    const auto got = Problems(r);
    if (c.want.rfind("VELTRANO_MASTER_KEY: decodes to 32", 0) == 0) {
      EXPECT_TRUE(r) << "43 base64 characters and padding decode to 32 bytes";
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.want << "\n" << (r ? "" : r.error().Text());
    EXPECT_EQ(got[0], c.want);
    EXPECT_EQ(got[0].find("secret"), std::string::npos) << got[0];
  }
}

TEST(Config, PlainHTTPOriginOnlyOnLoopback) {
  struct Case {
    std::string origin;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8088", true},
      {"http://127.10.0.5:9000", true},
      {"http://[::1]:8088", true},
      {"http://[::ffff:127.0.0.1]:8088", true},
      {"http://localhost:8088", true},
      {"http://127.attacker.example", false},
      {"http://127.0.0.1.attacker.example", false},
      {"http://localhost.attacker.example", false},
      {"http://LOCALHOST:8088", false},
      {"http://[::ffff:10.0.0.1]:8088", false},
      {"http://[::2]:8088", false},
      {"http://0.0.0.0:8088", false},
  };
  for (const auto& c : cases) {
    auto r = Load(MapLookup({{"VELTRANO_DB_DSN", kDSN}, {"VELTRANO_PUBLIC_ORIGIN", c.origin}}));
    EXPECT_EQ(static_cast<bool>(r), c.accepted) << c.origin << (r ? "" : "\n" + r.error().Text());
  }
}

TEST(Config, NetworkExposure) {
  const std::string short_token(31, 'k'), good(40, 'k');
  auto on = Load(MapLookup({{"VELTRANO_DB_DSN", kDSN},
                            {"VELTRANO_LISTEN_ADDRESS", "0.0.0.0:8088"},
                            {"VELTRANO_ALLOW_NON_LOOPBACK", "true"},
                            {"VELTRANO_DEVICE_TOKEN", short_token}}));
  EXPECT_EQ(Problems(on),
            (std::vector<std::string>{"VELTRANO_DEVICE_TOKEN: the token is too short (fewer than 32 "
                                      "characters), and a network bind needs one in front of the device routes"}));
  auto off = Load(MapLookup({{"VELTRANO_DB_DSN", kDSN},
                             {"VELTRANO_LISTEN_ADDRESS", "0.0.0.0:8088"},
                             {"VELTRANO_DEVICE_TOKEN", short_token}}));
  EXPECT_EQ(Problems(off).size(), 2u);
  auto ok = Load(MapLookup({{"VELTRANO_DB_DSN", kDSN}, {"VELTRANO_LISTEN_ADDRESS", "[::ffff:127.0.0.2]:8088"}}));
  ASSERT_TRUE(ok) << ok.error().Text();  // v4-mapped loopback is loopback
  auto good_net = Load(MapLookup({{"VELTRANO_DB_DSN", kDSN},
                                  {"VELTRANO_LISTEN_ADDRESS", ":8443"},
                                  {"VELTRANO_ALLOW_NON_LOOPBACK", "1"},
                                  {"VELTRANO_DEVICE_TOKEN", good}}));
  ASSERT_TRUE(good_net) << good_net.error().Text();
  EXPECT_TRUE(good_net->AllowNonLoopback);
  EXPECT_EQ(good_net->DeviceToken, good);
  auto bad_char = Load(MapLookup({{"VELTRANO_DB_DSN", kDSN},
                                  {"VELTRANO_LISTEN_ADDRESS", ":8443"},
                                  {"VELTRANO_ALLOW_NON_LOOPBACK", "1"},
                                  {"VELTRANO_DEVICE_TOKEN", good + "\x7f"}}));
  EXPECT_EQ(Problems(bad_char),
            (std::vector<std::string>{"VELTRANO_DEVICE_TOKEN: the token holds a character an HTTP header cannot carry, "
                                      "and a network bind needs one in front of the device routes"}));
}

TEST(Config, AcceptedValues) {
  auto r = Load(MapLookup({{"VELTRANO_ENV", "PROD"},
                           {"VELTRANO_LISTEN_ADDRESS", "127.0.0.1:9443"},
                           {"VELTRANO_PUBLIC_ORIGIN", " http://127.10.0.5:9000/path?q=1#f "},
                           {"VELTRANO_SYNC_URL", "https://sync.example/"},
                           {"VELTRANO_MASTER_KEY", kHexKey},
                           {"VELTRANO_SESSION_IDLE_TIMEOUT", "20m"},
                           {"VELTRANO_SESSION_IDLE_TIMEOUT_ABOVE_DEFAULT", " YES "},
                           {"VELTRANO_LOG_LEVEL", "Warning"},
                           {"PGHOST", "::1"},
                           {"PGPORT", "5433"},
                           {"PGUSER", "app"},
                           {"PGPASSWORD", "p@ss"},
                           {"PGDATABASE", "veltrano"},
                           {"PGSSLMODE", "require"},
                           {"VELTRANO_DEMO", "true"},
                           {"VELTRANO_SCALE_MODE", "serial"}}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(IsProduction(r->Env));
  EXPECT_EQ(r->PublicOrigin->String(), "http://127.10.0.5:9000");
  EXPECT_EQ(r->SyncBaseURL, "https://sync.example");
  EXPECT_EQ(r->MasterKey, std::string(32, '\xaa'));
  EXPECT_FALSE(r->MasterKeyEphemeral);
  EXPECT_EQ(r->SessionIdleTimeout, std::chrono::minutes(20));
  EXPECT_EQ(r->LogLevel, LogLevel::kWarn);
  EXPECT_EQ(r->Database.DSN, "postgres://app:p%40ss@[::1]:5433/veltrano?sslmode=require");
  EXPECT_EQ(r->Integrations.Scale.Mode, "serial");
  EXPECT_EQ(r->Integrations.Printing.Mode, "simulated");
  EXPECT_EQ(r->Integrations.Release.CardStation, "simulated");
  EXPECT_EQ(r->Integrations.Carrier, "simulated");
  EXPECT_EQ(r->Integrations.Shop.APIVersion, "1.12");
  EXPECT_EQ(r->String(),
            "env=production listen=127.0.0.1:9443 origin=http://127.10.0.5:9000 sync=https://sync.example "
            "dataDir=" +
                r->DataDir +
                " db=postgres(postgres://app%3A%2A%2A%2A%2A@[::1]:5433/veltrano?sslmode=require, maxOpen=20) "
                "masterKey=configured idleTimeout=20m0s logLevel=WARN demo=DEMONSTRATION");
}

TEST(Config, TrackingHosts) {
  auto defaults = Load(MapLookup({{"VELTRANO_DB_DSN", kDSN}}));
  ASSERT_TRUE(defaults) << defaults.error().Text();
  EXPECT_EQ(defaults->Integrations.Telemedicine.DHLTrackingHost, "www.dhl.de");
  EXPECT_EQ(defaults->Integrations.Telemedicine.GOTrackingHost, "www.general-overnight.com");
  EXPECT_EQ(defaults->Integrations.Telemedicine.APOMAPTrackingHost, "") << "no public default";

  auto set = Load(MapLookup({{"VELTRANO_DB_DSN", kDSN},
                             {"VELTRANO_TRACKING_DHL_HOST", " Sendungen.DHL.de "},
                             {"VELTRANO_TRACKING_GO_HOST", "https://track.go-express.de/"},
                             {"VELTRANO_TRACKING_APOMAP_HOST", "tracking.apomap-service.de"}}));
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(set->Integrations.Telemedicine.DHLTrackingHost, "sendungen.dhl.de");
  EXPECT_EQ(set->Integrations.Telemedicine.GOTrackingHost, "track.go-express.de");
  EXPECT_EQ(set->Integrations.Telemedicine.APOMAPTrackingHost, "tracking.apomap-service.de");

  for (const std::string bad :
       {"http://www.dhl.de", "https://www.dhl.de/de", "https://u@www.dhl.de", "www.dhl.de:8443", "www.dhl.de?x=1",
        "localhost", "-dhl.de", "www..dhl.de", "www.dhl.de.", "dhl de", "https://", "www.dhl.de#top"}) {
    for (const std::string key : {"VELTRANO_TRACKING_DHL_HOST", "VELTRANO_TRACKING_APOMAP_HOST"}) {
      const auto got = Problems(Load(MapLookup({{"VELTRANO_DB_DSN", kDSN}, {key, bad}})));
      ASSERT_EQ(got.size(), 1u) << key << "=" << bad;
      EXPECT_EQ(got[0], key +
                            ": not an https host name such as \"www.dhl.de\" (no scheme but https, no path, port or "
                            "user info): \"" +
                            bad + "\"");
    }
  }
}

// The summary hides what libpq reads as a password, and shows nothing where libpq would read the
// string otherwise than a URL parser (every "secret" below is what an administrator typed as one).
TEST(Config, RedactDSN) {
  struct Case {
    std::string dsn, want;
  };
  const std::vector<Case> cases = {
      {"", "<unset>"},
      {"host=db user=a password=secret", "<redacted>"},
      {"mysql://u:secret@db/x", "<redacted>"},
      {"POSTGRES://u:secret@db/x", "<redacted>"},
      {"postgres://:pw@db/x", "postgres://%2A%2A%2A%2A@db/x"},
      {"postgres://db/x?password=secret&user=a", "postgres://db/x?password=%2A%2A%2A%2A&user=a"},
      {"postgresql://app:secret@db.local:5432/veltrano", "postgresql://app%3A%2A%2A%2A%2A@db.local:5432/veltrano"},
      {"postgres://u@db/x", "postgres://u%3A%2A%2A%2A%2A@db/x"},
      {"postgres://u:#secret@localhost/db", "postgres://u%3A%2A%2A%2A%2A@localhost/db"},
      {"postgres://u:?secret@localhost/db", "postgres://u%3A%2A%2A%2A%2A@localhost/db"},
      {"postgres://u:123#secret@localhost/db", "postgres://u%3A%2A%2A%2A%2A@localhost/db"},
      {"postgres://u:50%25secret@localhost/db", "postgres://u%3A%2A%2A%2A%2A@localhost/db"},
      {"postgres://u:se:cret@localhost/db", "postgres://u%3A%2A%2A%2A%2A@localhost/db"},
      {"postgres://us%65r:secret@localhost/db", "postgres://user%3A%2A%2A%2A%2A@localhost/db"},
      // libpq ends the credentials at the first '@' or '/': the rest of such a password would show.
      {"postgres://u:sec@ret@localhost/db", "<redacted>"},
      {"postgres://u:sec/ret@localhost/db", "<redacted>"},
      {"postgres://u:secret/db", "<redacted>"},
      // libpq refuses these strings, so no part of them is shown.
      {"postgres://u:secret%@localhost/db", "<redacted>"},
      {"postgres://u%zz:secret@localhost/db", "<redacted>"},
      {"postgres://localhost/db?password=secret=x", "<redacted>"},
      {"postgres://localhost/db?password", "<redacted>"},
      {"postgres://[::1/db?password=secret", "<redacted>"},
      // The query starts at the first '?' after the host, wherever a URL parser would see a fragment.
      {"postgres://localhost/db#x?password=secret", "postgres://localhost/db#x?password=%2A%2A%2A%2A"},
      {"postgres://localhost/db?pass%77ord=secret&sslpassword=secret",
       "postgres://localhost/db?password=%2A%2A%2A%2A&sslpassword=%2A%2A%2A%2A"},
      {"postgres://[::1]:5433,h2/db?password=a%3D", "postgres://[::1]:5433,h2/db?password=%2A%2A%2A%2A"},
      {"postgres://[::1?x]/db?password=secret", "postgres://[::1?x]/db?password=%2A%2A%2A%2A"},
      {"postgres://localhost/db?", "postgres://localhost/db?"},
      {"postgres://localhost/db?password=secret&", "postgres://localhost/db?password=%2A%2A%2A%2A"},
      {"postgres://localhost/db?sslmode=require&&password=secret", "<redacted>"},
  };
  for (const auto& c : cases) {
    const std::string got = RedactDSN(c.dsn);
    EXPECT_EQ(got, c.want) << c.dsn;
    EXPECT_EQ(got.find("secret"), std::string::npos) << c.dsn;
  }
}

TEST(Config, SummaryHidesAPasswordThatLibpqReads) {
  auto r = Load(MapLookup({{"VELTRANO_DB_DSN", "postgres://u:#secret@localhost/db"}}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->String().find("secret"), std::string::npos) << r->String();
  EXPECT_NE(r->String().find("db=postgres(postgres://u%3A%2A%2A%2A%2A@localhost/db, maxOpen=20)"), std::string::npos);
}

TEST(Config, MasterKeyFileAndProtectedKey) {
  const auto dir = std::filesystem::temp_directory_path() / ("vt-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "master.key";
  { std::ofstream(path) << "  " << kHexKey << "\n"; }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::others_read);
  auto r = Load(MapLookup({{"VELTRANO_DB_DSN", kDSN}, {"VELTRANO_MASTER_KEY_FILE", path.string()}}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->MasterKeyFile(), path.string());
  EXPECT_TRUE(r->MasterKeyReadableByGroup());  // readable by others counts too
  EXPECT_EQ(r->MasterKey, std::string(32, '\xaa'));

  auto missing = Load(MapLookup({{"VELTRANO_DB_DSN", kDSN}, {"VELTRANO_MASTER_KEY_FILE", (dir / "none").string()}}));
  EXPECT_EQ(Problems(missing),
            (std::vector<std::string>{"VELTRANO_MASTER_KEY_FILE: cannot be read: No such file or directory"}));
  std::filesystem::remove_all(dir);

  auto prot = LoadWithProtectedKey(MapLookup({{"VELTRANO_DB_DSN", kDSN}}), std::string(32, '\x01'));
  ASSERT_TRUE(prot);
  EXPECT_EQ(prot->MasterKey, std::string(32, '\x01'));
  auto bad = LoadWithProtectedKey(MapLookup({{"VELTRANO_DB_DSN", kDSN}}), "short");
  EXPECT_EQ(Problems(bad),
            (std::vector<std::string>{"VELTRANO_KEY_PROVIDER: OS-protected encryption key is unavailable or invalid"}));
}

}  // namespace
}  // namespace veltrano::config
