/*
 * Exercises the IPP printer driver against a scripted transport, a private print service, an
 * ippeveprinter process and a loopback socket. In the scripted tests, answers are built byte by
 * byte, queued on the transport and used up one per request, while the requests are kept for later
 * checks. The tests against real services skip themselves when their service is not there. The
 * last test tells from the recorded request lines which of two peers the driver dialled.
 */
#include "devices/printer/ipp.h"

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "devices/devicetest/cups.h"
#include "devices/printer/errors.h"

namespace veltrano::devices::printer {
namespace {

// A transport that answers from a script and keeps what it was sent.
class scriptedTransport final : public http::RoundTripper {
 public:
  // Taken from the front, one per round trip. A test must queue at least as many answers as the
  // requests it causes, since front() on an empty deque is undefined behaviour.
  std::deque<Result<http::ClientResponse>> answers;
  std::vector<http::ClientRequest> sent;
  Result<http::ClientResponse> RoundTrip(const Context&, const http::ClientRequest& req) override {
    // Recorded before the answer is looked at, so an exchange scripted to fail counts in sent as
    // well.
    sent.push_back(req);
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

devices::Descriptor descriptor(std::string address, std::vector<std::string> caps) {
  devices::Descriptor d;
  d.ID = "printer-ipp";
  d.Kind = devices::Kind::kPrinter;
  d.Mode = devices::Mode::kHardware;
  d.Address = std::move(address);
  d.Capabilities = std::move(caps);
  return d;
}

// One encoded IPP attribute: the tag byte, then name and value, both preceded by a two-byte
// big-endian length. A "printer-state" with a four-byte value takes 1 + 2 + 13 + 2 + 4 = 22 bytes.
// An empty name marks a further value of the attribute before it.
std::string field(int tag, std::string_view name, std::string_view value) {
  std::string out{static_cast<char>(tag), static_cast<char>(name.size() >> 8), static_cast<char>(name.size())};
  out.append(name);
  out += {static_cast<char>(value.size() >> 8), static_cast<char>(value.size())};
  out.append(value);
  return out;
}

// A whole IPP answer: version 2.0, the big-endian status, request id 1, the operation group tag
// 0x01, the attributes and the end tag 0x03. Status 0x0507 becomes the bytes 5 and 7, and
// answer(0, "") is 10 bytes long. The id stays 1 whichever request is answered.
std::string answer(int status, const std::string& attrs) {
  std::string out{2, 0, static_cast<char>(status >> 8), static_cast<char>(status & 0xFF), 0, 0, 0, 1};
  return out + "\x01" + attrs + "\x03";
}

http::ClientResponse ok(std::string body, int code = 200, std::string status = "200 OK") {
  http::ClientResponse r;
  r.StatusCode = code;
  r.Status = std::move(status);
  r.Body = std::move(body);
  return r;
}

// Creates a driver whose transport is replaced through an option, and returns it with that same
// transport, so the test can queue answers and read requests after construction. The check is
// EXPECT_TRUE because the ASSERT macros need a function that returns void.
std::pair<std::shared_ptr<IPP>, std::shared_ptr<scriptedTransport>> scripted(std::string address = "10.0.0.5:631",
                                                                             std::vector<std::string> caps = {"ipp"}) {
  auto t = std::make_shared<scriptedTransport>();
  auto p = NewIPP(descriptor(std::move(address), std::move(caps)), {[t](IPP& p) { p.transport = t; }});
  EXPECT_TRUE(p);
  return {*p, t};
}

Job pdfJob() {
  Job j;
  j.Document = "%PDF-1.4\n" + std::string(200, ' ');
  j.Format = "application/pdf";
  j.Scaling = 2;
  return j;
}

TEST(IPPPrinter, AddressesAndPaths) {
  // The rows fix the choice rules: "ipps" wins over "ipp" in either order and changes both
  // schemes, an empty "rp=" is passed over for the next one, and without a path the driver uses
  // /ipp/print.
  struct row {
    std::vector<std::string> caps;
    const char* endpoint;
    const char* uri;
  } rows[] = {
      {{"ipp", "ipps"}, "https://p.test:631/ipp/print", "ipps://p.test:631/ipp/print"},
      {{"ipps", "ipp"}, "https://p.test:631/ipp/print", "ipps://p.test:631/ipp/print"},
      {{"ipp", "rp=", "rp=/printers/label"}, "http://p.test:631/printers/label", "ipp://p.test:631/printers/label"},
      {{"ipp"}, "http://p.test:631/ipp/print", "ipp://p.test:631/ipp/print"},
  };
  for (const auto& r : rows) {
    auto p = NewIPP(descriptor("p.test:631", r.caps));
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->endpoint(), r.endpoint);
    EXPECT_EQ((*p)->printerURI(), r.uri);
  }
  // Without an address there is nothing to dial, so construction itself fails.
  EXPECT_FALSE(NewIPP(descriptor("", {"ipp"})));
}

TEST(IPPPrinter, AnswersAndTheirMarks) {
  // The flag says whether the request had gone out. It decides the outcome below: a written
  // request without an answer may have printed, so it counts as lost, while a refused connection
  // does not.
  const Error written = MakeError<http::TransportError>(errors::New("http: Empty reply from server"), true);
  const Error unwritten = MakeError<http::TransportError>(errors::New("http: Connection refused"), false);
  // A valid 10-byte answer padded to exactly the size limit. The padding follows the end tag, so
  // the answer still parses, and one more byte is enough to exceed the limit.
  std::string exact = answer(0, "");
  exact.resize(static_cast<std::size_t>(kMaxIPPAnswerBytes), 'x');
  // For one reply to a submit, marks are errors that must be found in the error chain, and lost
  // says whether kErrAnswerLost must be there too. An HTTP 401 or a readable IPP refusal is a
  // definite no and is not lost. An unreadable or oversized answer leaves the fate of the job
  // open.
  struct row {
    Result<http::ClientResponse> reply;
    std::vector<Error> marks;
    bool lost;
    const char* text;  // empty: not checked
  } rows[] = {
      {ok("", 401, "401 Unauthorized"),
       {},
       false,
       "printer: http://10.0.0.5:631/ipp/print answered HTTP 401 Unauthorized"},
      {Fail(written),
       {},
       true,
       "printer: the request was sent and its answer was lost: http://10.0.0.5:631/ipp/print: "
       "http: Empty reply from server"},
      {Fail(unwritten), {}, false, "printer: http://10.0.0.5:631/ipp/print: http: Connection refused"},
      {Fail(Error(MakeError<http::BodyReadError>(http::ClientResponse{}, errors::New("reset")))), {}, true, ""},
      {Fail(http::kErrResponseTooLarge),
       {kErrMalformedResponse},
       true,
       "printer: the request was sent and its answer was lost: printer: malformed response: answer exceeds 1048576 "
       "bytes"},
      {ok(exact + "y"), {kErrMalformedResponse}, true, ""},
      {ok("garbage"), {kErrMalformedResponse}, true, ""},
      {ok(answer(0x0507, field(0x41, "status-message", "Currently printing another job."))),
       {kErrOffline},
       false,
       "printer: offline: Currently printing another job. (IPP 0x0507)"},
  };
  for (const auto& r : rows) {
    // A fresh driver and transport for each row keep the request count below from adding up across
    // rows.
    auto [p, t] = scripted();
    t->answers = {r.reply};
    auto res = p->Submit(Context::Background(), pdfJob());
    ASSERT_FALSE(res);
    // One request even though the submit failed: sending a job again after a lost answer could
    // print it twice.
    EXPECT_EQ(t->sent.size(), 1U);
    EXPECT_EQ(errors::Is(res.error(), kErrAnswerLost), r.lost) << res.error().Text();
    for (const auto& mark : r.marks) EXPECT_TRUE(errors::Is(res.error(), mark)) << res.error().Text();
    if (*r.text != '\0') {
      EXPECT_EQ(res.error().Text(), r.text);
    }
  }
  auto [p, t] = scripted();
  // The upper edge of the size check: an answer of exactly the limit is accepted, while the same
  // text plus "y" was refused above.
  t->answers = {ok(exact)};
  EXPECT_TRUE(p->Status(Context::Background()));
  EXPECT_EQ(t->sent[0].Header.Get("Content-Type"), "application/ipp");
  EXPECT_EQ(t->sent[0].Body.find("fit-to-page"), std::string::npos);
  // The id is checked before anything is sent. The count of requests stays at 1, and the script
  // has no answer left for another one.
  auto bad = p->Job(Context::Background(), "abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "printer: malformed response: job id \"abc\" is not an IPP job id");
  EXPECT_EQ(t->sent.size(), 1U);
}

TEST(IPPPrinter, StatusAndJobsFromAnswers) {
  auto [p, t] = scripted();
  // Used in this order by Status, Submit and Job. The nameless 0x44 field adds "roll" as a second
  // value of media-supported, hence the size of 2 below. The 0x02 byte opens the job group, where
  // the integer 0, 0, 0, 12 becomes the job id "12".
  t->answers = {
      ok(answer(0, field(0x23, "printer-state", std::string{0, 0, 0, 3}) +
                       field(0x44, "printer-state-reasons", "none") +
                       field(0x22, "printer-is-accepting-jobs", std::string{1}) +
                       field(0x41, "printer-make-and-model", "VT Label") +
                       field(0x44, "media-supported", "oe_62x29mm_2.44x1.14in") + field(0x44, "", "roll") +
                       field(0x44, "media-default", "roll"))),
      ok(answer(0, field(0x41, "status-message", "successful-ok") + "\x02" +
                       field(0x21, "job-id", std::string{0, 0, 0, 12}) +
                       field(0x23, "job-state", std::string{0, 0, 0, 3}))),
      ok(answer(0, "")),
  };
  auto s = p->Status(Context::Background());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->State, PrinterState::kIdle);
  EXPECT_TRUE(s->AcceptingJobs);
  EXPECT_EQ(s->Model, "VT Label");
  EXPECT_EQ(s->Capabilities.MediaSupported.size(), 2U);
  EXPECT_NEAR(s->Capabilities.Media[0].WidthMM, 62, 0.1);
  auto j = p->Submit(Context::Background(), pdfJob());
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_EQ(j->ID, "12");
  EXPECT_EQ(j->State, JobState::kPending);
  EXPECT_EQ(j->Message, "successful-ok");
  auto none = p->Job(Context::Background(), "12");
  ASSERT_TRUE(none);
  // An answer without job attributes is still a success: the id reads as "0" and the state keeps
  // its zero value.
  EXPECT_EQ(none->ID, "0");
  EXPECT_EQ(none->State, JobState{0});
  // Request ids count from 1.
  ASSERT_EQ(t->sent.size(), 3U);
  // The id is a big-endian number in bytes 4 to 7 of the request, so a small one shows in byte 7.
  EXPECT_EQ(t->sent[2].Body[7], 3);
}

TEST(IPPPrinter, TheLocalPrintService) {
  if (const std::string why = devicetest::CupsSkipReason(); !why.empty()) GTEST_SKIP() << why;
  auto cups = devicetest::PrivateCups::Start();
  ASSERT_TRUE(cups) << cups.error().Text();
  // AddRawQueue returns an error value, so false here means that the queue was added.
  ASSERT_FALSE((*cups)->AddRawQueue("q1"));
  // Must come before the requests, so that they go to the private service's socket. The last line
  // of the test puts the system path back for later tests.
  setLocalPrintServiceSockets({(*cups)->Socket()});
  auto p = NewIPP(descriptor("127.0.0.1:631", {"ipp", "rp=printers/q1"}));
  ASSERT_TRUE(p);
  auto s = (*p)->Status(Context::Background());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->State, PrinterState::kIdle);
  EXPECT_TRUE(s->AcceptingJobs);
  Job job;
  job.Document = std::string(150, 'L');
  job.Scaling = 2;
  auto j = (*p)->Submit(Context::Background(), job);
  ASSERT_TRUE(j) << j.error().Text();
  JobStatus last;
  // Polls up to 500 times with 10 ms between, about 5 seconds plus the calls. The default
  // JobStatus must not be terminal, or the loop would end before the first poll.
  for (int i = 0; i < 500 && !Terminal(last.State); ++i) {
    auto f = (*p)->Job(Context::Background(), j->ID);
    ASSERT_TRUE(f) << f.error().Text();
    last = *f;
    if (!Terminal(last.State)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(last.State, JobState::kCompleted);
  std::ifstream out((*cups)->OutputOf("q1"), std::ios::binary);
  std::string printed((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  // A raw queue applies no filter, so the output must match the document byte for byte. The file
  // is opened in binary mode for the same reason.
  EXPECT_EQ(printed, job.Document);
  setLocalPrintServiceSockets({"/run/cups/cups.sock"});
}

}  // namespace
}  // namespace veltrano::devices::printer

namespace veltrano::devices::printer {
namespace {

// Runs only inside devices/devicetest/ipp-fixture.sh, which starts ippeveprinter and names it.
class IPPEvePrinter : public ::testing::Test {
 protected:
  // A skip or a failed assertion in SetUp keeps the test body from running, so a body can rely on
  // printer_ being set.
  void SetUp() override {
    const char* at = std::getenv("VT_IPP_PRINTER");
    if (at == nullptr) GTEST_SKIP() << "ippeveprinter fixture: run through devices/devicetest/ipp-fixture.sh";
    auto p = NewIPP(descriptor(at, {"ipp"}));
    ASSERT_TRUE(p);
    printer_ = *p;
  }

  // A minimal one-page PDF. Its page is 176 by 82 points, and at 72 points to the inch that is
  // about 62 by 29 mm.
  static Job labelJob() {
    Job j;
    j.Name = "label";
    j.Format = "application/pdf";
    j.Document =
        "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [3 0 R] "
        "/Count 1 >> endobj\n3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 176 82] >> endobj\ntrailer "
        "<< /Root 1 0 R >>\n%%EOF\n";
    return j;
  }

  // Polls for about a minute at most (3000 times 20 ms) and returns the last status seen, even
  // after a timeout or a failed poll. Callers therefore have to compare the state themselves.
  JobStatus awaitTerminal(const std::string& id) {
    JobStatus last;
    for (int i = 0; i < 3000 && !Terminal(last.State); ++i) {
      auto j = printer_->Job(Context::Background(), id);
      EXPECT_TRUE(j) << j.error().Text();
      if (!j) break;
      last = *j;
      if (!Terminal(last.State)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return last;
  }

  std::shared_ptr<IPP> printer_;
};

TEST_F(IPPEvePrinter, StatusJobsAndRefusals) {
  auto s = printer_->Status(Context::Background());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->State, PrinterState::kIdle);
  EXPECT_TRUE(s->AcceptingJobs);
  EXPECT_FALSE(s->Capabilities.MediaSupported.empty());

  Job unknown = labelJob();
  // A media name the printer does not offer must come back as a rejected job, not as an offline
  // printer.
  unknown.Media = "oe_no-such-roll_1x1mm";
  auto refused = printer_->Submit(Context::Background(), unknown);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrJobRejected)) << refused.error().Text();

  auto first = printer_->Submit(Context::Background(), labelJob());
  ASSERT_TRUE(first) << first.error().Text();
  // Sent while the first job may still be printing, so both outcomes are allowed: the printer
  // takes it, or refuses it as busy with 0x0507.
  auto busy = printer_->Submit(Context::Background(), labelJob());
  if (!busy) {
    EXPECT_TRUE(errors::Is(busy.error(), kErrOffline)) << busy.error().Text();
    EXPECT_NE(busy.error().Text().find("(IPP 0x0507)"), std::string::npos) << busy.error().Text();
  }
  // Waiting here first matters for the else branch, which submits again and expects the printer to
  // be free.
  EXPECT_EQ(awaitTerminal(first->ID).State, JobState::kCompleted);
  if (busy) {
    EXPECT_EQ(awaitTerminal(busy->ID).State, JobState::kCompleted);
  } else {
    // Once the first job is done the printer takes the next.
    auto again = printer_->Submit(Context::Background(), labelJob());
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(awaitTerminal(again->ID).State, JobState::kCompleted);
  }
}

}  // namespace
}  // namespace veltrano::devices::printer

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltrano::devices::printer {
namespace {

// A loopback HTTP peer that answers every request with one IPP answer and keeps each request line.
class loopbackPeer {
 public:
  loopbackPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind picks a free one and getsockname then reads it back into the
    // same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve uses fd_ at once and the socket must already be listening.
    th_ = std::thread([this] { serve(); });
  }
  // Shutting the socket down makes a blocked accept fail, which ends serve. Joining first would
  // wait forever.
  ~loopbackPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, since serve may be appending on its own thread.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Handles one connection at a time and one request on each, which is why the answer says
  // "Connection: close". A failing accept is the way out of the loop.
  void serve() {
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      std::size_t need = std::string::npos;
      while (need == std::string::npos || in.size() < need) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        // Until the blank line arrives the needed size is unknown. Then it is head, separator and
        // body: a head ending at 150 with a Content-Length of 120 needs 150 + 4 + 120 = 274 bytes.
        // Without that header, no body is expected.
        if (const auto end = in.find("\r\n\r\n"); need == std::string::npos && end != std::string::npos) {
          const auto cl = in.find("Content-Length: ");
          need = end + 4 + (cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16)));
        }
      }
      {
        // Recorded before the answer is written, so once the client has its answer the line is
        // already visible to lines().
        std::lock_guard lock(mu_);
        lines_.push_back(in.substr(0, in.find("\r\n")));
      }
      const std::string body = answer(0, "");
      const std::string out =
          "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nConnection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      [[maybe_unused]] const ssize_t w = ::write(c, out.data(), out.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread th_;
  // Guards lines_, which the serving thread writes and the test reads.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(IPPPrinter, ProxyFromTheEnvironmentExceptForLoopback) {
  loopbackPeer proxy, printer;
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  // The .test domain is reserved and does not resolve, so a successful Status shows that the proxy
  // was used.
  auto remote = NewIPP(descriptor("printer.test:631", {"ipp"}));
  ASSERT_TRUE(remote);
  EXPECT_TRUE((*remote)->Status(Context::Background()));
  auto local = NewIPP(descriptor("127.0.0.1:" + std::to_string(printer.port()), {"ipp"}));
  ASSERT_TRUE(local);
  EXPECT_TRUE((*local)->Status(Context::Background()));
  ::unsetenv("http_proxy");
  // A client sends the full URL to a proxy and the bare path to the server itself. One line at
  // each peer proves that the loopback printer was dialled directly although http_proxy was set.
  EXPECT_EQ(proxy.lines(), std::vector<std::string>{"POST http://printer.test:631/ipp/print HTTP/1.1"});
  EXPECT_EQ(printer.lines(), std::vector<std::string>{"POST /ipp/print HTTP/1.1"});
}

}  // namespace
}  // namespace veltrano::devices::printer
