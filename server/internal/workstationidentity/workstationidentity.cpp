/*
 * Gives a desktop machine a stable station id made from the operating system's installation id and
 * a random seed kept in the data directory. Open returns an empty optional for other deployments;
 * otherwise it obtains the installation id, and runtimeWorkstationID creates the seed file if
 * needed, reads it back and hashes both. An existing seed file is not overwritten, since a
 * different seed would give a different station. The host name serves as label and does not enter
 * the id.
 */
#include "server/internal/workstationidentity/workstationidentity.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/codec.h"
#include "base/rand.h"
#include "base/text.h"
#include "server/internal/repository/stations/stations.h"

namespace veltrano::workstationidentity {
namespace detail {
namespace {

constexpr std::size_t kSeedBytes = 32;
constexpr std::size_t kSeedHexLength = 2 * kSeedBytes;

// Domain separation of the station-id digest: 23 ASCII characters and a zero byte. Frozen for good:
// a change gives every machine a new station.
constexpr std::array<char, 24> kTag = {'v', 'e', 'l', 't', 'r', 'a', 'n', 'o', '-', 'w', 'o', 'r',
                                       'k', 's', 't', 'a', 't', 'i', 'o', 'n', '-', 'v', '1', '\0'};

const Error kErrInvalidFile = errors::New(
    "workstation: invalid local identity file; restore the original file instead of registering a new station");
const Error kErrInvalidSeed = errors::New("workstation: invalid local identity seed");

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// write may take only part of the data or be interrupted by a signal, so the loop drops what was
// written and goes on with the rest.
Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::FromErrno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

}  // namespace

Result<std::string> osInstallationID() {
  std::ifstream in("/etc/machine-id", std::ios::binary);
  if (!in) return Fail(errors::FromErrno(errno ? errno : ENOENT));
  std::ostringstream text;
  text << in.rdbuf();
  std::string id = text.str();
  // Removes one trailing newline, as the id goes into the digest byte for byte.
  if (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

Error ensureWorkstationSeed(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link counts as present and is left
  // for runtimeWorkstationID to refuse.
  if (::lstat(path.c_str(), &st) == 0) return Error();
  if (errno != ENOENT) return errors::FromErrno(errno);

  std::array<std::uint8_t, kSeedBytes> seed{};
  if (Error err = rand::Read(seed)) return err;
  std::array<std::uint8_t, 8> suffix{};
  if (Error err = rand::Read(suffix)) return err;
  const std::string dir = [&] {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  }();
  // The temporary file sits in the target's directory because a hard link cannot cross file
  // systems.
  const std::string temp =
      join(dir, std::string(kTempPrefix) +
                    codec::HexEncode(std::string_view(reinterpret_cast<const char*>(suffix.data()), suffix.size())));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errors::FromErrno(errno);
  // Removes the temporary name on every return below. After a successful link the seed stays
  // reachable under path.
  struct Remove {
    const std::string& p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{temp};

  Error err = writeAll(fd, codec::HexEncode(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size())));
  // Flushed before link, so that the final name does not appear before the content is synced.
  if (!err && ::fsync(fd) != 0) err = errors::FromErrno(errno);
  // Closed before err is checked, so that a failed write does not leak the descriptor.
  const int closed = ::close(fd);
  if (err) return err;
  if (closed != 0) return errors::FromErrno(errno);
  // link fails if path exists, where rename would replace it; the first of two racing processes
  // thus sets the seed for both.
  if (::link(temp.c_str(), path.c_str()) != 0) {
    // Another process published its seed first: keep that one.
    if (errno == EEXIST) return Error();
    return errors::Errorf("workstation: publish identity: %w", errors::FromErrno(errno));
  }
  return Error();
}

Result<stations::StationID> runtimeWorkstationID(std::string_view dataDir, std::string_view installationID) {
  if (text::TrimSpace(installationID).empty()) {
    return Fail(errors::New("workstation: OS installation identity is unavailable"));
  }
  const std::string path = join(dataDir, kSeedFile);
  if (Error err = ensureWorkstationSeed(path)) return Fail(err);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(errors::FromErrno(errno));
  // The file must be exactly 64 bytes, so an added newline, making 65, is refused.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kSeedHexLength)) return Fail(kErrInvalidFile);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errors::FromErrno(errno ? errno : EIO));
  std::string hex(kSeedHexLength, '\0');
  in.read(hex.data(), static_cast<std::streamsize>(hex.size()));
  if (in.gcount() != static_cast<std::streamsize>(hex.size())) return Fail(kErrInvalidFile);
  auto seed = codec::HexDecode(hex);
  if (!seed || seed->size() != kSeedBytes) return Fail(kErrInvalidSeed);

  // The message is 24 tag bytes, 32 seed bytes, a zero byte and the installation id. Changing the
  // order or a part changes the station id.
  std::string message(kTag.data(), kTag.size());
  message += *seed;
  message.push_back('\0');
  message += installationID;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return Fail(errors::New("workstation: SHA-256 failed"));
  }
  // The first 16 of the 32 digest bytes become 32 hex digits, giving 39 characters with the
  // prefix.
  return stations::ParseStationID("client-" +
                                  codec::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16)));
}

}  // namespace detail

Result<std::optional<stations::Workstation>> Open(std::shared_ptr<store::Store> store,
                                                  InstallationIDFunc installationID, const config::Config& cfg) {
  if (!config::IsDesktop(cfg.Deployment)) return std::optional<stations::Workstation>();
  auto id = installationID ? installationID() : detail::osInstallationID();
  if (!id) return Fail(errors::Errorf("workstation: read OS identity: %w", id.error()));
  auto station = detail::runtimeWorkstationID(cfg.DataDir, *id);
  if (!station) return Fail(station.error());
  std::string label;
  std::array<char, 256> host{};
  // The buffer starts zeroed and gethostname gets one byte less, so the name stays terminated even
  // when cut. On failure the label stays empty.
  if (::gethostname(host.data(), host.size() - 1) == 0) label = host.data();
  auto repo = std::make_shared<repository::stations::Repository>(std::move(store));
  return std::optional<stations::Workstation>(
      stations::NewWorkstation(std::move(repo), stations::WorkstationIdentity{*station, std::move(label)}));
}

}  // namespace veltrano::workstationidentity
