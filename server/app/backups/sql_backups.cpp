/*
 * Writes, lists, prunes, copies and restores the dated SQL backups of one pharmacy. A manual or
 * automatic run holds the operation mutex while it exports into a working file, publishes that
 * without replacing anything, reads it back and prunes; once the mutex is released, the result is
 * announced and copied to an optional second folder. A restore holds the same mutex, spools the
 * upload into the backup folder and restores from that file. The copying mutex guards work in the
 * second folder, and mu_ guards the small status record. The file name is the only index: kind and
 * time are parsed from it.
 */
#include "server/app/backups/sql_backups.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/path.h"
#include "base/rand.h"
#include "base/text.h"
#include "server/app/backups/release_readers.h"
#include "server/app/common/fd_io.h"
#include "server/app/desktop/desktop_continuation.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/config/paths.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/keyvault/keyvault.h"
#include "server/internal/repository/restoredreleases/restoredreleases.h"
#include "server/internal/servermanagement/configuration.h"
#include "server/internal/setup/record_repository.h"
#include "server/internal/store/sqlbackup/reader.h"
#include "server/internal/store/sqlbackup/restore.h"
#include "server/internal/version/version.h"

namespace veltrano::app {
namespace {

constexpr mode_t kSharedDirMode = 0770;
constexpr mode_t kSharedFileMode = 0660;
// Measured from the last modification, so a working file that is still growing does not count as
// stale.
constexpr auto kStaleAfter = std::chrono::hours(6);
// Three looks at the name, with a wait of up to a second between them, so two waits at most.
constexpr int kNameAttempts = 3;

bool digits(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Callers pass at most four characters that digits() has already accepted, so neither a stray
// character nor an overflow can occur here.
int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// The kind word and the 14 digits of a name of the backup form, the digits unchecked as an instant.
struct nameForm {
  // date and clock point into the name that was split and must not outlive it; kind points at a
  // literal.
  std::string_view kind, date, clock;
};
// For "veltrano-manual-20270131-084500.sql" and the suffix ".sql" this gives manual, 20270131 and
// 084500. Every other shape gives nothing, including extra characters before the suffix.
std::optional<nameForm> splitName(std::string_view name, std::string_view suffix) {
  constexpr std::string_view prefix = "veltrano-";
  // The suffixes in use start with a dot, which the prefix does not contain. The two therefore
  // cannot overlap, and both removals below stay within the name.
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(suffix.size());
  std::string_view kind;
  for (std::string_view k : {"auto", "manual"})
    if (name.starts_with(k) && name.size() > k.size() && name[k.size()] == '-') kind = k;
  if (kind.empty()) return std::nullopt;
  name.remove_prefix(kind.size() + 1);
  // Eight digits of date, a hyphen and six digits of clock make 15 characters.
  if (name.size() != 15 || name[8] != '-') return std::nullopt;
  nameForm f{kind, name.substr(0, 8), name.substr(9)};
  if (!digits(f.date, 8) || !digits(f.clock, 6)) return std::nullopt;
  return f;
}

// The form of the working name in publishShared: the final name with ".part" added. As it does not
// end in ".sql", parseBackupName rejects it and an unfinished backup is not listed.
bool workingBackupName(std::string_view name) { return splitName(name, ".sql.part").has_value(); }
bool prefixedDigits(std::string_view name, std::string_view prefix, std::string_view suffix, bool alnum) {
  // The length test demands at least one character between prefix and suffix, and it also keeps
  // the subtraction below from wrapping around.
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
    return false;
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(name.begin(), name.end(), [alnum](char c) {
    return (c >= '0' && c <= '9') || (alnum && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')));
  });
}
bool restoreSpool(std::string_view name) { return prefixedDigits(name, ".restore-", ".part", false); }
bool sharedLeftover(std::string_view name) { return workingBackupName(name) || restoreSpool(name); }
bool privateLeftover(std::string_view name) { return prefixedDigits(name, ".protected-key-", "", true); }
// Matches the names createWorking builds for copyFile; a change to the prefix there must be made
// here too, or abandoned copies are no longer swept.
bool copyLeftover(std::string_view name) { return prefixedDigits(name, ".veltrano-copy-", ".part", false); }

std::string joinPath(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

Error unavailable() { return apperr::New("internal.unavailable"); }
Error notFound() { return apperr::New("resource.not_found"); }
Error busy() { return apperr::New("backup.busy"); }

// A canceled or expired call is passed on as it is by backupPublicError, not logged as a failed
// backup.
bool contextError(const Error& err) { return errors::Is(err, kCanceled) || errors::Is(err, kDeadlineExceeded); }

// An open file: read to its end, closed once.
template <class Stream>
class fdStream final : public Stream {
 public:
  // Takes ownership of the descriptor: it is closed by Close or, at the latest, by the destructor.
  // Copying is ruled out because two owners would close the same number twice.
  explicit fdStream(int fd) : fd_(fd) {}
  ~fdStream() override { (void)Close(); }
  fdStream(const fdStream&) = delete;
  fdStream& operator=(const fdStream&) = delete;
  Result<std::size_t> Read(std::span<char> buf) override {
    if (fd_ < 0) return Fail(errors::New("backup: the file is closed"));
    return fdRead(fd_, buf);
  }
  Error Close() override {
    if (fd_ < 0) return {};
    // The member is set to -1 before the result is known, so a second Close does nothing and
    // cannot hit a descriptor number that has since been reused.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? Error() : errors::FromErrno(errno);
  }

 private:
  int fd_;
};
using backupFile = fdStream<httpapi::ServerBackupStream>;
using restoreFile = fdStream<store::sqlbackup::ReadCloser>;

// A new file in folder named prefix, random decimal digits and suffix, opened for writing.
struct workingFile {
  // A plain holder without a destructor: whoever receives it must close fd and then rename or
  // unlink path.
  int fd = -1;
  std::string path;
};
Result<workingFile> createWorking(std::string_view folder, std::string_view prefix, std::string_view suffix,
                                  mode_t mode) {
  auto bytes = rand::Bytes(8);
  if (!bytes) return Fail(bytes.error());
  // Eight random bytes are folded into one unsigned 64-bit number and written in decimal, at most
  // 20 digits. The digits-only form is what restoreSpool and copyLeftover recognise when they
  // sweep.
  std::uint64_t v = 0;
  for (unsigned char c : *bytes) v = (v << 8) | c;
  workingFile w{-1, joinPath(folder, std::string(prefix) + std::to_string(v) + std::string(suffix))};
  // O_EXCL makes a name collision an error instead of writing into an existing file, and
  // O_NOFOLLOW refuses a symbolic link under that name.
  w.fd = ::open(w.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (w.fd < 0) return Fail(errors::Errorf("backup: create %s: %w", w.path, errors::FromErrno(errno)));
  return w;
}

// Copies in to its end into fd.
Error copyInto(io::Reader& in, int fd) {
  fdWriter out(fd);
  // One buffer of 1 MiB serves the whole copy, so memory use does not depend on the size of the
  // backup.
  std::vector<char> buf(1 << 20);
  // Counts empty reads in a row only; any data sets it back to zero. Without the limit, a reader
  // that keeps returning nothing would hold the loop forever.
  for (int empty = 0;;) {
    auto n = in.Read(buf);
    // End of file arrives as an error value and is the one normal way out of the loop.
    if (!n) return errors::Is(n.error(), errors::kEOF) ? Error() : n.error();
    if (*n == 0) {
      if (++empty == store::sqlbackup::kMaxEmptyReads) return store::sqlbackup::kErrNoProgress;
      continue;
    }
    empty = 0;
    if (auto w = out.Write(std::span<const char>(buf.data(), *n)); !w) return w.error();
  }
}

// Tells a chmod refused for lack of rights, which callers tolerate, from other failures. It
// happens, for example, when the file or folder belongs to another account.
bool lacksPermission(int code) { return code == EPERM || code == EACCES; }

}  // namespace

// Every kind but "manual" is written as "auto", so "automatic" works too. An automatic backup of
// 31 January 2027, 08:45:00 UTC becomes "veltrano-auto-20270131-084500.sql". Fractions of a second
// are lost, which is why callers truncate first.
std::string backupFileName(std::string_view kind, time::Time created) {
  const time::Civil c = time::Fields(created.UTC());
  char buf[64];
  std::snprintf(buf, sizeof buf, "veltrano-%s-%04d%02d%02d-%02d%02d%02d.sql", kind == "manual" ? "manual" : "auto",
                c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// The reverse of backupFileName, and the test for whether a file counts as a backup at all. The
// short word "auto" comes back as "automatic", and the size stays 0 until the caller has looked at
// the file.
std::optional<httpapi::ServerBackup> parseBackupName(std::string_view name) {
  auto f = splitName(name, ".sql");
  if (!f) return std::nullopt;
  const int y = number(f->date.substr(0, 4)), mo = number(f->date.substr(4, 2)), d = number(f->date.substr(6, 2));
  const int h = number(f->clock.substr(0, 2)), mi = number(f->clock.substr(2, 2)), s = number(f->clock.substr(4, 2));
  const time::Time at = time::Date(y, mo, d, h, mi, s);
  // Date normalises out-of-range parts; a valid instant reads back unchanged.
  const time::Civil back = time::Fields(at);
  // For example, 20270230 is normalised to 2 March, so month and day differ from the digits and
  // the name is refused.
  if (back.year != y || back.month != mo || back.day != d || back.hour != h || back.minute != mi || back.second != s)
    return std::nullopt;
  return httpapi::ServerBackup{std::string(name), f->kind == "manual" ? "manual" : "automatic", at, 0};
}

// Returns the platform scope first and the pharmacy last; backupPharmacy relies on that order.
// Depending on what Required reports, the pharmacy comes from the setup record or from the stored
// binding.
Result<std::vector<tenant::ID>> scopesOf(const Context& ctx, const std::shared_ptr<store::Store>& store) {
  servermanagement::StoreReadRepository read(store);
  auto required = read.Required(ctx);
  if (!required) return Fail(errors::Errorf("app: read native backup identity: %w", required.error()));
  tenant::ID pharmacy;
  if (*required) {
    auto record = setup::NewRepository(store)->Load(ctx);
    if (!record)
      return Fail(errors::Errorf("app: this installation has not been set up, so there is nothing to export: %w",
                                 record.error()));
    auto id = tenant::Parse(record->Identity.Tenant.String());
    // An identity that parses but is the platform scope is refused as well, since the result would
    // then list the platform twice and no pharmacy.
    if (!id || id->IsPlatform())
      return Fail(errors::Errorf("app: the setup record names no pharmacy: %w",
                                 id ? errors::New("the platform scope") : id.error()));
    pharmacy = *id;
  } else {
    auto bound = read.LoadBound(ctx);
    if (!bound) return Fail(errors::Errorf("app: read bound backup pharmacy: %w", bound.error()));
    // The code setup.incomplete matters to callers: beforeUpdate, automatic and restoreAllowed
    // treat it as a state, not as a failure.
    if (!bound->second) return Fail(apperr::New("setup.incomplete"));
    pharmacy = bound->first.Tenant;
  }
  return std::vector<tenant::ID>{tenant::PlatformScope, pharmacy};
}

// Best effort: a missing document, broken JSON or an unexpected type gives an empty name and does
// not stop the backup.
std::string boundPharmacyName(const Context& ctx, store::Store& store, const tenant::ID& pharmacy) {
  auto doc = store.Documents().Get(ctx, pharmacy, store::kSettings, "settings");
  if (!doc) return "";
  auto v = json::Parse(std::string_view(doc->Payload.data(), doc->Payload.size()));
  if (!v || !v->IsObject()) return "";
  const json::Value* p = v->Find("pharmacy");
  if (!p || !p->IsObject()) return "";
  // The order is the preference: "name" is used only when "officialName" is missing, not a string
  // or empty.
  for (std::string_view key : {"officialName", "name"}) {
    const json::Value* n = p->Find(key);
    if (n && n->IsString() && !n->Text().empty()) return n->Text();
  }
  return "";
}

Error ensureSharedDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The umask may leave fewer bits than wanted; the chmod below sets them exactly.
  if (ec) return errors::Errorf("app: cannot prepare the folder %s: %w", dir, errors::FromErrno(ec.value()));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return errors::Errorf("app: cannot read the mode of the folder %s: %w", dir, errors::FromErrno(errno));
  // The comparison includes the setuid, setgid and sticky bits, so a folder with mode 02770 also
  // goes on to the chmod.
  if ((st.st_mode & 07777) == kSharedDirMode) return {};
  // A folder whose mode may not be changed is accepted as it is; whether it can be written shows
  // when the working file is created.
  if (::chmod(dir.c_str(), kSharedDirMode) != 0 && !lacksPermission(errno))
    return errors::Errorf("app: cannot share the folder %s with the group: %w", dir, errors::FromErrno(errno));
  return {};
}

// Builds the list from file names and lstat alone, without opening a backup. The result is sorted
// newest first, which prune and Status depend on.
Result<std::vector<httpapi::ServerBackup>> listBackups(const Context& ctx, const std::string& folder) {
  std::vector<httpapi::ServerBackup> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    // A folder that does not exist yet means no backups, not an error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(errors::Errorf("backup: read the folder %s: %w", folder, errors::FromErrno(ec.value())));
  }
  for (const auto& entry : it) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto b = parseBackupName(entry.path().filename().string());
    if (!b) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is passed over like a directory, an empty
    // file or a file that has just vanished.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
    b->SizeBytes = st.st_size;
    out.push_back(std::move(*b));
  }
  std::sort(out.begin(), out.end(), [](const httpapi::ServerBackup& a, const httpapi::ServerBackup& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    // Only an automatic and a manual backup of the same second can tie; by name the manual one
    // then comes first, and the order stays the same on every call.
    return a.Name > b.Name;
  });
  return out;
}

// Errors that already carry an application code, and cancellations, go through unchanged. For
// others the detail goes to the log and the caller gets only backup.failed.
Error backupPublicError(const log::Logger& logger, std::string_view message, const Error& err) {
  if (apperr::From(err)) return err;
  if (contextError(err)) return err;
  logger.Error(message, log::Err(err));
  return apperr::New("backup.failed");
}

// On true the caller owns the mutex and has to release it; create does so by adopting it into a
// lock_guard.
bool lockWithin(const Context& ctx, std::mutex& mu) {
  // Polling keeps the wait bounded by ctx without a second lock that a restore would have to know of.
  for (;;) {
    if (mu.try_lock()) return true;
    // One last attempt after the context ends, so a mutex freed during the final wait is still
    // taken.
    if (ctx.WaitFor(std::chrono::milliseconds(100))) return mu.try_lock();
  }
}

sqlBackups::~sqlBackups() { std::fill(masterKey_.begin(), masterKey_.end(), '\0'); }

std::shared_ptr<sqlBackups> newSQLBackups(std::shared_ptr<store::Store> store, std::string folder, bool isPrivate,
                                          std::string_view masterKey, std::shared_ptr<time::Clock> clock,
                                          std::optional<log::Logger> logger, int keepAutomatic) {
  auto s = std::make_shared<sqlBackups>();
  s->store_ = std::move(store);
  s->dir_ = std::move(folder);
  s->private_ = isPrivate;
  s->now_ = clock ? std::move(clock) : time::SystemClock();
  s->log_ = logger ? *logger : log::Default();
  s->wait = waitFor;
  s->platform = std::string(config::CurrentPlatform());
  // Zero or a negative number selects the default of 14; installationBackups passes 0 for this
  // reason.
  s->keepAutomatic_ = keepAutomatic > 0 ? keepAutomatic : 14;
  s->keepManual_ = 30;
  // The readers are held as members and handed to each attestor, so they can be replaced on the
  // object without touching the export.
  s->batches = readableBatches;
  s->productTypes = allProductTypes;
  auto key = crypto::NewMasterKey(masterKey);
  // A master key that is refused does not make construction fail: the object comes back with no
  // key and no key ID.
  if (!key) return s;
  s->keyID_ = key->ID().String();
  s->masterKey_ = std::string(masterKey);
  return s;
}

std::shared_ptr<sqlBackups> installationBackups(std::shared_ptr<store::Store> store, const Options& options) {
  const config::Config& inner = options.Config.Inner();
  std::string folder;
  // With a blank data directory the folder stays empty. Joining anyway would give a path relative
  // to the working directory.
  if (inner.DataDir.find_first_not_of(" \t\r\n\f\v") != std::string::npos)
    folder = joinPath(inner.DataDir, kBackupsFolderName);
  return newSQLBackups(std::move(store), std::move(folder), options.Config.PersonalInstallation(), inner.MasterKey,
                       nullptr, options.Logger, 0);
}

// Runs before each write and each spool, so a folder deleted while the server runs is dealt with
// on the next use.
Error sqlBackups::prepareDir() {
  if (private_) return keyvault::EnsurePrivateDirectory(dir_);
  return ensureSharedDir(dir_);
}

Result<sqlBackups::pharmacy> sqlBackups::backupPharmacy(const Context& ctx) {
  auto found = scopes ? scopes(ctx) : scopesOf(ctx, store_);
  if (!found) return Fail(found.error());
  if (found->empty()) return Fail(apperr::New("setup.incomplete"));
  // The last scope is the pharmacy, as scopesOf orders them; a replacement set in scopes must keep
  // to that order.
  pharmacy p{found->back(), ""};
  p.name = boundPharmacyName(ctx, *store_, p.id);
  return p;
}

// Writes under a working name, flushes, and only then gives the file its final name, so a reader
// of the folder does not meet half a backup under a valid name. The target must lie in dir_,
// because that is the folder flushed at the end.
Error sqlBackups::publishShared(const std::string& target, const backupProducer& producer) {
  const std::string working = target + ".part";
  const int fd = ::open(working.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kSharedFileMode);
  if (fd < 0) {
    // The working name is derived from the target, so a second writer for the same second fails
    // here. The function returns without unlinking, because the working file belongs to the other
    // writer.
    if (errno == EEXIST) return kErrBackupNameTaken;
    return errors::Errorf("backup: create %s: %w", working, errors::FromErrno(errno));
  }
  // Holds the first failure; later steps still run, so the descriptor gets closed, but they do not
  // overwrite the original cause.
  Error failed;
  {
    fdWriter out(fd);
    failed = producer(out);
  }
  // Flushing comes before the rename: otherwise a power cut could leave the final name on a file
  // whose contents never reached the disk.
  if (::fsync(fd) != 0 && !failed) failed = errors::Errorf("backup: flush %s: %w", working, errors::FromErrno(errno));
  if (::close(fd) != 0 && !failed) failed = errors::Errorf("backup: close %s: %w", working, errors::FromErrno(errno));
  if (!failed) {
    // Publishing never replaces: a file that appeared under the name in the meantime stays as it is.
    if (::renameat2(AT_FDCWD, working.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) {
        failed = kErrBackupNameTaken;
      } else if (errno == EINVAL || errno == ENOSYS) {
        // Some file systems do not support RENAME_NOREPLACE. A hard link is the substitute, since
        // link also fails with EEXIST when the name exists; the working name is dropped
        // afterwards.
        if (::link(working.c_str(), target.c_str()) != 0)
          failed = errno == EEXIST ? kErrBackupNameTaken
                                   : errors::Errorf("backup: publish %s: %w", target, errors::FromErrno(errno));
        else
          (void)::unlink(working.c_str());
      } else {
        failed = errors::Errorf("backup: publish %s: %w", target, errors::FromErrno(errno));
      }
    }
  }
  if (failed) {
    // Only the working file is removed. A file already standing under the target name is left
    // alone.
    if (::unlink(working.c_str()) != 0 && errno != ENOENT)
      log_.Error("backup: the unfinished backup could not be removed and must not be used",
                 log::String("path", working), log::Err(errors::FromErrno(errno)));
    return failed;
  }
  // The new directory entry reaches the disk only when the folder itself is flushed. Errors are
  // ignored here, as the backup is already published.
  if (const int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    (void)::close(dfd);
  }
  // The mode given to open is reduced by the umask, so the group's write bit may be missing until
  // it is set here.
  if (::chmod(target.c_str(), kSharedFileMode) != 0 && !lacksPermission(errno))
    log_.Warn("backup: the file could not be shared with the pharmacy's group", log::String("path", target),
              log::Err(errors::FromErrno(errno)));
  return {};
}

Error sqlBackups::publishPrivate(const std::string& target, const backupProducer& producer) {
  Error err = keyvault::CreateCiphertextStream(target, [&](io::Writer& out) { return producer(out); });
  // Translated so that a taken name looks the same to create and automatic, whichever way the file
  // was published.
  if (errors::Is(err, keyvault::kErrKeyExists)) return kErrBackupNameTaken;
  return err;
}

Result<sqlBackups::openedFile> sqlBackups::openFile(std::string_view name) {
  // The strict name form comes first: a name with a slash or a parent reference does not parse and
  // cannot lead out of the folder.
  if (!parseBackupName(name)) return Fail(notFound());
  const std::string path = joinPath(dir_, name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(notFound());
  if (private_) {
    if (Error err = keyvault::ValidatePrivateFile(path)) return Fail(err);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(errors::Errorf("backup: open %s: %w", path, errors::FromErrno(errno)));
  // The descriptor passes to the caller, which must wrap or close it; verify, copyFile and Open
  // each put it into a backupFile.
  return openedFile{fd, static_cast<std::int64_t>(st.st_size)};
}

// Reads the published file back through the same reader that copyFile uses for copies. The header
// is dropped; what counts is that the read succeeds, and the size is returned for the listing.
Result<std::int64_t> sqlBackups::verify(const std::string& name) {
  auto opened = openFile(name);
  if (!opened) return Fail(opened.error());
  backupFile file(opened->fd);
  auto header = store::sqlbackup::Read(file, nullptr);
  if (!header) return Fail(header.error());
  return opened->size;
}

// With keepAutomatic_ at 2 and backups on day 5 at 10, 9 and 8 o'clock, then one each on days 4
// and 3: the first two use up the allowance, and the first also takes day 5. The one from 8
// o'clock goes, day 4 takes the last day and stays, and day 3 goes.
void sqlBackups::prune(const std::string& folder, std::string_view kind) {
  // Lists under a context of its own, so cancelling the request that made the backup does not stop
  // the pruning.
  auto list = listBackups(Context(), folder);
  if (!list) {
    log_.Warn("backup: the folder cannot be read, so nothing was pruned", log::String("folder", folder),
              log::Err(list.error()));
    return;
  }
  const bool manual = kind == "manual";
  // Callers pass either "auto" or "automatic", while the list holds the long word, so the kind is
  // mapped before comparing.
  const std::string_view listedKind = manual ? "manual" : "automatic";
  int allowance = manual ? keepManual_ : keepAutomatic_;
  // Automatic backups also keep the newest of each of their newest days, so that a morning of restarts
  // cannot push the earlier days out.
  int days = manual ? 0 : keepAutomatic_;
  std::set<std::int64_t> daysSeen;
  for (const auto& b : *list) {
    if (b.Kind != listedKind) continue;
    bool keep = false;
    if (allowance > 0) {
      --allowance;
      keep = true;
    }
    // Whole days since 1970 in UTC, so a day changes at midnight UTC and not at local midnight.
    const std::int64_t day = b.CreatedAt.Unix() / 86400;
    // Runs for backups the allowance has already kept as well, so their days count towards the
    // limit. As the list is newest first, the first backup met on a day is its newest.
    if (days > 0 && !daysSeen.contains(day)) {
      daysSeen.insert(day);
      --days;
      keep = true;
    }
    if (keep) continue;
    if (::unlink(joinPath(folder, b.Name).c_str()) != 0 && errno != ENOENT)
      log_.Warn("backup: an old backup could not be removed", log::String("file", b.Name),
                log::Err(errors::FromErrno(errno)));
  }
}

// The caller must hold operation. The steps run in a fixed order: prepare the folder, find the
// pharmacy, export and publish, read back, and prune last.
Result<httpapi::ServerBackup> sqlBackups::write(const Context& ctx, std::string_view kind) {
  if (Error err = prepareDir()) return Fail(err);
  auto pharmacy = backupPharmacy(ctx);
  if (!pharmacy) return Fail(pharmacy.error());
  const time::Time now = now_->Now();
  // Cut to the second because the name holds no more; the returned time then equals the one
  // parseBackupName later reads from the file.
  const time::Time created = now.UTC().Truncate(std::chrono::seconds(1));
  const std::string name = backupFileName(kind, created);
  const std::string target = joinPath(dir_, name);

  store::sqlbackup::Source source;
  source.Pharmacy = pharmacy->id;
  source.PharmacyName = pharmacy->name;
  source.Program = version::Current().Version;
  source.MasterKeyID = keyID_;
  source.Now = now;
  source.Attest = attestor(pharmacy->id);

  store::sqlbackup::Header header;
  // Runs inside the publish call, which supplies the writer. The header is carried out by
  // reference and holds real values only after the producer has succeeded.
  const backupProducer producer = [&](io::Writer& out) -> Error {
    auto h = store::sqlbackup::Export(ctx, store_.get(), &out, source);
    if (!h) return h.error();
    header = std::move(*h);
    return {};
  };
  if (Error err = private_ ? publishPrivate(target, producer) : publishShared(target, producer)) return Fail(err);

  // Called between publishing and reading back, if set, with the path of the finished file.
  if (beforeVerify) beforeVerify(target);
  auto size = verify(name);
  if (!size) {
    // The file already carries its final name and would be listed as a usable backup, so it has to
    // go when it does not read back.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT)
      log_.Error("backup: a backup that failed verification could not be removed and must not be used",
                 log::String("path", target), log::Err(errors::FromErrno(errno)));
    return Fail(errors::Errorf("backup: %s does not read back: %w", name, size.error()));
  }
  const std::string_view kindWord = kind == "manual" ? "manual" : "automatic";
  log_.Info("backup written", log::String("path", target), log::String("kind", std::string(kindWord)),
            log::Int64("documents", header.Documents), log::Int64("protocolEntries", header.JournalEntries),
            log::String("protocolHead", header.JournalHead));
  // Only reached once the new backup has been read back, so a failed run does not cost an older
  // backup.
  prune(dir_, kind);
  return httpapi::ServerBackup{name, std::string(kindWord), created, *size};
}

// If the name for 10:00:00 exists and the clock says 10:00:00.300, this waits 700 ms and tries the
// name for 10:00:01. The caller holds operation during the wait.
Error sqlBackups::awaitFreeName(const Context& ctx, std::string_view kind) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const time::Time now = now_->Now();
    const time::Time cut = now.UTC().Truncate(std::chrono::seconds(1));
    struct stat st {};
    // Any lstat failure counts as a free name. That is enough here, because publishing still
    // refuses a name that is taken.
    if (::lstat(joinPath(dir_, backupFileName(kind, cut)).c_str(), &st) != 0) return {};
    if (attempt + 1 == kNameAttempts) break;
    if (Error err = wait(ctx, cut.Add(std::chrono::seconds(1)).Sub(now))) return err;
  }
  return kErrBackupNameTaken;
}

// The lock callback must return true only with operation held, since the mutex is adopted below.
// Create passes a single attempt, beforeUpdate a bounded wait.
Result<httpapi::ServerBackup> sqlBackups::create(const Context& ctx, const std::function<bool()>& lock) {
  if (!usable()) return Fail(unavailable());
  if (!lock()) return Fail(busy());
  // The lambda limits how long operation is held: it is released before the announcement and the
  // copy, so a slow second folder does not block the next backup or a restore.
  Result<httpapi::ServerBackup> made = [&]() -> Result<httpapi::ServerBackup> {
    std::lock_guard held(operation, std::adopt_lock);
    if (Error err = awaitFreeName(ctx, "manual")) return Fail(err);
    return write(ctx, "manual");
  }();
  if (!made) {
    if (errors::Is(made.error(), kErrBackupNameTaken)) {
      log_.Warn("backup: the manual backup's name is taken by another file; nothing was replaced",
                log::String("dir", dir_));
      // To the caller a taken name is the same as a running backup: nothing was written and a
      // later attempt may succeed.
      return Fail(busy());
    }
    return Fail(backupPublicError(log_, "backup: the manual backup failed", made.error()));
  }
  publishBackups();
  // The copy returns nothing; its failure shows in the log and in Status, while the manual backup
  // still counts as made.
  copyToSecondary(ctx, made->Name, "manual", made->CreatedAt, made->SizeBytes);
  return made;
}

Result<httpapi::ServerBackup> sqlBackups::Create(const Context& ctx) {
  return create(ctx, [this] { return operation.try_lock(); });
}

// A failure returned here means there is no fresh backup. Unlike Create, it waits for a running
// operation as long as the context allows.
Error sqlBackups::beforeUpdate(const Context& ctx) {
  if (usable()) {
    auto found = scopes ? scopes(ctx) : scopesOf(ctx, store_);
    if (!found && apperr::HasCode(found.error(), "setup.incomplete")) {
      log_.Info("backup: no backup before the update, the Server is not set up yet");
      // Before setup there is no pharmacy to back up, so this counts as success; other lookup
      // errors fall through to create, which reports them.
      return {};
    }
  }
  auto made = create(ctx, [&] { return lockWithin(ctx, operation); });
  return made ? Error() : made.error();
}

Result<std::vector<httpapi::ServerBackup>> sqlBackups::List(const Context& ctx) {
  if (!usable()) return Fail(unavailable());
  return listBackups(ctx, dir_);
}

Result<httpapi::ServerBackupDownload> sqlBackups::Open(const Context&, std::string_view name) {
  if (!usable()) return Fail(unavailable());
  auto parsed = parseBackupName(name);
  if (!parsed) return Fail(notFound());
  auto opened = openFile(name);
  if (!opened) {
    // Not found is passed on unlogged; other reasons are logged and hidden behind a public code.
    if (apperr::HasCode(opened.error(), "resource.not_found")) return Fail(opened.error());
    return Fail(backupPublicError(log_, "backup: a backup file could not be opened", opened.error()));
  }
  parsed->SizeBytes = opened->size;
  // From here on the stream owns the descriptor and closes it when the download is destroyed.
  return httpapi::ServerBackupDownload{std::make_unique<backupFile>(opened->fd), std::move(*parsed)};
}

store::sqlbackup::AttestFunc sqlBackups::attestor(const tenant::ID& pharmacy) const {
  // The function object shares ownership, so the attestor lives as long as any copy of the
  // function, beyond the end of this call.
  auto attest = std::make_shared<releaseAttestor>(masterKey_, store_, pharmacy, batches, productTypes);
  return [attest](const Context& ctx, store::Store& tx) { return attest->Attest(ctx, tx); };
}

void sqlBackups::publishBackups() {
  // A store without a change feed is accepted; the announcement is then simply left out.
  if (auto feed = datachanges::FromStore(store_.get())) feed->Publish(tenant::PlatformScope, {"backups"});
}

// Removes only regular files whose name fits the pattern and whose last change is older than
// kStaleAfter. The age matters because operation is not held here and a backup may be in progress.
void sqlBackups::sweepFolder(const std::string& folder, bool (*pattern)(std::string_view)) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  const time::Time limit = now_->Now().Add(-std::chrono::duration_cast<time::Duration>(kStaleAfter));
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!pattern(name)) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!time::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Before(limit)) continue;
    if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT)
      log_.Warn("backup: a stale working file could not be removed", log::String("file", name),
                log::Err(errors::FromErrno(errno)));
  }
}

