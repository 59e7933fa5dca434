// The actor-bound exchanges against a real loopback TLS server through the link: checks before
// sending, the accepted answers, the refused session and the strict reads.
#include <gtest/gtest.h>

#include "server/app/networkclient/local_fixture_test.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app::networkclient {
namespace {

using namespace testing;

// Both are well formed: the exchanges below accept 32 lower-case characters as a capture id and 64
// as a digest, so a refusal in a call that uses one of them comes from the other argument.
const std::string kCapture(32, 'a');
const std::string kDigest(64, '0');

// A link signed in as "s1" with a verified actor.
struct Signed {
  // Order matters: LinkTo reads the peer's origin and CA while h is initialised, and destruction
  // runs backwards, so the verification is released first, then this reference to the link goes,
  // then the server stops.
  Peer peer;
  std::shared_ptr<Handler> h = LinkTo(peer);
  std::unique_ptr<Verified> v;
  Signed() {
    // The sign-in comes first because the verification asks the server about the session whose
    // cookie this puts in the jar.
    SignIn(*h, "s1");
    v = std::make_unique<Verified>(*h);
    // A constructor cannot use ASSERT, so it throws. The member v is already built then and is
    // still destroyed, which calls the Release that is due on failure too.
    if (v->v.Err) throw std::runtime_error(v->v.Err.Text());
    // The peer's catch-all handler counted the verification's own request, while /signin has a
    // separate handler that does not count. From here a count of 0 means that the exchange under
    // test sent nothing.
    peer.requests = 0;
  }
  const Context& ctx() const { return v->v.Ctx; }
};

TEST(LocalPrintExchange, BadBodiesAreNeverSent) {
  Signed s;
  // An empty body, one byte more than kLocalRequestBytes (1,048,576 + 1) and text that is no JSON.
  for (const std::string& body : {std::string(), std::string(1'048'577, ' '), std::string("not json")}) {
    auto out = s.h->ExchangeLocalPrint(s.ctx(), body);
    ASSERT_FALSE(out);
    EXPECT_TRUE(errors::Is(out.error(), kErrLocalAuthorityUnavailable)) << out.error().Text();
    EXPECT_TRUE(Unsubmitted(out.error()));
  }
  // The server's own count backs the Unsubmitted marks above.
  EXPECT_EQ(s.peer.requests.load(), 0);
}

TEST(LocalPrintExchange, PassesAnswersAndRefusesTheSessionOn401) {
  Signed s;
  s.peer.route = Json(403, R"({"error":{"code":"authz.forbidden"}})");
  auto forbidden = s.h->ExchangeLocalPrint(s.ctx(), R"({"flow":"x"})");
  ASSERT_TRUE(forbidden) << forbidden.error().Text();
  EXPECT_EQ(forbidden->Status, 403);
  EXPECT_EQ(forbidden->Body, R"({"error":{"code":"authz.forbidden"}})");
  EXPECT_TRUE(HasSessionCookie(*s.h)) << "a 403 is an answer, not a refused session";
  {
    // The handler fills these fields on a server thread under the same mutex. The lock must end
    // with this block: held across the next exchange, it would block the handler while this thread
    // waits for the answer.
    std::lock_guard lock(s.peer.mu);
    EXPECT_EQ(s.peer.method, "POST");
    EXPECT_EQ(s.peer.path, "/api/v1/print/local");
    EXPECT_EQ(s.peer.body, R"({"flow":"x"})");
    EXPECT_EQ(s.peer.cookie, "veltrano_session=s1");
    EXPECT_EQ(s.peer.authorization, "Bearer device-token");
    EXPECT_EQ(s.peer.content_type, "application/json");
    // Header.Get yields an empty string for an absent header. The capture and policy reads further
    // down send "1" here.
    EXPECT_EQ(s.peer.background, "");
  }

  s.peer.route = Json(200, "not json");
  auto garbled = s.h->ExchangeLocalPrint(s.ctx(), "{}");
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(errors::Is(garbled.error(), kErrLocalAuthorityUnavailable));
  // The request did reach the server, so an unreadable answer must not be reported as unsubmitted:
  // the caller cannot conclude that nothing happened there.
  EXPECT_FALSE(Unsubmitted(garbled.error()));

  s.peer.route = Json(401, "{}");
  auto refused = s.h->ExchangeLocalPrint(s.ctx(), "{}");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrLocalSessionEnded));
  ASSERT_NE(errors::As<ExchangeFailure>(refused.error()), nullptr);
  // The 401 arrives as an error rather than as an answer, so its status is read from the
  // ExchangeFailure in the error's chain.
  EXPECT_EQ(errors::As<ExchangeFailure>(refused.error())->Status, 401);
  EXPECT_FALSE(HasSessionCookie(*s.h));
  // The context still carries the actor of the session that has just ended, and the refusal holds
  // for a different exchange than the one that met the 401.
  auto later = s.h->SubmitWeighing(s.ctx(), "{}");
  ASSERT_FALSE(later);
  EXPECT_TRUE(Unsubmitted(later.error())) << "after the sign-out nothing is sent";
}

