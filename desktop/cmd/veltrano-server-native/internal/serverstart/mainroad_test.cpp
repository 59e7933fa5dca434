// The day's work at the demonstration that scripts/run starts, as the staff do it through the API: an
// order that is ready is weighed, its protocol released, its label printed and its status written back,
// and a restart over the same directory keeps what the pharmacy had. The demonstration is a rehearsal:
// it weighs, compares, renders and answers like a pharmacy, but files no protocol, releases none, logs
// no print and changes nothing at the shop.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/url.h"
#include "desktop/cmd/veltrano-server-native/internal/serverstart/run_fixture.h"
#include "desktop/e2e/answer_members.h"
#include "server/internal/documents/pdftest/pdftest.h"

namespace veltrano::serverstart {
namespace {

using runtest::answer;
namespace pdftest = documents::pdftest;
using app::e2e::flagOf;
using app::e2e::gramsOf;
using app::e2e::printedGrams;
using app::e2e::textOf;

// The station of the filling bench the print routes name.
constexpr std::string_view kStation = "demo-bench";
constexpr std::string_view kRehearsal = "weighing.rehearsal";

// A parsed answer body; a failure when it is not JSON.
json::Value jsonOf(const answer& a) {
  auto parsed = json::Parse(a.body);
  if (!parsed) {
    ADD_FAILURE() << "not JSON (" << a.status << "): " << a.failure << a.body;
    return {};
  }
  return std::move(*parsed);
}

std::string errorCodeOf(const answer& a) {
  const json::Value body = jsonOf(a);
  const json::Value* e = body.Find("error");
  return e ? textOf(*e, "code") : std::string();
}

// Grams as the documents print them: two decimals, a decimal comma.
struct line {
  std::string product;
  double targetGrams = 0;
};

// What a pharmacist checks after the restart: the chain, the protocol summary, the print log.
struct ledger {
  std::string chainHead;
  std::int64_t chainCount = -1;
  std::string protocols;
  std::string printLog;
};

class MainRoad : public runtest::RunFixture {
 protected:
  json::Value get(std::string_view path, int status = 200) {
    const answer a = request("GET", path);
    EXPECT_EQ(a.status, status) << path << ": " << a.failure << a.body;
    return jsonOf(a);
  }
  answer post(std::string_view path, const json::Value& body) { return request("POST", path, body.Marshal()); }

  // The row of the office list for number, or null.
  json::Value orderRow(const std::string& number) {
    const json::Value list = get("/api/v1/orders");
    if (const json::Value* orders = list.Find("orders")) {
      for (const json::Value& o : orders->Items()) {
        if (textOf(o, "orderNumber") == number) return o;
      }
    }
    ADD_FAILURE() << number << " is not in the office list";
    return {};
  }

  ledger books() {
    ledger l;
    const json::Value chain = get("/api/v1/protocol-chain");
    EXPECT_TRUE(flagOf(chain, "valid")) << chain.Marshal();
    EXPECT_TRUE(chain.Find("brokenAt") && chain.Find("brokenAt")->IsNull()) << chain.Marshal();
    l.chainHead = textOf(chain, "head");
    if (const json::Value* c = chain.Find("count"); c && c->Int64()) l.chainCount = *c->Int64();
    const json::Value protocols = get("/api/v1/protocols?limit=all");
    if (const json::Value* s = protocols.Find("summary")) l.protocols = s->Marshal();
    l.printLog = get("/api/v1/print/log").Marshal();
    return l;
  }

