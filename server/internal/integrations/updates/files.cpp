/*
 * Stores a package on disk once its digest matches, checks a stored file against a digest, and
 * unpacks one program from a ZIP package. WriteVerified hashes the bytes while writing them to a
 * temporary file and renames it at the end, so the final name does not show a half-written
 * package. Extract passes kExtractLimit to ExtractWithin, which checks each entry's path and type
 * before ExtractFile writes it and returns the remaining byte budget. Extraction compares no
 * digest, so a caller that needs one checked must call VerifyFile or WriteVerified first.
 */
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "base/path.h"
#include "base/text.h"
#include "server/internal/integrations/updates/updates.h"

namespace veltrano::updates {

namespace {

constexpr std::size_t kChunk = 256 << 10;

// Takes the code as a value, so the caller fixes errno before a later close or unlink can
// overwrite it.
Error Errno(std::string_view op, const std::string& path, int code) {
  return errors::Errorf("%s %s: %s", op, path, std::strerror(code));
}

// Owns one OpenSSL digest context, hence no copying: two owners would free it twice. Sum finalises
// the context, so call it once, after the last Add.
class Sha256 {
 public:
  Sha256() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(md_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(const char* data, std::size_t n) { EVP_DigestUpdate(md_, data, n); }
  Digest Sum() {
    Digest d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, d.data(), &len);
    return d;
  }

