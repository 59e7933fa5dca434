/*
 * Drives the raw printer over real loopback sockets and checks both the returned status or error
 * and the bytes that arrived. Sink accepts on its own thread and records a connection once it has
 * ended, so tests wait in Connections before comparing. Document makes the payload and Open builds
 * the printer, taking adjustments that swap its clock, pause or time limits. Timing tests use
 * these to avoid real 4-second gaps, and the last test sends through the queue to a socat process
 * that writes a file.
 */
#include "devices/printer/raw.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/sync/sync.h"
#include "devices/printer/errors.h"
#include "devices/printer/pdf_testing.h"
#include "devices/printer/queue.h"

namespace veltrano::devices::printer {
namespace {

// A listening socket on 127.0.0.1 with a port of its own.
int Listen(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 128), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Accepts connections and reads each to its end; resetAfter > 0 resets a connection once that many bytes
// were read.
class Sink {
 public:
  explicit Sink(std::size_t resetAfter = 0) : resetAfter_(resetAfter) {
    fd_ = Listen(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  // shutdown makes the blocked accept4 fail, which ends Serve; without it join could wait forever.
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The bytes of each connection that has ended, once n have (or after a minute, whatever has).
  std::vector<std::string> Connections(std::size_t n) {
    std::unique_lock lock(mu_);
    ended_.wait_for(lock, std::chrono::minutes(1), [&] { return connections_.size() >= n; });
    return connections_;
  }

 private:
  void Serve() {
    for (;;) {
      // Connections are served one at a time, so connections_ is in the order of acceptance.
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string got;
      char buf[65536];
      for (;;) {
        std::size_t want = sizeof buf;
        // The cap makes the count land exactly on the limit, where the loop ends, so the
        // subtraction cannot wrap. With a limit of 10 and 7 bytes read, at most 3 are asked for.
        if (resetAfter_ > 0) want = std::min(want, resetAfter_ - got.size());
        const ssize_t n = ::read(c, buf, want);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (resetAfter_ > 0 && got.size() >= resetAfter_) {
          // Lingering for zero seconds makes close send a reset and drop unsent data instead of
          // ending the connection normally.
          const linger l{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          break;
        }
      }
      ::close(c);
      std::lock_guard lock(mu_);
      connections_.push_back(std::move(got));
      ended_.notify_all();
    }
  }

  std::size_t resetAfter_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::vector<std::string> connections_;
};

devices::Descriptor Printer(const std::string& address) {
  return {"raw-1", devices::Kind::kPrinter, devices::Mode::kHardware, "Etiketten", address, "ZD421", {}, {}};
}

Job JobOf(std::string document, std::int64_t copies = 1) {
  Job j;
  j.Document = std::move(document);
  j.Copies = copies;
  return j;
}

std::string Document(std::size_t n, char fill = 'd') {
  std::string d(n, fill);
  // Every 97th byte varies: i = 0 gives a, 97 gives t and 194 gives m, so lost or shifted pieces
  // show up in a comparison.
  for (std::size_t i = 0; i < n; i += 97) d[i] = static_cast<char>('a' + i % 26);
  return d;
}

// A closed port: nothing listens there.
std::string ClosedAddress() {
  int port = 0;
  const int fd = Listen(port);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(port);
}

std::shared_ptr<Raw> Open(const std::string& address, std::vector<rawAdjustment> adjustments = {}) {
  auto raw = NewRaw(Printer(address), adjustments);
  EXPECT_TRUE(raw) << raw.error().Text();
  return *raw;
}

TEST(Raw, Addresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.10", "192.0.2.10:9100"},
      {"192.0.2.10:6101", "192.0.2.10:6101"},
      {"2001:db8::1", "[2001:db8::1]:9100"},
      {"printer.local", "printer.local:9100"},
      {"[2001:db8::1]:9101", "[2001:db8::1]:9101"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(withDefaultPort(in, "9100"), want) << in;
  EXPECT_EQ(Open("192.0.2.10")->address(), "192.0.2.10:9100");
  // Rejected by requirePrinter before a default port could turn the empty address into :9100.
  EXPECT_EQ(NewRaw(Printer("")).error().Text(), "devices: invalid descriptor: no address");
}

TEST(Raw, CopiesArriveOnOneConnection) {
  Sink sink;
  auto raw = Open(sink.Address());
  const std::string doc = Document(300000);
  auto status = raw->Submit(Context::Background(), JobOf(doc, 3));
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->ID, "1");
  EXPECT_EQ(status->State, JobState::kCompleted);
  EXPECT_EQ(status->Reasons, std::vector<std::string>{"delivered-unconfirmed"});
  EXPECT_EQ(status->Message, "handed to the device; port 9100 reports nothing back");
  EXPECT_EQ(*raw->Job(Context::Background(), "1"), *status);
  auto s = raw->Status(Context::Background());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, PrinterState{0});
  EXPECT_EQ(s->Reasons, std::vector<std::string>{"none"});
  EXPECT_TRUE(s->AcceptingJobs);
  EXPECT_EQ(s->Model, "ZD421");
  raw.reset();
  // The probe's connection is empty; the job's holds the document three times.
  const std::vector<std::string> connections = sink.Connections(2);
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0], doc + doc + doc);
  EXPECT_EQ(connections[1], "");
}

TEST(Raw, RefusedConnectionIsNotSent) {
  const std::string address = ClosedAddress();
  auto raw = Open(address);
  auto status = raw->Submit(Context::Background(), JobOf(Document(200)));
  ASSERT_FALSE(status);
  EXPECT_TRUE(errors::Is(status.error(), kErrOffline));
  EXPECT_TRUE(errors::Is(status.error(), kErrNotSent));
  EXPECT_EQ(status.error().Text(), "printer: the document was not handed over: printer: offline: " + address +
                                       ": dial tcp " + address + ": connect: Connection refused");
  EXPECT_EQ(raw->Job(Context::Background(), "1").error().Text(),
            "printer: not supported by this printer: no job \"1\" on " + address);
  auto s = raw->Status(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), kErrOffline));
  // An invalid job fails before any connection.
  EXPECT_TRUE(errors::Is(raw->Submit(Context::Background(), JobOf(Document(10))).error(), kErrInvalidJob));
}

