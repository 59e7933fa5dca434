// The embedded web interface: the file system it is read through, the content types of its files and
// whether the bundle holds a file.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace veltrano::webbundle {

struct FileInfo {
  bool is_dir = false;
};

// One entry of a directory listing: its own name (no slash) and whether it is a directory.
struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// A read-only file system with slash-separated, unrooted names (the embedded bundle, or a directory for
// development). Stat fails with errors::kErrNotExist (or an error matching it) for a missing name.
class FS {
 public:
  virtual ~FS() = default;
  virtual Result<FileInfo> Stat(std::string_view name) const = 0;
  // The whole contents of a file; a directory or a missing name fails.
  virtual Result<std::string> ReadFile(std::string_view name) const = 0;
  // The entries of a directory ("." for the root), sorted by name.
  virtual Result<std::vector<DirEntry>> ReadDir(std::string_view name) const = 0;
};

// Returned by a walk function for a directory: its contents are not visited.
inline const Error kErrSkipDir = errors::New("skip this directory");

// Called for every entry of a walk with its path from the root ("." for the root itself, else
// "assets/app.js"). err is set when the entry could not be read (is_dir tells which kind failed).
using WalkFn = std::function<Error(std::string_view path, bool is_dir, const Error& err)>;

// Walks fsys from root in lexical order of names within each directory, as Go's fs.WalkDir does: a
// directory is visited before its entries. kErrSkipDir from fn skips that directory; any other error
// ends the walk and is returned.
Error WalkDir(const FS& fsys, std::string_view root, const WalkFn& fn);

// Files held in memory, keyed by their names; a directory exists wherever a file lies below it.
class MapFS final : public FS {
 public:
  MapFS() = default;
  explicit MapFS(std::map<std::string, std::string, std::less<>> files) : files_(std::move(files)) {}
  Result<FileInfo> Stat(std::string_view name) const override;
  Result<std::string> ReadFile(std::string_view name) const override;
  Result<std::vector<DirEntry>> ReadDir(std::string_view name) const override;
  // The bytes of a file, or nullptr.
  const std::string* Find(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// A valid name of such a file system: "." alone, or slash-separated elements none of which is empty,
// "." or "..", without a leading or trailing slash.
bool ValidPath(std::string_view name);

// By the extension of the last path element, compared without regard to case; "application/octet-stream"
// for any other extension and for none.
std::string ContentType(std::string_view name);

// True when name is non-empty, a valid path, and names a file (not a directory) in fsys; false on any
// file-system error.
bool HasFile(const FS& fsys, std::string_view name);

// True when the bundle's "index.html" cannot be read or carries the placeholder build's mark
// "veltrano-webui-placeholder".
bool IsPlaceholder(const FS& fsys);

}  // namespace veltrano::webbundle
