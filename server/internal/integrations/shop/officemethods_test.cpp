#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/shoptest/partner.h"

namespace veltrano::shop {
namespace {

using shoptest::Answer;
using shoptest::Seen;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time T0 = time::Date(2026, 3, 4, 10, 0, 0);
const time::Time kCreated = time::Date(2026, 3, 1, 9, 30, 0);

Order Generic(const std::string& number) {
  Order o;
  o.Number = number;
  o.Status = "new";
  o.CreatedAt = kCreated;
  o.DeliveryType = "DELIVERY";
  o.Carrier.ShippingMethod = "DELIVERY";
  return o;
}

// Two-digit numbers from G01 on, so that the expected request order can be read off the names.
std::vector<Order> Generics(int n) {
  std::vector<Order> list;
  for (int i = 1; i <= n; ++i) list.push_back(Generic(Sprintf("G%02d", i)));
  return list;
}

// Relies on the request path ending in the order number, with nothing after it.
std::string NumberOf(const Seen& s) { return s.RequestURI.substr(std::string("/api/v1/orders/").size()); }

class OfficeMethods : public ::testing::Test {
 protected:
  // Saves the current default logger before replacing it; the destructor puts it back so that
  // later tests do not log into a destroyed stream.
  OfficeMethods() : previous_(log::Default()) {
    log::SetDefault(log::Logger(std::make_shared<log::TextHandler>(logs_)));
    PartnerSettings s = shoptest::StandInSettings(standin_, kPharmacy, T0);
    // Pacing between requests returns at once, so 25 reads take no real waiting time.
    s.Pace = [](const Context&, time::Duration) { return Error(); };
    partner_ = *NewPartner(std::move(s));
  }
  ~OfficeMethods() override { log::SetDefault(previous_); }

  // Every order read answers its number with an express shipping method.
  void ServeExpress() {
    standin_.Serve([](const Seen& s) {
      return Answer{
          200,
          Sprintf(R"({"data":{"order":{"orderNumber":%q,"reservationStatus":"new",)"
                  R"("createdAt":"2026-03-01T09:30:00Z","deliveryType":"DELIVERY","shippingMethod":"EXPRESS"}}})",
                  NumberOf(s)),
          {}};
    });
  }
  Error Resolve(std::vector<Order>& list) {
    auto budget = partner_->newOrderRefreshBudget();
    return partner_->resolveOfficeMethods(Context(), kPharmacy, list, *budget);
  }
  // Starting at from leaves out the requests of earlier calls: after a first run of 25, Asked(25)
  // begins with the second run.
  std::vector<std::string> Asked(std::size_t from = 0) const {
    std::vector<std::string> numbers;
    auto seen = standin_.Requests();
    for (std::size_t i = from; i < seen.size(); ++i) numbers.push_back(NumberOf(seen[i]));
    return numbers;
  }

  std::ostringstream logs_;
  log::Logger previous_;
  shoptest::StandIn standin_;
  std::shared_ptr<Partner> partner_;
};

TEST_F(OfficeMethods, ReadsTheLeastRecentlyTriedFirst) {
  ServeExpress();
  std::vector<Order> first = Generics(30);
  ASSERT_FALSE(Resolve(first));
  EXPECT_EQ(standin_.Count(), 25u);
  EXPECT_EQ(first[0].Carrier.ShippingMethod, "EXPRESS");
  EXPECT_EQ(first[0].MethodReadAt, T0);
  // The 30th order lies beyond the limit of 25 reads and keeps its generic method.
  EXPECT_EQ(first[29].Carrier.ShippingMethod, "DELIVERY");
  EXPECT_NE(logs_.str().find("shop: office delivery methods resolved"), std::string::npos) << logs_.str();
  EXPECT_NE(logs_.str().find("read=25 refined=25 stopped=false"), std::string::npos) << logs_.str();

  // A fresh list carries no trace of the first run, so the new order of reads must come from what
  // the partner remembers. G26 to G30 were never tried and go first; 20 earlier ones fill up the
  // 25.
  std::vector<Order> second = Generics(30);
  ASSERT_FALSE(Resolve(second));
  EXPECT_EQ(standin_.Count(), 50u);
  const auto asked = Asked(25);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 5),
            (std::vector<std::string>{"G26", "G27", "G28", "G29", "G30"}));
}

TEST_F(OfficeMethods, FailuresNeverReachTheCaller) {
  // Unknown orders are skipped without counting; the third other failure in a row stops.
  standin_.Serve([](const Seen& s) {
    const std::string n = NumberOf(s);
    if (n == "G01" || n == "G02") return Answer{200, R"({"data":{"order":null}})", {}};
    return Answer{500, "{}", {}};
  });
  std::vector<Order> list = Generics(10);
  ASSERT_FALSE(Resolve(list));
  // G01 and G02 are unknown and do not count, then G03, G04 and G05 fail in a row: five requests,
  // and G06 to G10 are not asked for.
  EXPECT_EQ(standin_.Count(), 5u);
  EXPECT_NE(logs_.str().find("stopped=true"), std::string::npos) << logs_.str();

  // A rate-limit answer stops at once.
  logs_.str("");
  standin_.Always(Answer{429, "{}", {}});
  std::vector<Order> limited = Generics(10);
  // New numbers keep the attempts recorded above out of this part. The single 429 raises the total
  // from 5 to 6.
  for (auto& o : limited) o.Number += "x";
  ASSERT_FALSE(Resolve(limited));
  EXPECT_EQ(standin_.Count(), 6u);
  EXPECT_NE(logs_.str().find("stopped=true"), std::string::npos) << logs_.str();
}

TEST_F(OfficeMethods, NoCandidateMakesNoRequest) {
  ServeExpress();
  std::vector<Order> list = {Generic("A1")};
  // The delivery type is compared exactly, so lower case is no candidate even though the shipping
  // method is still generic.
  list[0].DeliveryType = "delivery";
  ASSERT_FALSE(Resolve(list));
  EXPECT_EQ(standin_.Count(), 0u);
  // Without candidates the function returns before its log line.
  EXPECT_TRUE(logs_.str().empty());
  EXPECT_TRUE(endsMethodReads(apperr::New("partner.forbidden")));
  EXPECT_TRUE(endsMethodReads(errors::Errorf("read: %w", kDeadlineExceeded)));
  EXPECT_FALSE(endsMethodReads(apperr::New("partner.upstream")));
}

}  // namespace
}  // namespace veltrano::shop
