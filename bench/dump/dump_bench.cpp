// Inspect of an installation dump written to a temporary file (200 MB; 1 MB with --tiny) beside a
// reference in the same run: the same file read through a 65,536-byte buffer, split into lines, every
// line but the trailer hashed with SHA-256 and parsed with RapidJSON. Prints MB/s of both, the ratio
// reference ÷ Inspect (the goal: at most 3) and the peak resident memory after each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <rapidjson/document.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/codec.h"
#include "server/internal/store/dump/dump.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace dump = veltrano::store::dump;

// OpenSSL's sha.h defines a macro of this name, so including that header above would break this
// declaration.
constexpr int SHA256_DIGEST_LENGTH = 32;

// A SHA-256 context over EVP, the interface OpenSSL 3 keeps.
struct Sha {
  // The member initialiser runs before the constructor body, so the context exists when the digest
  // is started. Each Sha owns its context alone; copying is deleted because two owners would free
  // it twice.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha() { EVP_MD_CTX_free(ctx); }
  Sha(const Sha&) = delete;
  Sha& operator=(const Sha&) = delete;
};
void SHA256_Update(Sha* s, const void* p, std::size_t n) { EVP_DigestUpdate(s->ctx, p, n); }
// Ends the digest: the context takes no further updates afterwards, and out must have room for 32
// bytes.
void SHA256_Final(unsigned char* out, Sha* s) { EVP_DigestFinal_ex(s->ctx, out, nullptr); }

std::string Hex(const unsigned char* p, std::size_t n) {
  return veltrano::codec::HexEncode(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Four pharmacies of documents (an index entry each) and journal rows, about target bytes in all.
std::string Write(int fd, std::size_t target) {
  const std::string payload = veltrano::codec::Base64Encode(std::string(900, 'x'));
  const std::string hash = veltrano::codec::Base64Encode(std::string(32, 'h'));
  const char* when = "2026-03-04T05:06:07.123456Z";
  const int scopes = 4;
  // A document and a journal row each carry the payload, 1,200 characters after Base64, and 400
  // bytes allow for the rest. That makes 2,800 per round: a target of 200,000,000 gives 17,857
  // rounds per scope, and 1 MiB gives 93.
  const std::size_t per_scope = target / scopes / (payload.size() * 2 + 400);
  Sha sha;
  std::string buf;
  std::size_t docs = 0, idx = 0, jrn = 0;
  // Hashes a line with its newline and collects it for writing in blocks of just over 1 MiB. The
  // trailer passes false, since it carries the digest and cannot be part of it.
  auto emit = [&](const std::string& line, bool hashed = true) {
    if (hashed) SHA256_Update(&sha, line.data(), line.size());
    buf += line;
    if (buf.size() > (1 << 20)) {
      if (::write(fd, buf.data(), buf.size()) != ssize_t(buf.size())) std::exit(1);
      buf.clear();
    }
  };
  std::string tenants;
  // The comma goes before each name but the first, so the list has no trailing comma.
  for (int s = 0; s < scopes; ++s) tenants += std::string(s ? "," : "") + "\"apotheke-" + std::to_string(s) + "\"";
  emit(std::string(R"({"t":"head","dump":"veltrano-installation","format":1,"tenants":[)") + tenants +
       R"(],"createdAt":")" + when + "\"}\n");
  for (int s = 0; s < scopes; ++s) {
    emit(R"({"t":"scope","tenant":"apotheke-)" + std::to_string(s) + "\"}\n");
    for (std::size_t i = 0; i < per_scope; ++i) {
      const std::string id = "order-" + std::to_string(i);
      emit(R"({"t":"doc","collection":"staff","id":")" + id + R"(","payload":")" + payload +
           R"(","version":3,"createdAt":")" + when + R"(","updatedAt":")" + when + "\"}\n");
      emit(R"({"t":"idx","collection":"staff","id":")" + id +
           R"(","field":"username","token":"0123456789abcdef0123456789abcdef"})"
           "\n");
      // seq starts again at 1 in each scope, and the rows share one constant for both hash fields.
      emit(R"({"t":"jrn","seq":)" + std::to_string(i + 1) + R"(,"refToken":"ref","payload":")" + payload +
           R"(","prevHash":")" + hash + R"(","hash":")" + hash + R"(","createdAt":")" + when + "\"}\n");
      // These totals go into the trailer, so a new kind of row needs its own count here.
      ++docs, ++idx, ++jrn;
    }
  }
  unsigned char sum[SHA256_DIGEST_LENGTH];
  // The digest has to be closed before the trailer is built, and after the last hashed line.
  SHA256_Final(sum, &sha);
  emit(R"({"t":"end","documents":)" + std::to_string(docs) + R"(,"indexes":)" + std::to_string(idx) + R"(,"journal":)" +
           std::to_string(jrn) + R"(,"keyIds":["0123456789abcdef"],"digest":")" + Hex(sum, sizeof sum) + "\"}\n",
       false);
  // Writes what stayed below the block limit, the trailer included.
  if (::write(fd, buf.data(), buf.size()) != ssize_t(buf.size())) std::exit(1);
  return Hex(sum, sizeof sum);
}

