// The hardware exchange against a real loopback TLS server.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "server/app/networkclient/networkclient.h"

namespace veltrano::app::networkclient {
namespace {

namespace httptest = http::httptest;
using networkhardware::kErrDenied;
using networkhardware::kErrUnavailable;

constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";

networkhardware::Notice NoticeOf() {
  return {time::Now().UTC().Truncate(std::chrono::seconds(1)) + time::Duration(std::chrono::minutes(5)),
          std::string(kID), "fedcba9876543210fedcba9876543210", std::string(networkhardware::kKindPrinters), "demo"};
}
std::int64_t BudgetMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             networkhardware::CommandBudget(networkhardware::kKindPrinters).first)
      .count();
}

struct HardwarePeer {
  HardwarePeer() : pki(httptest::MakePKI()) {
    auto mux = std::make_shared<http::ServeMux>();
    mux->HandleFunc("POST /api/v1/network/hardware/{step...}", [this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard lock(mu);
      ++requests;
      cookie = r.Header.Get("Cookie");
      path = r.URL.Path;
      body = r.ReadAll().value_or("");
      if (!contentType.empty()) w.Header().Set("Content-Type", contentType);
      w.WriteHeader(status);
      (void)w.Write(answer);
    });
    auto cfg = httptest::BasicConfig(mux);
    cfg.TLS = httptest::ServerTLS(pki);
    srv = std::make_unique<httptest::RunningServer>(cfg);
  }
  std::shared_ptr<Handler> Link(int documentBytes = 1024, bool session = true) {
    auto h = New(Options{.HardwareDocumentBytes = documentBytes,
                         .ServerURL = "https://" + srv->addr(),
                         .MaxResponseBytes = 1 << 20,
                         .RootCAs = http::CertPool::FromPEM(pki.ca_pem).value(),
                         .Credentials = [](const Context&) -> Result<std::string> { return std::string("t"); }})
                 .value();
    if (session)
      h->jar()->SetCookies(h->target(), {http::Cookie{.Name = "veltrano_session", .Value = "s1", .Path = "/"}});
    return h;
  }
  void Frame(networkhardware::Command c) {
    struct sink final : io::Writer {
      veltrano::Result<std::size_t> Write(std::span<const char> d) override {
        text.append(d.data(), d.size());
        return d.size();
      }
      std::string text;
    } out;
    ASSERT_FALSE(networkhardware::WriteFrame(Context(), out, networkhardware::DocumentLimits(1024).value(), c));
    std::lock_guard lock(mu);
    status = 200;
    contentType = "application/vnd.veltrano.hardware-v1";
    answer = out.text;
  }
  int Requests() {
    std::lock_guard lock(mu);
    return requests;
  }
  httptest::TestPKI pki;
  std::unique_ptr<httptest::RunningServer> srv;
  std::mutex mu;
  int status = 204;
  std::string contentType, answer, cookie, path, body;
  int requests = 0;
};

TEST(Hardware, PollsInTheSessionAndReadsTheNotice) {
  HardwarePeer peer;
  auto link = peer.Link();
  auto none = link->PollHardware(Context());
  ASSERT_FALSE(none.Err) << none.Err.Text();
  EXPECT_EQ(none.Notice, networkhardware::Notice{});
  EXPECT_FALSE(none.Mark.empty());
  EXPECT_EQ(peer.cookie, "veltrano_session=s1");
  EXPECT_EQ(peer.body, "{}");

  const networkhardware::Notice notice = NoticeOf();
  peer.status = 200;
  peer.contentType = "application/json";
  peer.answer = networkhardware::EncodeJSON(notice, 4096).value();
  auto polled = link->PollHardware(Context());
  ASSERT_FALSE(polled.Err) << polled.Err.Text();
  EXPECT_EQ(polled.Notice, notice);

  peer.status = 401;
  EXPECT_EQ(link->PollHardware(Context()).Err, kErrControlSessionChanged);
  peer.status = 500;
  EXPECT_EQ(link->PollHardware(Context()).Err, kErrUnavailable);
}

TEST(Hardware, NothingIsSentWithoutASessionAnIdOrTheExchangeSwitchedOn) {
  HardwarePeer peer;
  EXPECT_EQ(peer.Link(1024, false)->PollHardware(Context()).Err, kErrControlSessionChanged);
  std::string upper(kID);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  networkhardware::Acknowledgement ack{.ID = upper, .Result = {}};
  ack.Result.Code = "internal.unavailable";
  EXPECT_EQ(peer.Link()->AckHardware(Context(), ack), kErrDenied);
  EXPECT_EQ(peer.Requests(), 0);

  auto off = peer.Link(0);
  EXPECT_EQ(off->PollHardware(Context()).Err, kErrUnavailable);
  EXPECT_EQ(off->ClaimHardware(Context(), NoticeOf(), off->SessionMark()).error(), kErrUnavailable);
  ack.ID = std::string(kID);
  EXPECT_EQ(off->AckHardware(Context(), ack), kErrUnavailable);
  EXPECT_EQ(peer.Requests(), 0);

  auto link = peer.Link();
  EXPECT_FALSE(link->AckHardware(Context(), ack));
  EXPECT_EQ(peer.path, "/api/v1/network/hardware/ack/" + std::string(kID));
  peer.status = 200;
  EXPECT_EQ(link->AckHardware(Context(), ack), kErrDenied);
}

