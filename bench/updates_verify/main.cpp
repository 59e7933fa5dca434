// Verifies a 200 MiB package file with VerifyFile beside a bare OpenSSL EVP SHA-256 over the same file
// read in 1 MiB blocks. Prints milliseconds of each and the ratio (ours ÷ reference; the goal is ≤ 1.2).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "server/internal/integrations/updates/updates.h"

namespace {

using namespace veltrano;

// Serves twice: its first result is the digest VerifyFile must match, and later calls are the
// timed reference.
updates::Digest BareSha(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  ssize_t n = 0;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(n));
  updates::Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, d.data(), &len);
  EVP_MD_CTX_free(md);
  ::close(fd);
  return d;
}

template <class F>
double Millis(F f) {
  // The clock covers the whole call, so opening the file and allocating the buffer count on both
  // sides.
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string(argv[1]) == "--tiny";
  const std::size_t size = tiny ? std::size_t{1} << 20 : std::size_t{200} << 20;
  const int rounds = tiny ? 1 : 5;
  char path[] = "/tmp/vt-updates-verify.XXXXXX";
  // mkstemp creates and opens the file and writes the final name into path, which the later calls
  // use.
  const int fd = ::mkstemp(path);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 11);
  // Writes whole blocks, so size must stay a multiple of 1 MiB: one write for the tiny run, 200
  // for the full one.
  for (std::size_t done = 0; done < size; done += block.size())
    if (::write(fd, block.data(), block.size()) < 0) return 1;
  ::close(fd);
  // Besides giving the digest, this untimed pass reads the file once, so the timed passes normally
  // find it in the page cache and compare hashing rather than disk speed.
  const updates::Digest want = BareSha(path);
  double ours = 1e300, ref = 1e300;
  for (int i = 0; i < rounds; ++i) {
    ref = std::min(ref, Millis([&] {
                     if (BareSha(path) != want) std::abort();
                   }));
    ours = std::min(ours, Millis([&] {
                      // An Error is true when it holds a failure, so a digest that does not match
                      // ends the run instead of yielding a time.
                      if (updates::VerifyFile(path, want)) std::abort();
                    }));
  }
  std::printf("%-40s %12s %12s %8s\n", "figure", "ours", "reference", "ratio");
  std::printf("%-40s %9.1f ms %9.1f ms %8.2f\n", ("verify " + std::to_string(size >> 20) + " MiB package").c_str(),
              ours, ref, ours / ref);
  ::unlink(path);
  return 0;
}
