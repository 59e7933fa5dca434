// A multipart/form-data upload (a small text part, then a 256 MiB file part) read through the streaming
// multipart reader into a sink that keeps nothing, beside a plain read() loop over the same bytes in the
// same run; and the peak resident memory after each.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "base/http/multipart.h"
#include "bench/best_time.h"
#include "bench/peak_memory.h"

namespace vt = veltrano;

namespace {

using veltrano::bench::ResetPeak;
using veltrano::bench::StatusKiB;

// Size of each read() and each part read, and of the blocks MakeBody writes, so both sides ask for
// the same amount at a time. MakeBody divides it by 8 to count 64-bit words, so it has to stay a
// multiple of 8. The report in main spells out "64 KiB reads" as fixed text and must change with
// it.
constexpr std::size_t kBuffer = 65536;
constexpr std::string_view kBoundary = "------------------------d74496d66958873e";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench multipart: %s\n", what.c_str());
  std::exit(1);
}

// write() may take fewer bytes than offered, so the loop drops what was taken and offers the rest.
// An empty view writes nothing.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) Die("write to the body file");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The body in an anonymous in-memory file, so neither side reads from a disk; random bytes, so line
// breaks and dashes occur as in a real dump.
int MakeBody(std::size_t fileBytes) {
  const int fd = ::memfd_create("multipart-bench", 0);
  if (fd < 0) Die("memfd_create");
  std::string head = "--" + std::string(kBoundary) +
                     "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nvor dem Update\r\n--" +
                     std::string(kBoundary) +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dump.sql\"\r\n"
                     "Content-Type: application/sql\r\n\r\n";
  WriteAll(fd, head);
  // The fixed seed gives the same body on every run, so figures from different runs are over the
  // same bytes.
  std::mt19937_64 gen(42);
  std::vector<std::uint64_t> chunk(kBuffer / 8);
  // 256 MiB makes 4096 full blocks of 65536 bytes. A last block shorter than that would be cut by
  // the min, though the whole chunk is still filled.
  for (std::size_t left = fileBytes; left > 0;) {
    for (auto& w : chunk) w = gen();
    const std::size_t n = std::min(left, kBuffer);
    WriteAll(fd, std::string_view(reinterpret_cast<const char*>(chunk.data()), n));
    left -= n;
  }
  // The CRLF before the closing boundary belongs to the delimiter and not to the file part, so the
  // part holds exactly fileBytes bytes.
  WriteAll(fd, "\r\n--" + std::string(kBoundary) + "--\r\n");
  return fd;
}

// Adapts a descriptor to the Reader interface. It doesn't own the descriptor, which is reused for
// each round. A read() of 0 becomes the kEOF error, since a Result with 0 bytes wouldn't say that
// the input has ended.
class fdReader final : public vt::io::Reader {
 public:
  explicit fdReader(int fd) : fd_(fd) {}
  vt::Result<std::size_t> Read(std::span<char> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return vt::Fail(vt::errors::New("read failed"));
    if (n == 0) return vt::Fail(vt::errors::kEOF);
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

std::size_t PlainRead(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  std::vector<char> buf(kBuffer);
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::size_t>(n);
  return total;
}

// Returns the size of the part named "file". Each part is read to its end into the same buffer, so
// only the count survives. kEOF from NextPart is the normal way out, and another error ends the
// program.
std::size_t ThroughReader(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  fdReader body(fd);
  vt::http::MultipartReader reader(body, std::string(kBoundary));
  std::vector<char> buf(kBuffer);
  std::size_t file = 0;
  for (;;) {
    auto part = reader.NextPart();
    if (!part) {
      if (!vt::errors::Is(part.error(), vt::errors::kEOF)) Die(part.error().Text());
      return file;
    }
    std::size_t got = 0;
    for (auto n = (*part)->Read(buf); n; n = (*part)->Read(buf)) got += *n;
    if ((*part)->FormName() == "file") file = got;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  const std::size_t fileBytes = tiny ? (1u << 20) : (256u << 20);
  const int rounds = tiny ? 1 : 5;
  const int fd = MakeBody(fileBytes);

  std::size_t plain = 0, parsed = 0;
  // The peak is reset before each side, or the second figure would include the first side's peak.
  // StatusKiB gives KiB, hence the division by 1024 for MiB.
  ResetPeak();
  const double reference = vt::bench::best(rounds, [&] { plain = PlainRead(fd); });
  const double referencePeak = static_cast<double>(StatusKiB("VmHWM")) / 1024.0;
  ResetPeak();
  const double reader = vt::bench::best(rounds, [&] { parsed = ThroughReader(fd); });
  const double readerPeak = static_cast<double>(StatusKiB("VmHWM")) / 1024.0;
  // A fast time counts only if the whole file part came through, so a short or long count ends the
  // run before the report is printed.
  if (parsed != fileBytes) Die("the file part came out with " + std::to_string(parsed) + " bytes");

  std::printf("multipart reader: a %.0f MiB file part (after a text part) read through the streaming reader\n",
              static_cast<double>(fileBytes) / (1 << 20));
  std::printf("into a sink that keeps nothing, beside a plain read() loop over the same %zu bytes\n", plain);
  std::printf("method: best of %d rounds, 64 KiB reads from an in-memory file; ratio = reader/read()\n", rounds);
  std::printf("%-10s %12s %12s %7s  %s\n", "", "reader ms", "read() ms", "ratio", "goal");
  std::printf("%-10s %12.1f %12.1f %7.2f  %s\n", "upload", reader, reference, reader / reference, "<= 1.50");
  std::printf("peak resident memory: read() loop %.1f MiB, reader %.1f MiB (goal: constant, no part held)\n",
              referencePeak, readerPeak);
  ::close(fd);
  return 0;
}
