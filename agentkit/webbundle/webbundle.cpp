/*
 * Serves files from a sorted in-memory map, walks any FS, and answers questions about names and
 * content types. The map stores files alone; MapFS infers directories from key prefixes, and its
 * three read methods all depend on that order. WalkDir settles a missing or plain-file root itself
 * and leaves directories to the recursive walkDir. HasFile and IsPlaceholder use just the FS
 * interface, so they work on other implementations as well.
 */
#include "agentkit/webbundle/webbundle.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace veltrano::webbundle {

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  while (true) {
    std::size_t slash = name.find('/');
    // Without a slash the length is npos, which takes the whole rest as the last element.
    std::string_view elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    // For "a/" this leaves an empty name, which the next turn rejects; a leading slash fails on
    // its empty first element.
    name.remove_prefix(slash + 1);
  }
}

Result<FileInfo> MapFS::Stat(std::string_view name) const {
  if (!ValidPath(name)) return Fail(errors::Errorf("stat %s: %w", name, errors::kErrNotExist));
  // The root exists even when the map is empty.
  if (name == ".") return FileInfo{true};
  if (files_.find(name) != files_.end()) return FileInfo{false};
  // The slash is part of the search key so that "assets" is not taken for a directory merely
  // because "assets.js" exists. The first key at or after "assets/" decides: if it lacks the
  // prefix, no other key has it.
  std::string prefix = std::string(name) + "/";
  auto it = files_.lower_bound(prefix);
  if (it != files_.end() && it->first.starts_with(prefix)) return FileInfo{true};
  return Fail(errors::Errorf("stat %s: %w", name, errors::kErrNotExist));
}

Result<std::string> MapFS::ReadFile(std::string_view name) const {
  if (const std::string* data = ValidPath(name) ? Find(name) : nullptr) return *data;
  // Needed just to choose the message: no file was found, so a successful Stat means a directory.
  auto info = Stat(name);
  if (info) return Fail(errors::Errorf("read %s: is a directory", name));
  return Fail(errors::Errorf("read %s: %w", name, errors::kErrNotExist));
}

Result<std::vector<DirEntry>> MapFS::ReadDir(std::string_view name) const {
  auto info = Stat(name);
  if (!info) return Fail(errors::Errorf("readdir %s: %w", name, errors::kErrNotExist));
  if (!info->is_dir) return Fail(errors::Errorf("readdir %s: not a directory", name));
  std::string prefix = name == "." ? "" : std::string(name) + "/";
  // Merges the files below one folder into a single entry and sorts the names: "assets/a.js" and
  // "assets/b.js" list "assets" once at the root.
  std::map<std::string, bool, std::less<>> entries;
  // Keys with a common prefix lie next to each other, so the loop can stop at the first one
  // without it.
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      entries.emplace(std::string(rest), false);
    } else {
      entries[std::string(rest.substr(0, slash))] = true;
    }
  }
  std::vector<DirEntry> out;
  out.reserve(entries.size());
  for (auto& [entry, is_dir] : entries) out.push_back(DirEntry{entry, is_dir});
  return out;
}

namespace {

Error walkDir(const FS& fsys, const std::string& path, const WalkFn& fn) {
  // Runs before the directory is read, so a skipped directory costs no ReadDir.
  if (Error err = fn(path, true, Error{})) return errors::Is(err, kErrSkipDir) ? Error{} : err;
  auto entries = fsys.ReadDir(path);
  if (!entries) {
    // The second call for this directory, now with the read error. If fn returns no error, the
    // walk goes on with the next sibling.
    Error err = fn(path, true, entries.error());
    return errors::Is(err, kErrSkipDir) ? Error{} : err;
  }
  for (const DirEntry& e : *entries) {
    std::string child = path == "." ? e.name : path + "/" + e.name;
    if (e.is_dir) {
      // The inner call has already turned kErrSkipDir into no error, so whatever arrives here ends
      // the whole walk.
      if (Error err = walkDir(fsys, child, fn)) return err;
    } else if (Error err = fn(child, false, Error{})) {
      // As in Go, skipping from a file skips the rest of its directory.
      if (errors::Is(err, kErrSkipDir)) break;
      return err;
    }
  }
  return {};
}

}  // namespace

Error WalkDir(const FS& fsys, std::string_view root, const WalkFn& fn) {
  auto info = fsys.Stat(root);
  if (!info) {
    // What fn returns decides the result: if it returns no error for a missing root, WalkDir
    // reports success.
    Error err = fn(root, false, info.error());
    return errors::Is(err, kErrSkipDir) ? Error{} : err;
  }
  if (!info->is_dir) {
    Error err = fn(root, false, Error{});
    return errors::Is(err, kErrSkipDir) ? Error{} : err;
  }
  return walkDir(fsys, std::string(root), fn);
}

const std::string* MapFS::Find(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

std::string ContentType(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  }};
  std::size_t slash = name.rfind('/');
  // Limits the search to the last element, so the dot in "v1.2/app" is not taken for an extension.
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  if (dot != std::string_view::npos) {
    // Starts at the last dot and includes it: "app.min.JS" gives ".js".
    const std::string ext = text::ToLower(last.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

bool HasFile(const FS& fsys, std::string_view name) {
  if (name.empty() || !ValidPath(name)) return false;
  try {
    Result<FileInfo> info = fsys.Stat(name);
    // The root "." passes the path check above but is a directory, so it gives false here.
    return info && !info->is_dir;
  } catch (...) {
    return false;
  }
}

bool IsPlaceholder(const FS& fsys) {
  auto index = fsys.ReadFile("index.html");
  // A bundle whose index cannot be read counts as a placeholder, and the short circuit keeps the
  // failed result from being dereferenced.
  return !index || index->find("veltrano-webui-placeholder") != std::string::npos;
}

}  // namespace veltrano::webbundle
