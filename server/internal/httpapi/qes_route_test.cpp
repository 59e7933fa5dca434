/*
 * Drives both release steps through a mux, with an actual flow and handshake around a fake clock,
 * a readable ticket signer, a recording identifier and an in-memory record family. Most finish
 * tests run prepare first, alter the returned view, the signature or the rig, post the result and
 * then compare status, error code and the list of commits. The rig holds the shared state and
 * builds its route anew for each request, so a flag or name changed between two posts applies to
 * the next one. The code table is also tested directly, without HTTP.
 */
#include "server/internal/httpapi/qes_route.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/http/mux.h"
#include "base/json/record.h"
#include "server/internal/httpapi/releasetest_test.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

// Tickets are the message in brackets; every message is kept.
class bracketTickets final : public qes::TicketSigner {
 public:
  Result<std::string> SignTicket(std::string_view message) override {
    messages.emplace_back(message);
    return "[" + std::string(message) + "]";
  }
  // Rebuilds the ticket and compares, without recording the message, so the length of messages
  // counts issued tickets only.
  Result<bool> VerifyTicket(std::string_view message, std::string_view ticket) override {
    return ticket == "[" + std::string(message) + "]";
  }
  std::vector<std::string> messages;
};

// A family's adapter: the payload names record, signer and moment; the commit keeps the signature.
class protocolRecords final : public qesReleased {
 public:
  // An adapter lives for one request, so the commits sit in a shared vector that the rig can still
  // read afterwards.
  explicit protocolRecords(std::shared_ptr<std::vector<qes::Signature>> commits) : commits_(std::move(commits)) {}
  // The bytes depend only on the arguments, so the same record, signer and moment yield the same
  // payload in both steps.
  Result<std::string> Payload(const Context&, std::string_view id, const qes::Signature& sig) override {
    return std::string(id) + "|" + sig.SignedBy + "|" + qes::FormatMoment(sig.SignedAt) + "|" + sig.Type;
  }
  veltrano::Error Commit(const Context&, std::string_view, const qes::Signature& sig) override {
    commits_->push_back(sig);
    // An empty Error means the commit succeeded.
    return {};
  }
  void answerReleased(http::ResponseWriter& w) override { response::NoContent(w); }

 private:
  std::shared_ptr<std::vector<qes::Signature>> commits_;
};

// The fraction is 120.456 ms, finer than the wire format, which shows ".120Z". Finish must
// therefore accept the moment as cut to milliseconds.
const time::Time kMoment = time::Date(2025, 3, 7, 14, 5, 9, 120'456'000);

struct qesRig {
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(kMoment);
  std::shared_ptr<bracketTickets> tickets = std::make_shared<bracketTickets>();
  // Uses tickets and clock, so both must be declared above it: members are initialised in
  // declaration order.
  std::shared_ptr<const qes::Handshake> handshake = qes::NewHandshake(tickets, {qes::WithClock(clock)}).value();
  std::shared_ptr<recordingIdentifier> identify = std::make_shared<recordingIdentifier>();
  std::shared_ptr<std::vector<qes::Signature>> commits = std::make_shared<std::vector<qes::Signature>>();
  bool testMode = false;
  bool flowFails = false;
  http::ServeMux mux;

