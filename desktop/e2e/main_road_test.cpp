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
#include "desktop/e2e/printed_pages.h"
#include "devices/devicetest/pty.h"
#include "devices/printer/raster.h"
#include "server/internal/documents/pdftest/pdftest.h"
#include "server/internal/networkprinting/networkprinting.h"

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

  // The release of the newest revision of the order's protocol; the revision before it carries none.
  json::Value latestRelease(const std::string& number) {
    const json::Value history = get("/api/v1/protocols/" + number);
    const json::Value* revisions = history.Find("revisions");
    if (!revisions || revisions->Items().size() < 2) {
      ADD_FAILURE() << "no released revision after the filed one: " << history.Marshal();
      return {};
    }
    const std::vector<json::Value>& all = revisions->Items();
    const json::Value* before = all[all.size() - 2].Find("release");
    EXPECT_TRUE(before && before->IsNull()) << history.Marshal();
    const json::Value* release = all.back().Find("release");
    if (!release || !release->IsObject()) {
      ADD_FAILURE() << "the newest revision carries no release: " << history.Marshal();
      return {};
    }
    return *release;
  }
  // Anna's internal release by password, signed between from and to.
  static void expectReleasedByAnna(const json::Value& release, time::Time from, time::Time to) {
    EXPECT_EQ(textOf(release, "type"), "internal-release") << release.Marshal();
    EXPECT_EQ(textOf(release, "signedBy"), fake::Anna().displayName) << release.Marshal();
    EXPECT_FALSE(textOf(release, "value").empty()) << release.Marshal();
    auto at = time::ParseRFC3339(textOf(release, "signedAt"));
    EXPECT_TRUE(at && !at->Before(from) && !at->After(to)) << release.Marshal();
  }

  http::ResponseRecorder print(std::string_view doctype, const std::string& number) {
    const std::string body = Sprintf(R"({"doctype":%q,"orderNumber":%q,"copies":1})", std::string(doctype), number);
    return call("POST", "/api/v1/print/documents?print=1", body);
  }

  // A document the IPP printer received: the scheduler's job that sent it and the printer's spool file.
  struct receivedDocument {
    queueJob job;
    std::string bytes;
  };
  // Waits until the scheduler has completed n jobs on the two queues; they are given back oldest first,
  // each with the spool file that the printer named by the job's title.
  std::vector<receivedDocument> awaitReceived(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + kSettleLimit;
    std::vector<queueJob> jobs;
    for (;;) {
      jobs = jobsOf("e2e-label");
      for (queueJob& j : jobsOf("e2e-protocol")) jobs.push_back(std::move(j));
      const bool done = jobs.size() >= n && std::all_of(jobs.begin(), jobs.end(), [](auto& j) { return j.completed; });
      if (done || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(jobs.size(), n) << "jobs of the scheduler";
    std::sort(jobs.begin(), jobs.end(), [](const queueJob& a, const queueJob& b) { return a.id < b.id; });
    std::vector<receivedDocument> out;
    for (const queueJob& j : jobs) {
      EXPECT_TRUE(j.completed) << j.queue << " " << j.title;
      receivedDocument d{j, {}};
      std::size_t files = 0;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(std::getenv("VT_IPP_SPOOL"), ec)) {
        const std::string name = e.path().filename().string();
        if (name.substr(name.find('-') + 1) != j.title + ".pwg") continue;
        std::ifstream in(e.path(), std::ios::binary);
        d.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ++files;
      }
      EXPECT_EQ(files, 1u) << "the printer's raster of " << j.title;
      out.push_back(std::move(d));
    }
    return out;
  }

  // A print receipt of the workstation in the journal: what it printed where, and the digest of the
  // document the server rendered for it.
  struct printReceipt {
    std::string orderNumber, doctype, printer, state, documentDigest;
  };
  std::vector<printReceipt> receiptsAfter(std::int64_t seq) {
    auto entries = store_->Journal().Read(Context(), tenant::MustParse(fake::Anna().pharmacyId), seq + 1, 100);
    EXPECT_TRUE(entries) << entries.error().Text();
    std::vector<printReceipt> out;
    for (const store::JournalEntry& e : entries ? *entries : std::vector<store::JournalEntry>{}) {
      if (!e.Ref.starts_with("print-attempt:")) continue;
      auto payload = json::Parse(e.Payload);
      const json::Value* receipt = payload ? payload->Find("receipt") : nullptr;
      const json::Value* completion = receipt ? receipt->Find("completion") : nullptr;
      const json::Value* attempt = completion ? completion->Find("attempt") : nullptr;
      if (!attempt) {
        ADD_FAILURE() << e.Ref << ": " << e.Payload;
        continue;
      }
      out.push_back({textOf(*attempt, "OrderNumber"), textOf(*attempt, "DocType"), textOf(*attempt, "Printer"),
                     textOf(*completion, "state"), textOf(*completion, "documentDigest")});
    }
    return out;
  }
  // The name the server gave the rendered document, without its extension.
  static std::string documentName(const http::ResponseRecorder& r) {
    const std::string disposition = r.HeaderMap.Get("Content-Disposition");
    const std::size_t at = disposition.find("filename=\"");
    if (at == std::string::npos) return "<" + disposition + ">";
    const std::string name = disposition.substr(at + 10, disposition.find('"', at + 10) - at - 10);
    return name.ends_with(".pdf") ? name.substr(0, name.size() - 4) : name;
  }
  // The received pages are the document's pages, page for page, as the render program paints them, each
  // drawn at one scale on the printer's sheet (Letter at 600 dpi, what the fixture's printer offers).
  static void expectDrawnFrom(const std::vector<rasterPage>& pages, const std::string& pdf) {
    auto rendered = devices::printer::RasterizePDF(Context(), pdf);
    if (!rendered) {
      ADD_FAILURE() << "the render program: " << rendered.error().Text();
      return;
    }
    if (pages.size() != rendered->size()) {
      ADD_FAILURE() << pages.size() << " pages received, " << rendered->size() << " rendered";
      return;
    }
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const rasterPage& p = pages[i];
      EXPECT_TRUE(p.widthPt == 612 && p.heightPt == 792 && p.dpiX == 600 && p.dpiY == 600)
          << "page " << i + 1 << ": " << p.widthPt << " × " << p.heightPt << " pt at " << p.dpiX << " dpi";
      const std::vector<devices::printer::PaintOp>& ops = (*rendered)[i].Ops;
      if (ops.size() != 1 || !ops[0].Image) {
        ADD_FAILURE() << "page " << i + 1 << " was not rendered as one bitmap";
        continue;
      }
      EXPECT_EQ(unlike(inkOf(p), inkOf(*ops[0].Image)), "") << "page " << i + 1;
    }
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
  EXPECT_EQ(wrong.Code, 401) << wrong.Body;
  EXPECT_EQ(errorCode(wrong.Body), "auth.invalid_credentials") << wrong.Body;
  EXPECT_EQ(books().chainCount, weighedBooks.chainCount);
  const time::Time releasing = time::Now();
  const auto released = release(order.number, fake::Anna().password);
  const time::Time releasedAt = time::Now();
  ASSERT_EQ(released.Code, 200) << released.Body;
  const json::Value releasedBody = parsed(released);
  EXPECT_TRUE(flagOf(releasedBody, "ok")) << released.Body;
  EXPECT_EQ(countOf(releasedBody, "signedCount"), 1) << released.Body;
  const json::Value filedRelease = latestRelease(order.number);
  expectReleasedByAnna(filedRelease, releasing, releasedAt);

  // Fault: a second release of the same revision is refused; the answer tells it per order.
  const auto again = release(order.number, fake::Anna().password);
  EXPECT_EQ(again.Code, 200) << again.Body;
  const json::Value againBody = parsed(again);
  EXPECT_FALSE(flagOf(againBody, "ok")) << again.Body;
  EXPECT_EQ(countOf(againBody, "signedCount"), 0) << again.Body;
  EXPECT_EQ(countOf(againBody, "failedCount"), 1) << again.Body;
  const json::Value* outcomes = againBody.Find("outcomes");
  ASSERT_TRUE(outcomes && outcomes->Items().size() == 1) << again.Body;
  EXPECT_EQ(textOf(outcomes->Items()[0], "orderNumber"), order.number) << again.Body;
  const json::Value* refusal = outcomes->Items()[0].Find("error");
  EXPECT_EQ(refusal ? textOf(*refusal, "code") : "", "weighing.already_released") << again.Body;
  EXPECT_EQ(latestRelease(order.number).Marshal(), filedRelease.Marshal()) << "the first release stays";
  const ledger releasedBooks = books();
  EXPECT_EQ(releasedBooks.chainCount, weighedBooks.chainCount + 1)
      << "the released revision only" << journalText(journalAfter(weighedBooks.chainCount));

  // 5. The protocol and the label are printed, once each, each on its own queue. What the printer
  // received is tied to the document the server rendered for the job: the queue's job carries the
  // document's name, the fresh rendering has the digest the workstation's print receipt names, and the
  // received raster pages are that rendering's pages as drawn on the printer's sheet. The texts read from
  // the rendering then stand for what was printed.
  const auto protocolPrinted = print("protocol", order.number);
  ASSERT_EQ(protocolPrinted.Code, 200) << protocolPrinted.Body;
  const auto labelPrinted = print("label", order.number);
  ASSERT_EQ(labelPrinted.Code, 200) << labelPrinted.Body;
  const std::vector<receivedDocument> received = awaitReceived(2);
  const std::vector<printReceipt> receipts = receiptsAfter(releasedBooks.chainCount);
  std::string printedText;
  for (const auto& [doctype, queue] : {std::pair{"protocol", "e2e-protocol"}, std::pair{"label", "e2e-label"}}) {
    SCOPED_TRACE(doctype);
    const auto rendered =
        call("GET", Sprintf("/api/v1/print/documents?doctype=%s&orderNumber=%s", std::string(doctype), order.number));
    EXPECT_EQ(rendered.Code, 200) << rendered.Body.substr(0, 2000);
    const auto receipt = std::find_if(receipts.begin(), receipts.end(), [&](const printReceipt& r) {
      return r.orderNumber == order.number && r.doctype == doctype && r.state == "printed";
    });
    const auto job =
        std::find_if(received.begin(), received.end(), [&](const receivedDocument& d) { return d.job.queue == queue; });
    if (receipt == receipts.end() || job == received.end()) {
      ADD_FAILURE() << "no receipt of the printed " << doctype << " or nothing printed on " << queue;
      continue;
    }
    EXPECT_EQ(receipt->printer, queue);
    EXPECT_EQ(receipt->documentDigest, networkprinting::sha256Hex(rendered.Body))
        << "the rendering is not the printed document";
    EXPECT_EQ(job->job.title, documentName(rendered)) << "the document " << queue << " printed";
    std::string problem;
    const std::vector<rasterPage> pages = rasterPages(job->bytes, &problem);
    EXPECT_EQ(problem, "") << job->bytes.substr(0, 8);
    expectDrawnFrom(pages, rendered.Body);
    if (doctype == std::string_view("label") && pdftest::HaveScanner()) {
      for (const rasterPage& p : pages) EXPECT_EQ(scanPage(p), code + "\n") << "the printed label's code";
    }
    const pdftest::Reading r = pdftest::Read(rendered.Body);
    EXPECT_TRUE(r.Valid) << r.Check;
    printedText += pdftest::Squeezed(r.Text);
  }
  std::vector<std::string> wants = {order.number, order.firstName + " " + order.lastName, std::string(kOperator)};
  for (const orderLine& l : order.lines) {
    wants.push_back(l.product);
    wants.push_back(printedGrams(l.grams));
  }
  EXPECT_EQ(pdftest::Missing(printedText, wants), std::vector<std::string>{}) << printedText;
  EXPECT_EQ(logged(order.number, "protocol"), 1u);
  EXPECT_EQ(logged(order.number, "label"), 1u);

  // Fault: the printer refuses jobs during a print; the failure is reported, and once it takes jobs
  // again the same print goes out exactly once. For 8 s the workstation answers a repetition of the same
  // user's print with its first outcome, so the print is started again by her colleague at the bench.
  const std::string another = kOrders[2].number;
  ASSERT_FALSE(cups_->Run({"cupsreject", "e2e-label"}));
  const auto refused = print("label", another);
  EXPECT_EQ(refused.Code, 502) << refused.Body;
  EXPECT_EQ(errorCode(refused.Body), "print.failed") << refused.Body;
  EXPECT_EQ(logged(another, "label"), 0u);
  ASSERT_FALSE(cups_->Run({"cupsaccept", "e2e-label"}));
  signIn(colleague());
  const auto reprinted = print("label", another);
  EXPECT_EQ(reprinted.Code, 200) << reprinted.Body;
  const std::vector<receivedDocument> all = awaitReceived(3);
  EXPECT_TRUE(all.size() == 3 && all.back().job.queue == "e2e-label" &&
              all.back().job.title.find(another) != std::string::npos)
      << "the label of " << another << " printed last";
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
  EXPECT_EQ(outside.Code, 409) << outside.Body;
  EXPECT_EQ(errorCode(outside.Body), "weighing.item_tolerance_exceeded") << outside.Body;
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
  // Compared only once there is something to compare.
  EXPECT_FALSE(last.chainHead.empty() || last.summary.empty()) << last.summary;
  EXPECT_EQ(after.chainHead, last.chainHead);
  EXPECT_EQ(after.chainCount, last.chainCount);
  EXPECT_EQ(after.summary, last.summary);
  EXPECT_EQ(after.printLog, last.printLog);
  const json::Value releaseAfter = latestRelease(order.number);
  EXPECT_EQ(releaseAfter.Marshal(), filedRelease.Marshal());
  expectReleasedByAnna(releaseAfter, releasing, releasedAt);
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
