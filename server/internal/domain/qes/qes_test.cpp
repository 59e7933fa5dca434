/*
 * Exercises two-step signing against an in-memory record store, an HMAC ticket signer and two fake
 * clocks. Prepare fixes a moment, asks the records for the payload and gets a ticket over subject,
 * signer and moment; the submission carries these back to Finish, which checks them before it
 * commits. The refusal tests spoil one input between the two steps and compare the error code. The
 * remaining tests check the name and time helpers and the constructors without the fixture.
 */
#include "server/internal/domain/qes/qes.h"

#include <gtest/gtest.h>

#include "server/internal/domain/batchproduction/batchproductiontest/signers.h"

namespace veltrano::qes {
namespace {

using namespace std::chrono_literals;

using batchproduction::batchproductiontest::HMACHex;

// Signs with a fixed key, so a test can compute the expected ticket itself. While Fail is set,
// signing and verifying both return that error, which plays a signer that is out of reach.
class HMACTickets final : public TicketSigner {
 public:
  Result<std::string> SignTicket(std::string_view message) override {
    // The member Fail hides the free function of the same name inside this class, so the call has
    // to be qualified.
    if (Fail) return veltrano::Fail(Fail);
    return HMACHex("ticket-key", message);
  }
  Result<bool> VerifyTicket(std::string_view message, std::string_view ticket) override {
    if (Fail) return veltrano::Fail(Fail);
    // A wrong ticket is a false result and not an error. That lets the handshake tell a refused
    // ticket, qes.ticket_invalid, from a failing signer, internal.error.
    return ticket == HMACHex("ticket-key", message);
  }
  veltrano::Error Fail;
};

// Builds its payload from identifier, signer and moment; Suffix stands for a record changed since.
class FakeRecords final : public Records {
 public:
  Result<std::string> Payload(const Context&, std::string_view id, const Signature& sig) override {
    // Keeps the signature as it was passed in, so a test can see which fields were still empty
    // when the payload was requested.
    Asked.push_back(sig);
    return std::string(id) + "|" + sig.SignedBy + "|" + FormatMoment(sig.SignedAt) + Suffix;
  }
  veltrano::Error Commit(const Context&, std::string_view, const Signature& sig) override {
    ++Commits;
    Committed = sig;
    return {};
  }
  std::string Suffix;
  std::vector<Signature> Asked;
  int Commits = 0;
  Signature Committed;
};

// Yields the code of a qes Error, or the plain text in angle brackets for anything else, so a
// foreign error cannot match an expected code and is still readable in the failure message.
std::string CodeOf(const veltrano::Error& err) {
  const auto* e = errors::As<Error>(err);
  return e ? e->Code : "<" + err.Text() + ">";
}

// The fraction has digits below the millisecond: cutting it leaves .120 and drops 456789 ns, so a
// moment that was not cut would show up in the comparisons.
const time::Time kStart = time::Date(2026, 3, 7, 14, 5, 9, 120'456'789);

// gtest builds a new fixture for each TEST_F, so clocks, recorded signatures and commit counts do
// not carry over between tests. They do carry over between the cases of a loop inside one test.
class QESTest : public ::testing::Test {
 protected:
  // The handshake comes first because the flow is built on it. A failed ASSERT here keeps the test
  // body from running with null pointers.
  void SetUp() override {
    auto h = NewHandshake(tickets, {WithClock(server_clock)});
    ASSERT_TRUE(h) << h.error().Text();
    handshake = *h;
    auto f = NewFlow("protokoll", handshake, records, {WithFlowClock(flow_clock)});
    ASSERT_TRUE(f) << f.error().Text();
    flow = *f;
  }

  // Runs Prepare and fills in what a client would send back, giving a submission that Finish
  // accepts as it stands. EXPECT is used because the ASSERT macros need a function that returns
  // void.
  Submission Prepared(std::string_view id = "4711", std::string_view signer = "Anna Berger") {
    auto p = flow->Prepare(ctx, id, signer);
    EXPECT_TRUE(p) << p.error().Text();
    Submission s;
    s.Identifier = std::string(id);
    s.SignedBy = std::string(signer);
    s.AccountName = "Anna Berger";
    s.SignedAt = p->SignedAt;
    s.Payload = p->Payload;
    s.Ticket = p->Ticket;
    s.Value = "c2lnbmF0dXJl";
    s.Algorithm = " RSA-PSS ";
    return s;
  }