  qesRig() {
    // This lambda and the callbacks inside it capture the rig's address, so a rig must not be
    // copied or moved once built.
    auto route = [this](const http::Request& r) {
      qesRoute q;
      q.subject = r.PathValue("number");
      q.codes = protocolQESCodes();
      // The codes are copied into the closure because q leaves this function; a reference to
      // q.codes could dangle. Errors that are not known flow errors become "weighing.fallback".
      q.fault = [codes = q.codes](const veltrano::Error& err) {
        return codes.fault([](const veltrano::Error& e) { return apperr::New("weighing.fallback").Wrap(e); }, err);
      };
      q.handshake = handshake;
      q.rehearsal = [this](http::ResponseWriter& w, const http::Request&) {
        // The response is written exactly when true is returned, as the rehearsal callback
        // requires.
        if (testMode) response::Error(w, apperr::New("weighing.test_mode"));
        return testMode;
      };
      q.signer = [this](http::ResponseWriter& w, const http::Request& req) {
        // The session is dereferenced without a check, so requests have to go through post, which
        // supplies releaseSession().
        return qesSigner(w, req, identify.get(), *SessionFrom(req.Context()));
      };
      q.open = [this](const ReleaseApprover&) -> Result<qesOpened> {
        if (flowFails) return Fail(errors::New("no flow today"));
        // One object serves as the flow's records and as the released answer, so whatever commits
        // also writes the 204.
        auto records = std::make_shared<protocolRecords>(commits);
        // The name becomes the prefix of the subject: record 1001 is signed as "protokoll:1001".
        // Flow and handshake share one clock, so a single Advance moves both.
        auto flow = qes::NewFlow("protokoll", handshake, records, {qes::WithFlowClock(clock)});
        if (!flow.has_value()) return Fail(flow.error());
        return qesOpened{*flow, records};
      };
      return q;
    };
    mux.HandleFunc("POST /protocols/{number}/qes/prepare",
                   [route](http::ResponseWriter& w, http::Request& r) { serveQESPrepare(w, r, route(r)); });
    mux.HandleFunc("POST /protocols/{number}/qes/finish",
                   [route](http::ResponseWriter& w, http::Request& r) { serveQESFinish(w, r, route(r)); });
  }
  http::ResponseRecorder post(std::string_view step, std::string body) {
    return serveReleaseRequest(mux, "POST", "/protocols/1001/qes/" + std::string(step), std::move(body),
                               releaseSession());
  }
  preparedView prepare() {
    auto rec = post("prepare", "");
    // EXPECT is needed here because ASSERT returns without a value, which a function returning
    // preparedView does not allow.
    EXPECT_EQ(rec.Code, 200) << rec.Body;
    preparedView v;
    EXPECT_FALSE(json::Unmarshal(rec.Body, v));
    return v;
  }
};

std::string finishBody(const preparedView& p, std::string signature = R"({"value":"c2ln"})") {
  // The view's strings are marshalled because the ticket itself contains quotes. The signature is
  // inserted as it stands and must already be valid JSON.
  const auto quoted = [](const std::string& s) { return json::Marshal(s).value(); };
  return R"({"signedAt":)" + quoted(p.signedAt) + R"(,"payload":)" + quoted(p.payload) + R"(,"ticket":)" +
         quoted(p.ticket) + R"(,"signature":)" + signature + "}";
}

TEST(QESPrepare, IssuesTheTicketForTheIdentifiedSigner) {
  qesRig rig;
  auto rec = rig.post("prepare", "");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  const std::string message = R"(["VTQES1","protokoll:1001","Dr. Anna Beispiel","2025-03-07T14:05:09.120Z"])";
  // Pins the compact form: 61 characters of text (6 + 14 + 17 + 24), 8 quotes, 3 commas and 2
  // brackets make 74, leaving no room for blanks.
  EXPECT_EQ(message.size(), 74u);
  ASSERT_EQ(rig.tickets->messages, std::vector<std::string>{message});
  const std::string payload = "1001|Dr. Anna Beispiel|2025-03-07T14:05:09.120Z|qes-hba";
  // Stops at the opening quote of the ticket, whose inner quotes are escaped in the raw body; the
  // ticket is compared after parsing instead.
  const std::string head = R"({"subject":"protokoll:1001","signedAt":"2025-03-07T14:05:09.120Z","payload":")" +
                           codec::Base64Encode(payload) + R"(","ticket":")";
  EXPECT_EQ(rec.Body.substr(0, head.size()), head);
  EXPECT_TRUE(rec.Body.ends_with("\",\"expiresInSeconds\":600}\n")) << rec.Body;
  preparedView v;
  ASSERT_FALSE(json::Unmarshal(rec.Body, v));
  EXPECT_EQ(v.ticket, "[" + message + "]");
  EXPECT_EQ(rig.identify->keys, std::vector<std::string>{"session-key"});

  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // A blank name skips the comparison, another title still counts as the same signer, a different
  // person is refused, and an unknown field fails while decoding.
  const std::vector<Case> cases = {
      {R"({"certificateName":"  "})", 200, ""},
      {R"({"certificateName":"Prof. Dr. med. Anna Beispiel"})", 200, ""},
      {R"({"certificateName":"Dr. Erika Muster"})", 403, "weighing.qes_identity_mismatch"},
      {R"({"certificateName":"x","extra":1})", 400, "request.invalid_parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The rig is shared by the cases, so the count is taken afresh: a 200 must add exactly one
    // ticket, a refusal none.
    const std::size_t issued = rig.tickets->messages.size();
    auto got = rig.post("prepare", c.body);
    EXPECT_EQ(got.Code, c.status) << got.Body;
    EXPECT_EQ(ErrorCode(got), c.code);
    EXPECT_EQ(rig.tickets->messages.size(), issued + (c.status == 200 ? 1 : 0));
    if (c.status == 403) {
      EXPECT_EQ(got.Body.find("params"), std::string::npos) << got.Body;
    }
  }
}

