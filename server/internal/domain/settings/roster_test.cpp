/*
 * Runs the roster operations of Service against an in-memory store and compares the stored "users"
 * text byte for byte, together with the number of loads and saves. A table covers single
 * operations, their errors and the cases that must not write. Further tests cover listing, checks
 * made before any read, giving up after repeated conflicts, and a second writer that slips in
 * between read and save. Save hooks on the store produce these conflicts and failures.
 */
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/settings/service.h"
#include "server/internal/domain/settings/settingstest/settingstest.h"

namespace veltrano::settings {
namespace {

using settingstest::MemoryStore;

const RosterEntry kAnna{"a1", "Anna Berger", "anna", "pharmacist", true};
const RosterEntry kBernd{"b2", "Bernd Roth", "bernd", "staff", true};

// Members sorted by name and without spaces, the way the roster is written, so that stored text
// can be compared directly.
constexpr std::string_view kAnnaJSON =
    R"({"active":true,"id":"a1","name":"Anna Berger","role":"pharmacist","username":"anna"})";
constexpr std::string_view kBerndJSON =
    R"({"active":true,"id":"b2","name":"Bernd Roth","role":"staff","username":"bernd"})";

std::string list(std::initializer_list<std::string_view> elements) {
  std::string out = "[";
  for (std::string_view e : elements) {
    // The opening bracket alone has length 1, so a longer text means an element is already there
    // and a comma is due.
    if (out.size() > 1) out += ",";
    out += e;
  }
  return out + "]";
}

class RosterTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  Service service{store};
  const tenant::ID pharmacy = tenant::MustParse("apotheke-am-markt");

  void seed(std::string_view users) {
    // Stores a theme beside the roster so that the tests can tell whether a roster write keeps the
    // other settings.
    store->Put(pharmacy, R"({"theme":"dark","users":)" + std::string(users) + "}", 4);
  }

