// The station table and workstation bindings on the real store.
#include "server/internal/repository/stations/stations.h"

#include <thread>

#include <gtest/gtest.h>

#include "server/internal/repository/internal/repotest/repotest.h"

namespace veltrano::repository::stations {
namespace {

using domain::MustStationID;
using domain::Room;
using domain::Station;

// Keeps the list order, so comparing the result also checks the sorting.
std::vector<std::string> IDs(const std::vector<Station>& list) {
  std::vector<std::string> ids;
  for (const Station& s : list) ids.push_back(s.ID.String());
  return ids;
}

// Null when the chain holds no ValidationError, so tests check the pointer before reading its
// fields.
const domain::ValidationError* Validation(const Error& err) { return errors::As<domain::ValidationError>(err); }

// Runs the repository on the store of StoreTest. Doc, Docs and SeedStation go to the store
// directly, so tests can check the exact stored payload and plant records the repository itself
// would refuse to write.
class StationTable : public repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the test would go on to New, which throws on a null store.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = New(store_);
  }
  std::vector<std::string> Listed() {
    auto list = repo_->List(Context(), tenant_);
    // The message is evaluated only when the expectation fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(list) << list.error().Text();
    return list ? IDs(*list) : std::vector<std::string>{};
  }
  // Every document id of the collection.
  std::vector<std::string> Docs() {
    // Asks for a single page of up to 1000 documents and follows no cursor, which is ample for the
    // handful each test stores.
    auto page = store_->Documents().List(Context(), tenant_, store::kStations, store::ListQuery{1000, "", false, {}});
    EXPECT_TRUE(page) << page.error().Text();
    std::vector<std::string> ids;
    if (page) {
      for (const auto& r : page->Records) ids.push_back(r.ID);
    }
    // Sorted here so that expectations do not depend on the order in which the store lists
    // documents.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  store::Record Doc(const std::string& id) {
    auto rec = store_->Documents().Get(Context(), tenant_, store::kStations, id);
    EXPECT_TRUE(rec) << rec.error().Text();
    // After a failed read an empty record lets the test carry on and report its remaining
    // expectations.
    return rec ? *rec : store::Record();
  }
  // Takes the bare station id: "a" is stored as "station:a". The payload is not checked.
  void SeedStation(const std::string& id, const std::string& payload) {
    Seed(tenant_, store::kStations, std::string(kStationPrefix) + id, payload);
  }

  std::shared_ptr<Repository> repo_;
};

TEST_F(StationTable, ListsByPositionThenID) {
  EXPECT_TRUE(Listed().empty());
  // b and a share position 1 and b is seeded first, so a can only come before it through the id
  // comparison; c leads with position 0.
  SeedStation("b", R"({"label":"B","room":"","position":1})");
  SeedStation("a", R"({"label":"A","room":"filling","position":1})");
  SeedStation("c", R"({"label":"C","room":"office","position":0})");
  // Lies in the same collection under another prefix, and the listing has to pass over it.
  Seed(tenant_, store::kStations, "print-profile:a", "{}");
  auto list = repo_->List(Context(), tenant_);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(*list, (std::vector<Station>{{MustStationID("c"), "C", Room::kOffice},
                                         {MustStationID("a"), "A", Room::kFilling},
                                         {MustStationID("b"), "B", Room::kNone}}));
}

TEST_F(StationTable, DamagedRecordsFailTheListing) {
  const struct {
    const char* name;
    std::string id;
    std::string payload;
    // Only the beginning of the message is compared; the wrapped cause follows it.
    std::string text;
  } cases[] = {
      {"invalid id", "Kasse", R"({"label":"K","room":"","position":0})", R"(stations: record "station:Kasse": )"},
      {"not JSON", "kasse", "{", R"(stations: decode "station:kasse": )"},
      {"unknown room", "kasse", R"({"label":"K","room":"cellar","position":0})",
       R"(stations: record "station:kasse": )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tenant for each case, since a damaged record left by an earlier case could fail the
    // listing first.
    tenant_ = FreshTenant();
    SeedStation(c.id, c.payload);
    auto list = repo_->List(Context(), tenant_);
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().Text().starts_with(c.text)) << list.error().Text();
  }
  // Uses the tenant of the last case, so the unknown room has to stay last in the table.
  EXPECT_TRUE(errors::Is(repo_->List(Context(), tenant_).error(), domain::kErrOutsideVocabulary));
}

