#include "server/internal/integrations/shop/pharmacies.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/shoptest/partner.h"

namespace veltrano::shop {
namespace {

using shoptest::Answer;
using shoptest::Seen;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
// Later than the creation time Row uses by default, so a query with CreatedFrom set to T0 excludes
// such a row.
const time::Time T0 = time::Date(2026, 3, 4, 10, 0, 0);

bool HasCode(const Error& err, std::string_view code) { return apperr::HasCode(err, code); }

// Sets a valid name along with the id and domain; selection looks at the domain, and the id tells
// the cases which entry was picked.
PartnerPharmacy Pharmacy(std::int64_t id, std::string domain) {
  PartnerPharmacy p;
  p.ID = id;
  p.Name = "Apotheke " + std::to_string(id);
  p.Domain = std::move(domain);
  return p;
}

// Accepted cases cover a port, letter case, surrounding spaces, a trailing dot on either side,
// non-ASCII letters and an IPv6 address, whose brackets are not part of the host name. "straße"
// and "STRASSE" must stay different, since folding doesn't expand one letter into two. The
// pharmacies with an empty domain show that an address without a host doesn't match them.
TEST(SelectPartnerPharmacy, ByHost) {
  struct Case {
    std::vector<PartnerPharmacy> pharmacies;
    std::string address;
    std::int64_t want;  // 0: refused with code
    std::string code;
  };
  for (const auto& c : std::vector<Case>{
           {{Pharmacy(1, "other.org"), Pharmacy(2, " Example.ORG. ")}, "https://example.org:8443/api/v1", 2, ""},
           {{Pharmacy(1, "example.org")}, "https://EXAMPLE.org./api", 1, ""},
           {{Pharmacy(1, "straße.example")}, "https://STRASSE.example/", 0, "order.source_mismatch"},
           {{Pharmacy(1, "ÄPFEL.example")}, "https://äpfel.example/", 1, ""},
           {{Pharmacy(1, "::1")}, "https://[::1]:9000/", 1, ""},
           {{Pharmacy(1, "example.org"), Pharmacy(2, "EXAMPLE.org")},
            "https://example.org/",
            0,
            "partner.unexpected_response"},
           {{Pharmacy(1, "example.org")}, "https://example.com/", 0, "order.source_mismatch"},
           {{Pharmacy(1, "")}, "/api/v1", 0, "partner.unexpected_response"},
           {{Pharmacy(1, "")}, "https://./", 0, "partner.unexpected_response"},
           {{Pharmacy(1, "example.org")}, "https://exa mple.org/", 0, "partner.unexpected_response"},
       }) {
    auto got = SelectPartnerPharmacy(c.pharmacies, c.address);
    if (c.want != 0) {
      // ASSERT, not EXPECT: the next line dereferences the result, which holds no pharmacy after a
      // failure.
      ASSERT_TRUE(got) << c.address << ": " << got.error().Text();
      EXPECT_EQ(got->ID, c.want) << c.address;
      continue;
    }
    ASSERT_FALSE(got) << c.address;
    EXPECT_TRUE(HasCode(got.error(), c.code)) << c.address << ": " << got.error().Text();
  }
}

class Reads : public ::testing::Test {
 protected:
  Reads() { partner_ = *NewPartner(shoptest::StandInSettings(standin_, kPharmacy, T0)); }
  // Sets the answer for the requests that follow; calling it again replaces the previous one,
  // which the table loops depend on.
  void Data(const std::string& data) { standin_.Always(shoptest::DataAnswer(data)); }
  shoptest::StandIn standin_;
  std::shared_ptr<Partner> partner_;
};

TEST_F(Reads, Pharmacies) {
  // In order: key missing, list null, id not positive, id used twice, name blank.
  for (std::string_view bad :
       {R"({})", R"({"pharmacies":null})", R"({"pharmacies":[{"id":0,"name":"A"}]})",
        R"({"pharmacies":[{"id":7,"name":"A"},{"id":7,"name":"B"}]})", R"({"pharmacies":[{"id":7,"name":" "}]})"}) {
    Data(std::string(bad));
    auto got = partner_->Pharmacies(Context::Background(), kPharmacy);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(HasCode(got.error(), "partner.unexpected_response")) << bad;
    // The code alone would also fit an error without the wrapped cause, so the cause is checked
    // separately.
    EXPECT_TRUE(errors::Is(got.error(), kErrShopRefused)) << bad;
  }
  Data(R"({"pharmacies":[{"id":7,"name":" A ","domain":"a.example","logoUrl":"https://a.example/l.png"}]})");
  auto got = partner_->Pharmacies(Context::Background(), kPharmacy);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  // The spaces survive: trimming serves the blank check and doesn't alter the stored name.
  EXPECT_EQ((*got)[0].Name, " A ");
  EXPECT_EQ((*got)[0].LogoURL, "https://a.example/l.png");
}

// Builds one prescription that passes the row checks by default. An empty prepaid leaves the key
// out altogether, which differs from sending 0. The value is inserted unquoted, so it must be
// valid JSON by itself.
std::string Row(const std::string& id, const std::string& status = "new", const std::string& prepaid = "0",
                const std::string& created = "2026-03-01T10:00:00Z") {
  return Sprintf(R"({"internalOrderId":%q,"pharmacyId":12,"status":%q,%s"createdAt":%q})", id, status,
                 prepaid.empty() ? "" : R"("prepaid":)" + prepaid + ",", created);
}
// Ids run from o0 to o(n-1), joined by commas; for 0 the text is empty and the page's array stays
// valid.
std::string Rows(std::int64_t n) {
  std::string out;
  for (std::int64_t i = 0; i < n; ++i) out += (i ? "," : "") + Row("o" + std::to_string(i));
  return out;
}
// The paging figures are taken as given and not worked out from the rows, so cases can make them
// contradict each other.
std::string PrescriptionPage(const std::string& rows, std::int64_t page, std::int64_t size, std::int64_t count,
                             std::int64_t total) {
  return Sprintf(R"({"prescriptions":[%s],"meta":{"pagination":{"page":%d,"pageSize":%d,"pageCount":%d,"total":%d}}})",
                 rows, page, size, count, total);
}

TEST_F(Reads, PrescriptionQueriesRefusedBeforeAnyRequest) {
  // Covers a size over 50, negative page and size, two unknown statuses, a known status in the
  // wrong case, and an end one second before the start.
  const std::vector<PartnerPrescriptionQuery> bad{
      {0, 51, "", "", {}, {}},
      {-1, 10, "", "", {}, {}},
      {1, -1, "", "", {}, {}},
      {1, 10, "", "delivered", {}, {}},
      {1, 10, "", "onhold_other", {}, {}},
      {1, 10, "", "NEW", {}, {}},
      {1, 10, "", "", T0, T0 - std::chrono::seconds(1)},
  };
  for (const auto& q : bad) {
    auto got = partner_->Prescriptions(Context::Background(), kPharmacy, q);
    ASSERT_FALSE(got);
    EXPECT_TRUE(HasCode(got.error(), "validation.malformed")) << got.error().Text();
  }
  EXPECT_EQ(standin_.Count(), 0u);
}

TEST_F(Reads, PrescriptionPages) {
  struct Case {
    PartnerPrescriptionQuery query;
    std::string answer;
    bool ok;
  };
  // Page and size 0 go out as 1 and 50, so the answers for this query have to report 1 and 50.
  const PartnerPrescriptionQuery first{0, 0, "", "", {}, {}};
  auto page = [](std::int64_t p) { return PartnerPrescriptionQuery{p, 50, "", "", {}, {}}; };
  // Most paging cases use 120 rows at size 50, which makes 3 pages with 20 rows on the last and
  // none on a fourth. Cases then bend one figure: the row count, page count, page or size. The
  // single-row cases break a field or ignore a filter, such as "a " for the id "a". Both time
  // bounds equal to the row's creation time must pass, as the bounds are inclusive.
  for (const auto& c : std::vector<Case>{
           {first, PrescriptionPage("", 1, 50, 0, 0), true},
           {first, PrescriptionPage("", 1, 50, 1, 0), true},
           {first, PrescriptionPage("", 1, 50, 2, 0), false},
           {page(1), PrescriptionPage(Rows(50), 1, 50, 3, 120), true},
           {page(3), PrescriptionPage(Rows(20), 3, 50, 3, 120), true},
           {page(3), PrescriptionPage(Rows(50), 3, 50, 3, 120), false},
           {page(4), PrescriptionPage("", 4, 50, 3, 120), true},
           {page(4), PrescriptionPage(Rows(1), 4, 50, 3, 120), false},
           {page(1), PrescriptionPage(Rows(50), 1, 50, 2, 120), false},
           {page(1), PrescriptionPage(Rows(50), 2, 50, 3, 120), false},
           {page(1), PrescriptionPage(Rows(50), 1, 25, 3, 120), false},
           {first, PrescriptionPage(Row("a", "new", "2"), 1, 50, 1, 1), false},
           {first, PrescriptionPage(Row("a", "new", ""), 1, 50, 1, 1), false},
           {first, PrescriptionPage(Row("a", "NEW"), 1, 50, 1, 1), false},
           {first, PrescriptionPage(Row(" "), 1, 50, 1, 1), false},
           {first, PrescriptionPage(Row("a", "new", "1", "0001-01-01T00:00:00Z"), 1, 50, 1, 1), false},
           {{0, 0, "a", "", {}, {}}, PrescriptionPage(Row("a "), 1, 50, 1, 1), false},
           {{0, 0, "", "complete", {}, {}}, PrescriptionPage(Row("a"), 1, 50, 1, 1), false},
           {{0, 0, "", "", T0, {}}, PrescriptionPage(Row("a"), 1, 50, 1, 1), false},
           {{0, 0, "a", "new", time::Date(2026, 3, 1, 10, 0, 0), time::Date(2026, 3, 1, 10, 0, 0)},
            PrescriptionPage(Row("a", "new", "1"), 1, 50, 1, 1),
            true},
           {first, R"({"prescriptions":[],"meta":{"pagination":{"page":1,"pageSize":50,"total":0}}})", false},
           {first, R"({"prescriptions":null,"meta":{"pagination":{"page":1,"pageSize":50,"pageCount":0,"total":0}}})",
            false},
           {first, R"({"prescriptions":[],"meta":{}})", false},
       }) {
    Data(c.answer);
    auto got = partner_->Prescriptions(Context::Background(), kPharmacy, c.query);
    if (!c.ok) {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_TRUE(HasCode(got.error(), "partner.unexpected_response")) << c.answer << ": " << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << c.answer << ": " << got.error().Text();
  }
  Data(PrescriptionPage(Row("a", "new", "1"), 1, 50, 1, 1));
  // Starts half a second past 09:30 to check that the fraction reaches the request; the row from
  // 10:00 still fits.
  auto got = partner_->Prescriptions(Context::Background(), kPharmacy,
                                     {0, 0, "a", "new", time::Date(2026, 3, 1, 9, 30, 0, 500'000'000), {}});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Page, 1);
  EXPECT_EQ(got->PageSize, 50);
  ASSERT_EQ(got->Prescriptions.size(), 1u);
  EXPECT_EQ(got->Prescriptions[0].Prepaid, 1);
  // Pins the full query: names in alphabetical order, colons escaped, the fraction kept as .5, and
  // no createdTo because that bound is zero.
  EXPECT_EQ(standin_.Requests().back().RequestURI,
            "/api/v1/partner/prescriptions?createdFrom=2026-03-01T09%3A30%3A00.5Z&internalOrderId=a&page=1&"
            "pageSize=50&status=new");
}

TEST_F(Reads, Probe) {
  struct Case {
    std::string total;
    bool known;
    std::int64_t count;
  };
  // Numbers from zero up are counted, with 12.9 rounded down to 12. A quoted number, a negative
  // one, other JSON types and 1e300, too large for the integer, leave the count unknown while the
  // read itself succeeds.
  for (const auto& c : std::vector<Case>{
           {"12.9", true, 12},
           {"0", true, 0},
           {R"("12")", false, 0},
           {"-1", false, 0},
           {"null", false, 0},
           {"true", false, 0},
           {"{}", false, 0},
           {"1e300", false, 0},
       }) {
    Data(R"({"orders":[],"meta":{"pagination":{"total":)" + c.total + "}}}");
    auto got = partner_->Probe(Context::Background(), kPharmacy);
    ASSERT_TRUE(got) << c.total << ": " << got.error().Text();
    EXPECT_EQ(got->CountKnown, c.known) << c.total;
    EXPECT_EQ(got->Count, c.count) << c.total;
  }
  // With meta absent the total's raw text is empty, which also means an unknown count and not a
  // failure.
  Data(R"({"orders":[]})");
  auto missing = partner_->Probe(Context::Background(), kPharmacy);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->CountKnown);
  EXPECT_EQ(standin_.Requests().back().RequestURI, "/api/v1/orders?page=1&pageSize=1");
  // A failed request, unlike an unreadable total, does make Probe return an error.
  standin_.Always(Answer{503, "{}", {}});
  EXPECT_FALSE(partner_->Probe(Context::Background(), kPharmacy));
}

TEST_F(Reads, CheckReadAccess) {
  // Serves each read by its path; the own pharmacy's domain is the stand-in's host.
  auto serve = [this](std::string ownDomain) {
    standin_.Serve([ownDomain](const Seen& s) {
      auto data = shoptest::DataAnswer;
      if (s.RequestURI.starts_with("/api/v1/orders")) return data(R"({"meta":{"pagination":{"total":3}}})");
      // Must echo page 1 and size 1, the values CheckReadAccess asks for; otherwise the
      // prescriptions read would refuse the answer.
      if (s.RequestURI.starts_with("/api/v1/partner/prescriptions")) return data(PrescriptionPage("", 1, 1, 0, 0));
      if (s.RequestURI.starts_with("/api/v1/partner/pharmacies")) {
        // The second pharmacy has no domain, so it can't match the host, and the outcome depends
        // on ownDomain alone.
        return data(
            Sprintf(R"({"pharmacies":[{"id":12,"name":"Nord","domain":%q},{"id":13,"name":"Süd"}]})", ownDomain));
      }
      if (s.RequestURI.starts_with("/api/v1/partner/inventory")) {
        return data(R"({"pharmacyId":12,"stockTracked":false,"generatedAt":"2026-03-04T09:00:00Z","items":[]})");
      }
      return Answer{404, "{}", {}};
    });
  };
  serve("127.0.0.1.");
  auto own = partner_->CheckReadAccess(Context::Background(), kPharmacy);
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(own->ID, 12);
  const auto seen = standin_.Requests();
  // One request per read. Index 1 is the prescriptions read and index 3 the inventory, which
  // carries the id 12 found by the selection before it.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].RequestURI, "/api/v1/partner/prescriptions?page=1&pageSize=1");
  EXPECT_EQ(seen[3].RequestURI, "/api/v1/partner/inventory?pharmacyId=12");

  serve("elsewhere.example");
  const std::size_t before = standin_.Count();
  auto none = partner_->CheckReadAccess(Context::Background(), kPharmacy);
  ASSERT_FALSE(none);
  EXPECT_TRUE(HasCode(none.error(), "order.source_mismatch")) << none.error().Text();
  EXPECT_EQ(standin_.Count() - before, 3u);  // never the inventory
}

}  // namespace
}  // namespace veltrano::shop