void sqlBackups::sweepLeftovers(const Context& ctx) {
  sweepFolder(dir_, sharedLeftover);
  if (private_) sweepFolder(dir_, privateLeftover);
  // Holding copying keeps the sweep of the second folder apart from a copy made by this object.
  std::lock_guard held(copying);
  if (auto second = SecondaryFolder(ctx); second && !second->empty()) sweepFolder(*second, copyLeftover);
}

// The second folder.

std::string secondaryFolderSyntax(std::string_view path, std::string_view platform) {
  // The limit counts bytes, not characters, so a path with umlauts reaches it sooner.
  if (path.size() > 1024) return "invalid";
  // The cast matters where char is signed: bytes of UTF-8 letters would otherwise be negative and
  // be taken for control characters.
  if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; }))
    return "invalid";
  if (platform != "windows") return path.starts_with('/') ? "" : "not_absolute";
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // "C:\backups" passes; "C:backups" does not, because without the separator it is relative to the
  // current folder of that drive.
  if (path.size() >= 3 && letter(path[0]) && path[1] == ':' && separator(path[2])) return "";
  // \\server\share: a server name, one separator and a share name of at least one character each.
  if (path.size() < 2 || !separator(path[0]) || !separator(path[1])) return "not_absolute";
  std::size_t i = 2;
  const std::size_t server = i;
  while (i < path.size() && !separator(path[i])) ++i;
  if (i == server || i == path.size()) return "not_absolute";
  ++i;
  if (i == path.size() || separator(path[i])) return "not_absolute";
  return "";
}

