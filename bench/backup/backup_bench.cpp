// A manual SQL backup of one pharmacy on the cluster the run script started (VT_PG_* variables): Create
// (export, fsync, full read-back) and the export pass alone into a discarding writer, each beside
// pg_dump --data-only of the same tables into a file in the same run. Goals: Create within 4 times and the
// export within 2 times the dump, and a flat peak resident memory (its growth is printed).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/context.h"
#include "base/io.h"
#include "base/log/logtest.h"
#include "bench/backup_pharmacy.h"
#include "bench/best_time.h"
#include "bench/migrated_store.h"
#include "bench/must.h"
#include "server/app/backups/sql_backups.h"
#include "server/internal/store/sqlbackup/export.h"
#include "server/internal/store/storetest/cipher.h"
#include "server/internal/store/storetest/storetest.h"
#include "server/internal/tenant/tenant.h"

namespace vt = veltrano;
namespace storetest = veltrano::store::storetest;
using veltrano::bench::Die;
using veltrano::bench::Must;

namespace {

// Takes every byte and keeps none.
class discard final : public vt::io::Writer {
 public:
  vt::Result<std::size_t> Write(std::span<const char> data) override {
    bytes += data.size();
    return data.size();
  }
  std::size_t bytes = 0;
};

// ru_maxrss is a high-water mark that never falls, so the difference of two calls shows only
// growth beyond the earlier peak. Linux counts it in kilobytes: 204800 gives 200.0. RUSAGE_SELF
// leaves out child processes, so pg_dump's own memory never enters the figure.
double peakMB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// pg_dump --data-only of the store's three tables into out, as the superuser (row security binds the others).
void Dump(const storetest::Server& server, const std::string& db, const std::string& out) {
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  // The password is set in the child alone, so this process keeps its environment. The arguments
  // go straight to pg_dump without a shell, so paths and names need no quoting.
  if (pid == 0) {
    ::setenv("PGPASSWORD", server.superuser.password.c_str(), 1);
    ::execlp("pg_dump", "pg_dump", "--data-only", "-h", server.host.c_str(), "-p", server.port.c_str(), "-U",
             server.superuser.user.c_str(), "-d", db.c_str(), "-t", "public.documents", "-t", "public.document_index",
             "-t", "public.journal", "-f", out.c_str(), static_cast<char*>(nullptr));
    // Reached only when execlp could not start pg_dump. _Exit skips the exit handlers and the
    // stdio buffers copied from the parent, which would otherwise run or be written twice; the 127
    // makes the parent's check below fail.
    std::_Exit(127);
  }
  int status = 0;
  // WEXITSTATUS has a meaning only after WIFEXITED, so a child ended by a signal is caught by the
  // middle test.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Die("pg_dump failed (is it on PATH?)");
}

}  // namespace

int main(int argc, char** argv) {
  vt::bench::name = "bench backup";
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  const vt::bench::BackupSizes sz = vt::bench::BackupSizesFor(tiny);
  auto server = storetest::FromEnvironment();
  if (!server) Die("no PostgreSQL (VT_PG_* variables): run through scripts/bench");
  const vt::tenant::ID t = vt::tenant::MustParse("bench-backup");
  auto migrated = Must(vt::bench::OpenBackupPharmacy(*server, "bench_backup", t, sz), "benchmark pharmacy");
  // A reference into migrated, which holds the database and must therefore outlive every use of
  // db.
  const auto& db = migrated.db;
  std::shared_ptr<vt::store::Store> st = migrated.store;

  // The process id keeps the files of two runs at the same time apart.
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("veltrano-bench-backup-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  auto clock = std::make_shared<vt::time::FakeClock>(vt::time::Date(2026, 3, 10, 12, 0, 0));
  auto backups = vt::app::newSQLBackups(st, dir + "/backups", false, std::string(32, 'k'), clock,
                                        vt::log::Logger(std::make_shared<vt::log::Recorder>()), 0);
  // Limits the backup to the platform scope and the seeded pharmacy. The lambda holds its own copy
  // of t.
  backups->scopes = [t](const vt::Context&) -> vt::Result<std::vector<vt::tenant::ID>> {
    return std::vector<vt::tenant::ID>{vt::tenant::PlatformScope, t};
  };

  // Taken after seeding and before the first Create, so the memory the fill needed counts as the
  // baseline. The order of the three readings matters: an export that needs no more than Create
  // did shows +0.0.
  const double seeded = peakMB();
  std::int64_t size = 0;
  const double create = vt::bench::best(sz.rounds, [&] {
    // The clock moves only here, so each Create runs at a time of its own, the first at 12:00:01.
    clock->Advance(std::chrono::seconds(1));
    size = Must(backups->Create(vt::Context()), "create").SizeBytes;
  });
  const double afterCreate = peakMB();
  std::size_t exported = 0;
  const double exportOnly = vt::bench::best(sz.rounds, [&] {
    // A new writer for each run, so bytes starts at zero and exported holds the size of one pass,
    // not a sum.
    discard out;
    vt::store::sqlbackup::Source source;
    source.Pharmacy = t;
    source.Program = "bench";
    source.Now = clock->Now();
    Must(vt::store::sqlbackup::Export(vt::Context(), st.get(), &out, source), "export");
    exported = out.bytes;
  });
  const double afterExport = peakMB();
  std::uintmax_t dumped = 0;
  // The time includes starting pg_dump and its connection. Dump waits for the child, so the file
  // is complete when its size is read.
  const double dump = vt::bench::best(sz.rounds, [&] {
    Dump(*server, db->name(), dir + "/dump.sql");
    dumped = std::filesystem::file_size(dir + "/dump.sql");
  });

  std::printf("\nSQL backup of one pharmacy, %d documents and %d protocol entries on PostgreSQL (fast settings), %s\n",
              sz.documents, sz.journal, tiny ? "tiny: each operation once" : "best of 3 runs per figure");
  std::printf("reference: pg_dump --data-only of documents, document_index and journal into a file, %.1f ms, %.1f MB\n",
              dump, static_cast<double>(dumped) / 1e6);
  std::printf("%-44s %10s %10s %7s  %s\n", "operation", "ms", "ref ms", "ratio", "goal");
  // With 400 ms for Create and 100 ms for the dump the ratio is 4.00, just within the goal. Goals
  // are only printed; a missed one does not change the exit code.
  std::printf("%-44s %10.1f %10.1f %7.2f  %s\n", "Create (export, fsync, full read-back)", create, dump, create / dump,
              "<= 4.00");
  std::printf("%-44s %10.1f %10.1f %7.2f  %s\n", "export pass alone (discarding writer)", exportOnly, dump,
              exportOnly / dump, "<= 2.00");
  // File sizes are in units of 1,000,000 bytes, while the memory figures come from peakMB, which
  // divides kilobytes by 1024.
  std::printf(
      "backup file %.1f MB, export %.1f MB; peak memory %.1f MB after seeding, %+.1f MB by Create, %+.1f MB "
      "by the export (goal: flat)\n",
      static_cast<double>(size) / 1e6, static_cast<double>(exported) / 1e6, seeded, afterCreate - seeded,
      afterExport - afterCreate);
  std::filesystem::remove_all(dir);
  Must(st->Close(), "close");
  return 0;
}