TEST(LocalPrintExchange, ResponseLimit) {
  // Base64 turns each started group of 3 bytes into 4 characters: 52,428,800 bytes make 17,476,267
  // groups, so 69,905,068 characters, and 2,097,152 more give 72,002,220.
  EXPECT_EQ(localPrintResponseLimit(52'428'800), 72'002'220);
  // Zero gets the room of the largest document, not of the smallest, just like a size above the
  // ceiling.
  EXPECT_EQ(localPrintResponseLimit(0), 72'002'220);
  EXPECT_EQ(localPrintResponseLimit(52'428'801), 72'002'220);
  EXPECT_EQ(localPrintResponseLimit(1), 4 + 2'097'152);
  // Four bytes start a second group, hence 8 characters.
  EXPECT_EQ(localPrintResponseLimit(4), 8 + 2'097'152);
}

TEST(WeighingExchange, AnswersAndRefusals) {
  const struct {
    const char* name;
    Answer answer;
    bool accepted;
  } cases[] = {
      {"409 envelope", Json(409, R"({"error":{"code":"conflict"}})"), true},
      {"2,097,152 bytes", Json(200, std::string(2'097'152, 'x')), true},
      {"2,097,153 bytes", Json(200, std::string(2'097'153, 'x')), false},
      {"302", Json(302, "{}"), false},
      {"text/html", Json(200, "{}", "text/html"), false},
      {"Set-Cookie", Json(200, "{}", "application/json", "veltrano_session=x; Path=/"), false},
      {"101..199 and 3xx are no answers", Json(304, ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and sign-in per case, so that no cookie or script carries over to the next one.
    Signed s;
    s.peer.route = c.answer;
    auto out = s.h->SubmitWeighing(s.ctx(), R"({"w":1})");
    if (c.accepted) {
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_EQ(out->Status, c.answer.status);
      // The body comes back unchanged and need not be JSON: 2,097,152 times "x" passes here, while
      // the print exchange refuses a 200 with "not json". That size is kWeighingAnswerBytes
      // itself, so the limit is inclusive.
      EXPECT_EQ(out->Body, c.answer.body);
      EXPECT_FALSE(out->Unsubmitted);
    } else {
      ASSERT_FALSE(out);
      EXPECT_TRUE(errors::Is(out.error(), kErrLocalAuthorityUnavailable)) << out.error().Text();
      EXPECT_FALSE(Unsubmitted(out.error()));
    }
    // Neither a conflict nor a refused answer signs the window out. The helper looks for a
    // non-empty session cookie and does not compare its value.
    EXPECT_TRUE(HasSessionCookie(*s.h));
  }
}

TEST(WeighingExchange, CaptureIdsAndCancelBody) {
  Signed s;
  for (const std::string& id : {std::string(32, 'A'), std::string(31, '1'), std::string(33, '1')}) {
    auto read = s.h->ReadWeighingCapture(s.ctx(), id);
    ASSERT_FALSE(read);
    EXPECT_TRUE(Unsubmitted(read.error()));
    // The digest is well formed, so the id alone causes the refusal.
    auto cancel = s.h->CancelWeighingCapture(s.ctx(), id, kDigest);
    ASSERT_FALSE(cancel);
    EXPECT_TRUE(Unsubmitted(cancel.error()));
  }
  // The reverse case: a good id and a digest of the right length with the wrong characters.
  auto digest = s.h->CancelWeighingCapture(s.ctx(), kCapture, std::string(64, 'G'));
  ASSERT_FALSE(digest);
  EXPECT_EQ(s.peer.requests.load(), 0);

  auto read = s.h->ReadWeighingCapture(s.ctx(), kCapture);
  ASSERT_TRUE(read) << read.error().Text();
  {
    std::lock_guard lock(s.peer.mu);
    EXPECT_EQ(s.peer.method, "GET");
    EXPECT_EQ(s.peer.path, "/api/v1/scan/captures/" + kCapture);
    EXPECT_EQ(s.peer.background, "1");
  }
  auto cancel = s.h->CancelWeighingCapture(s.ctx(), kCapture, kDigest);
  ASSERT_TRUE(cancel) << cancel.error().Text();
  // May be held to the end, as no exchange follows. Declared after s, it is released before the
  // peer and its mutex are destroyed.
  std::lock_guard lock(s.peer.mu);
  EXPECT_EQ(s.peer.method, "POST");
  EXPECT_EQ(s.peer.path, "/api/v1/scan/captures/" + kCapture + "/cancel");
  EXPECT_EQ(s.peer.body, R"({"requestDigest":")" + kDigest + R"("})");
}

TEST(WeighingExchange, SignOutDuringTheExchangeCancelsIt) {
  Signed s;
  // The server's handler keeps the link alive: the exchange may return before the sign-in does.
  s.peer.during = [h = s.h](http::Request& r) {
    // Runs on a server thread after the handler has released its mutex. The new cookie fires the
    // jar's change signal, which ends the actor's context while the answer is still held back.
    SignIn(*h, "s2");
    r.Context().WaitFor(10s);  // ended by the client's cancellation
  };
  auto out = s.h->SubmitWeighing(s.ctx(), "{}");
  ASSERT_FALSE(out);
  EXPECT_FALSE(Unsubmitted(out.error()));
  EXPECT_TRUE(s.ctx().Done());
  // The old context has ended, so the actor's stamp is moved to a live one. The refusal below then
  // comes from the stamp's session being over, not from a cancelled context.
  const Context stamp =
      WithValue(Context::Background(), localAuthorityContextKey, *s.ctx().Value(localAuthorityContextKey));
  auto actor = s.h->VerifiedLocalActor(stamp);
  ASSERT_FALSE(actor);
  EXPECT_TRUE(errors::Is(actor.error(), kErrLocalSessionEnded));
}

TEST(WeighingExchange, AnswerAcrossASignOutIsDropped) {
  Signed s;
  // Here the handler does not wait after the sign-in, so the 200 can arrive while the cancellation
  // is still under way.
  s.peer.during = [h = s.h](http::Request&) { SignIn(*h, "s2"); };
  s.peer.route = Json(200, R"({"secret":1})");
  // The print exchange has no shorter path: whether the cancellation or the final check wins, nothing
  // of the answer comes back.
  auto out = s.h->ExchangeLocalPrint(s.ctx(), "{}");
  ASSERT_FALSE(out);
  EXPECT_FALSE(Unsubmitted(out.error()));
}

// Tenant and station equal those in the fixture's SessionBody, so they are the verified actor's
// own; with others the reads are refused before sending.
const tenant::ID kTenant = tenant::MustParse("apotheke-nord");
const stations::StationID kStation = stations::ParseStationID("filling-1").value();

TEST(RoomPrintPolicy, StrictDecoding) {
  const struct {
    const char* name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"any order", R"({"protocolPaper":"A4","documents":["protocol","label"],"room":"filling"})", true},
      {"empty list, unset paper", R"({"room":"filling","documents":[],"protocolPaper":""})", true},
      {"duplicate document", R"({"room":"filling","documents":["label","label"],"protocolPaper":""})", false},
      {"unknown document", R"({"room":"filling","documents":["poster"],"protocolPaper":""})", false},
      {"another room", R"({"room":"office","documents":[],"protocolPaper":""})", false},
      {"no documents", R"({"room":"filling","protocolPaper":""})", false},
      {"null documents", R"({"room":"filling","documents":null,"protocolPaper":""})", false},
      {"extra member", R"({"room":"filling","documents":[],"protocolPaper":"","x":1})", false},
      {"unknown paper", R"({"room":"filling","documents":[],"protocolPaper":"B9"})", false},
  };
  // Member order is free, but an unset value must be spelled out: [] and "" pass, while a missing
  // or null documents list does not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signed s;
    s.peer.route = Json(200, c.body);
    auto out = s.h->ReadRoomPrintPolicy(s.ctx(), kTenant, kStation, stations::Room::kFilling);
    {
      std::lock_guard lock(s.peer.mu);
      // Checked before the verdict, so a refused case is known to have been sent and to have
      // failed on its answer.
      EXPECT_EQ(s.peer.path, "/api/v1/rooms/filling/print-policy");
      EXPECT_EQ(s.peer.background, "1");
    }
    if (!c.accepted) {
      ASSERT_FALSE(out);
      EXPECT_TRUE(errors::Is(out.error(), kErrLocalAuthorityUnavailable)) << out.error().Text();
      continue;
    }
    ASSERT_TRUE(out) << out.error().Text();
    // Compared as a string_view because == on the plain pointers would compare addresses. An
    // accepted case added to the table lands in the else branch and must have no documents.
    if (std::string_view(c.name) == "any order") {
      EXPECT_EQ(out->Documents, (std::map<stations::Document, bool>{{stations::Document::kLabel, true},
                                                                    {stations::Document::kProtocol, true}}));
    } else {
      EXPECT_TRUE(out->Documents.empty());
    }
  }
}

