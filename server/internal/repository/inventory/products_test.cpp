// The local catalogue on the real store.
#include "server/internal/repository/inventory/products.h"

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/internal/repotest/repotest.h"

namespace veltrano::repository::inventory {
namespace {

// Sets every stored field to something other than its default, so a field forgotten in either
// direction of the codec breaks the comparison in SaveGetDelete.
dom::Product sample(std::string key, std::string name) {
  dom::Product p;
  p.Key = std::move(key);
  p.Name = std::move(name);
  p.Slug = "blue-dream";
  p.Kind = dom::Kind::kFlower;
  p.Genetics = "Hybrid";
  p.THC = "22 %";
  p.CBD = "<1 %";
  p.Producer = "Auralis";
  p.Strain = "Blue Dream";
  p.Irradiated = true;
  p.Availability = dom::Availability::kOnline;
  p.VKPricePerGram = dom::PricePerGram(1290);
  p.PartnerID = "pp-1";
  p.GoodsManagementID = "w-7";
  p.PZN = "13579024";
  p.EKPricePerGram = dom::PricePerGram(800);
  p.Manufacturer = "Hersteller";
  p.Supplier = "Lieferant";
  p.Notes = "kühl";
  p.Active = true;
  p.Source = dom::Source::kManual;
  // The last argument is 6 nanoseconds, which makes the stored time carry all nine fraction
  // digits.
  p.FirstSeenAt = time::Date(2026, 1, 2, 3, 4, 5, 6);
  // Berlin is one hour ahead of UTC in January, so this 10:00 must be stored as 09:00Z.
  p.UpdatedAt = time::FromCivil(time::LoadZone("Europe/Berlin").value(), 2026, 1, 2, 10);
  return p;
}

class Catalogue : public repotest::StoreTest {
 protected:
  // The base set-up provides store_, so it runs first. A skip or fatal failure in it only returns
  // from that function, hence the check before a repository is built on the store.
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = std::make_shared<Products>(store_);
  }
  std::shared_ptr<Products> repo_;
};

// Comparing whole strings fixes member names, their order, the escaping and the time format
// together. Any change to them shows up here before it meets stored records.
TEST(CatalogueForm, StoredRecord) {
  const std::string json = EncodeProduct(sample("k", "Blue Dream")).value();
  EXPECT_EQ(json,
            R"({"key":"k","name":"Blue Dream","slug":"blue-dream","kind":"flower","genetics":"Hybrid","thc":"22 %",)"
            R"("cbd":"\u003c1 %","producer":"Auralis","strain":"Blue Dream","irradiated":true,"availability":1,)"
            R"("partnerId":"pp-1","goodsManagementId":"w-7","vkCentsPerGram":1290,"pzn":"13579024",)"
            R"("ekCentsPerGram":800,"manufacturer":"Hersteller","supplier":"Lieferant","notes":"kühl","active":true,)"
            R"("source":"manual","firstSeenAt":"2026-01-02T03:04:05.000000006Z","updatedAt":"2026-01-02T09:00:00Z"})");
  // An empty product still writes all members; none is left out for being empty, and unset times
  // become year 1.
  EXPECT_EQ(
      EncodeProduct(dom::Product()).value(),
      R"({"key":"","name":"","slug":"","kind":"undeclared","genetics":"","thc":"","cbd":"","producer":"",)"
      R"("strain":"","irradiated":false,"availability":0,"partnerId":"","goodsManagementId":"",)"
      R"("vkCentsPerGram":0,"pzn":"","ekCentsPerGram":0,"manufacturer":"","supplier":"","notes":"",)"
      R"("active":false,"source":"undeclared","firstSeenAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})");
}

// Each payload is a good record with one small change, so a refusal can be traced to that change.
// The record with two bad words shows which check comes first.
TEST(CatalogueForm, ReadingRefusals) {
  const std::string good = EncodeProduct(sample("k", "Blue Dream")).value();
  // Replaces the first match in a copy of the good record. The text to replace must occur in it;
  // otherwise find yields npos and replace throws.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name;
    std::string payload;
    std::string wantErr;  // a part of the error text
  };
  // In the row with two bad words, the offset of "flower" is looked up in the unchanged record. It
  // still fits because kind stands before source, so replacing the source does not shift it.
  const std::vector<Case> cases = {
      {"availability 2", with(R"("availability":1)", R"("availability":2)"),
       "stored product availability 2 is outside the vocabulary"},
      {"availability 3", with(R"("availability":1)", R"("availability":3)"),
       "stored product availability 3 is outside the vocabulary"},
      {"capital kind", with(R"("kind":"flower")", R"("kind":"Flower")"),
       "stored product kind \"Flower\" is outside the vocabulary"},
      {"source word", with(R"("source":"manual")", R"("source":"hand")"),
       "stored product source \"hand\" is outside the vocabulary"},
      {"kind before source", with(R"("source":"manual")", R"("source":"hand")").replace(good.find("flower"), 6, "tree"),
       "stored product kind \"tree\""},
      {"extra member", with(R"("key":"k",)", R"("key":"k","colour":"blue",)"), "colour"},
      {"second value", good + " {}", "stored product \"k\" carries trailing content"},
      {"garbage after", good + " x", "stored product \"k\" carries trailing content"},
  };
  for (const Case& c : cases) {
    Result<dom::Product> got = DecodeProduct(c.payload);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Text().find(c.wantErr), std::string::npos) << c.name << ": " << got.error().Text();
  }
  // The encoder's side of the gap in the numbers: offline is written as 4 and must read back as
  // offline, together with the undeclared kind.
  dom::Product offline = sample("k", "x");
  offline.Availability = dom::Availability::kOffline;
  offline.Kind = dom::Kind::kUndeclared;
  const std::string stored = EncodeProduct(offline).value();
  EXPECT_NE(stored.find(R"("availability":4)"), std::string::npos);
  EXPECT_NE(stored.find(R"("kind":"undeclared")"), std::string::npos);
  const dom::Product back = DecodeProduct(stored).value();
  EXPECT_EQ(back.Availability, dom::Availability::kOffline);
  EXPECT_EQ(back.Kind, dom::Kind::kUndeclared);
}

