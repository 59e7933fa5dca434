#include "server/internal/integrations/carrier/carrier.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/http/httptest/httptest.h"
#include "base/log/log.h"
#include "server/internal/documents/pdftest/pdftest.h"
#include "server/internal/integrations/shop/shoptest/standin.h"

namespace veltrano::carrier {
namespace {

using namespace std::chrono_literals;
using shoptest::Answer;
using shoptest::Seen;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time T0 = time::Date(2026, 3, 4, 10, 0, 0);
const Clock kClock = [] { return T0; };

// Sets no headers; the redirect in LabelDocuments builds its Answer directly because it needs a
// Location.
Answer A(int status, std::string body) { return Answer{status, std::move(body), {}}; }

// Recipient and ShipTo hold the same data with an empty phone. A standard request passes as it is,
// while an express one fails the partner client's phone check until ShipTo.Phone is set.
shipping::CarrierRequest Request(shipping::ServiceLevel level = shipping::ServiceLevel::kStandard,
                                 std::int64_t grams = 1200) {
  shipping::CarrierRequest r;
  r.Order = "4711";
  r.Level = level;
  r.WeightGrams = grams;
  r.Recipient = shipping::Recipient{"Erika (Mustermann)", "Hafenstr. 1", "24103", "Kiel", "DE", "", ""};
  r.HasRecipient = true;
  r.ShipTo = r.Recipient;
  r.HasShipTo = true;
  return r;
}

// An endpoint that records what it was handed and answers as told.
class FakeEndpoint final : public ShipmentEndpoint {
 public:
  // Records before answering, so the size of bodies counts the requests that got past the client's
  // own checks.
  Result<shop::ShipmentAnswer> CreateShipment(const Context&, const tenant::ID&, std::string_view number,
                                              std::string body) const override {
    numbers.emplace_back(number);
    bodies.push_back(std::move(body));
    return answer;
  }
  // The default has no "data" member, so a test that sets no answer still gets a label, one with
  // an empty tracking number.
  Result<shop::ShipmentAnswer> answer = shop::ShipmentAnswer{201, "{}"};
  // Mutable because the interface declares CreateShipment const.
  mutable std::vector<std::string> numbers;
  mutable std::vector<std::string> bodies;
};

// The shop's own shipment request as the endpoint.
class PartnerEndpoint final : public ShipmentEndpoint {
 public:
  explicit PartnerEndpoint(std::shared_ptr<shop::Partner> p) : p_(std::move(p)) {}
  // Passes the answer or error through unchanged, so NotSent judges the very error that the shop
  // client made.
  Result<shop::ShipmentAnswer> CreateShipment(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                              std::string body) const override {
    return p_->CreateShipment(ctx, pharmacy, number, std::move(body));
  }

 private:
  std::shared_ptr<shop::Partner> p_;
};

std::shared_ptr<shop::Partner> PartnerOn(const shoptest::StandIn& standin, std::string base = "") {
  shop::PartnerSettings s;
  s.Pharmacy = kPharmacy;
  s.Base = base.empty() ? standin.Origin() + "/api/v1" : base;
  s.Key = "k";
  s.Now = kClock;
  s.HTTP = standin.Client();
  return *shop::NewPartner(std::move(s));
}

// Collects what is logged during its lifetime. One object per checked call keeps the text of
// earlier calls out of the search.
class LogCapture {
 public:
  LogCapture() : previous_(log::Default()) { log::SetDefault(log::Logger(std::make_shared<log::TextHandler>(out_))); }
  // Restoring happens in the destructor body, before the members are destroyed, so the default
  // logger no longer writes to out_ when the stream goes away.
  ~LogCapture() { log::SetDefault(previous_); }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  log::Logger previous_;
};

// The kind is matched without regard to case or surrounding spaces, and a blank kind gives a null
// client without an error, even when the clock is missing too.
TEST(ClientFor, Kinds) {
  auto endpoint = std::make_shared<FakeEndpoint>();
  auto sim = ClientFor(" Simulated ", nullptr, false, nullptr, kClock, nullptr);
  ASSERT_TRUE(sim) << sim.error().Text();
  EXPECT_NE(std::dynamic_pointer_cast<Simulator>(*sim), nullptr);
  auto partner = ClientFor("PARTNER-API", endpoint, true, nullptr, kClock, nullptr);
  ASSERT_TRUE(partner) << partner.error().Text();
  auto shipments = std::dynamic_pointer_cast<PartnerShipments>(*partner);
  ASSERT_NE(shipments, nullptr);
  EXPECT_TRUE(shipments->DryRun());
  auto blank = ClientFor("  ", nullptr, false, nullptr, nullptr, nullptr);
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, nullptr);