  // The print body of one document of the order at the bench's station.
  static json::Value printBody(std::string_view doctype, const std::string& number) {
    json::Value body;
    body.Set("doctype", json::Value::String(std::string(doctype)));
    body.Set("orderNumber", json::Value::String(number));
    body.Set("stationId", json::Value::String(std::string(kStation)));
    body.Set("copies", json::Value::Int(1));
    return body;
  }
};

TEST_F(MainRoad, AnOrderWeighedReleasedLabelledAndWrittenBackAtTheDemonstration) {
  if (!pdftest::HaveTools()) GTEST_SKIP() << pdftest::kMissingTools;
  ASSERT_EQ(start(), started::ready) << report();
  ASSERT_NO_FATAL_FAILURE(signIn());
  station_ = std::string(kStation);
  const ledger before = books();
  ASSERT_GT(before.chainCount, 0) << "the demonstration files its sample protocols";

  // 1. An order that is ready to be weighed: in the list of ready orders, confirmed, and its lines with
  // their targets as the bench scans them.
  const json::Value office = get("/api/v1/orders");
  std::string number;
  if (const json::Value* ready = office.Find("ready")) {
    for (const json::Value& n : ready->Items()) {
      for (const json::Value& o : office.Find("orders")->Items()) {
        if (textOf(o, "orderNumber") == n.Text() && textOf(o, "reservationStatus") == "confirmed" &&
            flagOf(o, "canProgress")) {
          number = n.Text();
        }
      }
      if (!number.empty()) break;
    }
  }
  ASSERT_FALSE(number.empty()) << "no confirmed order is ready: " << office.Marshal();
  json::Value scanBody;
  scanBody.Set("qr", json::Value::String(number));
  const answer scanned = post("/api/v1/scan", scanBody);
  ASSERT_EQ(scanned.status, 200) << scanned.failure << scanned.body;
  const json::Value scan = jsonOf(scanned);
  EXPECT_FALSE(flagOf(scan, "alreadyRecorded")) << scan.Marshal();
  ASSERT_TRUE(scan.Find("target") && flagOf(*scan.Find("target"), "complete")) << scan.Marshal();
  std::vector<line> lines;
  for (const json::Value& item : scan.Find("items")->Items()) {
    lines.push_back({textOf(item, "name"), gramsOf(item, "targetGrams")});
    EXPECT_GT(lines.back().targetGrams, 0) << item.Marshal();
  }
  ASSERT_FALSE(lines.empty()) << scan.Marshal();
  const std::string customer =
      textOf(*scan.Find("customer"), "firstName") + " " + textOf(*scan.Find("customer"), "lastName");

  // 2. The simulated scale answers with its empty pan and takes tare and zero; nothing puts a load on
  // it through the API, so every line is weighed by hand at its target.
  const json::Value weight = get("/api/v1/scale/weight");
  EXPECT_TRUE(flagOf(weight, "ok")) << weight.Marshal();
  EXPECT_TRUE(flagOf(weight, "simulated")) << weight.Marshal();
  EXPECT_TRUE(flagOf(weight, "connected")) << weight.Marshal();
  for (std::string_view command : {"/api/v1/scale/tare", "/api/v1/scale/zero"}) {
    const answer a = post(command, json::Value::Object());
    EXPECT_EQ(a.status, 200) << command << ": " << a.failure << a.body;
    EXPECT_TRUE(flagOf(jsonOf(a), "ok")) << command << ": " << a.body;
  }
  json::Value record;
  record.Set("orderNumber", json::Value::String(number));
  record.Set("operator", json::Value::String("Demo-Benutzer"));
  record.Set("confirmedAgeMs", json::Value::Int(0));
  record.Set("source", json::Value::String("manual"));
  double total = 0;
  json::Value items = json::Value::Array();
  for (const line& l : lines) {
    json::Value item;
    item.Set("measuredGrams", json::Value::Number(std::to_string(l.targetGrams)));
    items.Append(std::move(item));
    total += l.targetGrams;
  }
  record.Set("value", json::Value::Number(std::to_string(total)));
  record.Set("unit", json::Value::String("g"));
  record.Set("items", std::move(items));
  const answer weighed = post("/api/v1/scan/weight", record);
  ASSERT_EQ(weighed.status, 201) << weighed.failure << weighed.body;
  const json::Value filed = jsonOf(weighed);
  // Weighed and compared like a filing, but a rehearsal: nothing is filed and nothing may be released.
  EXPECT_FALSE(flagOf(filed, "recorded")) << filed.Marshal();
  EXPECT_TRUE(flagOf(filed, "simulated")) << filed.Marshal();
  EXPECT_FALSE(flagOf(filed, "releasePermitted")) << filed.Marshal();
  ASSERT_TRUE(filed.Find("releaseRefusal")) << filed.Marshal();
  EXPECT_EQ(textOf(*filed.Find("releaseRefusal"), "code"), kRehearsal);
  const json::Value& shown = *filed.Find("record");
  EXPECT_EQ(textOf(shown, "orderNumber"), number);
  EXPECT_EQ(textOf(shown, "operator"), "Demo-Benutzer");
  EXPECT_EQ(textOf(shown, "source"), "manual");
  EXPECT_EQ(textOf(*shown.Find("comparison"), "status"), "within") << shown.Marshal();
  ASSERT_EQ(shown.Find("items")->Items().size(), lines.size()) << shown.Marshal();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const json::Value& item = shown.Find("items")->Items()[i];
    EXPECT_EQ(textOf(item, "name"), lines[i].product);
    EXPECT_EQ(textOf(item, "status"), "within") << item.Marshal();
  }