  Context ctx;
  // The handshake judges a ticket's age by server_clock, while the flow takes the signing moment
  // from flow_clock. Moving the first alone makes a ticket older or places it in the future.
  std::shared_ptr<time::FakeClock> server_clock = std::make_shared<time::FakeClock>(kStart);
  std::shared_ptr<time::FakeClock> flow_clock = std::make_shared<time::FakeClock>(kStart);
  std::shared_ptr<HMACTickets> tickets = std::make_shared<HMACTickets>();
  std::shared_ptr<FakeRecords> records = std::make_shared<FakeRecords>();
  std::shared_ptr<const Handshake> handshake;
  std::shared_ptr<const Flow> flow;
};

TEST_F(QESTest, PrepareFixesTheMomentAndAsksForAnUnsignedPayload) {
  // The blanks around both arguments must be gone from the subject, the payload and the ticket.
  auto p = flow->Prepare(ctx, " 4711 ", " Anna Berger ");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Subject, "protokoll:4711");
  EXPECT_EQ(FormatMoment(p->SignedAt), "2026-03-07T14:05:09.120Z");
  EXPECT_EQ(p->SignedAt.Nanosecond(), 120'000'000);
  EXPECT_EQ(p->Payload, "4711|Anna Berger|2026-03-07T14:05:09.120Z");
  EXPECT_EQ(p->Ticket.size(), 64u);
  // Pins the exact signed text: a JSON array of a fixed tag, the subject, the signer and the
  // moment as FormatMoment prints it. Changing that text would invalidate tickets issued before
  // the change.
  EXPECT_EQ(p->Ticket,
            HMACHex("ticket-key", R"(["VTQES1","protokoll:4711","Anna Berger","2026-03-07T14:05:09.120Z"])"));
  ASSERT_EQ(records->Asked.size(), 1u);
  const Signature& asked = records->Asked[0];
  EXPECT_EQ(asked.Type, "qes-hba");
  EXPECT_TRUE(asked.Algorithm.empty() && asked.Value.empty() && !asked.Certificate);

  EXPECT_EQ(CodeOf(flow->Prepare(ctx, "  ", "Anna").error()), "qes.subject_invalid");
  auto no_signer = flow->Prepare(ctx, "4711", " ");
  EXPECT_EQ(CodeOf(no_signer.error()), "qes.signer_required");
  // The subject is already known when the signer is refused, so the text can name it in
  // parentheses.
  EXPECT_EQ(no_signer.error().Text(), "qes: qes.signer_required (protokoll:4711)");
}

TEST_F(QESTest, TicketWindowOnTheServerClock) {
  const Claims claims{"protokoll:4711", "Anna Berger", kStart.Truncate(1ms)};
  auto ticket = handshake->Issue(claims);
  ASSERT_TRUE(ticket);
  struct Case {
    const char* name;
    time::Duration offset;  // server clock relative to the moment
    bool ok;
  };
  const Case cases[] = {
      {"600 s old", 600s, true},           {"600.001 s old", 600s + 1ms, false}, {"2 s ahead", -2s, true},
      {"2.001 s ahead", -2s - 1ms, false}, {"at the moment", 0s, true},
  };
  for (const auto& c : cases) {
    // Set is absolute, so a case does not inherit the offset of the one before it.
    server_clock->Set(claims.SignedAt + c.offset);
    auto err = handshake->Verify(*ticket, claims);
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_EQ(CodeOf(err), "qes.ticket_invalid") << c.name;
    }
  }
}

TEST_F(QESTest, TicketClaimsAndSignerFailures) {
  const Claims claims{"protokoll:4711", "Anna Berger", kStart.Truncate(1ms)};
  server_clock->Set(claims.SignedAt);
  EXPECT_EQ(CodeOf(handshake->Issue(Claims{" ", "Anna", kStart}).error()), "qes.subject_invalid");
  // With no usable subject there is nothing to put in parentheses, so the text ends after the
  // code.
  EXPECT_EQ(handshake->Issue(Claims{" ", "Anna", kStart}).error().Text(), "qes: qes.subject_invalid");
  EXPECT_EQ(CodeOf(handshake->Issue(Claims{"p:1", " ", kStart}).error()), "qes.signer_required");
  EXPECT_EQ(CodeOf(handshake->Issue(Claims{"p:1", "Anna", {}}).error()), "qes.ticket_invalid");
  EXPECT_EQ(CodeOf(handshake->Verify("  ", claims)), "qes.ticket_invalid");

  auto ticket = handshake->Issue(claims);
  ASSERT_TRUE(ticket);
  const auto cause = errors::New("signer offline");
  // Set after the ticket was issued: the ticket itself is good, so the error below can come only
  // from the signer.
  tickets->Fail = cause;
  auto err = handshake->Verify(*ticket, claims);
  EXPECT_EQ(CodeOf(err), "internal.error");
  EXPECT_TRUE(errors::Is(err, cause));
  auto issue = handshake->Issue(claims);
  EXPECT_EQ(CodeOf(issue.error()), "internal.error");
  EXPECT_TRUE(errors::Is(issue.error(), cause));
}