  struct Case {
    std::string kind;
    std::shared_ptr<ShipmentEndpoint> endpoint;
    Clock clock;
    std::string text;
  };
  // Apart from the unknown kind, each row leaves out one thing its client needs. The whole text is
  // compared, so rewording a message means changing it here as well.
  for (const auto& c : std::vector<Case>{
           {"dhl", endpoint, kClock,
            R"(carrier: unknown carrier connection "dhl"; use "simulated" or "partner-api", or leave it unset)"},
           {"partner-api", nullptr, kClock, "carrier: the partner shipment client needs the shop's shipment endpoint"},
           {"partner-api", endpoint, nullptr, "carrier: the partner shipment client needs a clock"},
           {"simulated", nullptr, nullptr, "carrier: the simulator needs a clock"},
       }) {
    auto got = ClientFor(c.kind, c.endpoint, false, nullptr, c.clock, nullptr);
    ASSERT_FALSE(got) << c.kind;
    EXPECT_EQ(got.error().Text(), c.text);
  }
  EXPECT_EQ(String(Kind::kPartnerAPI), "partner-api");
  EXPECT_EQ(String(Fault::kUnprintableDocument), "unprintable_document");
  // 9 lies outside the enumerators but within the std::uint8_t underneath, so the cast is well
  // defined and reaches the fallback of String.
  EXPECT_EQ(String(static_cast<Fault>(9)), "");
}

// Runs each row through both clients, since they share classifyRequest and have to refuse the same
// requests for the same reason.
TEST(CreateLabel, RequestChecksOfBothClients) {
  auto endpoint = std::make_shared<FakeEndpoint>();
  PartnerShipments partner(endpoint, nullptr, kClock, false);
  auto sim = *NewSimulator(kClock, nullptr, nullptr);
  // Cancelled before the first call, so the "ended" row shows that the context is checked before a
  // request is sent.
  auto [ended, cancel] = WithCancel(Context());
  cancel();

  struct Case {
    std::string name;
    Context ctx;
    tenant::ID pharmacy;
    shipping::CarrierRequest req;
    Error want;  // empty: accepted
  };
  auto blank = Request();
  blank.Order = "  ";
  // The weights sit on the edges of the range: 0 and 70001 g are just outside, 70000 g is the
  // largest accepted.
  for (const auto& c : std::vector<Case>{
           {"ended", ended, kPharmacy, Request(), kCanceled},
           {"no pharmacy", Context(), tenant::ID(), Request(), Error()},
           {"blank order", Context(), kPharmacy, blank, kErrNoOrder},
           {"from order", Context(), kPharmacy, Request(shipping::ServiceLevel::kFromOrder), kErrNoService},
           {"0 g", Context(), kPharmacy, Request(shipping::ServiceLevel::kStandard, 0), kErrWeight},
           {"70001 g", Context(), kPharmacy, Request(shipping::ServiceLevel::kStandard, 70001), kErrWeight},
           {"70000 g", Context(), kPharmacy, Request(shipping::ServiceLevel::kStandard, 70000), Error()},
       }) {
    for (shipping::CarrierClient* client : std::vector<shipping::CarrierClient*>{&partner, sim.get()}) {
      auto got = client->CreateLabel(c.ctx, c.pharmacy, c.req);
      // The accepted row is recognised by its name, so renaming it in the table means renaming it
      // here too.
      if (c.name == "70000 g") {
        EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
        continue;
      }
      ASSERT_FALSE(got) << c.name;
      if (c.want) {
        EXPECT_TRUE(errors::Is(got.error(), c.want)) << c.name << ": " << got.error().Text();
      } else {
        // With start position 0, rfind can match only at the beginning, which makes this a prefix
        // test. It covers the row without a pharmacy, whose error has no constant to compare with.
        EXPECT_EQ(got.error().Text().rfind("carrier: ", 0), 0u) << got.error().Text();
      }
    }
  }
  // Of the seven rows only 70000 g reached the endpoint; the other six were refused before
  // sending.
  EXPECT_EQ(endpoint->bodies.size(), 1u);

  // The express phone is the partner client's check alone.
  auto express = Request(shipping::ServiceLevel::kExpress);
  auto refused = partner.CreateLabel(Context(), kPharmacy, express);
  ASSERT_FALSE(refused);
  // The missing phone arrives as a shipping::Error with a code and the list of missing fields, not
  // as one of the carrier constants.
  const auto* missing = errors::As<shipping::Error>(refused.error());
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Code, "shipping.recipient_incomplete");
  EXPECT_EQ(missing->Missing, std::vector<std::string>{"phone"});
  EXPECT_TRUE(sim->CreateLabel(Context(), kPharmacy, express));
  // Still one body: the phone check comes before the request is sent.
  EXPECT_EQ(endpoint->bodies.size(), 1u);
}