  // 3. The chain still verifies and did not move; the order has no protocol.
  const ledger weighedBooks = books();
  EXPECT_EQ(weighedBooks.chainHead, before.chainHead);
  EXPECT_EQ(weighedBooks.chainCount, before.chainCount);
  EXPECT_EQ(weighedBooks.protocols, before.protocols);
  const answer history = request("GET", "/api/v1/protocols/" + net::PathEscape(number));
  EXPECT_EQ(history.status, 404) << history.body;
  EXPECT_EQ(errorCodeOf(history), "weighing.protocol_not_found");

  // 4. The pharmacist's release, by password and by the simulated card, is refused as a rehearsal. The
  // order's protocol document is the unfilled form of its order: number, patient, products and targets.
  json::Value release;
  json::Value numbers = json::Value::Array();
  numbers.Append(json::Value::String(number));
  release.Set("orderNumbers", std::move(numbers));
  release.Set("password", json::Value::String("any password"));
  for (const auto& [path, body] : std::vector<std::pair<std::string, json::Value>>{
           {"/api/v1/protocols/releases", release},
           {"/api/v1/protocols/" + net::PathEscape(number) + "/qes/prepare", json::Value::Object()}}) {
    const answer a = post(path, body);
    EXPECT_EQ(a.status, 409) << path << ": " << a.failure << a.body;
    EXPECT_EQ(errorCodeOf(a), kRehearsal) << path;
  }
  const answer protocol =
      request("GET", "/api/v1/print/documents?doctype=protocol&orderNumber=" + net::QueryEscape(number));
  ASSERT_EQ(protocol.status, 200) << protocol.failure << protocol.body;
  EXPECT_EQ(protocol.header.Get("Content-Type"), "application/pdf");
  const pdftest::Reading form = pdftest::Read(protocol.body);
  EXPECT_TRUE(form.Valid) << form.Check;
  std::vector<std::string> wants = {number, customer};
  for (const line& l : lines) {
    wants.push_back(l.product);
    wants.push_back(printedGrams(l.targetGrams));
  }
  EXPECT_EQ(pdftest::Missing(pdftest::Squeezed(form.Text), wants), std::vector<std::string>{}) << form.Text;

