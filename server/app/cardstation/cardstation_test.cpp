/*
 * Drives the card station through its openers and its constructor, and checks what callers see:
 * descriptors, signatures and "signature.*" codes. Most tests use a simulated eHBA; heldTransport
 * wraps one so that a test can read which instructions went out and stop a signature midway. The
 * last test needs a PC/SC virtual reader and is skipped without one. An Error converts to true
 * when it is set, so EXPECT_FALSE on a Probe or a ticket check means success.
 */
#include "server/app/cardstation/cardstation.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "devices/devicetest/pcsc.h"
#include "devices/smartcard/errors.h"
#include "devices/smartcard/simulator.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

// The "(none)" stands in for an error that carries no application code, so a comparison fails with
// readable text instead of dereferencing an empty result.
std::string codeOf(const Error& err) {
  auto app = apperr::From(err);
  return app ? app->Code() : "(none)";
}

// The simulated eHBA behind a transport that may pass for hardware, notes every instruction it carries
// and can hold the signature command until released.
class heldTransport final : public smartcard::Transport {
 public:
  // The mode is only what the transport reports about itself; the card behind it stays the
  // simulator. That lets a test run the arming rules for hardware without any. The card takes
  // kSimulatedStationPIN as its PIN.
  explicit heldTransport(devices::Mode mode) : mode_(mode) {
    smartcard::SimulatorOptions o;
    o.PIN = std::string(kSimulatedStationPIN);
    card_ = smartcard::NewSimulator(o).value();
  }
  Error Connect(const Context& ctx) override { return card_->Connect(ctx); }
  Result<smartcard::Bytes> Exchange(const Context& ctx, std::span<const std::uint8_t> apdu) override {
    // The second byte of a command APDU is its instruction; a command shorter than two bytes is
    // noted as 0.
    const std::uint8_t ins = apdu.size() > 1 ? apdu[1] : 0;
    {
      std::unique_lock lock(mu);
      log.push_back(ins);
      if (ins == 0x2A && hold) {
        // Set under mu before the notification, so a test that waits for it can't miss it. The
        // wait gives mu back while it sleeps, which lets the test lock mu and clear hold.
        holding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold; });
      }
    }
    // The card works without mu held. A command from another thread could therefore be noted
    // between 0x2A and its 0xFF, and that is the trace the probe test looks for.
    auto answer = card_->Exchange(ctx, apdu);
    std::lock_guard lock(mu);
    if (ins == 0x2A) log.push_back(0xFF);  // the signature is done
    return answer;
  }
  void Close() override { card_->Close(); }
  devices::Mode Mode() const override { return mode_; }
  std::string Name() const override { return "held"; }

  // Guards log, hold and holding while threads run. Tests touch them without it only before the
  // threads start or after they are joined.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint8_t> log;
  bool hold = false, holding = false;

 private:
  devices::Mode mode_;
  std::shared_ptr<smartcard::Simulator> card_;
};

// The defaults describe a station whose dry-run setting is empty and whose reader is not verified,
// which leaves dry run on.
config::ReleaseConfig settings(std::string station, std::string dry_run = "", bool verified = false) {
  config::ReleaseConfig c;
  c.CardStation = std::move(station);
  c.CardStationDryRun = std::move(dry_run);
  c.CardReaderVerified = verified;
  return c;
}

TEST(CardStation, Settings) {
  struct Case {
    std::string value;
    bool station, simulated;
  };
  // Surrounding blanks and letter case don't count: " Off " means off and "PCSC" means pcsc. A
  // station that is off is a success holding a null pointer, not an error, so both has_value and
  // the pointer are checked.
  for (const Case& c : std::vector<Case>{
           {"", false, false}, {" Off ", false, false}, {"PCSC", true, false}, {" simulated ", true, true}}) {
    SCOPED_TRACE(c.value);
    auto got = openCardStation(settings(c.value));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_EQ(*got != nullptr, c.station);
    if (!c.station) continue;
    EXPECT_EQ((*got)->Descriptor().Simulated, c.simulated);
    // The dry-run setting is empty here, and both kinds of station then report dry run.
    EXPECT_TRUE((*got)->Descriptor().DryRun);
  }
  // A value outside the list is an error, not "off", so a mistyped setting shows up at opening.
  auto unknown = openCardStation(settings("SIM"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), R"(app: "SIM" is not a card station this server can open (off, simulated, pcsc))");
}

