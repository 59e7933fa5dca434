// Authenticate of a device token over 1,000 paired devices beside the two primary-key reads it makes
// (token, then device), each as the store runs it (its scope transaction and statement, and opening the
// sealed payload), over bare libpq on the same rows in the same run. The ratio should stay below 3.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "base/codec.h"
#include "base/rand.h"
#include "base/time/time.h"
#include "bench/migrated_store.h"
#include "bench/ns_per_op.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/store/postgres/internal.h"
#include "server/internal/store/storetest/cipher.h"
#include "server/internal/store/storetest/storetest.h"

namespace vt = veltrano;
namespace np = veltrano::networkpairing;
namespace storetest = veltrano::store::storetest;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench networkpairing: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(vt::Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Text());
  return std::move(*r);
}

// The reference side: one libpq connection with the scope and get statements prepared once, so
// that Get pays only for running them. It owns the connection and closes it in the destructor,
// hence no copies.
class Ref {
 public:
  explicit Ref(const std::string& conninfo) : c_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) Die(std::string("connect: ") + PQerrorMessage(c_));
    // The third argument of set_config makes the setting local to the transaction. Get must
    // therefore run this between BEGIN and the read, and the tenant is gone again after COMMIT.
    prepare("scope", "SELECT set_config('app.tenant', $1, true)", 1);
    prepare("get", std::string(vt::store::postgres::kGetQuery), 3);
  }
  ~Ref() { PQfinish(c_); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  // The sealed payload of one document, read as the store reads it.
  std::string Get(const std::string& tenant, const std::string& collection, const std::string& id) {
    simple("BEGIN");
    PQclear(run("scope", {tenant}));
    PGresult* r = run("get", {tenant, collection, id});
    if (PQntuples(r) != 1) Die("reference get: not found");
    // The result is in binary format, so the bytes may include zeros. The length has to come from
    // PQgetlength and not from a terminator.
    std::string payload(PQgetvalue(r, 0, 0), static_cast<std::size_t>(PQgetlength(r, 0, 0)));
    PQclear(r);
    simple("COMMIT");
    return payload;
  }

 private:
  void prepare(const char* name, const std::string& sql, int n) {
    PGresult* r = PQprepare(c_, name, sql.c_str(), n, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Die("prepare: " + std::string(PQerrorMessage(c_)));
    PQclear(r);
  }
  // For statements without rows, such as BEGIN and COMMIT. One that returned rows would have the
  // status PGRES_TUPLES_OK and end the program here.
  void simple(const char* sql) {
    PGresult* r = PQexec(c_, sql);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(std::string(sql) + ": " + PQerrorMessage(c_));
    PQclear(r);
  }
  // Runs a prepared statement that returns rows, which holds for the scope too, as it is a SELECT.
  // The caller must PQclear the result. The values point into params, which outlives the call.
  // Parameters go as text (format 0), and the final 1 asks for binary results.
  PGresult* run(const char* name, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const std::string& p : params) {
      values.push_back(p.c_str());
      lengths.push_back(static_cast<int>(p.size()));
      formats.push_back(0);
    }
    PGresult* r =
        PQexecPrepared(c_, name, static_cast<int>(params.size()), values.data(), lengths.data(), formats.data(), 1);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) Die("exec: " + std::string(PQerrorMessage(c_)));
    return r;
  }

  PGconn* c_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  const int devices = tiny ? 10 : 1000;
  const int rounds = tiny ? 1 : 5;
  const double seconds = tiny ? 0 : 0.5;
  const long least = tiny ? 64 : 2000;
  auto server = storetest::FromEnvironment();
  if (!server) Die("no PostgreSQL (VT_PG_* variables): run through scripts/bench");
  // The store seals with this cipher and the reference opens with the same one, so both sides do
  // the same unsealing.
  auto cipher = std::make_shared<storetest::TestCipher>();
  auto opened = Must(vt::bench::OpenMigratedStore(*server, cipher, "bench_networkpairing"), "migrated store");
  const vt::tenant::ID pharmacy = Must(vt::tenant::Parse("apo-bench"), "tenant");
  auto registry = Must(np::Registry::New(
                           opened.store, [] { return vt::time::Now(); }, vt::rand::SystemSource()),
                       "registry");

  const vt::Context ctx;
  std::vector<std::string> tokens;
  // Pairs the devices one by one through the registry: Issue gives a challenge, and Redeem uses
  // its ID and code to bind device i to token i. The reference loop relies on tokens[i] belonging
  // to "kasse-i".
  for (int i = 0; i < devices; ++i) {
    const np::Challenge c = Must(registry->Issue(ctx, pharmacy), "issue");
    std::string raw(32, '\0');
    // The index goes into the first two bytes so that each token is different: i = 300 gives 44
    // and 1, and i = 999 gives 231 and 3. The other 30 bytes stay zero.
    raw[0] = static_cast<char>(i & 0xff);
    raw[1] = static_cast<char>(i >> 8);
    tokens.push_back(vt::codec::Base64URLEncode(raw));
    const np::Device binding{"", "kasse-" + std::to_string(i), "inst-" + std::to_string(i), "Kasse", {}, std::nullopt};
    Must(registry->Redeem(ctx, pharmacy, c.ID, c.Code, binding, tokens.back()), "redeem");
  }

  // Connects as the application role, like the store under test, and to the same database. Being
  // declared after opened, it is destroyed first, so its connection is closed before the database
  // is dropped.
  Ref ref(server->KeyValue(server->app, opened.db->name()));
  const std::string collection = vt::store::kNetworkPairing.String();
  const std::string purpose = vt::store::DocumentPurpose(vt::store::kNetworkPairing);
  // Start values far above a real time, so the first round always replaces them. Each side keeps
  // its fastest round.
  double authNs = 1e300, refNs = 1e300;
  for (int r = 0; r < rounds; ++r) {
    std::size_t k = 0;
    // The index wraps around the tokens, so successive calls go to different devices and not to
    // one row again and again.
    authNs = std::min(authNs, vt::bench::NsPerOp(seconds, least, [&] {
                        if (!registry->Authenticate(ctx, pharmacy, tokens[k++ % tokens.size()])) Die("authenticate");
                      }));
    // Starts the reference at the first token again, so both sides walk the devices in the same
    // order.
    k = 0;
    refNs = std::min(refNs, vt::bench::NsPerOp(seconds, least, [&] {
                       const std::size_t i = k++ % tokens.size();
                       // The hash is computed inside the timed function, so the reference time
                       // includes it along with the two reads. The row ids are "token:" plus this
                       // hash, then "device:kasse-" plus the index.
                       const std::string hash = np::SecretHash(np::SecretPurpose::kDeviceToken, tokens[i]);
                       for (const std::string& id : {"token:" + hash, "device:kasse-" + std::to_string(i)}) {
                         if (!cipher->Open(pharmacy, purpose, ref.Get(pharmacy.String(), collection, id))) {
                           Die("reference open");
                         }
                       }
                     }));
  }
  std::printf("\ndevice token authentication over %d paired devices (best of %d)\n", devices, rounds);
  std::printf("%-34s %12s %12s  %-28s %7s  %s\n", "operation", "ns/op", "ref ns/op", "reference", "ratio", "target");
  std::printf("%-34s %12.0f %12.0f  %-28s %7.2f  %s\n", "Authenticate", authNs, refNs, "2 primary-key reads, libpq",
              authNs / refNs, "< 3");
  return 0;
}