TEST(QESPrepare, RefusalsBeforeTheTicket) {
  qesRig rig;
  rig.testMode = true;
  // The body is broken JSON, yet the rehearsal answer wins, which proves that check runs before
  // decoding.
  EXPECT_EQ(ErrorCode(rig.post("prepare", "{not json")), "weighing.test_mode");
  rig.testMode = false;
  rig.identify->err = apperr::Unauthenticated("auth.reauthentication_required");
  EXPECT_EQ(ErrorCode(rig.post("prepare", "")), "auth.reauthentication_required");
  // Cleared so that the next request gets past the signer and reaches the failing open.
  rig.identify->err = {};
  rig.flowFails = true;
  auto rec = rig.post("prepare", "");
  EXPECT_EQ(rec.Code, 500);
  EXPECT_EQ(ErrorCode(rec), "internal.error");
  EXPECT_TRUE(rig.tickets->messages.empty());
}

TEST(QESFinish, TheFirstFailingCheckAnswers) {
  struct Case {
    std::string name;
    // Runs between prepare and finish and may alter the rig, the prepared view or the signature
    // JSON.
    std::function<void(qesRig&, preparedView&, std::string& signature)> change;
    int status;
    std::string code;
  };
  // The lifetime is 600 s, so 599 s passes and 601 s fails. Moment and signer are part of the
  // ticket's message, so 1 ms or another pharmacist gives an invalid ticket; for the pharmacist
  // that means 409, not the 403 of a mismatched certificate.
  const std::vector<Case> cases = {
      {"601 s later", [](qesRig& r, preparedView&, std::string&) { r.clock->Advance(std::chrono::seconds(601)); }, 409,
       "weighing.qes_ticket_invalid"},
      {"599 s later", [](qesRig& r, preparedView&, std::string&) { r.clock->Advance(std::chrono::seconds(599)); }, 204,
       ""},
      {"1 ms off", [](qesRig&, preparedView& p, std::string&) { p.signedAt = "2025-03-07T14:05:09.121Z"; }, 409,
       "weighing.qes_ticket_invalid"},
      {"same moment, other offset",
       [](qesRig&, preparedView& p, std::string&) { p.signedAt = " 2025-03-07T15:05:09.12+01:00 "; }, 204, ""},
      {"another pharmacist", [](qesRig& r, preparedView&, std::string&) { r.identify->name = "Dr. Erika Muster"; }, 409,
       "weighing.qes_ticket_invalid"},
      {"blank value", [](qesRig&, preparedView&, std::string& s) { s = R"({"value":"  "})"; }, 502,
       "weighing.qes_failed"},
      {"certificate of another signer",
       [](qesRig&, preparedView&, std::string& s) {
         s = R"({"value":"c2ln","certificate":{"subject":"CN=Dr. Erika Muster, O=Apotheke"}})";
       },
       403, "weighing.qes_identity_mismatch"},
      {"certificate without a name",
       [](qesRig&, preparedView&, std::string& s) {
         // Without a CN there is no name to compare with the signer, so the submission is
         // accepted.
         s = R"({"value":"c2ln","certificate":{"subject":"O=Apotheke, C=DE"}})";
       },
       204, ""},
      {"payload changed in one byte",
       [](qesRig&, preparedView& p, std::string&) {
         std::string bytes = codec::Base64Decode(p.payload).value();
         // The payload ends in "qes-hba", so the last byte goes from 'a' to 'b' at the same
         // length. Encoded again it is still valid Base64, passes the field check and is refused
         // only by the flow.
         bytes.back() = 'b';
         p.payload = codec::Base64Encode(bytes);
       },
       409, "weighing.qes_payload_mismatch"},
      {"no flow", [](qesRig& r, preparedView&, std::string&) { r.flowFails = true; }, 500, "internal.error"},
      {"identifier fails",
       [](qesRig& r, preparedView&, std::string&) { r.identify->err = apperr::Forbidden("authz.forbidden"); }, 403,
       "authz.forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps an advanced clock, a changed name or a failing flow from
    // reaching the next one.
    qesRig rig;
    preparedView p = rig.prepare();
    std::string signature = R"({"value":"c2ln"})";
    c.change(rig, p, signature);
    auto rec = rig.post("finish", finishBody(p, signature));
    EXPECT_EQ(rec.Code, c.status) << rec.Body;
    EXPECT_EQ(ErrorCode(rec), c.code);
    EXPECT_EQ(rec.Body.find("params"), std::string::npos) << rec.Body;
    // A refused finish must leave no commit behind, and a successful one exactly one.
    EXPECT_EQ(rig.commits->size(), c.status == 204 ? 1u : 0u);
  }
}

TEST(QESFinish, BodyAndFieldsComeFirst) {
  qesRig rig;
  preparedView p = rig.prepare();
  rig.testMode = true;
  // Test mode is on, but the wrong JSON type is reported first: finish decodes before it asks
  // about the rehearsal, the reverse of prepare.
  EXPECT_EQ(ErrorCode(rig.post("finish", R"({"signedAt":1})")), "request.invalid_parameter");
  EXPECT_EQ(ErrorCode(rig.post("finish", finishBody(p))), "weighing.test_mode");
  rig.testMode = false;

  // Three faults in one body must come back together and in field order. The moment lacks the "T",
  // the seconds and an offset, the payload decodes to nothing and the ticket is only blanks.
  auto rec = rig.post("finish", R"({"signedAt":"2025-03-07 14:05","payload":"","ticket":" \t"})");
  EXPECT_EQ(rec.Code, 422);
  EXPECT_NE(rec.Body.find(R"("fields":[{"field":"signedAt","code":"validation.malformed",)"
                          R"("params":{"pattern":"YYYY-MM-DDTHH:MM:SS.sssZ"}},)"
                          R"({"field":"payload","code":"validation.malformed"},)"
                          R"({"field":"ticket","code":"validation.required"}])"),
            std::string::npos)
      << rec.Body;
  // Each field is well formed here, so the request gets past the signer; "t" is not the bracketed
  // message, and the flow refuses the ticket.
  EXPECT_EQ(ErrorCode(rig.post("finish", R"({"signedAt":"2025-03-07T14:05:09.120Z","payload":"YWJj","ticket":"t",)"
                                         R"("signature":{"value":"x"}})")),
            "weighing.qes_ticket_invalid");
  // One call comes from prepare and one from the last finish. The three finishes refused before it
  // identified nobody.
  EXPECT_TRUE(rig.identify->keys.size() == 2u) << "the signer runs only after the fields";
  EXPECT_TRUE(rig.commits->empty());
}

TEST(QESFinish, TheFlowReceivesTheCardsAnswerAsSent) {
  struct Case {
    std::string signature;
    std::string algorithm;
    std::optional<signatures::Certificate> certificate;
  };
  // With no algorithm sent, the commit shows "RSA-SHA256". Subject and serial lose their blanks
  // while the chain entry " TUlJ " keeps them, and an empty certificate object arrives as a
  // present certificate rather than as none.
  const std::vector<Case> cases = {
      {R"({"value":" c2ln\n"})", "RSA-SHA256", std::nullopt},
      {R"({"value":"c2ln","algorithm":" ECDSA-SHA256 ","certificate":{"subject":" CN=Anna Beispiel ",)"
       R"("serial":" 0A ","chain":[" TUlJ ","QUJD"]}})",
       "ECDSA-SHA256", signatures::Certificate{"CN=Anna Beispiel", "0A", {" TUlJ ", "QUJD"}}},
      {R"({"value":"SIM1:abc","algorithm":"SIMULATED-HMAC-SHA256","certificate":{}})", "SIMULATED-HMAC-SHA256",
       signatures::Certificate{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signature);
    qesRig rig;
    auto rec = rig.post("finish", finishBody(rig.prepare(), c.signature));
    ASSERT_EQ(rec.Code, 204) << rec.Body;
    ASSERT_EQ(rig.commits->size(), 1u);
    const qes::Signature& got = rig.commits->front();
    // The first two cases both end as "c2ln" once trimmed; only the simulated one carries a
    // different value.
    EXPECT_EQ(got.Value, c.signature.find("SIM1") == std::string::npos ? "c2ln" : "SIM1:abc");
    EXPECT_EQ(got.Algorithm, c.algorithm);
    EXPECT_EQ(got.Certificate, c.certificate);
    EXPECT_EQ(got.SignedBy, "Dr. Anna Beispiel");
    EXPECT_EQ(qes::FormatMoment(got.SignedAt), "2025-03-07T14:05:09.120Z");
  }
}

TEST(QESCodes, MapsTheFlowsCodesAndKeepsTheCause) {
  const qesCodes codes = productTypeQESCodes();
  const auto fallback = [](const veltrano::Error& e) { return apperr::New("producttype.not_found").Wrap(e); };
  struct Case {
    std::string flow;
    std::string code;
    int status;
  };
  // Signer, subject and internal faults become "internal.error" although a fallback is given; an
  // unlisted flow code does go to the fallback and takes its 404.
  const std::vector<Case> cases = {
      {"qes.ticket_invalid", "producttype.qes_ticket_invalid", 409},
      {"qes.identity_mismatch", "producttype.qes_identity_mismatch", 403},
      {"qes.payload_mismatch", "producttype.qes_payload_mismatch", 409},
      {"qes.failed", "producttype.qes_failed", 502},
      {"qes.signer_required", "internal.error", 500},
      {"qes.subject_invalid", "internal.error", 500},
      {"internal.error", "internal.error", 500},
      {"qes.something_new", "producttype.not_found", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flow);
    // The flow error is wrapped once more, so the mapping works only if it searches the whole
    // chain and not just the outermost error.
    const veltrano::Error flow = errors::Errorf("commit: %w", veltrano::Error(qes::Error(c.flow, "x:1")));
    const veltrano::Error got = codes.fault(fallback, flow);
    auto app = apperr::From(got);
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->Code(), c.code);
    EXPECT_EQ(app->Status(), c.status);
    EXPECT_TRUE(app->Params().empty());
    // The flow error must still be found in the mapped result, so its cause is not lost to
    // callers.
    EXPECT_NE(errors::As<qes::Error>(got), nullptr);
  }
  // An error with no flow error in its chain goes straight to the fallback.
  EXPECT_EQ(apperr::From(codes.fault(fallback, errors::New("disk")))->Code(), "producttype.not_found");
  // The status is looked up from the code alone, so this catches a family whose code is misspelt
  // or carries another status.
  for (const qesCodes& family : {protocolQESCodes(), productTypeQESCodes(), batchQESCodes()}) {
    for (const std::string& code : {family.ticketInvalid, family.payloadMismatch}) {
      EXPECT_EQ(apperr::StatusOf(apperr::New(code)), 409) << code;
    }
    EXPECT_EQ(apperr::StatusOf(apperr::New(family.identityMismatch)), 403);
    EXPECT_EQ(apperr::StatusOf(apperr::New(family.failed)), 502);
  }
}

}  // namespace
}  // namespace veltrano::httpapi