TEST(RoomPrintPolicy, RefusalsEndTheSession) {
  // Unlike the print exchange, which passes a 403 on as an answer, this read treats it like a 401
  // and drops the cookie.
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    Signed s;
    s.peer.route = Json(status, "{}");
    auto out = s.h->ReadRoomPrintPolicy(s.ctx(), kTenant, kStation, stations::Room::kFilling);
    ASSERT_FALSE(out);
    EXPECT_TRUE(errors::Is(out.error(), kErrLocalSessionEnded));
    EXPECT_FALSE(HasSessionCookie(*s.h));
  }
  Signed s;
  s.peer.route = Json(404, "{}");
  auto missing = s.h->ReadRoomPrintPolicy(s.ctx(), kTenant, kStation, stations::Room::kFilling);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), kErrLocalAuthorityUnavailable));
  EXPECT_TRUE(HasSessionCookie(*s.h));
}

TEST(RoomPrintPolicy, OnlyForTheActorsTenantStationAndANamedRoom) {
  Signed s;
  const struct {
    tenant::ID tenant;
    stations::StationID station;
    stations::Room room;
  } cases[] = {
      {kTenant, stations::ParseStationID("filling-2").value(), stations::Room::kFilling},
      {tenant::MustParse("apotheke-sued"), kStation, stations::Room::kFilling},
      {kTenant, kStation, stations::Room::kNone},
      {kTenant, kStation, static_cast<stations::Room>(9)},
  };
  // Each case differs from the actor's tenant, the actor's station or a named room in one point.
  // One sign-in serves them all, as none may send anything or end the session.
  for (const auto& c : cases) {
    auto out = s.h->ReadRoomPrintPolicy(s.ctx(), c.tenant, c.station, c.room);
    ASSERT_FALSE(out);
    EXPECT_TRUE(errors::Is(out.error(), kErrLocalAuthorityUnavailable));
  }
  EXPECT_EQ(s.peer.requests.load(), 0);
}

