/*
 * Tests the collection registry, the scope and version checks, index recovery, the wrapper walk,
 * the background mark and the class of one sentinel error. The registry is shared by the whole
 * process and Plugins adds a collection to it, so the test of registry order looks at the first 28
 * entries and puts no upper bound on the size. FakeBlind builds readable tokens, and small fake
 * stores form the chains that Find and PurgeDropped walk, so no back end is needed.
 */
#include "server/internal/store/store.h"

#include <gtest/gtest.h>

#include "base/panic.h"

namespace veltrano::store {
namespace {

TEST(Collections, RegistryOrderAndClasses) {
  auto all = AllCollections();
  // A lower bound only, because declared plugin collections are appended behind the built-in ones.
  ASSERT_GE(all.size(), 28u);
  EXPECT_EQ(all.front(), kSettings);
  EXPECT_EQ(all[27], kProtocol);
  int enc = 0, plain = 0, journal = 0;
  for (std::size_t i = 0; i < 28; ++i) {
    switch (all[i].DataClass()) {
      case DataClass::Encrypted: ++enc; break;
      case DataClass::Plain: ++plain; break;
      case DataClass::Journal: ++journal; break;
      // Catches an undeclared class, or a new one that the counts below do not know yet.
      default: ADD_FAILURE() << all[i].String();
    }
  }
  // The three counts add up to the 28 entries visited: 18 + 9 + 1. A new built-in collection has
  // to change the loop bound and one of them.
  EXPECT_EQ(enc, 18);
  EXPECT_EQ(plain, 9);
  EXPECT_EQ(journal, 1);
  EXPECT_EQ(kOrderLocks.DataClass(), DataClass::Encrypted);
  EXPECT_EQ(kOfficeHandovers.DataClass(), DataClass::Encrypted);
  EXPECT_EQ(kTutorialProgress.DataClass(), DataClass::Plain);
  EXPECT_EQ(Collection("nope").DataClass(), DataClass::Undeclared);

  // The copy is the caller's own.
  all.clear();
  EXPECT_EQ(AllCollections().front(), kSettings);

  EXPECT_EQ(ToString(DataClass::Encrypted), "encrypted");
  EXPECT_EQ(ToString(DataClass::Undeclared), "undeclared");
  // A number cast to the enum still gets a name, the same one as Undeclared.
  EXPECT_EQ(ToString(static_cast<DataClass>(9)), "undeclared");
  EXPECT_EQ(DocumentPurpose(kStaff), "document/staff");
  // The bare prefix counts as a plugin name here, although DeclarePlugin refuses it in the Plugins
  // test.
  EXPECT_TRUE(Collection("plugin.").IsPlugin());
  EXPECT_FALSE(Collection("plugin").IsPlugin());
}

TEST(Collections, ParseAndValidate) {
  auto c = ParseCollection("batches");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, kBatches);

  auto dropped = ParseCollection("prescription-acceptance-audit");
  ASSERT_FALSE(dropped);
  // Both checks hold for one error because kErrDroppedCollection itself wraps
  // kErrUnknownCollection; callers that know only the general sentinel keep working.
  EXPECT_TRUE(errors::Is(dropped.error(), kErrDroppedCollection));
  EXPECT_TRUE(errors::Is(dropped.error(), kErrUnknownCollection));
  EXPECT_EQ(dropped.error().Text(), "store: unknown collection: dropped: \"prescription-acceptance-audit\"");
  EXPECT_TRUE(Dropped("prescription-acceptance-audit"));
  EXPECT_EQ(DroppedNames(), std::vector<std::string>{"prescription-acceptance-audit"});