TEST(Raw, ResetDuringTheSecondCopyMaySend) {
  const std::string doc = Document(20 << 20);
  // The limit lies one byte into the second copy: the first 20971520 bytes are through, so total
  // is not zero when the reset arrives. What remains is far more than socket buffers usually hold,
  // so Submit is still writing and meets the error.
  Sink sink(doc.size() + 1);
  auto raw = Open(sink.Address());
  auto status = raw->Submit(Context::Background(), JobOf(doc, 2));
  ASSERT_FALSE(status);
  EXPECT_TRUE(errors::Is(status.error(), kErrMaybeSent)) << status.error().Text();
  EXPECT_FALSE(errors::Is(status.error(), kErrNotSent));
  EXPECT_EQ(status.error().Text().rfind(
                "printer: the document may already be at the printer: printer: writing to " + sink.Address() + ": ", 0),
            0u)
      << status.error().Text();
  EXPECT_FALSE(raw->Job(Context::Background(), "1"));
}

// A clock that moves by hand. The sleep hook records the pause and moves the clock by it instead
// of waiting. The hooks capture this, so a FakeTime must be declared before the Raw that uses it;
// the mutex is there because they run inside the delivery task.
struct FakeTime {
  std::mutex mu;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::vector<Clock::duration> pauses;

  std::vector<rawAdjustment> Adjustments() {
    return {[this](Raw& r) {
      r.now = [this] {
        std::lock_guard lock(mu);
        return now;
      };
      r.sleep = [this](const Context&, Clock::duration d) -> Error {
        std::lock_guard lock(mu);
        pauses.push_back(d);
        now += d;
        return {};
      };
    }};
  }
  void Advance(Clock::duration d) {
    std::lock_guard lock(mu);
    now += d;
  }
};

TEST(Raw, GapForTheRoll) {
  Sink sink;
  FakeTime time;
  auto raw = Open(sink.Address(), time.Adjustments());
  ASSERT_TRUE(raw->Submit(Context::Background(), JobOf(Document(200))));
  time.Advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(raw->Submit(Context::Background(), JobOf(Document(200))));
  // The first job finds no earlier end and does not pause. The second comes 1.5 s after it, so 4 s
  // less 1.5 s leaves 2.5 s; the third comes 10 s later, past the gap, and adds no pause.
  EXPECT_EQ(time.pauses, std::vector<Clock::duration>{std::chrono::milliseconds(2500)});
  time.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(raw->Submit(Context::Background(), JobOf(Document(200))));
  EXPECT_EQ(time.pauses.size(), 1u);
}