// Compares the bodies as exact text, so member order and number format count too. Only the express
// body carries dimensions, and neither body carries the recipient or the phone.
TEST(CreateLabel, BodiesAndDryRun) {
  auto endpoint = std::make_shared<FakeEndpoint>();
  PartnerShipments partner(endpoint, nullptr, kClock, false);
  auto express = Request(shipping::ServiceLevel::kExpress, 2500);
  // The phone is read from ShipTo; the one in Recipient stays empty and does not matter here.
  express.ShipTo.Phone = " 0431 1 ";
  ASSERT_TRUE(partner.CreateLabel(Context(), kPharmacy, Request()));
  ASSERT_TRUE(partner.CreateLabel(Context(), kPharmacy, express));
  ASSERT_EQ(endpoint->bodies.size(), 2u);
  EXPECT_EQ(endpoint->bodies[0], R"({"carrier":"DHL","package":{"weightGrams":1200}})");
  EXPECT_EQ(
      endpoint->bodies[1],
      R"({"carrier":"DHL_EXPRESS","package":{"weightGrams":2500,"dimensionsCm":{"length":15.001,"width":15.001,"height":40.001}}})");
  EXPECT_EQ(endpoint->numbers[0], "4711");

  PartnerShipments dry(endpoint, nullptr, kClock, true);
  auto got = dry.CreateLabel(Context(), kPharmacy, Request());
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), kErrDryRun));
  // Still two bodies: a dry run stops after building the request and before calling the endpoint.
  EXPECT_EQ(endpoint->bodies.size(), 2u);
}