  // Validate knows only registered names: a dropped one is merely unknown.
  Error v = Collection("prescription-acceptance-audit").Validate();
  EXPECT_TRUE(errors::Is(v, kErrUnknownCollection));
  EXPECT_FALSE(errors::Is(v, kErrDroppedCollection));
  // A default-constructed collection has its own wording instead of an empty pair of quotes.
  EXPECT_EQ(Collection().Validate().Text(), "store: unknown collection: empty collection");
  EXPECT_EQ(ParseCollection("x").error().Text(), "store: unknown collection: \"x\"");
}

TEST(Collections, Plugins) {
  EXPECT_EQ(DeclarePlugin("plugin.", DataClass::Plain).error().Text(),
            "store: plugin collection \"plugin.\" lacks the \"plugin.\" prefix");
  EXPECT_EQ(DeclarePlugin("other.x", DataClass::Plain).error().Text(),
            "store: plugin collection \"other.x\" lacks the \"plugin.\" prefix");
  // The prefix is right in this case and the next, so it is the class that is refused: plugins may
  // hold documents, never a journal.
  EXPECT_EQ(DeclarePlugin("plugin.t.j", DataClass::Journal).error().Text(),
            "store: plugin collection \"plugin.t.j\" must be encrypted or plain, not journal");
  EXPECT_EQ(DeclarePlugin("plugin.t.u", DataClass::Undeclared).error().Text(),
            "store: plugin collection \"plugin.t.u\" must be encrypted or plain, not undeclared");

  auto c = DeclarePlugin("plugin.test.notes", DataClass::Encrypted);
  ASSERT_TRUE(c) << c.error().Text();
  // A new declaration goes to the end of the list, which leaves the positions of the earlier ones
  // unchanged.
  EXPECT_EQ(AllCollections().back(), *c);
  // Asks for another class than the first time, so the check further down can tell whether the
  // refused call overwrote it.
  auto twice = DeclarePlugin("plugin.test.notes", DataClass::Plain);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "store: collection declared twice: plugin.test.notes");
  EXPECT_EQ(c->DataClass(), DataClass::Encrypted);  // the first declaration stays
  EXPECT_TRUE(ParseCollection("plugin.test.notes"));

  // Start-up faults stop with the registry's message.
  try {
    // DeclarePlugin returns its refusals as errors, while this call panics. The failure on the
    // next line is reached only if it returns normally.
    detail::Declare("settings", DataClass::Plain);
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(), "store: collection declared twice: settings");
  }
  try {
    // A dropped name stays reserved: it is refused with its own message although it is not in the
    // registry.
    detail::Declare("prescription-acceptance-audit", DataClass::Plain);
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(), "store: collection name dropped: prescription-acceptance-audit");
  }
  try {
    detail::Declare("plugin.test.noclass", DataClass::Undeclared);
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(), "store: collection without data class: plugin.test.noclass");
  }
}

TEST(Checks, ScopeOrder) {
  const tenant::ID t = tenant::MustParse("apotheke-1");
  // Cancelled before the first check, so kCanceled appears exactly where all earlier checks have
  // passed.
  auto [done, cancel] = WithCancel(Context());
  cancel();

  EXPECT_EQ(RequireTenant(tenant::ID()), kErrMissingTenantScope);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the check passed.
  EXPECT_FALSE(RequireTenant(t));
  // The platform scope is accepted like any pharmacy's ID.
  EXPECT_FALSE(RequireTenant(tenant::PlatformScope));
  EXPECT_EQ(CheckScope(Context(), tenant::ID()), kErrMissingTenantScope);
  EXPECT_EQ(CheckScope(done, t), kCanceled);

  // The tenant comes before the collection, the collection before the context.
  EXPECT_EQ(CheckDocumentScope(done, tenant::ID(), Collection("nope")), kErrMissingTenantScope);
  // Needs errors::Is because the collection error is wrapped with the name, whereas the missing
  // tenant comes back as the bare sentinel.
  EXPECT_TRUE(errors::Is(CheckDocumentScope(done, t, Collection("nope")), kErrUnknownCollection));
  Error journal = CheckDocumentScope(done, t, kProtocol);
  EXPECT_TRUE(errors::Is(journal, kErrAppendOnly));
  EXPECT_EQ(journal.Text(),
            "store: collection is append-only: protocol is the protocol and is written through Journal");
  // The same cancelled context as above, but now tenant and collection are both good, so its error
  // is the one that surfaces.
  EXPECT_EQ(CheckDocumentScope(done, t, kSettings), kCanceled);
  EXPECT_FALSE(CheckDocumentScope(Context(), t, kSettings));
}

