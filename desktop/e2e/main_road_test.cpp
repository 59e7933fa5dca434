// The main road of a pharmacy that is not a demonstration, as the staff walk it at a paired workstation
// through the server's own composition: the partner's order in the list, scanned by the code of its
// printed label, every line weighed from a scale on a serial line, the weighing filed into the journal,
// released by the pharmacist's password, the protocol and the label printed on a real IPP printer, the
// status written back to the partner through the write queue; the faults on that road (a weighing out
// of tolerance, a second release, a printer that refuses the job, a partner answering 503); and a
// restart of the server over the same store. Only the foreign systems are stood in: the partner
// platform, the account service, the balance and the printer.
// Runs inside desktop/e2e/e2e-fixture.sh (network namespace, IPP printer, private cluster).
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json/value.h"
#include "base/net/url.h"
#include "desktop/e2e/answer_members.h"
#include "desktop/e2e/composed_pharmacy.h"
#include "devices/devicetest/pty.h"
#include "server/internal/documents/pdftest/pdftest.h"

namespace veltrano::app {
namespace {

using namespace e2e;
namespace pdftest = documents::pdftest;
using e2e::flagOf;
using e2e::gramsOf;
using e2e::printedGrams;
using e2e::textOf;
using namespace std::chrono_literals;

// Generous: a sanitizer build renders and prints slowly. Reaching it is a failure, never a timing check.
constexpr auto kSettleLimit = 60s;

constexpr std::string_view kOperator = "Anna";

// The pharmacy's orders at the partner: the one walked, the one weighed out of tolerance, one more.
const std::vector<partnerOrder> kOrders = {
    {"2001", "Erika", "Mustermann", {{"Blüte Alpha", "bluete-alpha", 10}, {"Blüte Beta", "bluete-beta", 5}}},
    {"2002", "Max", "Schulz", {{"Blüte Alpha", "bluete-alpha", 15}}},
    {"2003", "Lena", "Vogel", {{"Blüte Beta", "bluete-beta", 2}}},
};

json::Value parsed(const http::ResponseRecorder& r) {
  auto v = json::Parse(r.Body);
  if (!v) {
    ADD_FAILURE() << "not JSON (" << r.Code << "): " << r.Body.substr(0, 2000);
    return {};
  }
  return std::move(*v);
}
std::int64_t countOf(const json::Value& v, std::string_view member) {
  const json::Value* m = v.Find(member);
  if (!m) return -1;
  auto n = m->Int64();
  return n ? *n : -1;
}

// Grams as the documents print them: two decimals, a decimal comma.
// The balance's answer to every weight request, as MT-SICS prints a stable weight.
std::string balanceAt(double grams) {
  const std::string line = Sprintf("send S S %10.3f g\\r\\n\n", grams);
  std::string transcript;
  for (int i = 0; i < 2000; ++i) transcript += "expect SI\\r\\n\n" + line;
  return transcript;
}

// Anna's colleague at the same bench.
fake::FakeAccount colleague() {
  return {.email = "ben@apo.example",
          .password = "pw-ben",
          .id = "u-ben",
          .pharmacyId = fake::Anna().pharmacyId,
          .displayName = "Ben",
          .pin = "5678"};
}

// What a pharmacist checks: the chain, the protocols, the print log.
struct ledger {
  std::string chainHead;
  std::int64_t chainCount = -1;
  std::int64_t protocols = -1;
  std::string summary;
  std::string printLog;
};

class MainRoad : public ComposedPharmacy {
 protected:
  void SetUp() override {
    ComposedPharmacy::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!pdftest::HaveTools()) GTEST_SKIP() << pdftest::kMissingTools;
    if (auto why = devicetest::PtySkipReason(); !why.empty()) GTEST_SKIP() << why;
    auto pty = devicetest::PtyPair::Start();
    ASSERT_TRUE(pty) << pty.error().Text();
    balance_ = std::move(*pty);
    // The protocol printer is a second queue of the same IPP printer.
    ASSERT_FALSE(
        cups_->AddIPPQueue("e2e-protocol", "ipp://" + std::string(std::getenv("VT_IPP_PRINTER")) + "/ipp/print"));
    partner_.Serve([this](const shoptest::Seen& s) { return platform_.answer(s); });
    accounts_.AddAccount(colleague());
  }
  void TearDown() override {
    ws_.reset();
    balance_.reset();
    ComposedPharmacy::TearDown();
  }