  // 5. The label goes to the simulated printer, which keeps no bytes and logs nothing; the label that
  // the same request renders shows the patient, every product with its amount and the order.
  const answer printed = post("/api/v1/print/documents?print=1", printBody("label", number));
  ASSERT_EQ(printed.status, 200) << printed.failure << printed.body;
  const json::Value job = jsonOf(printed);
  EXPECT_EQ(textOf(job, "doctype"), "label");
  EXPECT_EQ(textOf(job, "orderNumber"), number);
  EXPECT_TRUE(flagOf(job, "simulated")) << job.Marshal();
  EXPECT_FALSE(flagOf(job, "printed")) << job.Marshal();
  EXPECT_EQ(books().printLog, before.printLog);
  const answer label = post("/api/v1/print/documents", printBody("label", number));
  ASSERT_EQ(label.status, 200) << label.failure << label.body;
  EXPECT_EQ(label.header.Get("Content-Type"), "application/pdf");
  const pdftest::Reading labelText = pdftest::Read(label.body);
  EXPECT_TRUE(labelText.Valid) << labelText.Check;
  wants = {"Auftrag: " + number, customer};
  for (const line& l : lines) {
    wants.push_back(l.product);
    wants.push_back(printedGrams(l.targetGrams));
  }
  EXPECT_EQ(pdftest::Missing(pdftest::Squeezed(labelText.Text), wants), std::vector<std::string>{}) << labelText.Text;
  // A number this long would need bars thinner than two dots of a label printer, so the label may leave
  // its barcode out and print the number in clear only; a code it does carry names the order.
  if (pdftest::HaveScanner()) {
    const std::string codes = pdftest::Scan(label.body, "", 400);
    EXPECT_TRUE(codes.empty() || codes.find(number) != std::string::npos) << codes;
  }

  // 6. The next status after filing is offered and written through the partner write queue, which
  // records the job in the journal and runs it at once, but only rehearsed: no job stays open and the
  // shop keeps the order as it was.
  const json::Value targets = get("/api/v1/orders");
  bool offered = false;
  for (const json::Value& t : targets.Find("statusTargets")->Items()) offered = offered || t.Text() == "inprocess";
  EXPECT_TRUE(offered) << targets.Find("statusTargets")->Marshal();
  json::Value status;
  status.Set("orderNumber", json::Value::String(number));
  status.Set("status", json::Value::String("inprocess"));
  const answer written = post("/api/v1/orders/status", status);
  ASSERT_EQ(written.status, 200) << written.failure << written.body;
  const json::Value row = jsonOf(written);
  EXPECT_EQ(textOf(row, "orderNumber"), number);
  EXPECT_TRUE(flagOf(row, "updated")) << row.Marshal();
  EXPECT_FALSE(flagOf(row, "queued")) << row.Marshal();
  EXPECT_EQ(row.Find("jobId"), nullptr) << row.Marshal();
  const json::Value writes = get("/api/v1/zerediva-writes");
  EXPECT_TRUE(writes.Find("jobs") && writes.Find("jobs")->Items().empty()) << writes.Marshal();
  EXPECT_EQ(textOf(orderRow(number), "reservationStatus"), "confirmed");
  const ledger afterWrite = books();
  EXPECT_EQ(afterWrite.chainCount, before.chainCount + 1) << "the queue's record of the job";
  EXPECT_EQ(afterWrite.protocols, before.protocols);
  ASSERT_NO_FATAL_FAILURE(interrupt());

  // 7. Started again over the same directory: the chain, the protocols, the print log and the order are
  // as the pharmacy had them.
  ASSERT_EQ(start(), started::ready) << report();
  ASSERT_NO_FATAL_FAILURE(signIn());
  const ledger after = books();
  EXPECT_EQ(after.chainHead, afterWrite.chainHead);
  EXPECT_EQ(after.chainCount, afterWrite.chainCount);
  EXPECT_EQ(after.protocols, before.protocols);
  EXPECT_EQ(after.printLog, before.printLog);
  const json::Value kept = orderRow(number);
  EXPECT_EQ(textOf(kept, "reservationStatus"), "confirmed");
  EXPECT_TRUE(flagOf(kept, "canProgress")) << kept.Marshal();
  ASSERT_NO_FATAL_FAILURE(interrupt());
}

}  // namespace
}  // namespace veltrano::serverstart
