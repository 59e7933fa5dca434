// Writes a generated package through WriteVerified (temporary file, digest, sync, rename) beside a plain
// copy of the same bytes into a file with SHA-256 and a sync. Prints milliseconds of each, the ratio
// (ours ÷ reference; the goal is below 1.2) and how much the peak memory grew with the package.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include "server/internal/integrations/updates/updates.h"

namespace {

using namespace veltrano;

// Length of the repeating block. DigestOf starts over at the block's first byte every kChunk bytes
// and Generated wraps at block_.size(), so the two describe the same stream only while main makes
// the block exactly this long.
constexpr std::size_t kChunk = 1 << 20;

// Hands out the same megabyte of bytes until size bytes are given, in reads of the sizes asked.
class Generated : public io::Reader {
 public:
  // Keeps a reference to the block, so the block must outlive the reader.
  Generated(const std::string& block, std::int64_t size) : block_(block), left_(size) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return Fail(errors::kEOF);
    // A read stops at the end of the block even when buf has room, so callers must accept short
    // reads. With the 256 KiB buffer of PlainCopy, four reads use up the block and pos_ wraps to
    // 0.
    const std::size_t n = std::min<std::size_t>({buf.size(), static_cast<std::size_t>(left_), block_.size() - pos_});
    std::memcpy(buf.data(), block_.data() + pos_, n);
    pos_ = (pos_ + n) % block_.size();
    left_ -= static_cast<std::int64_t>(n);
    return n;
  }

 private:
  const std::string& block_;
  std::int64_t left_;
  std::size_t pos_ = 0;
};

// Computes the digest WriteVerified is to expect without building the package in memory: the block
// is hashed again and again, the last time cut to what is left. A size of 1.5 MiB would take one
// full update and one of 512 KiB.
updates::Digest DigestOf(const std::string& block, std::int64_t size) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (std::int64_t done = 0; done < size; done += static_cast<std::int64_t>(kChunk))
    EVP_DigestUpdate(md, block.data(), std::min<std::size_t>(kChunk, static_cast<std::size_t>(size - done)));
  updates::Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, d.data(), &n);
  EVP_MD_CTX_free(md);
  return d;
}

// The reference: the same reads into a file and a digest, then a sync.
double PlainCopy(const std::string& block, std::int64_t size, const std::string& path) {
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  Generated r(block, size);
  std::vector<char> buf(256 << 10);
  while (true) {
    auto n = r.Read(buf);
    if (!n) break;
    // A short write aborts as well as a failed one, because the file would no longer hold the
    // bytes that were hashed.
    if (::write(fd, buf.data(), *n) != static_cast<ssize_t>(*n)) std::abort();
    EVP_DigestUpdate(md, buf.data(), *n);
  }
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  ::fsync(fd);
  ::close(fd);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double Verified(const std::string& block, std::int64_t size, const updates::Digest& d, const std::string& path) {
  const auto t0 = std::chrono::steady_clock::now();
  Generated r(block, size);
  if (Error err = updates::WriteVerified(r, path, size, d)) {
    std::fprintf(stderr, "write: %s\n", err.Text().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// On Linux ru_maxrss is in KiB and is a high-water mark that never falls, so growth has to be
// taken as the difference of two calls.
long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string(argv[1]) == "--tiny";
  const std::int64_t small = tiny ? 1 << 20 : std::int64_t{32} << 20;
  const std::int64_t size = tiny ? 2 << 20 : std::int64_t{256} << 20;
  const int rounds = tiny ? 1 : 3;
  std::string block(kChunk, '\0');
  // Plain arithmetic on the index, so the bytes are the same in every run; i = 1 gives 187.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  // mkdtemp fills in the X's in place, so this must be a writable array and the paths are built
  // after the call.
  char dir[] = "/tmp/vt-updates-bench.XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  const std::string ours = std::string(dir) + "/verified.zip", ref = std::string(dir) + "/plain.zip";

  // Done before any timing, so that preparing the expected digests counts toward neither side.
  const updates::Digest dsmall = DigestOf(block, small), dsize = DigestOf(block, size);
  // An untimed small write first brings buffers of fixed size into the peak. What the later runs
  // add then shows whether memory follows the package size.
  Verified(block, small, dsmall, ours);
  const long before = PeakKiB();
  // Starting values above any real time; the fastest round is kept, which leaves out rounds slowed
  // by other load.
  double best_ours = 1e300, best_ref = 1e300;
  for (int i = 0; i < rounds; ++i) {
    best_ref = std::min(best_ref, PlainCopy(block, size, ref));
    best_ours = std::min(best_ours, Verified(block, size, dsize, ours));
  }
  const long after = PeakKiB();
  std::printf("%-44s %12s %12s %8s\n", "figure", "ours", "reference", "ratio");
  std::printf("%-44s %10.1f ms %10.1f ms %8.2f\n", ("write " + std::to_string(size >> 20) + " MiB verified").c_str(),
              best_ours, best_ref, best_ours / best_ref);
  std::printf("%-44s %9ld KiB %12s %8s\n",
              ("peak memory growth " + std::to_string(small >> 20) + "→" + std::to_string(size >> 20) + " MiB").c_str(),
              after - before, "-", "-");
  ::unlink(ours.c_str());
  ::unlink(ref.c_str());
  ::rmdir(dir);
  return 0;
}