// Tries a real write instead of reading mode bits, which say nothing about a read-only mount or a
// full disk. An empty result means the folder can be used; otherwise it is the reason word for the
// refusal.
std::string writableFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? "missing" : "not_writable";
  if (!S_ISDIR(st.st_mode)) return "not_directory";
  auto suffix = rand::HexToken(8);
  if (!suffix) return "not_writable";
  const std::string probe = joinPath(path, ".veltrano-write-check-" + *suffix);
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "not_writable";
  fdWriter out(fd);
  // Writing, closing and removing are each carried out before the results are combined, so a
  // failed write does not leave the probe file behind.
  const bool written = static_cast<bool>(out.Write(std::string_view("veltrano")));
  const bool closed = ::close(fd) == 0;
  const bool removed = ::unlink(probe.c_str()) == 0;
  return written && closed && removed ? "" : "not_writable";
}

Error secondaryFolderRefusal(std::string_view reason) {
  return apperr::New("backup.secondary_folder_unavailable")
      .WithParams(apperr::MustParams({{"reason", std::string(reason)}}));
}

Result<std::string> sqlBackups::SecondaryFolder(const Context& ctx) {
  if (!usable()) return Fail(unavailable());
  auto doc = store_->Documents().Get(ctx, tenant::PlatformScope, store::kSettings, std::string(kSecondaryFolderRecord));
  if (!doc) {
    // No record means no second folder was ever set, which reads the same as an empty path.
    if (errors::Is(doc.error(), store::kErrNotFound)) return std::string();
    return Fail(backupPublicError(log_, "backup: the second folder setting cannot be read", doc.error()));
  }
  const auto damaged = [&] {
    return backupPublicError(log_, "backup: the second folder setting is damaged", errors::New("unreadable record"));
  };
  auto v = json::Parse(std::string_view(doc->Payload.data(), doc->Payload.size()));
  if (!v || !v->IsObject()) return Fail(damaged());
  // Version 0 is not valid, so a record without a version, or with null there, ends as damaged at
  // the check below. A missing path with version 1 means no second folder.
  storedSecondaryFolder record{0, ""};
  if (const json::Value* version = v->Find("version"); version && !version->IsNull()) {
    auto n = version->IsNumber() ? version->Int64() : Result<std::int64_t>(Fail(errors::New("not a number")));
    if (!n) return Fail(damaged());
    record.version = *n;
  }
  if (const json::Value* p = v->Find("path"); p && !p->IsNull()) {
    if (!p->IsString()) return Fail(damaged());
    record.path = p->Text();
  }
  if (record.version != 1) return Fail(damaged());
  return record.path;
}

