// Intent and document records on the real journal: what reads back, what is refused, and that a document
// record is written at most twice.
#include "server/internal/documents/documents.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/networkprinting/internal.h"
#include "server/internal/networkprinting/rig_test.h"

namespace veltrano::networkprinting {
namespace {

// 32 characters of 0-9 and a-f, the form a call ID must have.
const std::string kID = "0123456789abcdef0123456789abcdef";

// Runs on the rig of CoordinatorTest and keeps one valid intent, which the tests copy before they
// change it.
class Journal : public CoordinatorTest {
 protected:
  void SetUp() override {
    CoordinatorTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before the intent is built on a rig that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    intent_ = Begun();
  }

  // Builds an intent that passes every reading check, so that a test can break one rule at a time.
  intent Begun() const {
    intent in;
    in.actor = actor_;
    in.call.Action = std::string(kActionBegin);
    in.call.ID = kID;
    in.call.Kind = std::string(kKindSingle);
    in.call.Request.emplace();
    in.call.Request->Order = "A-1";
    in.call.Request->Doc = documents::kLabel;
    in.call.Request->Copies = 2;
    // The digest covers the call, so ID, kind and request must be filled in before this line; a
    // later change to them needs a new digest.
    in.digest = DigestBegin(in.call).value();
    in.plans = {printing::PlanJob(in.profile, *in.call.Request).value()};
    in.state = std::string(kAnswerBegun);
    in.at = time::Date(2026, 3, 4, 5, 6, 7, 0);
    return in;
  }

  // A record that fits intent_ at index 0, still carrying its document bytes and no result.
  documentRecord Prepared() const {
    documentRecord r;
    r.actor = intent_.actor;
    r.id = kID;
    r.index = 0;
    r.requestDigest = intent_.digest;
    // Only the form of this digest is checked on reading, so it need not be the hash of the bytes
    // below.
    r.documentDigest = std::string(64, 'd');
    r.facts.Request = *intent_.call.Request;
    r.facts.Plan = intent_.plans[0];
    r.facts.Document = printing::Document{"label.pdf", "application/pdf", {'%', 'P', 'D', 'F', '-'}};
    return r;
  }

  template <class T>
  void AppendRecord(const std::string& ref, const T& record) {
    auto text = json::Marshal(record);
    ASSERT_TRUE(text) << text.error().Text();
    AppendText(ref, *text);
  }
  void AppendText(const std::string& ref, const std::string& text) {
    auto e = store_->Journal().Append(Context(), tenant_, ref, text);
    ASSERT_TRUE(e) << e.error().Text();
  }
  // The function returns a value, so it cannot use ASSERT. A failed read is reported as a test
  // failure and yields an empty list instead of dereferencing the error.
  std::vector<store::JournalEntry> Entries(const std::string& ref) {
    auto rows = store_->Journal().ReadByRef(Context(), tenant_, ref);
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? *rows : std::vector<store::JournalEntry>{};
  }

  intent intent_;
};

TEST_F(Journal, ReadsTheLatestIntentWithItsStation) {
  EXPECT_TRUE(errors::Is(refusal(readIntentIn(Context(), *store_, tenant_, kID)), errPreparationNotFound));

  ASSERT_FALSE(appendJSONWithin(Context(), *store_, tenant_, intentRef(kID), kMaxIntentBytes, intent_));
  // A second entry under the same reference; the first stays in the journal, but reading must
  // return this one.
  intent cancelled = intent_;
  cancelled.state = std::string(kAnswerCancelled);
  ASSERT_FALSE(appendJSONWithin(Context(), *store_, tenant_, intentRef(kID), kMaxIntentBytes, cancelled));

  auto in = readIntentIn(Context(), *store_, tenant_, kID);
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->state, kAnswerCancelled);
  // Begun sets no station in the request, so the value read here comes from the actor's
  // workstation.
  EXPECT_EQ(in->call.Request->Station, stations::MustStationID("ws-1"));
  EXPECT_EQ(in->plans, intent_.plans);

