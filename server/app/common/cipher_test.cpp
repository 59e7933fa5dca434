/*
 * Checks the store cipher against a key ring built directly from the same master key, so a wrong
 * row in the cipher's tables shows up as an envelope or token on which the two disagree. Refusals
 * are checked by their text and by the error they wrap. The last test takes the cipher through a
 * real PostgreSQL store, writing a document and a journal entry and then looking at the stored row
 * itself.
 */
#include "server/app/common/cipher.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/store/collection.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/store/postgres/store.h"
#include "server/internal/store/storetest/storetest.h"

namespace veltrano::app {
namespace {

// Thirty-two characters are long enough for a master key; the seven of "zu kurz" further down are
// refused as too short.
const std::string kKey(32, 'k');
const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

// A refused key fails the test and gives a null cipher. The streamed message is evaluated only
// when the check fails, so error() is not read on a good result.
std::shared_ptr<store::Cipher> cipher(const std::string& key = kKey) {
  auto c = newStoreCipher(key);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

TEST(StoreCipher, PurposesAndContexts) {
  auto c = cipher();
  // Independent of the cipher under test, which makes it the reference for the expected purpose
  // and context.
  auto ring = crypto::NewKeyring(crypto::NewMasterKey(kKey).value()).value();
  struct Case {
    std::string purpose;
    crypto::Purpose keyPurpose;
    std::string context;
  };
  // Covers each row of the purpose table: two names with a collection as context, and two without
  // a slash, for which the context must be empty.
  for (const Case& k : std::vector<Case>{{"document/order-cache", crypto::Purpose::kDocument, "order-cache"},
                                         {"journal/protocol", crypto::Purpose::kJournal, "protocol"},
                                         {"ref", crypto::Purpose::kJournalRef, ""},
                                         {"account", crypto::Purpose::kAccountName, ""}}) {
    auto sealed = c->Seal(kPharmacy, k.purpose, "geheim");
    ASSERT_TRUE(sealed) << k.purpose << ": " << sealed.error().Text();
    EXPECT_TRUE(sealed->starts_with("VTE2:")) << *sealed;
    // The key ring reads it back under the numbered purpose and context, so the table is the ring's.
    EXPECT_EQ(ring.OpenIn(kPharmacy, k.keyPurpose, k.context, *sealed).value(), "geheim") << k.purpose;
    EXPECT_EQ(c->Open(kPharmacy, k.purpose, *sealed).value(), "geheim");
  }
  // An envelope is tied to its collection and its pharmacy: changing either one, with the key
  // unchanged, must make opening fail.
  auto orders = c->Seal(kPharmacy, "document/order-cache", "x").value();
  EXPECT_FALSE(c->Open(kPharmacy, "document/office-cache", orders));
  EXPECT_FALSE(c->Open(tenant::MustParse("apotheke-sued"), "document/order-cache", orders));

  // The text is only the start of the expected message, since the collection's own error may
  // follow it. The flag says whether the error must wrap kErrInvalidPurpose.
  struct Refusal {
    std::string purpose, text;
    bool unknown;
  };
  // The first four fail on the name, "Document/orders" just for its capital letter. The last two
  // have a known name and fail on the collection after the slash.
  for (const Refusal& r : std::vector<Refusal>{
           {"Document/orders", R"(crypto: unknown purpose: "Document/orders")", true},
           {"blind-index", R"(crypto: unknown purpose: "blind-index")", true},
           {"session", R"(crypto: unknown purpose: "session")", true},
           {"", R"(crypto: unknown purpose: "")", true},
           {"document/", R"(cipher: purpose "document/": )", false},
           {"document/Bad Name", R"(cipher: purpose "document/Bad Name": )", false},
       }) {
    // Both directions must refuse alike. Open gets a genuine envelope, and the expected text shows
    // that the purpose was refused, not the envelope.
    for (bool seal : {true, false}) {
      auto got = seal ? c->Seal(kPharmacy, r.purpose, "x") : c->Open(kPharmacy, r.purpose, orders);
      ASSERT_FALSE(got) << r.purpose;
      EXPECT_TRUE(got.error().Text().starts_with(r.text)) << got.error().Text();
      EXPECT_EQ(errors::Is(got.error(), crypto::kErrInvalidPurpose), r.unknown) << r.purpose;
    }
  }
}

TEST(StoreCipher, BlindIndexFieldsAndTwoCiphersOfOneKey) {
  // A second cipher of the same key stands for another run of the server. Its tokens must be equal
  // to the first one's, or values indexed before a restart could no longer be found.
  auto a = cipher();
  auto b = cipher();
  auto ring = crypto::NewKeyring(crypto::NewMasterKey(kKey).value()).value();
  for (const auto& [name, field] :
       std::vector<std::pair<std::string, crypto::Field>>{{"order-number", crypto::Field::kOrderNumber},
                                                          {"customer-name", crypto::Field::kCustomerName},
                                                          {"username", crypto::Field::kUsername},
                                                          {"journal-ref", crypto::Field::kJournalRef}}) {
    auto token = a->BlindIndex(kPharmacy, name, "A-1");
    ASSERT_TRUE(token) << name;
    EXPECT_EQ(*token, b->BlindIndex(kPharmacy, name, "A-1").value());
    EXPECT_EQ(*token, ring.BlindIndex(kPharmacy, field, "A-1").value()) << name;
  }
  // Near misses: a known name with a prefix, one in other case, and the empty name. None may fall
  // back to a similar field.
  for (const char* name : {"open-order-number", "Order-Number", ""}) {
    auto got = a->BlindIndex(kPharmacy, name, "A-1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), Sprintf("crypto: unknown blind-index field %q", name));
  }
  // Sealed by one cipher and opened by the other, so opening needs nothing but the key and the
  // envelope.
  auto sealed = a->Seal(kPharmacy, "document/order-cache", "beide").value();
  EXPECT_EQ(b->Open(kPharmacy, "document/order-cache", sealed).value(), "beide");

  auto shortKey = newStoreCipher("zu kurz");
  ASSERT_FALSE(shortKey);
  EXPECT_TRUE(errors::Is(shortKey.error(), crypto::kErrShortMasterKey)) << shortKey.error().Text();
}

class StoreCipherOnPostgres : public store::storetest::PgTest {};

TEST_F(StoreCipherOnPostgres, DocumentsAndJournalRoundTrip) {
  auto c = cipher();
  // The same cipher goes to the migrated database and to the store opened on it below, so both
  // work with one key.
  auto db = store::postgres::fixture::MigratedDatabase(server(), c, "vt_app_cipher");
  ASSERT_TRUE(db) << db.error().Text();
  auto st = store::postgres::Open(Context(), server().KeyValue(server().app, (*db)->name()), c);
  ASSERT_TRUE(st) << st.error().Text();
  store::PutRequest put;
  put.ID = "o-1";
  put.Payload = R"({"patient":"Erika Mustermann"})";
  // The index value is given in clear here and again in FindByIndex below; the caller never
  // handles a token.
  put.Indexes = {{"order-number", "A-1"}};
  ASSERT_TRUE((*st)->Documents().Put(Context(), kPharmacy, store::kOrderPatientNames, put));
  auto got = (*st)->Documents().Get(Context(), kPharmacy, store::kOrderPatientNames, "o-1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Payload, put.Payload);
  auto found = (*st)->Documents().FindByIndex(Context(), kPharmacy, store::kOrderPatientNames, "order-number", "A-1");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->size(), 1U);
  auto entry = (*st)->Journal().Append(Context(), kPharmacy, "A-1", R"({"weighed":10})");
  ASSERT_TRUE(entry) << entry.error().Text();
  // The stored row holds no clear text of the payload.
  auto raw = store::storetest::AdminQuery(server(), (*db)->name(), "SELECT payload::text FROM documents LIMIT 1");
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(raw->find("Erika"), std::string::npos);
  (void)(*st)->Close();
}

}  // namespace
}  // namespace veltrano::app