// Without a store the methods must answer with an error instead of dereferencing the null pointer.
// No database is needed, so this is a plain TEST.
TEST(CatalogueForm, NoStore) {
  Products none(nullptr);
  EXPECT_TRUE(apperr::HasCode(none.All(Context(), tenant::MustParse("apo-1")).error(), "internal.unavailable"));
  EXPECT_TRUE(
      apperr::HasCode(none.Save(Context(), tenant::MustParse("apo-1"), sample("k", "x")), "internal.unavailable"));
}

TEST_F(Catalogue, SaveGetDelete) {
  EXPECT_TRUE(repo_->All(Context(), tenant_).value().empty());
  const dom::Product p = sample("13579024", "Blue Dream");
  ASSERT_TRUE(repo_->Save(Context(), tenant_, p).ok());
  const dom::Product got = repo_->Get(Context(), tenant_, p.Key).value();
  // p holds its update time in Berlin time and got holds it in UTC, so equality here depends on
  // comparing instants, not zones.
  EXPECT_EQ(got, p);
  EXPECT_EQ(got.UpdatedAt.Offset(), 0);  // stored in UTC

  dom::Product changed = p;
  changed.Notes = "neu";
  // Saving again under the same key replaces the document without the caller naming a version.
  ASSERT_TRUE(repo_->Save(Context(), tenant_, changed).ok());
  EXPECT_EQ(repo_->Get(Context(), tenant_, p.Key).value().Notes, "neu");

  // The id is the key as given.
  const dom::Product spaced = sample(" 42", "Gelato");
  ASSERT_TRUE(repo_->Save(Context(), tenant_, spaced).ok());
  EXPECT_TRUE(store_->Documents().Get(Context(), tenant_, store::kProducts, " 42"));
  // The product was saved under " 42". Looking up "42" must miss, which shows that the key is not
  // trimmed on the way in.
  EXPECT_TRUE(apperr::HasCode(repo_->Get(Context(), tenant_, "42").error(), "resource.not_found"));

  // An empty key and one of two spaces are both blank after trimming. Save, Get and Delete must
  // each refuse them and name the field in the error's parameters.
  for (std::string_view key : {"", "  "}) {
    dom::Product blank = p;
    blank.Key = std::string(key);
    for (const Error& err : {repo_->Save(Context(), tenant_, blank), repo_->Get(Context(), tenant_, key).error(),
                             repo_->Delete(Context(), tenant_, key)}) {
      EXPECT_TRUE(apperr::HasCode(err, "validation.required")) << err.Text();
      EXPECT_EQ(apperr::From(err)->Params().Find("field")->AsString(), "key");
    }
  }

  ASSERT_TRUE(repo_->Delete(Context(), tenant_, p.Key).ok());
  Result<dom::Product> gone = repo_->Get(Context(), tenant_, p.Key);
  EXPECT_TRUE(apperr::HasCode(gone.error(), "resource.not_found"));
  // The application error still carries the store's own error, so both tests on it hold.
  EXPECT_TRUE(errors::Is(gone.error(), store::kErrNotFound));
  // A second delete is reported as missing, not as a quiet success.
  EXPECT_TRUE(apperr::HasCode(repo_->Delete(Context(), tenant_, p.Key), "resource.not_found"));
}

TEST_F(Catalogue, AllInGermanOrderAndRefusingBadRecords) {
  // k4 is saved before k3 under the same name, so their order in the result has to come from the
  // key. A plain byte sort would put "Zitrone" before "apfel" and "Äpfel"; German order puts it
  // last.
  for (auto [key, name] : std::vector<std::pair<std::string, std::string>>{
           {"k1", "Zitrone"}, {"k2", "Äpfel"}, {"k4", "Apfel"}, {"k3", "Apfel"}, {"k5", "apfel"}}) {
    ASSERT_TRUE(repo_->Save(Context(), tenant_, sample(key, name)).ok());
  }
  std::vector<std::string> keys;
  const std::vector<dom::Product> all = repo_->All(Context(), tenant_).value();
  for (const dom::Product& p : all) keys.push_back(p.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"k3", "k4", "k5", "k2", "k1"}));

  // Seeded past the repository, because Save could not produce the word "Flower". The five good
  // records do not rescue the listing.
  Seed(tenant_, store::kProducts, "bad", R"({"key":"bad","kind":"Flower"})");
  Result<std::vector<dom::Product>> failed = repo_->All(Context(), tenant_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(apperr::HasCode(failed.error(), "internal.error"));
  EXPECT_TRUE(apperr::HasCode(repo_->Get(Context(), tenant_, "bad").error(), "internal.error"));
}

}  // namespace
}  // namespace veltrano::repository::inventory