// An empty or blank request turns the second folder off and skips the checks. Otherwise syntax,
// difference from the main folder and a trial write are checked in that order, before anything is
// saved.
Error sqlBackups::SetSecondaryFolder(const Context& ctx, std::string_view requested) {
  if (!usable()) return unavailable();
  std::string folder(text::TrimSpace(requested));
  if (!folder.empty()) {
    const std::string word = secondaryFolderSyntax(folder, platform);
    if (!word.empty()) return secondaryFolderRefusal(word);
    folder = path::Clean(folder);
    // Compares the cleaned texts without regard to case, so a trailing slash or different capitals
    // do not hide that it is the same folder.
    if (text::EqualFold(folder, path::Clean(dir_))) return secondaryFolderRefusal("same_as_primary");
    if (const std::string refusal = writableFolder(folder); !refusal.empty()) return secondaryFolderRefusal(refusal);
  }
  // Read before the save, because afterwards the old value is gone. An error is not returned: an
  // unreadable old setting can still be replaced and counts as changed.
  auto before = SecondaryFolder(ctx);
  json::Writer w;
  w.BeginObject();
  w.Key("version");
  w.Int(1);
  w.Key("path");
  w.String(folder);
  w.EndObject();
  if (w.Failed()) return apperr::Internal(w.Err());
  auto put = store_->Documents().Put(ctx, tenant::PlatformScope, store::kSettings,
                                     store::PutRequest{std::string(kSecondaryFolderRecord), w.Take(), {}, -1});
  if (!put) return backupPublicError(log_, "backup: the second folder setting cannot be saved", put.error());
  // The last copy's time, name and outcome describe the previous folder. Saving the same folder
  // again keeps them.
  if (!before || *before != folder) {
    std::lock_guard held(mu_);
    state_.lastCopyAt = time::Time();
    state_.lastCopyName.clear();
    state_.lastCopyFailed = false;
  }
  log_.Info("backup: second folder configured", log::Bool("configured", !folder.empty()));
  return {};
}