  // Another pharmacy never sees the call.
  const tenant::ID other = FreshTenant();
  EXPECT_TRUE(errors::Is(refusal(readIntentIn(Context(), *store_, other, kID)), errPreparationNotFound));
}

// Each case makes one change to a valid intent, journals it directly and expects the reader to
// refuse it.
TEST_F(Journal, RefusesAnIntentThatBreaksItsRules) {
  // Recomputes the digest after a change to the call, so that the refusal comes from the changed
  // member and not from a digest mismatch.
  auto redigest = [](intent& in) { in.digest = DigestBegin(in.call).value(); };
  // The bounds are missed by one: 21 copies against a limit of 20, 0 copies, no plans, and 5101
  // plans against a limit of 5100.
  const std::function<void(intent&)> breaks[] = {
      [](intent& in) { in.plans[0].Copies = 21; },
      [](intent& in) { in.plans[0].Copies = 0; },
      [](intent& in) { in.plans.clear(); },
      [](intent& in) { in.plans.assign(static_cast<std::size_t>(kMaxDocuments) + 1, in.plans[0]); },
      [](intent& in) { in.plans[0].Doc = documents::Type(200); },
      [](intent& in) { in.version = 2; },
      [](intent& in) { in.state = "prepared"; },
      [](intent& in) { in.actor.Tenant = "demo"; },
      [](intent& in) { in.digest = std::string(64, '0'); },
      [&](intent& in) {
        in.call.Request->Order = "A-2";  // the digest no longer matches the planned call
      },
      [&](intent& in) {
        // Well formed and correctly digested, but not the ID under whose reference the intent is
        // stored.
        in.call.ID = "fedcba9876543210fedcba9876543210";
        redigest(in);
      },
      [](intent& in) { in.actor.Workstation = "WS 1"; },
      [&](intent& in) {
        in.profile.Documents.emplace()[stations::Document{10}] = {};  // no such station document
        // The call's profile follows the intent's, so the two agree and only the unknown document
        // is left to refuse.
        in.call.Profile = in.profile;
        redigest(in);
      },
  };
  for (std::size_t i = 0; i < std::size(breaks); ++i) {
    SCOPED_TRACE(i);
    // A fresh tenant for each case keeps the entry of an earlier case from being read.
    const tenant::ID t = FreshTenant();
    intent in = intent_;
    // Must come before the break: without it every case would be refused for its tenant, and after
    // it the "demo" case would be undone.
    in.actor.Tenant = t.String();
    breaks[i](in);
    auto e = store_->Journal().Append(Context(), t, intentRef(kID), json::Marshal(in).value());
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_TRUE(errors::Is(refusal(readIntentIn(Context(), *store_, t, kID)), errInvalidBoundedRequest));
  }

  // Payloads that strict decoding refuses: one with a byte after the value, one with an unknown
  // member.
  for (const std::string& text : {std::string("{}x"), std::string(R"({"version":1,"colour":"red"})")}) {
    const tenant::ID t = FreshTenant();
    ASSERT_TRUE(store_->Journal().Append(Context(), t, intentRef(kID), text));
    EXPECT_TRUE(errors::Is(refusal(readIntentIn(Context(), *store_, t, kID)), errInvalidBoundedRequest));
  }
}

TEST_F(Journal, AppendRefusesAnEncodingOverItsLimit) {
  // The exact encoded size shows that the limit is inclusive: one byte less refuses the record,
  // the size itself accepts it.
  const std::size_t size = json::Marshal(intent_).value().size();
  EXPECT_TRUE(errors::Is(appendJSONWithin(Context(), *store_, tenant_, intentRef(kID), size - 1, intent_),
                         errInvalidBoundedRequest));
  // The size is checked before the append, so a refusal leaves no entry behind.
  EXPECT_TRUE(Entries(intentRef(kID)).empty());
  EXPECT_FALSE(appendJSONWithin(Context(), *store_, tenant_, intentRef(kID), size, intent_));
  EXPECT_EQ(Entries(intentRef(kID)).size(), 1u);
}

TEST_F(Journal, DocumentRecordIsWrittenAtMostTwice) {
  const std::string ref = documentRef(kID, 0);
  // Spelled out in full because stored entries are found by this text; a changed format would lose
  // them.
  EXPECT_EQ(ref, "local-print-document:" + kID + ":0");
  EXPECT_TRUE(errors::Is(refusal(coordinator_->readDocument(Context(), tenant_, 0, intent_)), errPreparationNotFound));

  documentRecord r = Prepared();
  ASSERT_FALSE(coordinator_->storeDocument(Context(), tenant_, intent_, r));
  // The same prepared record again succeeds but leaves a single row.
  ASSERT_FALSE(coordinator_->storeDocument(Context(), tenant_, intent_, r));
  auto rows = Entries(ref);
  ASSERT_EQ(rows.size(), 1u);
  // The stripped bytes are encoded as null; the member itself stays in the payload.
  EXPECT_NE(rows[0].Payload.find(R"("Bytes":null)"), std::string::npos) << rows[0].Payload;
  EXPECT_EQ(r.facts.Document.Bytes.size(), 5u);  // the caller's document is left alone

  auto read = coordinator_->readDocument(Context(), tenant_, 0, intent_);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->facts.Request.Station, stations::MustStationID("ws-1"));
  EXPECT_FALSE(read->result.has_value());