TEST_F(StationTable, ReplaceWritesOnlyStations) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success here.
  ASSERT_FALSE(repo_->Replace(Context(), tenant_,
                              {{MustStationID("b"), "B", Room::kShipping}, {MustStationID("a"), "A", Room::kNone}}));
  EXPECT_EQ(Doc("station:b").Payload, R"({"label":"B","room":"shipping","position":0})");
  EXPECT_EQ(Doc("station:a").Payload, R"({"label":"A","room":"","position":1})");
  for (const char* other :
       {"print-profile:a", "filling-profile:a", "room-config:office", "workstation-binding:a", "workstation-claim:a"}) {
    // The bare "{}" is enough, because Replace looks only at the ids of these documents and never
    // decodes them.
    Seed(tenant_, store::kStations, other, "{}");
  }

  // A refused table writes nothing.
  const struct {
    const char* name;
    std::vector<Station> table;
    std::string code, field, value;
  } refused[] = {
      {"duplicate id",
       {{MustStationID("c"), "C", Room::kNone}, {MustStationID("c"), "C2", Room::kNone}},
       "validation.malformed",
       "id",
       "c"},
      {"room without a word", {{MustStationID("c"), "C", static_cast<Room>(9)}}, "validation.malformed", "room", "9"},
      {"empty id",
       {{MustStationID("c"), "C", Room::kNone}, {domain::StationID(), "D", Room::kNone}},
       "validation.required",
       "id",
       ""},
  };
  // In the duplicate and empty-id cases the first station is valid, so an unchanged listing shows
  // that not even the good part of a refused table was written.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Error err = repo_->Replace(Context(), tenant_, c.table);
    const auto* v = Validation(err);
    ASSERT_NE(v, nullptr) << err.Text();
    EXPECT_EQ(v->Code, c.code);
    EXPECT_EQ(v->Field, c.field);
    EXPECT_EQ(v->Value, c.value);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"b", "a"}));
  }

  // Removes both remaining stations and must leave the five documents of other kinds.
  ASSERT_FALSE(repo_->Replace(Context(), tenant_, {}));
  EXPECT_EQ(Docs(), (std::vector<std::string>{"filling-profile:a", "print-profile:a", "room-config:office",
                                              "workstation-binding:a", "workstation-claim:a"}));
}

TEST_F(StationTable, RegisterWritesOnlyTheResolvedStation) {
  // a and m tie at 0 and are ordered by id, while c follows at 7. Its index in the list is 2,
  // which differs from its stored position.
  SeedStation("a", R"({"label":"A","room":"","position":0})");
  SeedStation("m", R"({"label":"Machine","room":"","position":0})");
  SeedStation("c", R"({"label":"C","room":"","position":7})");
  ASSERT_EQ(Listed(), (std::vector<std::string>{"a", "m", "c"}));

  auto changed = repo_->Register(Context(), tenant_, {"c", "  Kasse  ", Room::kPickup});
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(*changed, (Station{MustStationID("c"), "Kasse", Room::kPickup}));
  // Position 2 is the list index replacing the stored 7, and the label has lost its outer blanks.
  EXPECT_EQ(Doc("station:c").Payload, R"({"label":"Kasse","room":"pickup","position":2})");
  EXPECT_EQ(Doc("station:a").Version, 1) << "the others are not rewritten";
  EXPECT_EQ(Doc("station:m").Version, 1);

  // Without an id the draft gets one made from its label, here "waage". Three stations come before
  // it, so it is stored at position 3.
  auto added = repo_->Register(Context(), tenant_, {"", "Waage", Room::kFilling});
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(added->ID.String(), "waage");
  EXPECT_EQ(Doc("station:waage").Payload, R"({"label":"Waage","room":"filling","position":3})");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"a", "m", "c", "waage"}));

  // A label of blanks alone counts as missing and is refused with a validation error on that
  // field.
  auto refused = repo_->Register(Context(), tenant_, {"", " ", Room::kNone});
  ASSERT_FALSE(refused);
  ASSERT_NE(Validation(refused.error()), nullptr);
  EXPECT_EQ(Validation(refused.error())->Field, "label");
}

class Workstations : public StationTable {
 protected:
  // Stands for a call from the machine with this id; leaving the label out selects the default
  // one.
  Result<domain::WorkstationState> Current(const std::string& id, const std::string& label = "") {
    return repo_->CurrentWorkstation(Context(), tenant_, domain::WorkstationIdentity{MustStationID(id), label});
  }
};