// Dry run ends only with "0", and on hardware only with a verified reader as well. "false" on a
// verified reader stays dry, "0" on an unverified hardware reader stays dry, and "0" on a
// simulator transport is live without verification.
TEST(CardStation, ArmingOfAPCSCStation) {
  struct Case {
    std::string name, dry_run;
    bool verified;
    devices::Mode mode;
    bool dry;
  };
  const std::vector<Case> cases = {
      {"unset", "", true, devices::Mode::kHardware, true},
      {"zero without the verified reader", " 0 ", false, devices::Mode::kHardware, true},
      {"false", "false", true, devices::Mode::kHardware, true},
      {"zero on a verified reader", "0", true, devices::Mode::kHardware, false},
      {"zero on a simulator reader", "0", false, devices::Mode::kSimulator, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<heldTransport>(c.mode);
    const auto s = settings("pcsc", c.dry_run, c.verified);
    // The lookup ignores the name it is asked for and answers each one with the case's value and
    // true, so the "unset" case supplies an empty string.
    const auto arming = smartcard::ArmingFromEnv([&](std::string_view) {
      return std::pair{s.CardStationDryRun, true};
    });
    auto station = openPCSCCard(arming, s, transport).value();
    EXPECT_EQ(station->Descriptor().DryRun, c.dry);
    // Holds for the kSimulator transport too: the flag tells how the station was opened, not what
    // mode its transport reports.
    EXPECT_FALSE(station->Descriptor().Simulated);
    auto signature = station->Sign(Context::Background(), "payload");
    if (c.dry) {
      ASSERT_FALSE(signature.has_value());
      EXPECT_EQ(codeOf(signature.error()), "signature.dry_run_active");
      // The log gets an entry for each exchanged command, so an empty one shows that dry run
      // refuses before any APDU goes out.
      EXPECT_TRUE(transport->log.empty()) << "the card was touched";
    } else {
      // A PC/SC station sends no PIN of its own: the card wants one.
      ASSERT_FALSE(signature.has_value());
      EXPECT_EQ(codeOf(signature.error()), "signature.pin_rejected");
    }
  }
}

// The simulated station reports dry run and still signs, whereas on a PC/SC station dry run makes
// Sign fail. Callers can't take DryRun alone to mean that no signature comes back.
TEST(CardStation, TheSimulatedStationSigns) {
  auto station = openSimulatedCard().value();
  EXPECT_TRUE(station->Descriptor().Simulated);
  EXPECT_TRUE(station->Descriptor().DryRun);
  EXPECT_FALSE(station->Probe(Context::Background()));
  auto card = station->Identify(Context::Background()).value();
  ASSERT_EQ(card.Chain.size(), 1u);
  EXPECT_TRUE(codec::Base64Decode(card.Chain[0]).has_value());
  EXPECT_FALSE(card.Subject.empty());
  auto signature = station->Sign(Context::Background(), "payload");
  ASSERT_TRUE(signature.has_value()) << signature.error().Text();
  // Either algorithm is accepted, so the test doesn't depend on the simulated card's key type.
  EXPECT_TRUE(signature->Algorithm == "RSA-SHA256" || signature->Algorithm == "ECDSA-SHA256") << signature->Algorithm;
  EXPECT_FALSE(codec::Base64Decode(signature->Value).value().empty());
}

TEST(CardStation, FaultTable) {
  struct Case {
    Error err;
    std::string code;
  };
  // Several card errors share one code: an unverified reader and a final PIN attempt both count as
  // dry run, and five different errors mean an absent card. An error without a row of its own ends
  // as "signature.agent_unreachable".
  const std::vector<Case> cases = {
      {smartcard::kErrDryRun, "signature.dry_run_active"},
      {smartcard::kErrReaderNotVerified, "signature.dry_run_active"},
      {smartcard::kErrFinalAttempt, "signature.dry_run_active"},
      {smartcard::kErrTransportUnavailable, "signature.station_unsupported"},
      {smartcard::kErrNoReader, "signature.card_absent"},
      {smartcard::kErrNoCard, "signature.card_absent"},
      {smartcard::kErrCardRemoved, "signature.card_absent"},
      {smartcard::kErrNoQESApplication, "signature.card_absent"},
      {smartcard::kErrNotConnected, "signature.card_absent"},
      {smartcard::kErrCardBlocked, "signature.card_locked"},
      {smartcard::kErrWrongPIN, "signature.pin_rejected"},
      {smartcard::kErrPINRequired, "signature.pin_rejected"},
      {errors::New("smartcard: something else"), "signature.agent_unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + c.err.Text());
    // Wrapped the way a caller might receive it, so cardFault has to search the chain instead of
    // comparing the outermost error. The Is check below shows that the original is still reachable
    // in the result.
    const Error wrapped = errors::Errorf("pcsc: sign: %w", c.err);
    const Error got = cardFault(wrapped);
    auto app = apperr::From(got);
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->Code(), c.code);
    EXPECT_TRUE(app->Params().empty());
    EXPECT_TRUE(errors::Is(got, c.err));
  }
  // The first matching row wins.
  EXPECT_EQ(codeOf(cardFault(errors::Join({smartcard::kErrCardBlocked, smartcard::kErrDryRun}))),
            "signature.dry_run_active");
  EXPECT_FALSE(cardFault({}));
}

// Stops a signature inside the card, starts a probe, lets the signature go on and then reads the
// order of commands from the transport's log.
TEST(CardStation, AProbeWaitsForTheSignature) {
  auto transport = std::make_shared<heldTransport>(devices::Mode::kSimulator);
  auto card = smartcard::New(transport,
                             [] {
                               smartcard::Config c;
                               // Live arming is needed for the signature command to reach the
                               // transport. In dry run Sign would fail first, holding would stay
                               // false and the wait below would never end.
                               c.Arming = smartcard::Arming::kLivePINEntry;
                               return c;
                             }())
                  .value();
  // Built directly instead of through openPCSCCard, because only so does a station that isn't
  // simulated get a PIN to send.
  cardStation station(card, false, std::string(kSimulatedStationPIN), false);
  transport->hold = true;
  std::thread signer([&] { EXPECT_TRUE(station.Sign(Context::Background(), "payload").has_value()); });
  {
    std::unique_lock lock(transport->mu);
    // Once holding is set, Sign is inside the card and owns the station's mutex, so the probe
    // starts while a signature is under way.
    transport->cv.wait(lock, [&] { return transport->holding; });
  }
  std::thread prober([&] { EXPECT_FALSE(station.Probe(Context::Background())); });
  {
    std::lock_guard lock(transport->mu);
    transport->hold = false;
  }
  transport->cv.notify_all();
  signer.join();
  prober.join();
  // Nothing of the probe went to the card between the signature command and its answer.
  auto it = std::find(transport->log.begin(), transport->log.end(), 0x2A);
  // Sign has succeeded and both threads are joined, so at least the 0xFF follows 0x2A and reading
  // the next element stays in range. A probe that didn't wait could put its own instruction there.
  ASSERT_NE(it, transport->log.end());
  EXPECT_EQ(*(it + 1), 0xFF);
}

TEST(QESStation, OpensBothOrNeither) {
  auto clock = std::make_shared<time::FakeClock>();
  auto signer = release::NewSigner(std::string(32, 'k')).value();
  // The clock is checked before the rest: the holder is missing as well, yet the answer is an
  // error and not the empty station that a missing holder gives below.
  EXPECT_EQ(openQESStation(nullptr, signer, nullptr).error().Text(),
            "app: the qualified station needs a clock; a ticket dates a § 8 record");
  auto none = openQESStation(nullptr, signer, clock).value();
  EXPECT_FALSE(none.Identifier || none.Handshake);
  EXPECT_FALSE(openQESStation(httpapi::heldAccountSessions(nullptr), nullptr, clock).value().Identifier);

  // A holder made over a null pointer is itself not null, and that is enough for the station to
  // open.
  auto both = openQESStation(httpapi::heldAccountSessions(nullptr), signer, clock).value();
  ASSERT_TRUE(both.Identifier && both.Handshake);
  const qes::Claims claims{"protokoll:1", "Anna", clock->Now()};
  auto ticket = both.Handshake->Issue(claims).value();
  EXPECT_FALSE(both.Handshake->Verify(ticket, claims));
  // The claims stay the same and only the clock moves, so the refusal comes from the ticket's age:
  // it is no longer accepted after 601 seconds.
  clock->Advance(std::chrono::seconds(601));
  EXPECT_TRUE(both.Handshake->Verify(ticket, claims));
}

TEST(CardStation, PCSCReaderWithAVirtualCard) {
  if (auto why = devicetest::PcscSkipReason(); !why.empty()) GTEST_SKIP() << why;
  auto fixture = devicetest::VirtualCard::Start();
  ASSERT_TRUE(fixture) << fixture.error().Text();
  auto& vc = **fixture;
  // "0" with a verified reader arms the station, so the failures below come from the card's state
  // and not from dry run.
  auto s = settings("pcsc", "0", true);
  // The blanks around the reader name must not keep it from matching.
  s.CardStationReader = std::string(" ") + devicetest::kVirtualReader + " ";
  auto station = openCardStation(s).value();
  ASSERT_TRUE(station);
  EXPECT_FALSE(station->Descriptor().DryRun);
  // The station opens over an empty reader; the missing card shows only when an operation needs
  // it. The same station then works after the card is inserted, without being opened again.
  EXPECT_EQ(codeOf(station->Probe(Context::Background())), "signature.card_absent");

  ASSERT_FALSE(vc.Insert());
  EXPECT_FALSE(station->Probe(Context::Background()));
  auto card = station->Identify(Context::Background()).value();
  ASSERT_EQ(card.Chain.size(), 1u);
  const std::string der = vc.CertificateDER();
  EXPECT_EQ(codec::Base64Decode(card.Chain[0]).value(), der);
  vc.Remove();
  // The card was read successfully just before, so Sign has to notice the removal itself and not
  // rely on what Identify found.
  auto pulled = station->Sign(Context::Background(), "payload");
  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(codeOf(pulled.error()), "signature.card_absent") << pulled.error().Text();
}

}  // namespace
}  // namespace veltrano::app