TEST(Checks, Version) {
  struct Case {
    std::int64_t expected, stored;
    bool exists;
    Error want;
    const char* text;
  };
  // Each row is expected version, stored version and existence. The pair 2/2 and 2/5 shows that a
  // positive expectation needs an exact match, and 4 against no document gives not found rather
  // than a conflict.
  const Case cases[] = {
      {-1, 0, false, Error(), ""},
      {-1, 7, true, Error(), ""},
      {0, 0, false, Error(), ""},
      {0, 3, true, kErrAlreadyExists, "store: already exists: version 3"},
      {-2, 0, false, kErrVersionConflict, "store: version conflict: -2 is not a version"},
      {2, 2, true, Error(), ""},
      {2, 5, true, kErrVersionConflict, "store: version conflict: expected 2, stored 5"},
      {4, 0, false, kErrNotFound, "store: not found: expected version 4"},
  };
  for (const auto& c : cases) {
    Error e = CheckVersion(c.expected, c.stored, c.exists);
    // Names the failing row in the test output, since all rows share the same assertions.
    SCOPED_TRACE(testing::Message() << c.expected << "/" << c.stored << "/" << c.exists);
    // An empty wanted error stands for success, and then there is no text to compare.
    if (!c.want) {
      EXPECT_FALSE(e) << e.Text();
      continue;
    }
    EXPECT_TRUE(errors::Is(e, c.want));
    EXPECT_EQ(e.Text(), c.text);
  }
}

// A blind index that is a plain function of field and value, refusing the empty value.
Result<std::string> FakeBlind(std::string_view field, std::string_view value) {
  // RecoverIndexValues has to pass over this error; the payload below holds an empty string to
  // provoke it.
  if (value.empty()) return Fail(errors::New("crypto: cannot index an empty value"));
  return std::string(field) + ":" + std::string(value);
}

TEST(RecoverIndexValues, FindsValuesInThePayload) {
  // The values sit at different depths, and the number ends in a zero that must survive: the token
  // is built from the literal 10042.50, so 10042.5 would not match. The flag and the null add no
  // candidates.
  const std::string payload =
      R"({"order":{"number":10042.50,"tags":["x",{"name":"Erika Muster"}]},"flag":true,"none":null,"empty":""})";
  std::vector<RawIndexEntry> entries = {
      {kOrderCache, "o1", "customer-name", "customer-name:Erika Muster"},
      {kOrderCache, "o1", "order-number", "order-number:10042.50"},
  };
  auto got = RecoverIndexValues(payload, entries, FakeBlind);
  ASSERT_TRUE(got) << got.error().Text();
  // The result follows the order of the entries, not of the payload, where the number stands
  // first.
  EXPECT_EQ(*got, (std::vector<IndexEntry>{{"customer-name", "Erika Muster"}, {"order-number", "10042.50"}}));

  // With no match for this entry every candidate is tried, including the empty one that FakeBlind
  // refuses. The two good entries do not save the call.
  entries.push_back({kOrderCache, "o1", "username", "username:gone"});
  auto missing = RecoverIndexValues(payload, entries, FakeBlind);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), kErrIndexValueUnrecoverable));
  EXPECT_EQ(missing.error().Text(),
            "store: blind-index value cannot be recovered from its document: order-cache/\"o1\" field username");

  // No entries: the payload is not even read. Not JSON: no candidates.
  EXPECT_TRUE(RecoverIndexValues("not json", {}, FakeBlind));
  // The token would match the raw text as a whole, but text that does not parse is never offered
  // as a candidate.
  EXPECT_FALSE(RecoverIndexValues("not json", {{kOrderCache, "o1", "username", "username:not json"}}, FakeBlind));
}

