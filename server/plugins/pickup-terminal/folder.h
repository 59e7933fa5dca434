// The folder the terminal writes its event file into: how the server claims the file by renaming it,
// finds claims it did not finish, reads and removes claimed files, and checks that it can write there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"

namespace veltrano::plugins::pickupterminal {

inline const Error kErrFolderMissing = errors::New("pickup-terminal: the folder does not exist");
inline const Error kErrNotDirectory = errors::New("pickup-terminal: the folder is not a directory");
inline const Error kErrFileTooLarge = errors::New("pickup-terminal: the file is larger than a terminal writes");

// A claimed file is read only up to this size.
inline constexpr std::uint64_t kMaxFileBytes = 33'554'432;
// The lines that five-digit line numbers can number; the lines of a file past them are set aside beside
// it under its claimed name and this suffix (which no claim pattern matches).
inline constexpr std::size_t kMaxFileLines = 99'999;
inline constexpr std::string_view kRemainderSuffix = ".remainder";

inline constexpr std::string_view kDefaultFileName = "pickup-events.dat";
inline constexpr std::string_view kClaimSuffix = ".veltrano";
inline constexpr std::string_view kCheckPrefix = ".veltrano-check-";

// ---- the file system, behind an interface so that tests can make single steps fail ----

enum class FileKind { Regular, Directory, Other };

struct FileInfo {
  FileKind Kind = FileKind::Other;
  std::uint64_t Size = 0;
};

struct DirEntry {
  std::string Name;
  FileKind Kind = FileKind::Other;  // as seen without following a link
};

class TempFile {
 public:
  virtual ~TempFile() = default;
  virtual const std::string& Path() const = 0;
  [[nodiscard]] virtual Error Write(std::string_view data) = 0;
  [[nodiscard]] virtual Error Close() = 0;
};

// Errors carry the operating system's code (errors::ErrnoOf) and match errors::kErrNotExist and its
// siblings.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Follows a final link (the folder may be one).
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  virtual Result<std::vector<DirEntry>> List(const std::string& dir) = 0;
  // Fails with EEXIST when the target exists; file systems without the no-replace flag answer EINVAL.
  [[nodiscard]] virtual Error RenameNoReplace(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual Error Link(const std::string& from, const std::string& to) = 0;
  // Replaces an existing target.
  [[nodiscard]] virtual Error Rename(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual Error Remove(const std::string& path) = 0;
  // A regular file through a descriptor that does not follow a final link; at most max + 1 bytes, so that a
  // file larger than max shows itself.
  virtual Result<std::string> ReadFile(const std::string& path, std::uint64_t max) = 0;
  // A new file of the name prefix and a random part, created exclusively.
  virtual Result<std::unique_ptr<TempFile>> CreateTemp(const std::string& dir, std::string_view prefix) = 0;
};

// The operating system's file system (one shared instance).
std::shared_ptr<FileSystem> SystemFiles();

// ---- claims ----

// A file taken over by the server: its name in the folder and its claim number, the Unix time in
// nanoseconds at which it was claimed.
struct Claimed {
  std::string Name;
  std::int64_t Claim = 0;

  friend bool operator==(const Claimed&, const Claimed&) = default;
};

// The file name taken literally, a point, 19 digits, ".veltrano"; letters compared with regard to case.
class ClaimPattern {
 public:
  explicit ClaimPattern(std::string fileName) : prefix_(std::move(fileName) + ".") {}
  // The claim number of a matching name whose digits fit a signed 64-bit number.
  std::optional<std::int64_t> Match(std::string_view name) const;

 private:
  std::string prefix_;
};

// The file name, a point, the claim number of t as 19 digits, ".veltrano".
std::string ClaimedName(std::string_view fileName, time::Time t);

// folder joined with a name inside it.
std::string InFolder(std::string_view folder, std::string_view name);

struct Claims {
  std::vector<Claimed> Files;  // the unfinished claims by claim number, then the file claimed now
  bool Busy = false;           // the live file could not be moved (the terminal still writes it)
};

// The unfinished claims, then the live file claimed at t, if any.
Result<Claims> Claim(FileSystem& fs, std::string_view folder, std::string_view fileName, time::Time t);

// Claimed files of fileName still in the folder, smallest claim number first.
Result<std::vector<Claimed>> UnfinishedClaims(FileSystem& fs, std::string_view folder, std::string_view fileName);

struct LiveClaim {
  std::optional<Claimed> File;
  bool Busy = false;
};

// Moves the live file to the claimed name of the first free instant from t on, never over another file.
LiveClaim ClaimLive(FileSystem& fs, std::string_view folder, std::string_view fileName, time::Time t);

// The whole claimed file; kErrFileTooLarge for more than kMaxFileBytes bytes.
Result<std::string> ReadClaimed(FileSystem& fs, std::string_view folder, std::string_view name);

// The bytes of the first kMaxFileLines lines, and the rest.
std::pair<std::string_view, std::string_view> SplitNumberable(std::string_view bytes);

// Writes rest to the claimed file's name with kRemainderSuffix, replacing one an earlier reading wrote.
[[nodiscard]] Error SetAside(FileSystem& fs, std::string_view folder, std::string_view name, std::string_view rest);

// Removes a claimed file whose first `read` bytes the caller has stored; a file already gone counts as
// removed (nullopt). A file that grew since (the terminal appended after the claim) stays: its bytes are
// read again and returned, for the caller to store before it removes the file anew.
Result<std::optional<std::string>> RemoveClaimed(FileSystem& fs, std::string_view folder, std::string_view name,
                                                 std::uint64_t read);

// ---- the folder check of the settings ----

enum class FolderCheck { OK, Missing, NotDirectory, NotWritable };
// "ok", "missing", "not_directory", "not_writable".
std::string_view ToString(FolderCheck c);

// Whether the server can list the folder and create, write and delete a file in it.
FolderCheck CheckFolder(FileSystem& fs, std::string_view folder);

}  // namespace veltrano::plugins::pickupterminal