  // The stored "users" text, byte for byte as written.
  std::string users() const {
    const std::string doc = store->Get(pharmacy).Document;
    auto v = json::Parse(doc);
    if (!v || !v->Find("users")) return "";
    const json::Value& u = *v->Find("users");
    return doc.substr(u.SourceBegin(), u.SourceEnd() - u.SourceBegin());
  }
};

// Checks the code and the cause of an application error. An empty cause demands that the error has
// none, not merely that its text is ignored.
void expectCode(const Error& err, std::string_view code, std::string_view cause) {
  auto app = apperr::From(err);
  // Leaves only this helper on failure; the calling test goes on.
  ASSERT_TRUE(app) << "no application error: " << err.Text();
  EXPECT_EQ(app->Code(), code);
  if (cause.empty()) {
    EXPECT_FALSE(app->Cause()) << app->Cause().Text();
  } else {
    EXPECT_EQ(app->Cause().Text(), cause);
  }
}

// Each case starts from its own seeded roster, runs one operation and states the stored text, the
// number of saves and the error expected afterwards.
TEST_F(RosterTest, Operations) {
  using Op = std::function<Error(const Service&, const tenant::ID&)>;
  const Op recordAnna = [](const Service& s, const tenant::ID& t) { return s.RecordAccount(Context(), t, kAnna); };
  const struct {
    const char* name;
    std::optional<std::string> seeded;  // users; none: no document
    Op op;
    std::string want;  // stored users afterwards
    // Shows whether an operation without effect really skipped the save, which the stored text
    // alone could not tell.
    int saves;
    const char* code = nullptr;  // nullptr: success
    const char* cause = "";
  } cases[] = {
      {"first sign-in appends exactly five members", std::nullopt, recordAnna, list({kAnnaJSON}), 1},
      {"recording twice writes once", list({}),
       [&](const Service& s, const tenant::ID& t) {
         // The first call stores the five members; the second finds them equal byte for byte and
         // must not save, so the count stays at 1.
         if (Error err = recordAnna(s, t)) return err;
         return recordAnna(s, t);
       },
       list({kAnnaJSON}), 1},
      {"an extra member stays, the five are brought up to date",
       R"([{"id":"a1","name":"Anna B.","pin":{"set": true},"active":false}])", recordAnna,
       R"([{"active":true,"id":"a1","name":"Anna Berger","pin":{"set":true},"role":"pharmacist","username":"anna"}])",
       1},
      {"an element without id or with a number id is no account", R"([{"name":"Ghost"},{"id":1},null])", recordAnna,
       list({R"({"name":"Ghost"})", R"({"id":1})", "null", kAnnaJSON}), 1},
      {"a stored roster that is not a list of objects", R"([{"id":"a1"},"a2"])", recordAnna, R"([{"id":"a1"},"a2"])", 0,
       "internal.error", "settings: a roster element is a JSON string, not an object"},
      {"recording without an id", list({}),
       [](const Service& s, const tenant::ID& t) {
         // The id is a single space, which is not empty but still counts as missing.
         return s.RecordAccount(Context(), t, RosterEntry{" ", "X", "x", "staff", true});
       },
       list({}), 0, "internal.error", "settings: an account without an identifier cannot be recorded"},
      {"an empty directory marks everyone inactive and removes none",
       list({kAnnaJSON, R"({"active":false,"id":"c3","note":1})", R"({"name":"Ghost"})"}),
       [](const Service& s, const tenant::ID& t) {
         // The expected list omits Ghost, which has no id and is therefore not an account, and
         // gives c3 with blank fields because its element lacks them. Ghost is marked inactive all
         // the same.
         return s.ReconcileAccounts(Context(), t, {kAnna, RosterEntry{"c3", "", "", "", false}}, {});
       },
       R"([{"active":false,"id":"a1","name":"Anna Berger","role":"pharmacist","username":"anna"},)"
       R"({"active":false,"id":"c3","note":1},{"active":false,"name":"Ghost"}])",
       1},
      {"the directory reactivates, renames and adds",
       list({R"({"active":false,"id":"a1","name":"Anna","role":"pharmacist","username":"anna"})", kBerndJSON}),
       [](const Service& s, const tenant::ID& t) {
         // The directory names d4 before a1, yet the result keeps the stored order: a1 is updated
         // in place, b2 becomes inactive and d4 goes to the end.
         return s.ReconcileAccounts(Context(), t, {RosterEntry{"a1", "Anna", "anna", "pharmacist", false}, kBernd},
                                    {RosterEntry{"d4", "Dana", "dana", "staff", true}, kAnna});
       },
       list({kAnnaJSON, R"({"active":false,"id":"b2","name":"Bernd Roth","role":"staff","username":"bernd"})",
             R"({"active":true,"id":"d4","name":"Dana","role":"staff","username":"dana"})"}),
       1},
      {"a directory already in agreement writes nothing", list({kAnnaJSON}),
       [](const Service& s, const tenant::ID& t) { return s.ReconcileAccounts(Context(), t, {kAnna}, {kAnna}); },
       list({kAnnaJSON}), 0},
      {"a roster changed since the caller read it", list({kAnnaJSON, kBerndJSON}),
       [](const Service& s, const tenant::ID& t) { return s.ReconcileAccounts(Context(), t, {kAnna}, {}); },
       list({kAnnaJSON, kBerndJSON}), 0, "resource.conflict"},
      {"a null stored element in reconciliation", list({kAnnaJSON, "null"}),
       [](const Service& s, const tenant::ID& t) { return s.ReconcileAccounts(Context(), t, {kAnna}, {kAnna}); },
       list({kAnnaJSON, "null"}), 0, "internal.error", "settings: directory contains a null stored account"},
      {"a renamed account changes its name only", list({kAnnaJSON, kBerndJSON}),
       [](const Service& s, const tenant::ID& t) { return s.UpdateAccountName(Context(), t, "b2", " Bernd R. "); },
       list({kAnnaJSON, R"({"active":true,"id":"b2","name":" Bernd R. ","role":"staff","username":"bernd"})"}), 1},
      {"renaming to the same name", list({kAnnaJSON}),
       [](const Service& s, const tenant::ID& t) { return s.UpdateAccountName(Context(), t, "a1", "Anna Berger"); },
       list({kAnnaJSON}), 0},
      {"renaming an account that is not there", list({kAnnaJSON, R"({"name":"Ghost"})"}),
       [](const Service& s, const tenant::ID& t) { return s.UpdateAccountName(Context(), t, "x9", "Ghost"); },
       list({kAnnaJSON, R"({"name":"Ghost"})"}), 0},
      {"a name without identifier", list({kAnnaJSON}),
       [](const Service& s, const tenant::ID& t) { return s.UpdateAccountName(Context(), t, "", "Anna"); },
       list({kAnnaJSON}), 0, "internal.error", "settings: a confirmed account name needs an identifier and name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store sets the save counter back to zero, and the service is rebuilt because the old
    // one still refers to the previous store.
    store = std::make_shared<MemoryStore>();
    service = Service{store};
    if (c.seeded) seed(*c.seeded);
    const Error err = c.op(service, pharmacy);
    if (c.code) {
      expectCode(err, c.code, c.cause);
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_EQ(store->Saves(), c.saves);
    // Without a seeded document or a save there is no stored roster to compare.
    if (c.seeded || c.saves > 0) {
      EXPECT_EQ(users(), c.want);
    }
    if (c.saves > 0) {
      auto s = Merge(store->Get(pharmacy).Document);
      ASSERT_TRUE(s);
      // The seeded theme must survive the write; where no document was seeded, the default "sky"
      // is expected.
      EXPECT_EQ(s->Theme, c.seeded ? "dark" : "sky") << "the rest of the document stays";
    }
  }
}

TEST_F(RosterTest, RosterListsAccountsWithAnId) {
  // Three of the five elements are not accounts: one has no id, one a blank id and one is null.
  seed(list({R"({"name":"Ghost"})", kAnnaJSON, R"({"id":"  ","name":"Blank"})", "null", kBerndJSON}));
  auto got = service.Roster(Context(), pharmacy);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<RosterEntry>{kAnna, kBernd}));

  // A document without a "users" member gives an empty roster and no error.
  store->Put(pharmacy, "{}", 1);
  got = service.Roster(Context(), pharmacy);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->empty());
}