  http::ResponseRecorder call(std::string_view method, std::string_view target, std::string body = "") {
    return local(*ws_, method, target, std::move(body));
  }
  json::Value get(std::string_view target) {
    auto r = call("GET", target);
    EXPECT_EQ(r.Code, 200) << target << ": " << r.Body.substr(0, 2000);
    return parsed(r);
  }

  void signIn(const fake::FakeAccount& who) {
    const auto in =
        call("POST", "/api/v1/auth/login", Sprintf(R"({"email":%q,"password":%q})", who.email, who.password));
    EXPECT_EQ(in.Code, 200) << who.email << ": " << in.Body;
  }

  // The administrator lets the partner write queue start its jobs every 10 s, the shortest interval it
  // takes, so that a write the partner refused is tried again soon.
  void shortWriteInterval() {
    const auto shared = window("GET", "/api/v1/server-management/settings");
    ASSERT_EQ(shared.Code, 200) << shared.Body;
    const std::string revision = textOf(parsed(shared), "revision");
    const auto put =
        window("PUT", "/api/v1/server-management/settings",
               Sprintf(R"({"revision":%q,"settings":{"zeredivaQueue":{"intervalSeconds":10}}})", revision));
    ASSERT_EQ(put.Code, 200) << put.Body;
  }

  // The references of the journal entries after the sequence number, oldest first.
  std::vector<std::string> journalAfter(std::int64_t seq) {
    auto entries = store_->Journal().Read(Context(), tenant::MustParse(fake::Anna().pharmacyId), seq + 1, 100);
    EXPECT_TRUE(entries) << entries.error().Text();
    std::vector<std::string> refs;
    if (entries) {
      for (const store::JournalEntry& e : *entries) refs.push_back(e.Ref);
    }
    return refs;
  }
  // Waits until the journal after the sequence number holds the reference; its references are given back.
  std::vector<std::string> awaitJournal(std::int64_t seq, const std::string& ref) {
    const auto until = std::chrono::steady_clock::now() + kSettleLimit;
    std::vector<std::string> refs = journalAfter(seq);
    while (std::find(refs.begin(), refs.end(), ref) == refs.end()) {
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "no " << ref << " in the journal" << journalText(refs);
        break;
      }
      std::this_thread::sleep_for(50ms);
      refs = journalAfter(seq);
    }
    return refs;
  }
  static std::string journalText(const std::vector<std::string>& refs) {
    std::string out = "\njournal:";
    for (const std::string& r : refs) out += " " + r;
    return out;
  }

  ledger books() {
    ledger l;
    const json::Value chain = get("/api/v1/protocol-chain");
    EXPECT_TRUE(flagOf(chain, "valid")) << chain.Marshal();
    EXPECT_TRUE(chain.Find("brokenAt") && chain.Find("brokenAt")->IsNull()) << chain.Marshal();
    l.chainHead = textOf(chain, "head");
    l.chainCount = countOf(chain, "count");
    const json::Value protocols = get("/api/v1/protocols?limit=all");
    l.protocols = countOf(protocols, "count");
    if (const json::Value* s = protocols.Find("summary")) l.summary = s->Marshal();
    l.printLog = get("/api/v1/print/log").Marshal();
    return l;
  }

  // The stable weight the workstation reads from the balance loaded with grams.
  double weighOnBalance(double grams) {
    (void)balance_->StopResponder();
    EXPECT_FALSE(balance_->StartResponder(balanceAt(grams)));
    const json::Value w = get("/api/v1/scale/weight");
    EXPECT_TRUE(flagOf(w, "ok") && flagOf(w, "connected") && flagOf(w, "stable")) << w.Marshal();
    EXPECT_FALSE(flagOf(w, "simulated")) << w.Marshal();
    return gramsOf(w, "grams");
  }

  // The weighing of the order from the balance's readings, one per line.
  http::ResponseRecorder fileWeighing(const std::string& number, const std::vector<double>& readings) {
    json::Value record;
    record.Set("orderNumber", json::Value::String(number));
    record.Set("operator", json::Value::String(std::string(kOperator)));
    record.Set("confirmedAgeMs", json::Value::Int(0));
    record.Set("source", json::Value::String("scale"));
    record.Set("stable", json::Value::Bool(true));
    double total = 0;
    json::Value items = json::Value::Array();
    for (double g : readings) {
      json::Value item;
      item.Set("measuredGrams", json::Value::Number(Sprintf("%.3f", g)));
      items.Append(std::move(item));
      total += g;
    }
    record.Set("value", json::Value::Number(Sprintf("%.3f", total)));
    record.Set("unit", json::Value::String("g"));
    record.Set("items", std::move(items));
    return call("POST", "/api/v1/scan/weight", record.Marshal());
  }