 private:
  EVP_MD_CTX* md_;
};

// Writes all of data to fd.
bool WriteAll(int fd, const char* data, std::size_t n) {
  // A write may take fewer bytes than asked, so the loop moves on by what was accepted. An
  // interrupted call is simply repeated.
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The temporary file of one verified write: removed unless it was renamed into place.
struct Partial {
  std::string path;
  int fd = -1;
  bool kept = false;
  // Closes before unlinking. An fd of -1 means the descriptor is closed already or was never
  // opened, and an empty path means there is no file to remove.
  ~Partial() {
    if (fd >= 0) ::close(fd);
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }
};

// Windows device names stay reserved in every package: the archives are built for Windows too.
bool IsReservedName(std::string_view component) {
  // Reserved names still count with an extension, a stream suffix or trailing spaces: "COM1 .log"
  // is cut to "COM1 ", then to "COM1", and matches as "com1". "com0" and "com10" do not match.
  std::string_view base = component.substr(0, component.find_first_of(".:"));
  while (base.ends_with(' ')) base.remove_suffix(1);
  const std::string low = text::ToLowerASCII(base);
  if (low == "con" || low == "prn" || low == "aux" || low == "nul" || low == "conin$" || low == "conout$") return true;
  return low.size() == 4 && (low.starts_with("com") || low.starts_with("lpt")) && low[3] >= '1' && low[3] <= '9';
}

// Expects forward slashes, so backslashes must be converted first. Each component is tested, not
// just the last, so "app/nul.txt/x" is refused as well.
bool IsLocal(std::string_view target) {
  if (target.empty() || target.starts_with("/")) return false;
  if (target.size() >= 2 && target[1] == ':' && std::isalpha(static_cast<unsigned char>(target[0]))) return false;
  std::string_view rest = target;
  while (true) {
    const std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part == ".." || IsReservedName(part)) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

Error MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return errors::Errorf("mkdir %s: %s", dir, ec.message());
  ::chmod(dir.c_str(), 0755);
  return {};
}

struct Archive {
  zip_t* za = nullptr;
  ~Archive() {
    if (za) zip_discard(za);
  }
};

// Writes one entry to target as a new file; gives the budget that is left.
Result<std::int64_t> ExtractFile(zip_t* za, zip_uint64_t index, bool executable, const std::string& target,
                                 std::int64_t budget) {
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (!zf) return Fail(errors::Errorf("%w: %v", kErrMalformed, errors::New(zip_strerror(za))));
  // Declared after the caller's Archive, so the entry is closed before the archive is discarded.
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{zf};
  const mode_t mode = executable || target.ends_with(".exe") ? 0755 : 0644;
  // O_EXCL makes a second entry with the same target fail instead of overwriting the first, and
  // O_NOFOLLOW refuses a symbolic link as the last component.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errno("open", target, errno));
  // Created after the open succeeded. If the open fails because the file exists, no cleanup object
  // is there to delete that older file.
  Partial out{target, fd};
  std::vector<char> buf(kChunk);
  std::int64_t written = 0;
  while (true) {
    const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) return Fail(errors::Errorf("%w: %v", kErrMalformed, errors::New(zip_file_strerror(zf))));
    if (n == 0) break;
    written += n;
    // Counts the bytes really unpacked, not the size the archive declares, and stops before the
    // chunk over the limit is written. With a budget of 100, a 60-byte entry leaves 40, and a
    // following 50-byte entry fails.
    if (written > budget) return Fail(errors::Errorf("%w: the package unpacks to more than allowed", kErrMalformed));
    if (!WriteAll(fd, buf.data(), static_cast<std::size_t>(n))) return Fail(Errno("write", target, errno));
  }
  ::fchmod(fd, mode);
  // Given up before the close, so the destructor cannot close the same number again. The path
  // stays set, so a failed close still removes the file.
  out.fd = -1;
  if (::close(fd) != 0) return Fail(Errno("close", target, errno));
  out.kept = true;
  return budget - written;
}

}  // namespace

Error WriteVerified(io::Reader& r, const std::string& path, std::int64_t limit, const Digest& want) {
  const std::string dir = path::Dir(path);
  // The temporary file sits in the target's folder because rename cannot cross file systems.
  std::string tmpl = dir + "/." + path::Base(path) + ".XXXXXX.partial";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Partial tmp;
  // The 8 is the length of ".partial", which mkostemps must step over to find the XXXXXX it
  // replaces.
  tmp.fd = ::mkostemps(name.data(), 8, O_CLOEXEC);
  if (tmp.fd < 0) return Errno("open", tmpl, errno);
  tmp.path = name.data();

  Sha256 sum;
  std::vector<char> buf(kChunk);
  std::int64_t total = 0;
  while (total <= limit) {
    // Asks for at most one byte beyond the limit, which is enough to tell a full package from an
    // oversized one. With a limit of 10, a 10-byte stream ends at EOF with total 10, while a
    // longer one reaches 11 and is refused.
    const std::size_t want_bytes = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), limit + 1 - total));
    auto n = r.Read(std::span<char>(buf.data(), want_bytes));
    if (!n) {
      if (errors::Is(n.error(), errors::kEOF)) break;
      return errors::Errorf("%w: %v", kErrUnreachable, n.error());
    }
    if (!WriteAll(tmp.fd, buf.data(), *n))
      return errors::Errorf("%w: %v", kErrUnreachable, Errno("write", tmp.path, errno));
    sum.Add(buf.data(), *n);
    total += static_cast<std::int64_t>(*n);
  }
  if (total > limit) return errors::Errorf("%w: the package is larger than allowed", kErrMalformed);
  if (sum.Sum() != want) return kErrMismatch;
  // The contents are flushed before the rename, so that after a crash the final name does not
  // point to data that never reached the disk.
  if (::fsync(tmp.fd) != 0) return Errno("sync", tmp.path, errno);
  const int fd = std::exchange(tmp.fd, -1);
  if (::close(fd) != 0) return Errno("close", tmp.path, errno);
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return Errno("rename", path, errno);
  // The temporary name is gone after the rename, so there is nothing left for the destructor to
  // unlink.
  tmp.kept = true;
  // The rename itself is durable only once the folder is.
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    const int rc = ::fsync(d);
    // Saved at once, because the close that follows may change errno.
    const int code = errno;
    ::close(d);
    if (rc != 0) return Errno("sync", dir, code);
  }
  return {};
}