// Sends each status through a real HTTP round trip and compares the resulting label or error,
// along with whether a refusal was logged.
TEST(CreateLabel, PartnerAnswers) {
  shoptest::StandIn standin;
  Answer answer;
  standin.Serve([&](const Seen&) { return answer; });
  PartnerShipments partner(std::make_shared<PartnerEndpoint>(PartnerOn(standin)), nullptr, kClock, false);
  // The same instant as "10:15:30.25+01:00" in the answer below: one hour back to UTC, with
  // 250000000 ns for the quarter second.
  const time::Time created = time::Date(2026, 3, 4, 9, 15, 30, 250000000);

  struct Case {
    int status;
    std::string body;
    Error want;  // kErrShopRefused or the cause of a shipping error; empty: a label
    std::string code;
    shipping::Label label;
  };
  // Builds the complete expected label. Simulated stays false and the PDF empty, because this
  // client has no document fetcher.
  const auto label = [](std::string tracking, std::string url, time::Time at, bool unconfirmed = false) {
    shipping::Label l;
    l.Order = "4711";
    l.Tracking = std::move(tracking);
    l.URL = std::move(url);
    l.CreatedAt = at;
    l.Unconfirmed = unconfirmed;
    return l;
  };
  // One answer for several clean-ups: the control character in the number becomes a space and the
  // outer spaces go, giving "00340434 161"; the address is trimmed but keeps its upper-case
  // scheme.
  const std::string ok =
      R"({"data":{"orderNumber":"4711","shipmentNumber":" 00340434\u0007161 ","labelUrl":" HTTPS://labels.example/x.pdf ","createdAt":"2026-03-04T10:15:30.25+01:00","reused":false}})";
  // An unreadable or incomplete answer below 500 still gives a label, only without tracking, and
  // is not marked unconfirmed. The number 7 in place of a string counts as unreadable. From 500 on
  // the label is unconfirmed, whatever the body says.
  std::vector<Case> cases = {
      {201, ok, Error(), "", label("00340434 161", "HTTPS://labels.example/x.pdf", created)},
      {200, R"({"data":{"shipmentNumber":"1","labelUrl":"http://labels.example/x.pdf"}})", Error(), "",
       label("1", "", T0)},
      {200, R"({"data":{"shipmentNumber":"1","createdAt":"2026-03-04T09:15:30Z"}})", Error(), "",
       label("1", "", time::Date(2026, 3, 4, 9, 15, 30))},
      {200, R"({"data":{"shipmentNumber":"  "}})", Error(), "", label("", "", T0)},
      {200, "<html>", Error(), "", label("", "", T0)},
      {202, R"({"data":{"shipmentNumber":7}})", Error(), "", label("", "", T0)},
      {500, "{}", Error(), "", label("", "", T0, true)},
      {502, "", Error(), "", label("", "", T0, true)},
      {409, "{}", kErrActiveShipment, "shipping.shipment_conflict", {}},
      {422, "{}", kErrCarrierDeclined, "shipping.carrier_refused", {}},
  };
  // These six share the plain refusal and carry no shipping error code, unlike 409 and 422.
  for (int status : {400, 401, 403, 404, 413, 429}) cases.push_back({status, "{}", kErrShopRefused, "", {}});
  for (const auto& c : cases) {
    answer = A(c.status, c.body);
    // Created anew in each turn, so the text holds the lines of this call alone.
    LogCapture logs;
    auto got = partner.CreateLabel(Context(), kPharmacy, Request());
    const bool logged = logs.Text().find("carrier: the shop refused the shipment") != std::string::npos;
    if (!c.want) {
      ASSERT_TRUE(got) << c.status << ": " << got.error().Text();
      EXPECT_EQ(*got, c.label) << c.status << " " << c.body;
      EXPECT_FALSE(logged) << c.status;
      continue;
    }
    ASSERT_FALSE(got) << c.status;
    EXPECT_TRUE(errors::Is(got.error(), c.want)) << c.status << ": " << got.error().Text();
    if (!c.code.empty()) {
      const auto* e = errors::As<shipping::Error>(got.error());
      ASSERT_NE(e, nullptr) << c.status;
      EXPECT_EQ(e->Code, c.code);
    }
    EXPECT_TRUE(logged) << c.status;
    EXPECT_NE(logs.Text().find("status=" + std::to_string(c.status)), std::string::npos) << logs.Text();
  }

  // Refused before sending: the endpoint's error; lost on the way: a label to recover.
  auto other = partner.CreateLabel(Context(), tenant::MustParse("apotheke-sued"), Request());
  ASSERT_FALSE(other);
  EXPECT_TRUE(NotSent(other.error()));
  // The peer resets the connection, so nobody can tell whether the request arrived. The client has
  // to answer with an unconfirmed label instead of an error.
  http::httptest::HostileListener peer(http::httptest::HostileListener::Kind::kResetting);
  PartnerShipments lost(std::make_shared<PartnerEndpoint>(PartnerOn(standin, "http://" + peer.addr() + "/api")),
                        nullptr, kClock, false);
  auto unconfirmed = lost.CreateLabel(Context(), kPharmacy, Request());
  ASSERT_TRUE(unconfirmed) << unconfirmed.error().Text();
  EXPECT_EQ(*unconfirmed, label("", "", T0, true));
}