TEST_F(QESTest, FinishCommitsTheCardsSignature) {
  Submission s = Prepared();
  s.Certificate = signatures::Certificate{"CN=Dr. Anna Berger, O=Apotheke am Markt", "01AB", {"Y2VydA=="}};
  // 30 s is well inside the 600 s window. The Dr. in the certificate's name does not count against
  // the signer Anna Berger.
  server_clock->Advance(30s);
  auto sig = flow->Finish(ctx, s);
  ASSERT_TRUE(sig) << sig.error().Text();
  EXPECT_EQ(records->Commits, 1);
  EXPECT_EQ(sig->SignedBy, "Anna Berger");
  // The signature keeps the prepared moment, not the server time 30 s later.
  EXPECT_EQ(sig->SignedAt, s.SignedAt);
  EXPECT_EQ(sig->Algorithm, "RSA-PSS");
  EXPECT_EQ(sig->Type, "qes-hba");
  EXPECT_EQ(sig->Value, "c2lnbmF0dXJl");
  ASSERT_TRUE(sig->Certificate);
  EXPECT_EQ(sig->Certificate->Serial, "01AB");
  EXPECT_EQ(records->Committed.Value, sig->Value);
}

TEST_F(QESTest, FinishRefusalsCommitNothing) {
  struct Case {
    const char* name;
    std::function<void(Submission&)> change;
    std::string code;
  };
  // The expected codes also fix the order of the checks: another signer or identifier would change
  // the rebuilt payload too, yet the answer is qes.ticket_invalid, so the ticket is judged before
  // the payload.
  const Case cases[] = {
      {"payload one byte off", [](Submission& s) { s.Payload.back() ^= 1; }, "qes.payload_mismatch"},
      {"record changed since prepare", [this](Submission&) { records->Suffix = "!"; }, "qes.payload_mismatch"},
      {"ticket for another signer", [](Submission& s) { s.SignedBy = "Bernd Kaiser"; }, "qes.ticket_invalid"},
      {"ticket for another record", [](Submission& s) { s.Identifier = "4712"; }, "qes.ticket_invalid"},
      {"ticket for another moment", [](Submission& s) { s.SignedAt = s.SignedAt + 1ms; }, "qes.ticket_invalid"},
      {"empty card value", [](Submission& s) { s.Value = "  "; }, "qes.failed"},
      {"expired", [this](Submission&) { server_clock->Advance(601s); }, "qes.ticket_invalid"},
      {"last name one letter off",
       [](Submission& s) {
         s.Certificate = signatures::Certificate{"CN=Anna Bergen", "", {}};
       },
       "qes.identity_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture. If the clock stayed 601 s ahead after the expired case, the
    // next ticket would already be too old and the name case would fail with qes.ticket_invalid.
    records->Suffix.clear();
    server_clock->Set(kStart);
    // Preparing comes before the change, so a new Suffix reaches only the payload that Finish
    // rebuilds and makes it differ from the submitted one.
    Submission s = Prepared();
    c.change(s);
    const int before = records->Commits;
    auto sig = flow->Finish(ctx, s);
    ASSERT_FALSE(sig);
    EXPECT_EQ(CodeOf(sig.error()), c.code);
    EXPECT_EQ(records->Commits, before);
  }

  // Relies on the last case having left the clock at kStart and the Suffix empty. The error must
  // carry both names, the account's without its blanks, so that a user can be shown what differed.
  Submission s = Prepared();
  s.Certificate = signatures::Certificate{"CN=Anna Bergen", "", {}};
  s.AccountName = " Anna Berger ";
  auto sig = flow->Finish(ctx, s);
  const auto* e = errors::As<Error>(sig.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Subject, "protokoll:4711");
  EXPECT_EQ(e->CertificateName, "Anna Bergen");
  EXPECT_EQ(e->AccountName, "Anna Berger");
}

TEST_F(QESTest, FinishIdentityCases) {
  struct Case {
    const char* name;
    std::optional<signatures::Certificate> cert;
  };
  // Without a usable common name there is nothing to compare, so Finish goes ahead. In the last
  // row the lower-case key, the blanks around the equals sign, the titles and the capitals must
  // not matter.
  const Case cases[] = {
      {"no certificate", std::nullopt},
      {"attributes without common name", signatures::Certificate{"O=Apotheke am Markt, C=DE", "", {}}},
      {"bare name", signatures::Certificate{"Anna Berger", "", {}}},
      {"Dr. med. before the name", signatures::Certificate{"cn = Dr. med. ANNA BERGER,O=Apotheke", "", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Submission s = Prepared();
    s.Certificate = c.cert;
    // An empty algorithm is replaced by RSA-SHA256 in the returned signature.
    s.Algorithm = "";
    auto sig = flow->Finish(ctx, s);
    ASSERT_TRUE(sig) << sig.error().Text();
    EXPECT_EQ(sig->Algorithm, "RSA-SHA256");
  }
  EXPECT_EQ(records->Commits, 4);
}

TEST(QESNames, Subject) {
  EXPECT_EQ(Subject("protokoll", " 4711 "), "protokoll:4711");
  EXPECT_EQ(Subject(" defektur-release ", "B-1"), "defektur-release:B-1");
}

// An offset changes how a time is shown, not the instant, so the output stays in UTC:
// 16:05:09.12+02:00 prints as 14:05:09.120Z. Digits beyond three are cut, not rounded, or
// .999999999 would roll over into the next second.
TEST(QESNames, FormatMomentPrintsUTCWithThreeDigits) {
  const time::Time at_plus2 = time::Date(2025, 3, 7, 14, 5, 9).WithOffset(2 * 3600);
  EXPECT_EQ(FormatMoment(at_plus2), "2025-03-07T14:05:09.000Z");
  auto parsed = time::ParseRFC3339("2025-03-07T16:05:09.12+02:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(FormatMoment(*parsed), "2025-03-07T14:05:09.120Z");
  EXPECT_EQ(FormatMoment(time::Date(2025, 3, 7, 14, 5, 9, 999'999'999)), "2025-03-07T14:05:09.999Z");
}

TEST(QESNames, CertificateName) {
  struct Case {
    std::optional<std::string> subject;
    std::string want;
  };
  // The first common name wins, and its value is split at the first equals sign, which keeps
  // Lind=Maier whole. Text counts as a bare name only if it has no attributes: Anna Berger,
  // O=Apotheke gives an empty name.
  const Case cases[] = {
      {std::nullopt, ""},
      {"   ", ""},
      {"CN=Dr. Anna Berger,O=Apotheke", "Dr. Anna Berger"},
      {"O=Apotheke, cN =  Anna Berger , CN=Other", "Anna Berger"},
      {" Anna Berger ", "Anna Berger"},
      {"O=Apotheke,C=DE", ""},
      {"Anna Berger, O=Apotheke", ""},
      {"SERIALNUMBER=CSM0123, CN=Prof. Dr. Eva Lind=Maier", "Prof. Dr. Eva Lind=Maier"},
  };
  for (const auto& c : cases) {
    Signature s;
    if (c.subject) s.Certificate = signatures::Certificate{*c.subject, "", {}};
    EXPECT_EQ(s.CertificateName(), c.want) << c.subject.value_or("<none>");
  }
}

TEST(QESNames, SameSigner) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Titles, case, repeated blanks and hyphens are ignored, but word order counts. A lone h stays
  // part of the name although h.c. is dropped as a title. If nothing is left of a name, as with
  // Dr. med. or ---, the two count as the same.
  const Case cases[] = {
      {"Dr. med. Anna Berger", "anna berger", true},
      {"Prof. Dr. h.c. Anna Berger", "Anna  Berger", true},
      {"Dr. rer. nat. Jürgen Öztürk", "JÜRGEN ÖZTÜRK", true},
      {"Anna-Maria Berger", "Anna Maria Berger", true},
      {"Anna Berger", "Anna Bergen", false},
      {"Berger Anna", "Anna Berger", false},
      {"Anna h Berger", "Anna Berger", false},
      {"", "Anna Berger", true},
      {"Dr. med.", "Anna Berger", true},
      {"---", "Anna Berger", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SameSigner(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(QESConstruction, RefusalsInOrder) {
  auto tickets = std::make_shared<HMACTickets>();
  auto records = std::make_shared<FakeRecords>();
  EXPECT_EQ(NewHandshake(nullptr).error().Text(), "qes: a handshake needs a signer");
  EXPECT_EQ(NewHandshake(tickets, {WithClock(nullptr)}).error().Text(), "qes: nil clock");
  auto h = NewHandshake(tickets);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->TTL(), 600s);

  struct Case {
    std::string kind;
    std::shared_ptr<const Handshake> handshake;
    std::shared_ptr<Records> records;
    std::vector<FlowOption> options;
    std::string want;
  };
  // Each row supplies one more valid argument than the row before, so the message shows which
  // check comes first. The first row lacks everything and must complain about the kind.
  const Case cases[] = {
      {" ", nullptr, nullptr, {}, "qes: a flow needs the kind of record it signs"},
      {"protokoll", nullptr, nullptr, {}, "qes: a flow needs a handshake, or the client chooses the moment"},
      {"protokoll", *h, nullptr, {}, "qes: a flow needs the records it signs"},
      {"protokoll", *h, records, {WithFlowClock(nullptr)}, "qes: nil clock"},
  };
  for (const auto& c : cases) {
    auto f = NewFlow(c.kind, c.handshake, c.records, c.options);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace veltrano::qes