TEST_F(Workstations, FirstUseCreatesStationClaimAndBinding) {
  auto first = Current("m1");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Station, (Station{MustStationID("m1"), "Veltrano", Room::kNone}));
  EXPECT_EQ(Doc("station:m1").Payload, R"({"label":"Veltrano","room":"","position":0})");
  EXPECT_EQ(Doc("workstation-claim:m1").Payload, R"({"client":"m1"})");
  EXPECT_EQ(Doc("workstation-binding:m1").Payload, R"({"station":"m1"})");

  // Later calls read, and see the station as edited since.
  ASSERT_TRUE(repo_->Register(Context(), tenant_, {"m1", "Labor", Room::kFilling}));
  // The label passed now has no effect, because an existing binding leads straight to the stored
  // station.
  auto again = Current("m1", "other host name");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Station, (Station{MustStationID("m1"), "Labor", Room::kFilling}));
  EXPECT_EQ(Doc("workstation-claim:m1").Version, 1);
  EXPECT_EQ(Doc("workstation-binding:m1").Version, 1);
  // Creation made version 1 and Register version 2; CurrentWorkstation added none.
  EXPECT_EQ(Doc("station:m1").Version, 2) << "only the registration wrote";

  // A removed station is not made again.
  ASSERT_FALSE(repo_->Replace(Context(), tenant_, {}));
  // Replace left binding and claim in place, so the machine still counts as bound and the lookup
  // fails at the missing station.
  auto removed = Current("m1");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().Text().starts_with("workstation: missing bound profile: ")) << removed.error().Text();
  EXPECT_TRUE(errors::Is(removed.error(), store::kErrNotFound));
  EXPECT_TRUE(Listed().empty());
}

TEST_F(Workstations, InconsistentBindingsAreRefused) {
  // Each machine breaks one link: m1's binding names another station, m3 has no claim, m4's claim
  // names m5, and m6's claim holds "M6", which is not a valid station id.
  Seed(tenant_, store::kStations, "workstation-binding:m1", R"({"station":"m2"})");
  Seed(tenant_, store::kStations, "workstation-binding:m3", R"({"station":"m3"})");
  Seed(tenant_, store::kStations, "workstation-binding:m4", R"({"station":"m4"})");
  Seed(tenant_, store::kStations, "workstation-claim:m4", R"({"client":"m5"})");
  Seed(tenant_, store::kStations, "workstation-binding:m6", R"({"station":"m6"})");
  Seed(tenant_, store::kStations, "workstation-claim:m6", R"({"client":"M6"})");
  const struct {
    const char* id;
    Error want;
    std::string text;
  } cases[] = {
      {"m1", kErrBindingMismatch, "workstation: binding does not match this client"},
      {"m3", kErrMissingClaim, "workstation: missing client claim"},
      {"m4", kErrForeignClaim, "workstation: claim belongs to another client"},
      {"m6", Error(), "workstation: invalid stored claim owner: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = Current(c.id);
    ASSERT_FALSE(r);
    // The case m6 has no fixed error to match, so its empty want skips this check and only the
    // text counts.
    if (c.want) {
      EXPECT_TRUE(errors::Is(r.error(), c.want));
    }
    EXPECT_TRUE(r.error().Text().starts_with(c.text)) << r.error().Text();
  }
  EXPECT_TRUE(Listed().empty()) << "nothing created";

  // A station registered by hand under the machine's id is never taken over.
  ASSERT_TRUE(repo_->Register(Context(), tenant_, {"m9", "Hand"}));
  // Register writes no binding, so this counts as a first use; its create-only write of the
  // station meets the existing one on every attempt.
  auto taken = Current("m9");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(errors::Is(taken.error(), store::kErrAlreadyExists)) << taken.error().Text();
}

TEST_F(Workstations, TwoFirstCallsBindOnce) {
  // Each thread fills its own element and both are joined before the results are read, so no lock
  // is needed.
  Result<domain::WorkstationState> got[2];
  std::thread a([&] { got[0] = Current("m1", "Host"); });
  std::thread b([&] { got[1] = Current("m1", "Host"); });
  a.join();
  b.join();
  // Both callers pass the same label, so the expected station does not depend on which one wins.
  // The loser has to recover from its conflict and return the winner's station.
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_EQ(g->Station, (Station{MustStationID("m1"), "Host", Room::kNone}));
  }
  // Exactly one set of three documents remains, with nothing extra from the losing attempt.
  EXPECT_EQ(Docs(), (std::vector<std::string>{"station:m1", "workstation-binding:m1", "workstation-claim:m1"}));
}

}  // namespace
}  // namespace veltrano::repository::stations