// The reference: 64 KiB reads, lines split, SHA-256 over all but the trailer, RapidJSON per line.
std::size_t Reference(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  std::vector<char> buf(dump::kReadBuffer);
  // Outlives a single read: a line cut by the end of the buffer keeps its first part here, and the
  // next read appends the remainder.
  std::string line;
  Sha sha;
  std::size_t lines = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    std::size_t start = 0;
    for (;;) {
      const void* lf = std::memchr(buf.data() + start, '\n', std::size_t(n) - start);
      // One past the newline, so the newline is hashed as in Write; without one, the end of the
      // bytes read.
      const std::size_t end = lf ? std::size_t(static_cast<const char*>(lf) - buf.data()) + 1 : std::size_t(n);
      line.append(buf.data() + start, end - start);
      start = end;
      // No newline left in this block: the incomplete line stays in line until more bytes arrive.
      if (!lf) break;
      rapidjson::Document d;
      d.Parse(line.data(), line.size());
      if (d.HasParseError() || !d.IsObject()) std::exit(2);
      // Leaves out the trailer, matching what Write hashed.
      if (std::strcmp(d["t"].GetString(), "end") != 0) SHA256_Update(&sha, line.data(), line.size());
      ++lines;
      line.clear();
    }
  }
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256_Final(sum, &sha);
  // Mixes in a digest byte so that the hashing has a visible result; the printed reference figure
  // is therefore not a plain line count.
  return lines + sum[0];
}

// On Linux ru_maxrss is in KiB and is the highest value since the process began, so it never
// falls.
long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  char path[] = "/tmp/veltrano-dump-bench.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  ::unlink(path);
  Write(fd, tiny ? (1u << 20) : 200u * 1000 * 1000);
  // Seeking to the end gives the size but leaves the offset there, which is why both readers
  // rewind first.
  const double mb = double(::lseek(fd, 0, SEEK_END)) / 1e6;

  const auto t0 = Clock::now();
  const std::size_t sink = Reference(fd);
  const double ref = std::chrono::duration<double>(Clock::now() - t0).count();
  // Has to be taken before Inspect runs, or the reference's figure would include Inspect's memory.
  const long ref_peak = PeakKiB();

  ::lseek(fd, 0, SEEK_SET);
  dump::FileSource src(fd);
  const auto t1 = Clock::now();
  // The result is checked after the clock stops, and a failed inspection ends the run without a
  // table.
  auto m = dump::Inspect(&src);
  const double ours = std::chrono::duration<double>(Clock::now() - t1).count();
  if (!m) {
    std::fprintf(stderr, "bench dump: %s\n", m.error().Text().c_str());
    return 1;
  }
  std::printf("%-40s %10s %12s %8s %14s\n", "dump", "MB", "MB/s", "ratio", "peak RSS MiB");
  std::printf("%-40s %10.1f %12.1f %8s %14.1f\n", "reference (SHA-256 + RapidJSON per line)", mb, mb / ref, "",
              double(ref_peak) / 1024);
  // Both sides read the same bytes, so the quotient of the times equals reference MB/s divided by
  // Inspect MB/s. The peak here covers the whole process so far, so it cannot be lower than the
  // reference's; only a rise shows memory that Inspect added.
  std::printf("%-40s %10.1f %12.1f %8.2f %14.1f\n", "Inspect", mb, mb / ours, ours / ref, double(PeakKiB()) / 1024);
  std::printf("(%lld rows checked; reference %zu)\n",
              static_cast<long long>(m->Documents + m->Indexes + m->JournalRows), sink);
  ::close(fd);
  return 0;
}
