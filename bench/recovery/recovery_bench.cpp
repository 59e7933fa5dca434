// The proofs of a server recovery over the benchmark pharmacy on the cluster the run script started
// (VT_PG_* variables): the store fingerprint (each journal verified, each document opened once) beside a
// bare libpq read of the rows it must read, in one transaction, and the digest pass over the pharmacy's
// dump beside sha256sum of the same file, each in the same run. The fingerprint reads each journal twice
// (its verification walks the chain before the raw export streams it) and each document twice (the raw
// row, and the same document through the ordinary reader that proves it opens), so the bare read reads
// them twice as well: a read of the raw rows alone would leave those passes out of the reference. Goals:
// the fingerprint within 3 times the read, the digest within 1.5 times sha256sum. Arguments: --tiny,
// --full, or --sized DOCUMENTS ENTRIES.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/context.h"
#include "bench/backup_pharmacy.h"
#include "bench/bare_rows.h"
#include "bench/best_time.h"
#include "bench/migrated_store.h"
#include "bench/must.h"
#include "server/app/recovery/recovery_archive.h"
#include "server/app/recovery/recovery_dump_test.h"
#include "server/internal/store/storetest/cipher.h"
#include "server/internal/store/storetest/storetest.h"
#include "server/internal/tenant/tenant.h"

namespace vt = veltrano;
namespace storetest = veltrano::store::storetest;
using veltrano::bench::Die;
using veltrano::bench::Must;
using veltrano::bench::ReadRows;

namespace {

void Exec(PGconn* c, const char* sql) {
  PGresult* r = PQexec(c, sql);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(std::string(sql) + ": " + PQerrorMessage(c));
  PQclear(r);
}

// What the fingerprint reads of the scopes, in one read-only transaction as the superuser (row security
// binds the others): the journal for its verification, then the documents, index entries and journal
// rows as the store's raw export selects them, and the documents once more as the ordinary reader opens
// them.
std::int64_t BareRead(PGconn* c, const std::vector<vt::tenant::ID>& scopes, std::size_t& bytes) {
  Exec(c, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  std::int64_t rows = 0;
  for (const auto& t : scopes) {
    rows += ReadRows(
        c, "SELECT seq, ref_token, payload, prev_hash, hash, created_at FROM journal WHERE tenant = $1 ORDER BY seq",
        {t.String()}, bytes);
    rows += ReadRows(c,
                     "SELECT collection, id, payload, version, created_at, updated_at FROM documents WHERE tenant = $1 "
                     "ORDER BY collection, id",
                     {t.String()}, bytes);
    rows += ReadRows(c,
                     "SELECT collection, id, field, token FROM document_index WHERE tenant = $1 "
                     "ORDER BY collection, id, field, token",
                     {t.String()}, bytes);
    rows += ReadRows(
        c, "SELECT seq, ref_token, payload, prev_hash, hash, created_at FROM journal WHERE tenant = $1 ORDER BY seq",
        {t.String()}, bytes);
    rows += ReadRows(c,
                     "SELECT id, payload, version, created_at, updated_at FROM documents WHERE tenant = $1 "
                     "ORDER BY collection, id",
                     {t.String()}, bytes);
  }
  Exec(c, "COMMIT");
  return rows;
}

// sha256sum of path, its output dropped.
void Sha256sum(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) std::_Exit(126);
    ::execlp("sha256sum", "sha256sum", path.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Die("sha256sum failed (is it on PATH?)");
}

}  // namespace

int main(int argc, char** argv) {
  vt::bench::name = "bench recovery";
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  vt::bench::BackupSizes sz = vt::bench::BackupSizesFor(tiny);
  // "--sized DOCUMENTS ENTRIES": a smaller pharmacy, for a machine without room or time for the full one.
  if (argc > 3 && std::string_view(argv[1]) == "--sized") sz = {std::atoi(argv[2]), std::atoi(argv[3]), 3};
  auto server = storetest::FromEnvironment();
  if (!server) Die("no PostgreSQL (VT_PG_* variables): run through scripts/bench");
  const vt::tenant::ID t = vt::tenant::MustParse("bench-recovery");
  auto migrated = Must(vt::bench::OpenBackupPharmacy(*server, "bench_recovery", t, sz), "benchmark pharmacy");
  std::shared_ptr<vt::store::Store> st = migrated.store;
  const std::vector<vt::tenant::ID> scopes{vt::tenant::PlatformScope, t};
  const auto ofPharmacy = [&](const vt::Context&, vt::store::Store&) -> vt::Result<std::vector<vt::tenant::ID>> {
    return scopes;
  };

  const double fingerprint = vt::bench::best(
      sz.rounds, [&] { (void)Must(vt::app::storeFingerprint(vt::Context(), st.get(), ofPharmacy), "fingerprint"); });
  PGconn* c = PQconnectdb(server->KeyValue(server->superuser, migrated.db->name()).c_str());
  if (PQstatus(c) != CONNECTION_OK) Die(std::string("connect: ") + PQerrorMessage(c));
  std::int64_t rows = 0;
  std::size_t touched = 0;
  const double bare = vt::bench::best(sz.rounds, [&] { rows = BareRead(c, scopes, touched); });
  PQfinish(c);

  const std::string dir =
      (std::filesystem::temp_directory_path() / ("veltrano-bench-recovery-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  // The digest reads only a file private to this user in a private folder.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  const std::string path = dir + "/pharmacy.dump";
  {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) Die("create " + path);
    Must(vt::app::testing::dumpWriter::write(*st, scopes, "0011223344556677",
                                             [out](std::string_view l) { std::fwrite(l.data(), 1, l.size(), out); }),
         "dump");
    if (std::fclose(out) != 0) Die("write " + path);
    ::chmod(path.c_str(), 0600);
  }
  const double digest =
      vt::bench::best(sz.rounds, [&] { (void)Must(vt::app::nativeBackupDigest(vt::Context(), path), "digest"); });
  const double sum = vt::bench::best(sz.rounds, [&] { Sha256sum(path); });
  const auto dumpBytes = std::filesystem::file_size(path);

  std::printf(
      "\nRecovery proofs over one pharmacy, %d documents and %d protocol entries on PostgreSQL (fast settings), %s\n",
      sz.documents, sz.journal, tiny ? "tiny: each operation once" : "best of 3 runs per figure");
  std::printf(
      "reference: bare libpq read of the %lld rows it reads in one transaction, %.1f ms; sha256sum of the %.1f MB "
      "dump, "
      "%.1f ms\n",
      static_cast<long long>(rows), bare, static_cast<double>(dumpBytes) / 1e6, sum);
  std::printf("%-48s %10s %10s %7s  %s\n", "operation", "ms", "ref ms", "ratio", "goal");
  std::printf("%-48s %10.1f %10.1f %7.2f  %s\n", "storeFingerprint (journals verified, docs opened)", fingerprint, bare,
              fingerprint / bare, "<= 3.00");
  std::printf("%-48s %10.1f %10.1f %7.2f  %s\n", "dump digest pass (owner-only file, 1 GiB bound)", digest, sum,
              digest / sum, "<= 1.50");
  std::filesystem::remove_all(dir);
  Must(st->Close(), "close");
  return 0;
}