void sqlBackups::copyToSecondary(const Context& ctx, const std::string& name, std::string_view kind, time::Time,
                                 std::int64_t) {
  auto folder = SecondaryFolder(ctx);
  if (!folder || folder->empty()) return;
  // A mutex separate from operation: copies run one at a time, while new backups can still be
  // written.
  std::lock_guard held(copying);
  const Error err = copyFile(name, *folder);
  {
    // mu_ is held only for these assignments, not during the copy, so Status does not wait for a
    // slow folder.
    std::lock_guard record(mu_);
    state_.lastCopyAt = now_->Now().UTC();
    state_.lastCopyName = name;
    state_.lastCopyFailed = static_cast<bool>(err);
  }
  if (err) {
    log_.Warn("backup: the copy to the second folder failed", log::String("file", name), log::Err(err));
    return;
  }
  // Skipped after a failed copy, so a folder that no longer accepts files keeps the copies it has.
  prune(*folder, kind);
}

// Copies into a hidden working file, flushes it, reads it back through a new descriptor and only
// then renames it. A failure on the way removes the working file and leaves the folder's finished
// copies as they were.
Error sqlBackups::copyFile(const std::string& name, const std::string& folder) {
  auto opened = openFile(name);
  if (!opened) return opened.error();
  backupFile source(opened->fd);
  auto working = createWorking(folder, ".veltrano-copy-", ".part", 0600);
  if (!working) return working.error();
  Error failed = copyInto(source, working->fd);
  if (::fsync(working->fd) != 0 && !failed)
    failed = errors::Errorf("backup: flush %s: %w", working->path, errors::FromErrno(errno));
  if (::close(working->fd) != 0 && !failed)
    failed = errors::Errorf("backup: close %s: %w", working->path, errors::FromErrno(errno));
  if (!failed) {
    if (beforeVerify) beforeVerify(working->path);
    const int fd = ::open(working->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      failed = errors::Errorf("backup: open %s: %w", working->path, errors::FromErrno(errno));
    } else {
      backupFile copy(fd);
      if (auto header = store::sqlbackup::Read(copy, nullptr); !header)
        failed = errors::Errorf("backup: the copy %s does not read back: %w", working->path, header.error());
    }
  }
  // Unlike publishShared, this rename replaces a file of the same name, so a repeated copy
  // overwrites the earlier one.
  if (!failed && ::rename(working->path.c_str(), joinPath(folder, name).c_str()) != 0)
    failed = errors::Errorf("backup: publish the copy %s: %w", joinPath(folder, name), errors::FromErrno(errno));
  if (failed && ::unlink(working->path.c_str()) != 0 && errno != ENOENT)
    log_.Error("backup: an unfinished copy could not be removed and must not be used",
               log::String("path", working->path), log::Err(errors::FromErrno(errno)));
  return failed;
}