  Result printed;
  printed.State = std::string(kResultPrinted);
  // The first result is the one change allowed to a stored record. It makes the second row, and
  // repeating it adds none.
  r.result = printed;
  ASSERT_FALSE(coordinator_->storeDocument(Context(), tenant_, intent_, r));
  ASSERT_FALSE(coordinator_->storeDocument(Context(), tenant_, intent_, r));
  EXPECT_EQ(Entries(ref).size(), 2u);

  documentRecord other = r;
  // A different outcome for a document already reported as printed.
  other.result->State = std::string(kResultSimulated);
  EXPECT_TRUE(errors::Is(coordinator_->storeDocument(Context(), tenant_, intent_, other), errOutcomeConflict));
  // A record without a result conflicts as well once one is stored, so a late prepared record
  // cannot reopen a finished document.
  other.result.reset();
  EXPECT_TRUE(errors::Is(coordinator_->storeDocument(Context(), tenant_, intent_, other), errOutcomeConflict));
  EXPECT_EQ(Entries(ref).size(), 2u);

  // After both refusals the latest entry still holds the first result.
  read = coordinator_->readDocument(Context(), tenant_, 0, intent_);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->result, printed);
}

TEST_F(Journal, StoredRecordThatDiffersIsAConflict) {
  // Each change touches one member other than the result. The values are well formed, such as a
  // digest of 64 times "e", so it is the comparison that refuses them.
  const std::function<void(documentRecord&)> changes[] = {
      [](documentRecord& r) { r.documentDigest = std::string(64, 'e'); },
      [](documentRecord& r) { r.actor.UserID = "u-2"; },
      [](documentRecord& r) { r.facts.Simulated = true; },
      [](documentRecord& r) { r.facts.Request.Copies = 3; },
      [](documentRecord& r) { r.facts.Document.Name = "other.pdf"; },
  };
  ASSERT_FALSE(coordinator_->storeDocument(Context(), tenant_, intent_, Prepared()));
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    // Every case starts from an unchanged copy, so the changes do not add up.
    documentRecord r = Prepared();
    changes[i](r);
    EXPECT_TRUE(errors::Is(coordinator_->storeDocument(Context(), tenant_, intent_, r), errOutcomeConflict));
  }
  EXPECT_EQ(Entries(documentRef(kID, 0)).size(), 1u);
}

TEST_F(Journal, RefusesADocumentRecordThatBreaksItsRules) {
  // A pending result needs a code; without one Validate refuses it, and readDocument passes that
  // error on.
  Result pendingWithoutCode;
  pendingWithoutCode.State = std::string(kResultPending);
  // Among the cases, index 1 is stored under the reference of index 0, and the digests fail by
  // form: "D" is upper case and 63 digits are one too few.
  const std::function<void(documentRecord&)> breaks[] = {
      [](documentRecord& r) { r.facts.Document.Bytes = {'%'}; },
      [](documentRecord& r) { r.version = 2; },
      [](documentRecord& r) { r.actor.UserID = "u-2"; },
      [](documentRecord& r) { r.id = "fedcba9876543210fedcba9876543210"; },
      [](documentRecord& r) { r.index = 1; },
      [](documentRecord& r) { r.requestDigest = std::string(64, '0'); },
      [](documentRecord& r) { r.documentDigest = std::string(64, 'D'); },
      [](documentRecord& r) { r.documentDigest = std::string(63, 'd'); },
      [](documentRecord& r) { r.facts.Plan.Copies = 1; },
      [&](documentRecord& r) { r.result = pendingWithoutCode; },
  };
  for (std::size_t i = 0; i < std::size(breaks); ++i) {
    SCOPED_TRACE(i);
    const tenant::ID t = FreshTenant();
    intent in = intent_;
    // The intent and the record below must name the same actor, or every case would fail on that
    // comparison.
    in.actor.Tenant = t.String();
    documentRecord r = Prepared();
    // This record skips storeDocument, which would strip the bytes. Left in, they would have every
    // case refused and hide the rule under test.
    r.facts.Document.Bytes.clear();
    // Set before the break, so that the case with another user can still change the actor.
    r.actor = in.actor;
    breaks[i](r);
    ASSERT_TRUE(store_->Journal().Append(Context(), t, documentRef(kID, 0), json::Marshal(r).value()));
    EXPECT_TRUE(errors::Is(refusal(coordinator_->readDocument(Context(), t, 0, in)), errInvalidBoundedRequest));
  }
}

}  // namespace
}  // namespace veltrano::networkprinting