// Part of the store contract as a fake: a store with a capability, and wrappers around it.
class FakeStore : public Store, public DroppedRowsPurger {
 public:
  // Aborting shows that finding a capability and purging never ask for the document or journal
  // view.
  store::Documents& Documents() override { std::abort(); }
  store::Journal& Journal() override { std::abort(); }
  Error InTx(const Context&, const TxFunc&) override { return Error(); }
  Error Migrate(const Context&) override { return Error(); }
  Error Close() override { return Error(); }
  // Differs from 0, the answer of PurgeDropped when no purger is found.
  Result<std::int64_t> PurgeDropped(const Context&, const tenant::ID&) override { return 3; }
};

// Forwards the store calls but does not offer the purge capability itself, so Find must go through
// Unwrap to reach it.
class Wrapping : public Store, public Wrapper {
 public:
  explicit Wrapping(Store* inner) : inner_(inner) {}
  store::Documents& Documents() override { return inner_->Documents(); }
  store::Journal& Journal() override { return inner_->Journal(); }
  Error InTx(const Context& ctx, const TxFunc& fn) override { return inner_->InTx(ctx, fn); }
  Error Migrate(const Context& ctx) override { return inner_->Migrate(ctx); }
  Error Close() override { return inner_->Close(); }
  Store* Unwrap() const override { return inner_; }

 private:
  // Not owned; the inner store must outlive the wrapper.
  Store* inner_;
};

// Neither a purger nor a wrapper, so the walk ends here with nothing found.
class PlainOnly : public Store {
 public:
  store::Documents& Documents() override { std::abort(); }
  store::Journal& Journal() override { std::abort(); }
  Error InTx(const Context&, const TxFunc&) override { return Error(); }
  Error Migrate(const Context&) override { return Error(); }
  Error Close() override { return Error(); }
};

TEST(Find, WalksTheWrapperChain) {
  FakeStore inner;
  Wrapping one(&inner);
  Wrapping two(&one);
  EXPECT_EQ(Find<DroppedRowsPurger>(&inner), &inner);
  // The walk goes from two to one to inner and matches at the third store.
  EXPECT_EQ(Find<DroppedRowsPurger>(&two), &inner);
  // The outermost match wins, although one is a Wrapping as well.
  EXPECT_EQ(Find<Wrapping>(&two), &two);
  // The walk ends at inner, which has no Unwrap to follow.
  EXPECT_EQ(Find<PlainRows>(&two), nullptr);
  EXPECT_EQ(Find<DroppedRowsPurger>(static_cast<Store*>(nullptr)), nullptr);

  const tenant::ID t = tenant::MustParse("apotheke-1");
  EXPECT_EQ(PurgeDropped(Context(), &two, t).value(), 3);
  PlainOnly plain;
  Wrapping around(&plain);
  // A chain without the capability is not an error; it counts as nothing purged.
  EXPECT_EQ(PurgeDropped(Context(), &around, t).value(), 0);
}

TEST(BackgroundWork, Marker) {
  Context bg = WithBackgroundWork(Context());
  EXPECT_TRUE(IsBackgroundWork(bg));
  // Contexts derived from a marked one inherit the mark, so work started further down still counts
  // as background.
  EXPECT_TRUE(IsBackgroundWork(WithCancel(bg).first));
  EXPECT_FALSE(IsBackgroundWork(Context()));
}

}  // namespace
}  // namespace veltrano::store

namespace veltrano::store {
namespace {

// Wrapping must keep both properties of the sentinel: its identity for errors::Is and its
// environment class for errors::As.
TEST(StoreErrors, OwnershipSentinelClassesAsEnvironment) {
  const Error wrapped = errors::Errorf("server: start: %w", kErrExclusiveRuntimeUnavailable);
  const auto* env = errors::As<EnvironmentFailer>(wrapped);
  ASSERT_NE(env, nullptr);
  EXPECT_TRUE(env->EnvironmentFailure());
  EXPECT_TRUE(errors::Is(wrapped, kErrExclusiveRuntimeUnavailable));
}

}  // namespace
}  // namespace veltrano::store