// Restore and status.

Error restorePublicError(const log::Logger& logger, const Error& err) {
  // Specific restore refusals are matched first and get codes of their own; what remains goes to
  // backupPublicError.
  if (errors::Is(err, store::sqlbackup::kErrUnsupportedFormat)) return apperr::New("backup.unsupported_version");
  if (errors::Is(err, store::sqlbackup::kErrNotComplete) || errors::Is(err, store::kErrJournalChainBroken)) {
    logger.Warn("backup: a restore was refused because the file is not a complete, unchanged backup", log::Err(err));
    return apperr::New("backup.invalid_file");
  }
  if (errors::Is(err, store::sqlbackup::kErrOtherPharmacy)) return apperr::New("backup.pharmacy_mismatch");
  // A record that already exists means the same to the user as an installation that is not empty,
  // so both give one code.
  if (errors::Is(err, store::sqlbackup::kErrNotEmpty) || errors::Is(err, store::kErrAlreadyExists)) {
    logger.Info("backup: a restore was refused because the installation holds pharmacy data",
                log::String("reason", err.Text()));
    return apperr::New("backup.installation_not_empty");
  }
  return backupPublicError(logger, "backup: the restore failed", err);
}

// Stores the upload under a name restoreSpool recognises, so a later sweep finds it if the process
// dies. On success the caller owns the file and must remove it.
Result<std::string> sqlBackups::spool(io::Reader& stream) {
  if (Error err = prepareDir()) return Fail(err);
  auto working = createWorking(dir_, ".restore-", ".part", 0600);
  if (!working) return Fail(working.error());
  Error failed = copyInto(stream, working->fd);
  if (::close(working->fd) != 0 && !failed)
    failed = errors::Errorf("backup: close %s: %w", working->path, errors::FromErrno(errno));
  if (failed) {
    if (::unlink(working->path.c_str()) != 0 && errno != ENOENT)
      log_.Error("backup: an uploaded backup could not be removed", log::String("path", working->path),
                 log::Err(errors::FromErrno(errno)));
    return Fail(failed);
  }
  return working->path;
}