TEST_F(RosterTest, DirectoryIsCheckedBeforeAnyRead) {
  seed(list({kAnnaJSON}));
  // The first directory lists a1 twice, the second has an id made of a tab; both must be refused
  // with the same error.
  for (const auto& directory : {std::vector<RosterEntry>{kAnna, kBernd, kAnna},
                                std::vector<RosterEntry>{kAnna, RosterEntry{"\t", "Tab", "tab", "staff", true}}}) {
    expectCode(service.ReconcileAccounts(Context(), pharmacy, {kAnna}, directory), "internal.error",
               "settings: directory contains an invalid or duplicate account");
  }
  // Must stay ahead of the checks on stored data: a bad directory is refused without touching the
  // store.
  EXPECT_EQ(store->Loads(), 0);
  expectCode(service.RecordAccount(Context(), tenant::ID(), kAnna), "internal.error",
             "tenant: invalid identifier: empty tenant scope");
  EXPECT_EQ(store->Loads(), 0) << "an invalid pharmacy never reaches the store";
}

// With every save refused as a conflict, each operation must read three times and then return the
// conflict, leaving the roster as it was. Reconciling is expected to give no cause, the other two
// their own text.
TEST_F(RosterTest, ThreeLostSavesGiveUp) {
  const struct {
    const char* name;
    std::function<Error()> op;
    const char* cause;
  } cases[] = {
      {"record", [&] { return service.RecordAccount(Context(), pharmacy, kBernd); },
       "settings: the roster could not be written beside concurrent changes"},
      {"reconcile", [&] { return service.ReconcileAccounts(Context(), pharmacy, {kAnna}, {kBernd}); }, ""},
      {"rename", [&] { return service.UpdateAccountName(Context(), pharmacy, "a1", "Anna B."); },
       "settings: the account name could not be written beside concurrent changes"},
  };
  seed(list({kAnnaJSON}));
  store->SetSaveHook([](const tenant::ID&) -> Error { return apperr::Conflict("resource.conflict"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across the cases, so the loads of each are measured as a difference.
    const int loads = store->Loads();
    expectCode(c.op(), "resource.conflict", c.cause);
    EXPECT_EQ(store->Loads() - loads, 3);
  }
  EXPECT_EQ(users(), list({kAnnaJSON}));

  // An error without the conflict code must come back after a single read, with its text
  // unchanged.
  store->SetSaveHook([](const tenant::ID&) -> Error { return errors::New("disk full"); });
  const int loads = store->Loads();
  EXPECT_EQ(service.RecordAccount(Context(), pharmacy, kBernd).Text(), "disk full") << "returned unchanged";
  EXPECT_EQ(store->Loads() - loads, 1) << "only a conflict retries";
}

// Lets a second sign-in save while the first is between its read and its save, and expects both
// accounts in the roster.
TEST_F(RosterTest, SignInBetweenReadAndSaveIsKept) {
  seed(list({}));
  bool interleaved = false;
  store->SetSaveHook([&](const tenant::ID& t) -> Error {
    if (interleaved) return Error();
    // Set before the nested call, whose own save runs this hook again; otherwise the hook would
    // call itself without end.
    interleaved = true;
    return service.RecordAccount(Context(), t, kBernd);
  });
  ASSERT_FALSE(service.RecordAccount(Context(), pharmacy, kAnna));
  // Bernd comes first because his save succeeded first; Anna was then appended to the roster read
  // anew.
  EXPECT_EQ(users(), list({kBerndJSON, kAnnaJSON}));
  EXPECT_EQ(store->Saves(), 2);
  // Anna's first read, Bernd's read inside the hook and Anna's second read make three; her lost
  // save is not counted among the two saves.
  EXPECT_EQ(store->Loads(), 3) << "the first recording read once more after losing its save";
}

}  // namespace
}  // namespace veltrano::settings