TEST(Raw, LogKeeps64Jobs) {
  Sink sink;
  // With the default gap, 65 jobs would spend 64 times 4 s, or 256 s, waiting.
  auto raw = Open(sink.Address(), {[](Raw& r) { r.jobGap = Clock::duration::zero(); }});
  for (int i = 1; i <= 65; ++i) ASSERT_TRUE(raw->Submit(Context::Background(), JobOf(Document(100)))) << i;
  EXPECT_TRUE(errors::Is(raw->Job(Context::Background(), "1").error(), kErrNotSupported));
  EXPECT_EQ(raw->Job(Context::Background(), "2")->ID, "2");
  EXPECT_EQ(raw->Job(Context::Background(), "65")->ID, "65");
}

TEST(Raw, AbandonedDeliveryKeepsTheLockUntilItEnds) {
  Sink sink;
  sync::Event release;
  std::atomic<int> pauses = 0;
  auto raw = Open(sink.Address(), {[&](Raw& r) {
                    r.timeout = std::chrono::milliseconds(200);
                    // release is copied into the hook and must share its state with the test's own
                    // event, which Set signals below. The hook ignores the context, so the task
                    // goes on after the guard has given up.
                    r.sleep = [release, &pauses](const Context&, Clock::duration) -> Error {
                      ++pauses;
                      release.WaitFor(std::chrono::minutes(1));
                      return {};
                    };
                  }});
  ASSERT_TRUE(raw->Submit(Context::Background(), JobOf(Document(200, 'a'))));
  // The second job pauses for the roll past its guard: a time-out, while its task keeps the lock.
  auto second = raw->Submit(Context::Background(), JobOf(Document(200, 'b')));
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), devices::kErrTimeout)) << second.error().Text();
  auto third = raw->Submit(Context::Background(), JobOf(Document(200, 'c')));
  ASSERT_FALSE(third);
  EXPECT_TRUE(errors::Is(third.error(), devices::kErrTimeout));
  // The third job waited for job_ behind the second and never got to its own pause.
  EXPECT_EQ(pauses.load(), 1);
  // Once the abandoned task ends, the next job goes out; the abandoned ones never connected.
  raw->timeout = std::chrono::seconds(30);
  // The second task now wakes with its context ended: the hook returns no error, but dialTCP stops
  // before making a socket. The third stops at deliver's check once it gets job_. The event stays
  // set, so the fourth job's pause returns at once.
  release.Set();
  auto fourth = raw->Submit(Context::Background(), JobOf(Document(200, 'e')));
  ASSERT_TRUE(fourth) << fourth.error().Text();
  EXPECT_EQ(fourth->ID, "2");
  raw.reset();
  EXPECT_EQ(sink.Connections(2), (std::vector<std::string>{Document(200, 'a'), Document(200, 'e')}));
}

// Runs socat as a sink writing one file; killed by its process id.
class SocatSink {
 public:
  SocatSink(const std::string& file, int port) {
    // The child either becomes socat or leaves with 127 through _exit, which skips the exit
    // handlers inherited from the test process.
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
      const std::string open = "OPEN:" + file + ",creat";
      ::execlp("socat", "socat", "-u", listen.c_str(), open.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~SocatSink() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Waits until the child exits by itself (after its one connection).
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Already reaped: the destructor must not signal this number, which may belong to another
    // process by now.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

TEST(Raw, EndToEndThroughTheQueueToSocat) {
  if (::geteuid() != 0) GTEST_SKIP() << "socat sink: needs root (scripts/test runs the tests as root)";
  ASSERT_TRUE(testing::HaveTool("socat")) << "socat is missing: install the Debian package socat (scripts/setup)";
  testing::TempDir dir;
  const std::string file = dir.File("out.bin");
  int port = 0;
  ::close(Listen(port));
  SocatSink socat(file, port);
  // socat takes one connection: the job is retried until the port accepts, each refusal sending nothing.
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto raw = Open(address);
  auto queue = NewQueue(raw);
  ASSERT_TRUE(queue);
  const std::string doc = Document(100000);
  Result<JobStatus> status = Fail(errors::New("not tried"));
  // Up to 2000 tries with 5 ms between them give socat about 10 s to start. A Status call would
  // not do as a check, since its probe would use up the one connection. Errors other than not sent
  // end the loop, because a repeat could deliver the document twice.
  for (int i = 0; i < 2000; ++i) {
    status = (*queue)->Submit(Context::Background(), JobOf(doc, 3));
    if (status || !errors::Is(status.error(), kErrNotSent)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->ID, "q1");
  // The file is complete once socat has exited, so waiting comes before reading.
  socat.Wait();
  EXPECT_EQ(testing::ReadFile(file), doc + doc + doc);
  EXPECT_FALSE((*queue)->Close());
}

}  // namespace
}  // namespace veltrano::devices::printer
