// The client side of signed releases: versions and their grammar, platforms and package names, the
// update server's listing, checksum lists signed with the release key, verified downloads and the
// safe extraction of a program from its package.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/net/url.h"

namespace veltrano::updates {

// Callers test for these by identity and show their text.
inline const Error kErrNoKey = errors::New("updates: this build has no release key");
inline const Error kErrUnreachable = errors::New("updates: the download server did not answer");
inline const Error kErrNotOffered = errors::Errorf("%w: it does not offer this release", kErrUnreachable);
inline const Error kErrMalformed = errors::New("updates: the release description is malformed");
inline const Error kErrNotSigned = errors::New("updates: the checksum list is not signed by the release key");
inline const Error kErrMismatch = errors::New("updates: the file does not match its signed checksum");
inline const Error kErrNoProgram = errors::New("updates: the package does not contain this program");
inline const Error kErrBusy = errors::New("updates: another update task is running");

// Signed before the checksum list: separates release signatures from every other use of the key. The
// release signing side uses the same bytes.
inline constexpr std::string_view kSigningPrefix = "veltrano release sums v1\n";
static_assert(kSigningPrefix.size() == 25);

// Size limits of the update server's answers and of an unpacked package.
inline constexpr std::int64_t kListingLimit = 1 << 20;
inline constexpr std::int64_t kSumsLimit = 64 << 10;
inline constexpr std::int64_t kPackageLimit = std::int64_t{1} << 30;
inline constexpr std::int64_t kExtractLimit = 512 << 20;

struct Version {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;

  std::string String() const;
  bool IsZero() const { return Major == 0 && Minor == 0 && Patch == 0; }
  // The difference of the first unequal component (its sign is what matters).
  std::int64_t Compare(const Version& other) const;
  bool Newer(const Version& other) const { return Compare(other) > 0; }
  bool operator==(const Version&) const = default;
};

// "1.8.0", "v1.8.0", " v1.8.0/ "; refuses pre-release suffixes, leading zeros and a capital V.
Result<Version> ParseVersion(std::string_view text);

struct Platform {
  std::string OS;
  std::string Arch;

  // One of the platforms releases are built for.
  bool Valid() const;
  // "Windows", "macOS" or "Linux".
  std::string Folder() const;
  // "Veltrano-v1.8.0-Windows-x64.zip".
  std::string PackageName(const Version& v) const;
  // The program inside the package: the server's or the workstation's.
  std::string ProgramName(bool server) const;
  bool operator==(const Platform&) const = default;
};

// The platform of this build.
Platform CurrentPlatform();
// The platforms releases are built for, in table order.
const std::vector<Platform>& Platforms();

using Digest = std::array<unsigned char, 32>;
using Sums = std::map<std::string, Digest, std::less<>>;

struct Release {
  updates::Version Version;
  updates::Sums Sums;
  std::string SumsText;   // the checksum list exactly as signed
  std::string Signature;  // the signature file exactly as received

  bool Has(const Platform& p) const;
};

// An Ed25519 public key of 32 bytes; empty for none.
using Key = std::string;

// The release key this build carries, or empty when it carries none usable.
Key BuiltinKey();
// The same reading for a key text (43 characters of unpadded base64url, blanks around ignored).
Key ParseKey(std::string_view text);

// Checks the signature over the list, then the list's grammar.
Result<Sums> VerifySums(const Key& key, std::string_view sums, std::string_view signature);
// VerifySums, and every name must belong to version.
Result<Release> NewRelease(const Key& key, const Version& version, std::string_view sums, std::string_view signature);

// Copies at most limit bytes from r to a temporary file beside path and renames it over path only
// when its SHA-256 digest is want; no half-written file is ever left behind.
Error WriteVerified(io::Reader& r, const std::string& path, std::int64_t limit, const Digest& want);
Error VerifyFile(const std::string& path, const Digest& want);

// Unpacks the server's or the workstation's program from the package into dest and gives its path.
Result<std::string> Extract(const std::string& package, const Platform& p, bool server, const std::string& dest);
// Extract with another budget for everything unpacked than kExtractLimit.
Result<std::string> ExtractWithin(const std::string& package, const Platform& p, bool server, const std::string& dest,
                                  std::int64_t budget);

class Source {
 public:
  // base: the update server's address (http or https); client: null for one with a 900 s limit.
  static Result<Source> New(std::string_view base, Key key, std::shared_ptr<http::Client> client = nullptr);

  // The highest version the server lists (zero when none).
  Result<Version> Latest(const Context& ctx) const;
  // The verified release description of v.
  Result<updates::Release> Release(const Context& ctx, const Version& v) const;
  // Downloads p's package of r to path, written only when it matches its signed digest.
  Error Download(const Context& ctx, const updates::Release& r, const Platform& p, const std::string& path) const;

  const net::URL& Base() const { return base_; }

 private:
  Result<std::string> Get(const Context& ctx, std::string_view rel, std::string_view accept, std::int64_t limit) const;
  Result<net::URL> Resolve(std::string_view rel) const;

  net::URL base_;
  Key key_;
  std::shared_ptr<http::Client> client_;
};

inline Result<Source> NewSource(std::string_view base, Key key, std::shared_ptr<http::Client> client = nullptr) {
  return Source::New(base, std::move(key), std::move(client));
}

}  // namespace veltrano::updates