Error VerifyFile(const std::string& path, const Digest& want) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path, errno);
  // Used here just to close the descriptor: the empty path and kept = true both rule out an
  // unlink.
  Partial f{"", fd, true};
  Sha256 sum;
  std::vector<char> buf(kChunk);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("read", path, errno);
    }
    if (n == 0) break;
    sum.Add(buf.data(), static_cast<std::size_t>(n));
  }
  if (sum.Sum() != want) return kErrMismatch;
  return {};
}

Result<std::string> Extract(const std::string& package, const Platform& p, bool server, const std::string& dest) {
  return ExtractWithin(package, p, server, dest, kExtractLimit);
}

// Takes entries of the form folder/program or folder/program/rest, drops the first folder and
// skips everything else. The budget covers all entries together. On an error, entries already
// written stay in dest; the result on success is the path of the program.
Result<std::string> ExtractWithin(const std::string& package, const Platform& p, bool server, const std::string& dest,
                                  std::int64_t budget) {
  int code = 0;
  Archive a;
  a.za = zip_open(package.c_str(), ZIP_RDONLY, &code);
  if (!a.za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    Error cause = errors::New(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return Fail(errors::Errorf("%w: %v", kErrMalformed, cause));
  }
  const std::string program = p.ProgramName(server);
  bool taken = false;
  const zip_int64_t count = zip_get_num_entries(a.za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(a.za, index, 0);
    if (!raw) return Fail(errors::Errorf("%w: %v", kErrMalformed, errors::New(zip_strerror(a.za))));
    const std::string stored = raw;
    std::string name = stored;
    for (char& c : name)
      if (c == '\\') c = '/';
    const std::string cleaned = path::Clean(name);
    std::vector<std::string_view> parts;
    std::string_view rest = cleaned;
    // Splits at most twice, so the remainder stays whole: "pkg/app/lib/x" becomes "pkg", "app" and
    // "lib/x", while "pkg/app" gives two parts.
    while (parts.size() < 2) {
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos) break;
      parts.push_back(rest.substr(0, slash));
      rest.remove_prefix(slash + 1);
    }
    parts.push_back(rest);
    if (parts.size() < 2 || parts[1] != program) continue;
    const std::string target = parts.size() == 3 ? program + "/" + std::string(parts[2]) : program;
    if (!IsLocal(target)) return Fail(errors::Errorf("%w: unsafe entry %q", kErrMalformed, stored));
    const std::string out = dest + "/" + target;

    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(a.za, index, 0, &opsys, &attr);
    const bool unix_mode = opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_MACINTOSH || opsys == ZIP_OPSYS_OS_X;
    // Unix modes sit in the upper 16 bits of the attributes. For other systems the mode is 0, so
    // such entries get no execute bit from here.
    const mode_t mode = unix_mode ? static_cast<mode_t>(attr >> 16) : 0;
    const mode_t type = mode & S_IFMT;
    const bool dir =
        stored.ends_with("/") || stored.ends_with("\\") || type == S_IFDIR || (!unix_mode && (attr & 0x10) != 0);
    if (dir) {
      if (Error err = MakeDirs(out)) return Fail(err);
      taken = true;
      continue;
    }
    // Refuses symbolic links, devices and other special entries. Type 0 means the archive recorded
    // none, and the entry is treated as a regular file.
    if (type != 0 && type != S_IFREG) return Fail(errors::Errorf("%w: unsupported entry %q", kErrMalformed, stored));
    // An archive need not list a folder before its files, so the parent is created here too.
    if (Error err = MakeDirs(path::Dir(out))) return Fail(err);
    auto left = ExtractFile(a.za, index, (mode & 0111) != 0, out, budget);
    if (!left) return Fail(left.error());
    budget = *left;
    taken = true;
  }
  // Without this check, a package for another platform or program would look like a successful
  // extraction of nothing.
  if (!taken) return Fail(kErrNoProgram);
  return dest + "/" + program;
}

}  // namespace veltrano::updates