Result<httpapi::ServerRestoreResult> sqlBackups::Restore(const Context& ctx, io::Reader* stream) {
  if (!usable() || stream == nullptr) return Fail(unavailable());
  // Does not wait: a running backup or restore gives busy at once. The lock is then held until the
  // function returns.
  if (!operation.try_lock()) return Fail(busy());
  std::lock_guard held(operation, std::adopt_lock);
  auto pharmacy = backupPharmacy(ctx);
  if (!pharmacy)
    return Fail(backupPublicError(log_, "backup: the restore cannot find the bound pharmacy", pharmacy.error()));
  auto spooled = spool(*stream);
  if (!spooled) return Fail(restorePublicError(log_, spooled.error()));
  const std::string file = *spooled;
  const auto removeSpool = [&] {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      log_.Error("backup: an uploaded backup could not be removed", log::String("path", file),
                 log::Err(errors::FromErrno(errno)));
  };
  auto restored = store::sqlbackup::Restore(
      ctx, store_.get(), pharmacy->id,
      [&file]() -> Result<std::unique_ptr<store::sqlbackup::ReadCloser>> {
        // The restore receives a function and not a stream, so it can open the spooled file afresh
        // whenever it needs to read from the start.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return Fail(errors::Errorf("backup: open %s: %w", file, errors::FromErrno(errno)));
        return std::unique_ptr<store::sqlbackup::ReadCloser>(std::make_unique<restoreFile>(fd));
      },
      [](const Context& c, store::Store& tx, const store::sqlbackup::Header& header) {
        // Works on the store passed in as tx, so the note about restored releases is written
        // through the restore's own transaction.
        return repository::restoredreleases::Record(c, tx, header);
      });
  // Comes before the result is checked, so the upload is removed after success and failure alike.
  removeSpool();
  if (!restored) return Fail(restorePublicError(log_, restored.error()));
  // Done only after a successful restore, so that release data held in memory is not used against
  // the restored records.
  if (auto releases = repository::restoredreleases::For(store_)) releases->Invalidate(pharmacy->id);
  if (auto feed = datachanges::FromStore(store_.get()))
    feed->Publish(pharmacy->id,
                  {"orders", "prescriptions", "inventory", "protocols", "batch-production", "product-types", "printing",
                   "settings", "accounts", "staff", "consumables", "stations", "shipping", "analytics"});
  const store::sqlbackup::Header& h = restored->Header;
  // Filled by position, so the order must match the struct. An empty key ID in the file does not
  // count as the same master key, even when this object has none either.
  httpapi::ServerRestoreResult result{h.Pharmacy,
                                      h.CreatedAt,
                                      h.Program,
                                      restored->Restored,
                                      restored->Kept,
                                      restored->JournalEntries,
                                      !h.MasterKeyID.empty() && h.MasterKeyID == keyID_,
                                      false};
  log_.Info("backup restored", log::String("actor", "admin"), log::String("pharmacy", h.Pharmacy),
            log::Time("backupCreatedAt", h.CreatedAt), log::String("program", h.Program),
            log::Int64("protocolEntries", result.JournalEntries), log::Int64("kept", result.Kept),
            log::Bool("sameMasterKey", result.ReleaseSignaturesVerifiable));
  return result;
}