// A refusal body can repeat the recipient's data. The log may show the shop's messages and the
// member names, but not the values of other members.
TEST(CreateLabel, RefusalLogNamesMembersNotValues) {
  auto endpoint = std::make_shared<FakeEndpoint>();
  // The list in "message" is joined with "; ", and the line break and triple space in its second
  // entry shrink to single spaces. "recipient" goes beyond the three usual members, so the names
  // of all four are logged.
  endpoint->answer = shop::ShipmentAnswer{
      422,
      R"({"statusCode":422,"message":["street unknown","postal\ncode   wrong"],"recipient":{"name":"Erika Mustermann","street":"Hafenstr. 1"},"error":"Unprocessable"})"};
  PartnerShipments partner(endpoint, nullptr, kClock, false);
  LogCapture logs;
  ASSERT_FALSE(partner.CreateLabel(Context(), kPharmacy, Request()));
  const std::string line = logs.Text();
  EXPECT_NE(line.find(R"(reason="street unknown; postal code wrong")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"(details="statusCode, message, recipient, error")"), std::string::npos) << line;
  EXPECT_EQ(line.find("Mustermann"), std::string::npos) << line;
  EXPECT_NE(line.find("order=4711"), std::string::npos) << line;

  // With nothing besides the three usual members there are no details to log.
  EXPECT_EQ(refusalDetails(R"({"error":"x","message":"y","statusCode":400})"), "");
  // Only text counts as a reason: a number in the list, or an answer that is not an object, gives
  // an empty one.
  EXPECT_EQ(refusalReason(R"({"message":[1]})"), "");
  EXPECT_EQ(refusalReason("[]"), "");
  EXPECT_EQ(oneLogLine(" a \t\x01 b ", 300), "a b");
  // The mark comes on top of the limit: 301 characters become 300 plus "…".
  EXPECT_EQ(oneLogLine(std::string(301, 'x'), 300), std::string(300, 'x') + "…");
  // The limit counts characters, not bytes; "ä" and "ö" take two bytes each in UTF-8 and still fit
  // a limit of 2.
  EXPECT_EQ(oneLogLine("äöü", 2), "äö…");
}

// A second loopback host serving label documents through the secured transport.
class LabelDocuments : public ::testing::Test {
 protected:
  LabelDocuments() {
    // "/big.pdf" exceeds kMaxLabelBytes with its 11 MiB, and "/page.pdf" is HTML served with
    // status 200, so the status alone cannot expose it.
    labels_.Serve([](const Seen& s) {
      if (s.RequestURI == "/ok.pdf") return A(200, "%PDF-1.4\nlabel");
      if (s.RequestURI == "/big.pdf") return A(200, "%PDF-1.4\n" + std::string(11 << 20, 'x'));
      if (s.RequestURI == "/page.pdf") return A(200, "<html><body>Sitzung abgelaufen</body></html>");
      if (s.RequestURI == "/moved.pdf") return Answer{302, "", {{"Location", "/ok.pdf"}}};
      return A(404, "");
    });
    auto resolve = [](const Context&, std::string_view) -> Result<std::vector<net::Addr>> {
      return std::vector<net::Addr>{net::MustParseAddr("127.0.0.1")};
    };
    fetcher_ = std::make_shared<LabelFetcher>(transport::Transport::New(
        resolve, [](const net::Addr& a) { return a.Unmap().IsLoopback(); }, labels_.CA()));
  }
  std::string URL(std::string_view path) const { return labels_.Origin() + std::string(path); }

  // Declared before fetcher_ and so destroyed after it; the host outlives the client that talks to
  // it.
  shoptest::StandIn labels_;
  std::shared_ptr<LabelFetcher> fetcher_;
};

// The first fetch covers trimming and redirects together: the spaces around the address are
// dropped, and "/moved.pdf" leads to "/ok.pdf".
TEST_F(LabelDocuments, FetchLabel) {
  auto ok = fetcher_->FetchLabel(Context(), " " + URL("/moved.pdf") + " ");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "%PDF-1.4\nlabel");
  // The last recorded request is the redirected one, so the Accept header has survived the
  // redirect.
  EXPECT_EQ(labels_.Requests().back().Header.Get("Accept"), "application/pdf");

  auto missing = fetcher_->FetchLabel(Context(), URL("/gone.pdf"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), kErrLabelNotServed));
  // The sentinel is wrapped and the status appended, so errors::Is matches and the log still tells
  // which answer came.
  EXPECT_EQ(missing.error().Text(), "carrier: the label document was not served: the carrier answered 404");

  auto big = fetcher_->FetchLabel(Context(), URL("/big.pdf"));
  ASSERT_FALSE(big);
  EXPECT_TRUE(errors::Is(big.error(), transport::kErrAnswerTooLarge)) << big.error().Text();
  auto plain = fetcher_->FetchLabel(Context(), "http://127.0.0.1:1/ok.pdf");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(errors::Is(plain.error(), transport::kErrTargetNotHTTPS)) << plain.error().Text();
}

// A failed or unusable document never costs the label: tracking and address are kept in all four
// rows, and only the PDF is left out.
TEST_F(LabelDocuments, OnlyPDFsAreKept) {
  auto endpoint = std::make_shared<FakeEndpoint>();
  PartnerShipments partner(endpoint, fetcher_, kClock, false);
  struct Case {
    std::string url;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{
           {URL("/ok.pdf"), true}, {URL("/big.pdf"), false}, {URL("/page.pdf"), false}, {URL("/gone.pdf"), false}}) {
    endpoint->answer =
        shop::ShipmentAnswer{201, R"({"data":{"shipmentNumber":"00340434","labelUrl":")" + c.url + R"("}})"};
    auto got = partner.CreateLabel(Context(), kPharmacy, Request());
    ASSERT_TRUE(got) << c.url << ": " << got.error().Text();
    EXPECT_EQ(got->Tracking, "00340434");
    EXPECT_EQ(got->URL, c.url);
    EXPECT_EQ(!got->PDF.empty(), c.kept) << c.url;
  }
  // A plain web address is neither kept nor fetched.
  const std::size_t before = labels_.Count();
  endpoint->answer = shop::ShipmentAnswer{
      201, R"({"data":{"shipmentNumber":"1","labelUrl":"http://)" + labels_.Origin().substr(8) + R"(/ok.pdf"}})"};
  auto plain = partner.CreateLabel(Context(), kPharmacy, Request());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->URL.empty());
  EXPECT_TRUE(plain->PDF.empty());
  // The unchanged request count shows that no download was even tried.
  EXPECT_EQ(labels_.Count(), before);
}

