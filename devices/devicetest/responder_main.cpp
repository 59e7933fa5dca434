// A scripted balance on a pseudo-terminal: follows a transcript and logs every byte it reads.
//   vt_scale_responder DEVICE TRANSCRIPT LOG
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "devices/devicetest/transcript.h"

namespace {

using veltrano::devicetest::Step;

int log_fd = -1;

// Reads what is there (waiting up to ms), logging it; -1 when the line is gone.
long ReadSome(int fd, std::string& into, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return 0;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return -1;
  if (::write(log_fd, buf, static_cast<std::size_t>(n)) != n) return -1;
  into.append(buf, static_cast<std::size_t>(n));
  return n;
}

void WriteSplit(int fd, const std::string& bytes, int split) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = split > 0 ? std::min<std::size_t>(split, bytes.size() - at) : bytes.size() - at;
    if (::write(fd, bytes.data() + at, n) < 0) return;
    at += n;
    if (split > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    (void)std::fprintf(stderr, "usage: vt_scale_responder DEVICE TRANSCRIPT LOG\n");
    return 2;
  }
  std::ifstream in(argv[2]);
  std::stringstream text;
  text << in.rdbuf();
  auto steps = veltrano::devicetest::ParseTranscript(text.str());
  if (!steps) {
    (void)std::fprintf(stderr, "vt_scale_responder: %s\n", steps.error().Text().c_str());
    return 2;
  }
  // The log appears once the line is held: the fixture waits for it.
  const int fd = ::open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
  log_fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || log_fd < 0) {
    std::perror("vt_scale_responder: open");
    return 2;
  }
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  int split = 0;
  std::string pending;
  for (const Step& step : *steps) {
    switch (step.kind) {
      case Step::Kind::kExpect: {
        while (pending.size() < step.bytes.size()) {
          if (ReadSome(fd, pending, 1000) < 0) return 1;
        }
        if (pending.compare(0, step.bytes.size(), step.bytes) != 0) {
          (void)std::fprintf(stderr, "vt_scale_responder: unexpected bytes\n");
          goto silent;
        }
        pending.erase(0, step.bytes.size());
        break;
      }
      case Step::Kind::kSend:
        WriteSplit(fd, step.bytes, split);
        split = 0;
        break;
      case Step::Kind::kSplit: split = step.number; break;
      case Step::Kind::kWait: std::this_thread::sleep_for(std::chrono::milliseconds(step.number)); break;
      case Step::Kind::kSilent: goto silent;
    }
  }
silent:
  // Whatever comes after the transcript is logged too, until the fixture ends the process.
  for (;;) {
    std::string ignored;
    if (ReadSome(fd, ignored, 1000) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