// Being blocked is an ordinary answer with a reason word; an Error is returned only when the state
// could not be determined. Nothing is reserved, so Restore makes its own checks.
Result<sqlBackups::restoreCheck> sqlBackups::restoreAllowed(const Context& ctx) {
  auto pharmacy = backupPharmacy(ctx);
  if (!pharmacy) {
    if (apperr::HasCode(pharmacy.error(), "setup.incomplete")) return restoreCheck{false, "setup_incomplete"};
    return Fail(backupPublicError(log_, "backup: the bound pharmacy cannot be read", pharmacy.error()));
  }
  Error err =
      store_->InTx(ctx, [&](store::Store& tx) { return store::sqlbackup::RequireEmpty(ctx, tx, pharmacy->id); });
  if (errors::Is(err, store::sqlbackup::kErrNotEmpty)) return restoreCheck{false, "installation_not_empty"};
  if (err) return Fail(backupPublicError(log_, "backup: the installation cannot be inspected", err));
  return restoreCheck{true, ""};
}

backupState sqlBackups::state() {
  std::lock_guard held(mu_);
  // Returns a copy made under the lock, so the caller can read it without holding mu_.
  return state_;
}

Result<httpapi::ServerBackupStatus> sqlBackups::Status(const Context& ctx) {
  if (!usable()) return Fail(unavailable());
  auto list = listBackups(ctx, dir_);
  if (!list) return Fail(backupPublicError(log_, "backup: the folder cannot be read", list.error()));
  httpapi::ServerBackupStatus status;
  for (const auto& b : *list)
    if (b.Kind == "automatic") {
      // The list is newest first, so the first automatic entry is the latest one.
      status.LastAutomatic = b;
      break;
    }
  // A single snapshot for all fields, so the name, time and outcome of the last copy belong
  // together.
  const backupState run = state();
  status.LastRunAt = run.lastRunAt;
  status.LastRunFailed = run.lastRunFailed;
  status.LastCopyAt = run.lastCopyAt;
  status.LastCopyName = run.lastCopyName;
  status.LastCopyFailed = run.lastCopyFailed;
  if (run.lastCopyFailed) status.LastCopyError = "backup.secondary_folder_unavailable";
  auto folder = SecondaryFolder(ctx);
  if (!folder) return Fail(folder.error());
  status.SecondaryFolder = *folder;
  auto check = restoreAllowed(ctx);
  if (!check) return Fail(check.error());
  status.RestoreAllowed = check->allowed;
  status.RestoreBlocker = check->blocker;
  return status;
}

Result<std::optional<httpapi::ServerBackup>> sqlBackups::automatic(const Context& ctx) {
  // An empty optional means no backup was made and there is nothing to report as a failure.
  if (!usable()) return std::optional<httpapi::ServerBackup>();
  // The automatic run gives way to a running backup or restore instead of waiting for it.
  if (!operation.try_lock()) return std::optional<httpapi::ServerBackup>();
  Result<httpapi::ServerBackup> made = [&] {
    std::lock_guard held(operation, std::adopt_lock);
    return write(ctx, "automatic");
  }();
  // Before setup, or when the name for this second exists, the run counts as skipped: lastRunAt
  // and lastRunFailed keep their values.
  if (!made && (apperr::HasCode(made.error(), "setup.incomplete") || errors::Is(made.error(), kErrBackupNameTaken)))
    return std::optional<httpapi::ServerBackup>();
  if (!made && errors::Is(made.error(), tenant::kErrReserved)) {
    // The demonstration's pharmacy is a reserved rehearsal identifier: its seeded data is made again by
    // the next setup and holds no pharmacy's records. Said once, not as a daily failure.
    if (!rehearsalNoted_.exchange(true)) {
      log_.Info("backup: the demonstration is not backed up automatically: it is a rehearsal", log::Err(made.error()));
    }
    return std::optional<httpapi::ServerBackup>();
  }
  {
    // Recorded for success and failure, and before the error is returned, so Status also shows a
    // failed run.
    std::lock_guard held(mu_);
    state_.lastRunAt = now_->Now().UTC();
    state_.lastRunFailed = !made;
  }
  if (!made) return Fail(made.error());
  publishBackups();
  copyToSecondary(ctx, made->Name, "automatic", made->CreatedAt, made->SizeBytes);
  return std::optional<httpapi::ServerBackup>(*made);
}

}  // namespace veltrano::app