// A command with a 15 s budget that the peer answers claims with.
networkhardware::Command framedCommand(HardwarePeer& peer) {
  networkhardware::Command c;
  c.Notice = NoticeOf();
  c.RemainingMillis = 15000;
  peer.Frame(c);
  return c;
}

TEST(Hardware, AClaimIsTheFramedCommandOfThePolledNoticeWithinItsBudget) {
  HardwarePeer peer;
  auto link = peer.Link();
  const std::string mark = link->SessionMark();
  networkhardware::Command c = framedCommand(peer);
  const time::Time before = time::Now();
  auto claim = link->ClaimHardware(Context(), c.Notice, mark);
  ASSERT_TRUE(claim) << claim.error().Text();
  EXPECT_EQ(claim->Command, c);
  EXPECT_GE(claim->Deadline, before + time::Duration(std::chrono::seconds(5)));
  EXPECT_EQ(peer.body, R"({"id":")" + std::string(kID) + R"("})");

  networkhardware::Notice other = c.Notice;
  other.Generation = "00000000000000000000000000000000";
  EXPECT_EQ(link->ClaimHardware(Context(), other, mark).error(), kErrDenied);

  for (std::int64_t remaining : {std::int64_t{10000}, BudgetMillis() + 1}) {
    c.RemainingMillis = remaining;
    peer.Frame(c);
    EXPECT_EQ(link->ClaimHardware(Context(), c.Notice, mark).error(), kErrDenied) << remaining;
  }

  c.RemainingMillis = 15000;
  peer.Frame(c);
  {
    std::lock_guard lock(peer.mu);
    peer.contentType = "application/json";
  }
  EXPECT_EQ(link->ClaimHardware(Context(), c.Notice, mark).error(), kErrDenied);
  {
    std::lock_guard lock(peer.mu);
    peer.status = 204;
  }
  EXPECT_EQ(link->ClaimHardware(Context(), c.Notice, mark).error(), kErrDenied);
  EXPECT_EQ(link->ClaimHardware(Context(), c.Notice, "another session").error(), kErrControlSessionChanged);
}

TEST(Hardware, AClaimAnswerThatIsNotExactlyOneWellFormedFrameIsDenied) {
  HardwarePeer peer;
  auto link = peer.Link();
  const std::string mark = link->SessionMark();
  networkhardware::Command c = framedCommand(peer);
  std::string whole;
  {
    std::lock_guard lock(peer.mu);
    whole = peer.answer;
  }
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"metadata length 0", std::string("\0\0\0\0", 4) + whole.substr(4)},
      {"metadata length 65,537", std::string("\0\1\0\1", 4) + whole.substr(4)},
      {"one byte short", whole.substr(0, whole.size() - 1)},
      {"one byte after the payload", whole + "x"},
  };
  for (const auto& [name, answer] : broken) {
    SCOPED_TRACE(name);
    {
      std::lock_guard lock(peer.mu);
      peer.answer = answer;
    }
    EXPECT_EQ(link->ClaimHardware(Context(), c.Notice, mark).error(), kErrDenied);
  }
  {
    std::lock_guard lock(peer.mu);
    peer.answer = whole;
  }
  auto claim = link->ClaimHardware(Context(), c.Notice, mark);
  ASSERT_TRUE(claim) << claim.error().Text();
  EXPECT_EQ(claim->Command, c);
}

TEST(Hardware, TheDeadlineLeavesTenSecondsOfTheRemainingTime) {
  networkhardware::Command c;
  c.Notice.Kind = std::string(networkhardware::kKindPrinters);
  c.RemainingMillis = 10001;
  const time::Time start = time::Now();
  EXPECT_EQ(hardwareClaimDeadline(start, c).value(), start + time::Duration(std::chrono::milliseconds(1)));
  EXPECT_EQ(hardwareClaimDeadline(time::Time(), c).error(), kErrDenied);
  c.Notice.Kind = "unknown";
  EXPECT_EQ(hardwareClaimDeadline(start, c).error(), kErrDenied);
}

}  // namespace
}  // namespace veltrano::app::networkclient