TEST(LabelArtwork, StrictDecoding) {
  const struct {
    const char* name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"exact", R"({"widthPt":170.1,"heightPt":85,"smallestTypePt":6.5})", true},
      {"zero width", R"({"widthPt":0,"heightPt":85,"smallestTypePt":6.5})", false},
      {"negative height", R"({"widthPt":170.1,"heightPt":-1,"smallestTypePt":6.5})", false},
      {"extra member", R"({"widthPt":170.1,"heightPt":85,"smallestTypePt":6.5,"x":1})", false},
      {"missing member", R"({"widthPt":170.1,"heightPt":85})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signed s;
    s.peer.route = Json(200, c.body);
    auto out = s.h->ReadLabelArtwork(s.ctx(), kTenant);
    if (!c.accepted) {
      ASSERT_FALSE(out);
      EXPECT_TRUE(errors::Is(out.error(), kErrLocalAuthorityUnavailable)) << out.error().Text();
      continue;
    }
    ASSERT_TRUE(out) << out.error().Text();
    // Exact equality works for 170.1 because the decoded text and the literal round to the same
    // floating-point value.
    EXPECT_EQ(*out, (printing::LabelArtwork{.WidthPt = 170.1, .HeightPt = 85, .SmallestPt = 6.5}));
    std::lock_guard lock(s.peer.mu);
    EXPECT_EQ(s.peer.path, "/api/v1/print/label-artwork");
  }
  Signed other;
  // This read takes no station, so the tenant is what is held against the actor, again before
  // anything is sent.
  auto wrong = other.h->ReadLabelArtwork(other.ctx(), tenant::MustParse("apotheke-sued"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(other.peer.requests.load(), 0);
}

}  // namespace
}  // namespace veltrano::app::networkclient