// The order number selects the fault. The map is read with at(), so an order without an entry
// throws instead of passing as "none".
TEST(Simulator, Faults) {
  std::map<std::string, Fault> faults = {{"1", Fault::kRefused},           {"2", Fault::kAnswerLost},
                                         {"3", Fault::kNoDocument},        {"4", Fault::kUnprintableDocument},
                                         {"5", Fault::kDocumentElsewhere}, {"4711", Fault::kNone}};
  auto sim = *NewSimulator(kClock, nullptr, [&](std::string_view order) { return faults.at(std::string(order)); });
  const auto create = [&](std::string order) {
    auto r = Request();
    r.Order = std::move(order);
    return sim->CreateLabel(Context(), kPharmacy, r);
  };
  auto refused = create("1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrShopRefused));

  struct Case {
    std::string order;
    std::string tracking;
    bool url;
    bool pdf;
  };
  // The serials show when a number is taken. The refused order "1" took none, so 4711 gets 1;
  // order "2" used up 2 although its label shows no tracking; the repeated 4711 gets a new number,
  // 6.
  for (const auto& c : std::vector<Case>{{"4711", "SIM-000000001-4711", false, true},
                                         {"2", "", false, false},
                                         {"3", "SIM-000000003-3", false, false},
                                         {"4", "SIM-000000004-4", false, false},
                                         {"5", "SIM-000000005-5", true, false},
                                         {"4711", "SIM-000000006-4711", false, true}}) {
    auto got = create(c.order);
    ASSERT_TRUE(got) << c.order << ": " << got.error().Text();
    EXPECT_EQ(got->Order, c.order);
    EXPECT_EQ(got->Tracking, c.tracking);
    EXPECT_TRUE(got->Simulated);
    EXPECT_FALSE(got->Unconfirmed);
    EXPECT_EQ(got->CreatedAt, T0);
    // Orders "3" and "4" end alike, without address or PDF: one never had a document, the other
    // had one that failed validation.
    EXPECT_EQ(!got->URL.empty(), c.url) << c.order;
    EXPECT_EQ(!got->PDF.empty(), c.pdf) << c.order;
    if (c.url) {
      EXPECT_EQ(got->URL, "https://labels.simulated.invalid/labels/SIM-000000005-5.pdf");
    }
  }
  // A given serial replaces the counter; 42 is padded to nine digits.
  auto counted = *NewSimulator(
      kClock, [] { return std::uint64_t{42}; }, nullptr);
  EXPECT_EQ(counted->CreateLabel(Context(), kPharmacy, Request())->Tracking, "SIM-000000042-4711");
}

// Reads the page back with external PDF tools, and is skipped where they are missing. The expected
// texts include umlauts, the middle dot and brackets, which have to survive the Latin-1 encoding
// and the escaping.
TEST(Simulator, LabelReadsBack) {
  if (!documents::pdftest::HaveTools()) GTEST_SKIP() << "qpdf and poppler-utils are not installed";
  auto sim = *NewSimulator(kClock, nullptr, nullptr);
  auto got = sim->CreateLabel(Context(), kPharmacy, Request(shipping::ServiceLevel::kExpress, 1500));
  ASSERT_TRUE(got) << got.error().Text();
  const auto read = documents::pdftest::Read(got->PDF);
  EXPECT_TRUE(read.Valid) << read.Check;
  EXPECT_EQ(read.Pages, 1);
  EXPECT_NE(read.Info.find("420 x 150 pts"), std::string::npos) << read.Info;
  const std::string text = documents::pdftest::Squeezed(read.Text);
  for (const std::string want :
       {"SIMULIERTES VERSANDLABEL", "Kein DHL-Etikett. Nicht auf ein Paket kleben.", "Bestellung: 4711",
        "Sendungsnummer: SIM-000000001-4711", "Versandart: Express · Gewicht: 1500 g", "Empfänger: Erika (Mustermann)",
        "Hafenstr. 1", "24103 Kiel"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

}  // namespace
}  // namespace veltrano::carrier
