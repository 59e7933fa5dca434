/*
 * Parses versions, names packages per platform, and turns a checksum list with its signature into
 * a Release. NewRelease calls VerifySums, which checks sizes and the Ed25519 signature over the
 * raw text before it reads a single line, and then demands that each name belong to the requested
 * version. A list is taken whole or refused whole, so one bad line costs all the others. Nothing
 * here touches the network or the disk.
 */
#include "server/internal/integrations/updates/updates.h"

#include <openssl/evp.h>

#include "base/codec.h"
#include "base/text.h"

#ifndef VT_UPDATE_RELEASE_KEY
#define VT_UPDATE_RELEASE_KEY ""
#endif

namespace veltrano::updates {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool VerifyEd25519(const Key& key, std::string_view message, std::string_view signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 hashes internally and takes the whole message in one call, so no digest is named and
  // there is no update step.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

// One line of the checksum list: the digest and the name, or false.
bool ParseSumLine(std::string_view line, Digest& digest, std::string& name) {
  // 64 hex digits, two separator characters and at least one character of name make 67; the fixed
  // indexes below rely on it.
  if (line.size() < 67) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = HexValue(line[2 * i]), lo = HexValue(line[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    digest[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  // The two forms that sha256sum writes: two blanks for text mode, a blank and an asterisk for
  // binary mode.
  if (line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return false;
  std::string_view n = line.substr(66);
  // Dropped before the name is stored, so ./x and x count as the same name in the duplicate check.
  if (n.starts_with("./")) n.remove_prefix(2);
  if (n.empty() || n.find('/') != std::string_view::npos || n.find('\\') != std::string_view::npos) return false;
  name = std::string(n);
  return true;
}

}  // namespace

std::string Version::String() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
}

std::int64_t Version::Compare(const Version& o) const {
  // Parsed components have at most six digits, so the differences cannot overflow. 1.10.0 against
  // 1.9.9 gives 10 - 9 = 1, hence newer.
  if (Major != o.Major) return Major - o.Major;
  if (Minor != o.Minor) return Minor - o.Minor;
  return Patch - o.Patch;
}

Result<Version> ParseVersion(std::string_view input) {
  std::string_view s = text::TrimSpace(input);
  if (s.ends_with("/")) s.remove_suffix(1);
  if (s.starts_with("v")) s.remove_prefix(1);
  std::int64_t parts[3] = {};
  int count = 0;
  bool ok = true;
  while (ok) {
    const std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // Refuses a fourth part, an empty one (1..0), more than six digits, and leading zeros such as
    // 08, while a lone 0 passes.
    if (count == 3 || part.empty() || part.size() > 6 || (part.size() > 1 && part[0] == '0')) {
      ok = false;
      break;
    }
    std::int64_t v = 0;
    for (char c : part) {
      // The loop runs on after a bad character; the value is then meaningless, but ok being false
      // discards it below.
      if (!IsDigit(c)) ok = false;
      v = v * 10 + (c - '0');
    }
    parts[count++] = v;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (!ok || count != 3) return Fail(errors::Errorf("updates: %q is no stable version", input));
  return Version{parts[0], parts[1], parts[2]};
}

const std::vector<Platform>& Platforms() {
  static const std::vector<Platform> all = {
      {"windows", "amd64"}, {"windows", "arm64"}, {"darwin", "amd64"}, {"darwin", "arm64"}, {"linux", "amd64"},
  };
  return all;
}

bool Platform::Valid() const {
  for (const Platform& p : Platforms())
    if (p == *this) return true;
  return false;
}

std::string Platform::Folder() const {
  if (OS == "darwin") return "macOS";
  if (OS == "linux") return "Linux";
  // Also the answer for an unknown OS, so check Valid first where that matters.
  return "Windows";
}

std::string Platform::PackageName(const Version& v) const {
  return "Veltrano-v" + v.String() + "-" + Folder() + "-" + (Arch == "arm64" ? "ARM64" : "x64") + ".zip";
}

std::string Platform::ProgramName(bool server) const {
  if (OS == "darwin") return server ? "Veltrano Server.app" : "Veltrano.app";
  if (OS == "linux") return server ? "veltrano-server" : "veltrano";
  return server ? "veltrano-server.exe" : "veltrano.exe";
}

Platform CurrentPlatform() {
#if defined(_WIN32)
  std::string os = "windows";
#elif defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "linux";
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
  return {os, "arm64"};
#else
  return {os, "amd64"};
#endif
}

bool Release::Has(const Platform& p) const { return Sums.contains(p.PackageName(Version)); }

Key ParseKey(std::string_view encoded) {
  auto raw = codec::Base64URLDecode(text::TrimSpace(encoded));
  if (!raw || raw->size() != 32) return {};
  return *raw;
}

Key BuiltinKey() { return ParseKey(VT_UPDATE_RELEASE_KEY); }

Result<Sums> VerifySums(const Key& key, std::string_view sums, std::string_view signature) {
  if (key.size() != 32) return Fail(kErrNoKey);
  // Bounds the input before any decoding or signature work is spent on it.
  if (sums.size() > static_cast<std::size_t>(kSumsLimit) || signature.size() > static_cast<std::size_t>(kSumsLimit))
    return Fail(kErrMalformed);
  auto sig = codec::Base64Decode(text::TrimSpace(signature));
  if (!sig || sig->size() != 64) return Fail(kErrMalformed);
  std::string message(kSigningPrefix);
  message.append(sums);
  // From here on the text is known to come from the key's holder; parsing must stay below this
  // check.
  if (!VerifyEd25519(key, message, *sig)) return Fail(kErrNotSigned);

  Sums out;
  std::string_view rest = sums;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a line feed still counts, and leaves rest empty to end the loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    Digest d{};
    std::string name;
    if (!ParseSumLine(line, d, name)) return Fail(kErrMalformed);
    if (out.contains(name)) return Fail(errors::Errorf("%w: %s is listed twice", kErrMalformed, name));
    out.emplace(std::move(name), d);
  }
  if (out.empty()) return Fail(kErrMalformed);
  return out;
}

Result<Release> NewRelease(const Key& key, const Version& version, std::string_view sums, std::string_view signature) {
  auto parsed = VerifySums(key, sums, signature);
  if (!parsed) return Fail(parsed.error());
  // The closing dash matters: without it, the prefix for 1.8.1 would also accept a package of
  // 1.8.10.
  const std::string prefix = "Veltrano-v" + version.String() + "-";
  for (const auto& [name, digest] : *parsed)
    if (!name.starts_with(prefix))
      return Fail(errors::Errorf("%w: %s does not belong to %s", kErrMalformed, name, version.String()));
  Release r;
  r.Version = version;
  r.Sums = std::move(*parsed);
  // Both texts are kept byte for byte, since the signature covers the raw list and not the parsed
  // map.
  r.SumsText = std::string(sums);
  r.Signature = std::string(signature);
  return r;
}

}  // namespace veltrano::updates