  http::ResponseRecorder release(const std::string& number, std::string_view password) {
    json::Value body;
    json::Value numbers = json::Value::Array();
    numbers.Append(json::Value::String(number));
    body.Set("orderNumbers", std::move(numbers));
    body.Set("password", json::Value::String(std::string(password)));
    return call("POST", "/api/v1/protocols/releases", body.Marshal());
  }

  http::ResponseRecorder print(std::string_view doctype, const std::string& number) {
    const std::string body = Sprintf(R"({"doctype":%q,"orderNumber":%q,"copies":1})", std::string(doctype), number);
    return call("POST", "/api/v1/print/documents?print=1", body);
  }

  // The documents the IPP printer has received, oldest first.
  static std::vector<std::string> spooled() {
    std::vector<std::pair<fs::file_time_type, std::string>> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(std::getenv("VT_IPP_SPOOL"), ec)) {
      if (e.is_regular_file()) files.emplace_back(e.last_write_time(), e.path().string());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& [at, path] : files) {
      std::ifstream in(path, std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }
  // Waits until the printer holds n documents; they are given back.
  std::vector<std::string> awaitSpooled(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + kSettleLimit;
    std::vector<std::string> docs = spooled();
    while (docs.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      docs = spooled();
    }
    EXPECT_EQ(docs.size(), n) << "documents at the printer";
    return docs;
  }

  // The print log's entries of documents that went out for the order and doctype.
  std::size_t logged(const std::string& number, std::string_view doctype) {
    const json::Value log = get("/api/v1/print/log");
    std::size_t n = 0;
    if (const json::Value* entries = log.Find("entries")) {
      for (const json::Value& e : entries->Items())
        n += textOf(e, "orderNumber") == number && textOf(e, "doctype") == doctype && flagOf(e, "ok");
    }
    return n;
  }

  // The states of the write queue's jobs for the order.
  std::vector<std::string> jobStates(const std::string& number, json::Value* jobs) {
    *jobs = get("/api/v1/zerediva-writes");
    std::vector<std::string> states;
    if (const json::Value* list = jobs->Find("jobs")) {
      for (const json::Value& j : list->Items()) {
        if (textOf(j, "subject") == number) states.push_back(textOf(j, "state"));
      }
    }
    return states;
  }
  // Waits until the write queue holds no open job for the order; the jobs are given back.
  json::Value awaitWritten(const std::string& number) {
    static const std::set<std::string> open = {"queued", "running", "retrying", "unconfirmed"};
    const auto until = std::chrono::steady_clock::now() + kSettleLimit;
    json::Value jobs;
    for (;;) {
      const std::vector<std::string> states = jobStates(number, &jobs);
      const bool waiting =
          std::any_of(states.begin(), states.end(), [](const std::string& s) { return open.count(s); });
      if (!waiting) break;
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "the write of " << number << " is still open: " << jobs.Marshal();
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    return jobs;
  }

  partnerPlatform platform_{kOrders};
  std::unique_ptr<devicetest::PtyPair> balance_;
  std::shared_ptr<http::Handler> ws_;
};

TEST_F(MainRoad, FromThePartnersOrderToThePartnersStatusAndOverARestart) {
  // Setup: the server of a completed (not demonstration) installation, its workstation paired and signed
  // in, the balance on the serial line and both printers on the IPP printer.
  startServer();
  ASSERT_FALSE(HasFatalFailure());
  administratorSignsIn();
  ASSERT_FALSE(HasFatalFailure());
  shortWriteInterval();
  ASSERT_FALSE(HasFatalFailure());
  workstationHome();
  ASSERT_FALSE(HasFatalFailure());
  ws_ = pairedWorkstation("Waage 1");
  ASSERT_NE(ws_, nullptr);
  ASSERT_FALSE(balance_->StartResponder(balanceAt(0)));
  const auto devices =
      call("PUT", "/api/v1/devices",
           Sprintf(R"({"printer":"e2e-label","scale":%q,"scaleDialect":"mtsics","scaleConfirmed":true})",
                   balance_->ScalePath()));
  ASSERT_EQ(devices.Code, 200) << devices.Body;
  EXPECT_TRUE(flagOf(parsed(devices), "scaleRunning")) << devices.Body;
  const auto profile =
      call("PUT", "/api/v1/workstation/print-profile",
           R"({"default":{"printer":"e2e-label"},"documents":{"protocol":{"printer":"e2e-protocol"}}})");
  ASSERT_EQ(profile.Code, 200) << profile.Body;

  // 1. The orders list holds the partner's orders.
  const auto refreshed = call("POST", "/api/v1/orders/refresh", "{}");
  EXPECT_EQ(refreshed.Code, 200) << refreshed.Body.substr(0, 2000) << partnerCalls();
  const json::Value office = get("/api/v1/orders");
  std::set<std::string> listed;
  if (const json::Value* orders = office.Find("orders")) {
    for (const json::Value& o : orders->Items()) listed.insert(textOf(o, "orderNumber"));
  }
  for (const partnerOrder& o : kOrders) EXPECT_TRUE(listed.count(o.number)) << o.number << partnerCalls();
  const partnerOrder& order = kOrders[0];
  // The pharmacist accepts every order into the pharmacy's work (the intake approval). At a paired
  // workstation her password is confirmed by the account service, as the sign-in was.
  for (const partnerOrder& o : kOrders) {
    const auto approved =
        call("POST", "/api/v1/orders/" + o.number + "/approval", Sprintf(R"({"password":%q})", fake::Anna().password));
    EXPECT_EQ(approved.Code, 200) << o.number << ": " << approved.Body;
  }
  const ledger before = books();

  // 2. The order is scanned by the code of its label as the printer would print it.
  const auto preview = call("GET", "/api/v1/print/documents?doctype=label&orderNumber=" + order.number);
  ASSERT_EQ(preview.Code, 200) << preview.Body.substr(0, 2000);
  std::string code = order.number;
  if (pdftest::HaveScanner()) {
    // The label's narrow bars want a finer rendering than a page.
    const std::string read = pdftest::Scan(preview.Body, "", 400);
    code.clear();
    for (std::size_t at = 0; at < read.size() && code.empty();) {
      const std::size_t end = std::min(read.find('\n', at), read.size());
      if (read.substr(at, end - at).find(order.number) != std::string::npos) code = read.substr(at, end - at);
      at = end + 1;
    }
    ASSERT_FALSE(code.empty()) << "no code with " << order.number << ": " << read;
  }
  const auto scanned = call("POST", "/api/v1/scan", Sprintf(R"({"qr":%q})", code));
  ASSERT_EQ(scanned.Code, 200) << scanned.Body;
  const json::Value scan = parsed(scanned);
  EXPECT_EQ(textOf(scan, "orderNumber"), order.number);
  ASSERT_EQ(scan.Find("items")->Items().size(), order.lines.size()) << scan.Marshal();

  // 3. Each line is weighed from the balance's stable reading at its target, and the weighing is filed.
  std::vector<double> readings;
  for (const orderLine& l : order.lines) readings.push_back(weighOnBalance(l.grams));
  for (std::size_t i = 0; i < readings.size(); ++i) EXPECT_DOUBLE_EQ(readings[i], order.lines[i].grams);
  const auto weighed = fileWeighing(order.number, readings);
  ASSERT_EQ(weighed.Code, 201) << weighed.Body;
  const json::Value filed = parsed(weighed);
  EXPECT_TRUE(flagOf(filed, "recorded")) << filed.Marshal();
  EXPECT_FALSE(flagOf(filed, "simulated")) << filed.Marshal();
  const json::Value& shown = *filed.Find("record");
  EXPECT_EQ(textOf(shown, "source"), "scale");
  EXPECT_EQ(textOf(*shown.Find("comparison"), "status"), "within") << shown.Marshal();
  const ledger weighedBooks = books();
  // The journal holds the protocol record under the order number and the receipt of the workstation's
  // capture that filed it.
  const std::vector<std::string> filedRefs = journalAfter(before.chainCount);
  EXPECT_EQ(weighedBooks.chainCount, before.chainCount + 2) << journalText(filedRefs);
  EXPECT_EQ(std::count(filedRefs.begin(), filedRefs.end(), order.number), 1) << journalText(filedRefs);
  EXPECT_EQ(std::count_if(filedRefs.begin(), filedRefs.end(),
                          [](const std::string& r) { return r.starts_with("weighing-capture:"); }),
            1)
      << journalText(filedRefs);
  EXPECT_EQ(weighedBooks.protocols, before.protocols + 1);

  // 4. The pharmacist releases it; a wrong password is refused first and releases nothing.
  const auto wrong = release(order.number, "not the password");
  EXPECT_NE(wrong.Code, 200) << wrong.Body;
  EXPECT_FALSE(flagOf(parsed(wrong), "ok")) << wrong.Body;
  const auto released = release(order.number, fake::Anna().password);
  ASSERT_EQ(released.Code, 200) << released.Body;
  const json::Value releasedBody = parsed(released);
  EXPECT_TRUE(flagOf(releasedBody, "ok")) << released.Body;
  EXPECT_EQ(countOf(releasedBody, "signedCount"), 1) << released.Body;

  // Fault: a second release of the same revision is refused.
  const auto again = release(order.number, fake::Anna().password);
  EXPECT_FALSE(again.Code == 200 && flagOf(parsed(again), "ok")) << again.Body;
  const ledger releasedBooks = books();
  EXPECT_EQ(releasedBooks.chainCount, weighedBooks.chainCount + 1)
      << "the released revision only" << journalText(journalAfter(weighedBooks.chainCount));

  // 5. The protocol and the label are printed, once each; the printer's bytes read back.
  const auto protocolPrinted = print("protocol", order.number);
  ASSERT_EQ(protocolPrinted.Code, 200) << protocolPrinted.Body;
  const auto labelPrinted = print("label", order.number);
  ASSERT_EQ(labelPrinted.Code, 200) << labelPrinted.Body;
  // The driverless queue hands the printer PDF or paints it into PWG raster; the text is read from the
  // PDF itself where the printer took it, else from the same documents as the server renders them.
  const std::vector<std::string> docs = awaitSpooled(2);
  std::vector<std::string> pdfs;
  for (const std::string& d : docs) {
    EXPECT_TRUE(d.starts_with("%PDF-") || d.starts_with("RaS2")) << d.substr(0, 8);
    if (d.starts_with("%PDF-")) pdfs.push_back(d);
  }
  if (pdfs.size() != docs.size()) {
    pdfs.clear();
    for (std::string_view doctype : {"protocol", "label"}) {
      const auto rendered =
          call("GET", Sprintf("/api/v1/print/documents?doctype=%s&orderNumber=%s", std::string(doctype), order.number));
      EXPECT_EQ(rendered.Code, 200) << doctype;
      pdfs.push_back(rendered.Body);
    }
  }
  std::string printedText;
  for (const std::string& d : pdfs) {
    const pdftest::Reading r = pdftest::Read(d);
    EXPECT_TRUE(r.Valid) << r.Check;
    printedText += pdftest::Squeezed(r.Text);
  }
  std::vector<std::string> wants = {order.number, order.firstName + " " + order.lastName, std::string(kOperator)};
  for (const orderLine& l : order.lines) {
    wants.push_back(l.product);
    wants.push_back(printedGrams(l.grams));
  }
  EXPECT_EQ(pdftest::Missing(printedText, wants), std::vector<std::string>{}) << printedText;
  if (pdftest::HaveScanner()) {
    std::string codes;
    for (const std::string& d : pdfs) codes += pdftest::Scan(d, "", 400);
    EXPECT_NE(codes.find(order.number), std::string::npos) << "no printed code with " << order.number;
  }
  EXPECT_EQ(logged(order.number, "protocol"), 1u);
  EXPECT_EQ(logged(order.number, "label"), 1u);

  // Fault: the printer refuses jobs during a print; the failure is reported, and once it takes jobs
  // again the same print goes out exactly once. For 8 s the workstation answers a repetition of the same
  // user's print with its first outcome, so the print is started again by her colleague at the bench.
  const std::string another = kOrders[2].number;
  ASSERT_FALSE(cups_->Run({"cupsreject", "e2e-label"}));
  const auto refused = print("label", another);
  EXPECT_FALSE(refused.Code == 200 && flagOf(parsed(refused), "printed")) << refused.Body;
  EXPECT_EQ(logged(another, "label"), 0u);
  ASSERT_FALSE(cups_->Run({"cupsaccept", "e2e-label"}));
  signIn(colleague());
  const auto reprinted = print("label", another);
  EXPECT_EQ(reprinted.Code, 200) << reprinted.Body;
  EXPECT_EQ(awaitSpooled(3).size(), 3u);
  EXPECT_EQ(logged(another, "label"), 1u);
  signIn(fake::Anna());

  // 6. The status goes through the partner write queue; the partner answers 503 first and the job stays
  // queued and is retried until it is accepted: one write accepted, none lost.
  platform_.refuseNext(1);
  const auto status =
      call("POST", "/api/v1/orders/status", Sprintf(R"({"orderNumber":%q,"status":"inprocess"})", order.number));
  ASSERT_EQ(status.Code, 200) << status.Body;
  const json::Value written = awaitWritten(order.number);
  json::Value jobs;
  EXPECT_EQ(jobStates(order.number, &jobs), std::vector<std::string>{}) << "nothing failed or held: " << jobs.Marshal();
  EXPECT_EQ(platform_.refusalsLeft(), 0);
  EXPECT_EQ(platform_.status(order.number), "inprocess") << written.Marshal();
  const std::vector<std::string> writes = platform_.writesOf(order.number);
  ASSERT_EQ(writes.size(), 2u) << "the refused write and the accepted one";
  for (const std::string& w : writes) EXPECT_NE(w.find(R"("inprocess")"), std::string::npos) << w;

  // Fault: a weighing out of tolerance is refused and files nothing.
  const partnerOrder& other = kOrders[1];
  const auto scannedOther = call("POST", "/api/v1/scan", Sprintf(R"({"qr":%q})", other.number));
  ASSERT_EQ(scannedOther.Code, 200) << scannedOther.Body;
  const auto outside = fileWeighing(other.number, {weighOnBalance(other.lines[0].grams * 1.5)});
  EXPECT_FALSE(outside.Code == 201 && flagOf(parsed(outside), "recorded")) << outside.Body;
  // Since the release the journal holds what the prints and the status write recorded, and no weighing:
  // one receipt per print started, the refused one too; the first label date of each labelled order; the
  // queue's record of the status write, which follows the job's outcome.
  const std::string writeRecord = "zerediva-write:" + order.number;
  std::vector<std::string> since = awaitJournal(releasedBooks.chainCount, writeRecord);
  const ledger last = books();
  since = journalAfter(releasedBooks.chainCount);
  EXPECT_EQ(last.chainCount, releasedBooks.chainCount + static_cast<std::int64_t>(since.size()));
  EXPECT_EQ(last.protocols, releasedBooks.protocols);
  auto counted = [&](auto match) { return std::count_if(since.begin(), since.end(), match); };
  EXPECT_EQ(counted([&](const std::string& r) {
              return r == order.number || r == other.number || r.starts_with("weighing-capture:");
            }),
            0)
      << journalText(since);
  EXPECT_EQ(counted([](const std::string& r) { return r.starts_with("print-attempt:"); }), 4) << journalText(since);
  EXPECT_EQ(counted([](const std::string& r) { return r.starts_with("patient-label-date:"); }), 2)
      << journalText(since);
  EXPECT_EQ(counted([&](const std::string& r) { return r == writeRecord; }), 1) << journalText(since);

  // 7. Started again over the same store: protocols, release, print log and status as before; the
  // chain verifies.
  stopServer();
  startServer();
  ASSERT_FALSE(HasFatalFailure());
  const ledger after = books();
  EXPECT_EQ(after.chainHead, last.chainHead);
  EXPECT_EQ(after.chainCount, last.chainCount);
  EXPECT_EQ(after.summary, last.summary);
  EXPECT_EQ(after.printLog, last.printLog);
  const json::Value history = get("/api/v1/protocols/" + order.number);
  ASSERT_TRUE(history.Find("revisions") && !history.Find("revisions")->Items().empty()) << history.Marshal();
  EXPECT_NE(history.Find("revisions")->Items().back().Find("release"), nullptr) << history.Marshal();
  bool inProcess = false;
  const json::Value listAfter = get("/api/v1/orders");
  if (const json::Value* orders = listAfter.Find("orders")) {
    for (const json::Value& o : orders->Items())
      inProcess =
          inProcess || (textOf(o, "orderNumber") == order.number && textOf(o, "reservationStatus") == "inprocess");
  }
  EXPECT_TRUE(inProcess) << "the order's status after the restart";
  EXPECT_EQ(platform_.writesOf(order.number).size(), 2u) << "nothing written twice";
}

}  // namespace
}  // namespace veltrano::app
