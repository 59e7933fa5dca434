/*
 * Checks plug-in labels from the print request to the finished file, and the order-details reader
 * that falls back from live to cache. Fakes take the place of the gate and the readers, each with
 * a preset answer and a record of its calls. The fixture declares one plug-in with one document,
 * and its label function notes the order it was given. A test sets the fixture's fields first and
 * then prints, since the labels are built anew for each print.
 */
#include "server/app/documents/pluginlabels.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "server/app/documents/capturedlog_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/documents/pdftest/pdftest.h"

namespace veltrano::app {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-plugins");
// The number returns in the expected codes, as in "document.label_wrong_channel/60".
constexpr documents::Type kTerminal{60};

// Notes each id it is asked about before deciding, so refused requests are recorded too; it admits
// with the caller's context unless refuse is set.
class fakeGate final : public httpapi::PluginGate {
 public:
  Error refuse;
  std::vector<std::string> asked;
  Result<Context> Admit(const Context& ctx, const tenant::ID&, std::string_view id) override {
    asked.emplace_back(id);
    if (refuse) return Fail(refuse);
    return ctx;
  }
};

// Gives the same answer for any order. The count goes up before the answer is returned, so failed
// reads count as well.
class fakeDetails final : public httpapi::OrderDetailsReader {
 public:
  // A success with no items and no delivery type unless a test replaces it, which leaves the
  // order's channel unknown.
  Result<httpapi::OrderDetailsView> answer = httpapi::OrderDetailsView{};
  // Cancels the caller's context before answering, as a timed-out live read does.
  std::function<void()> before;
  int calls = 0;
  Result<httpapi::OrderDetailsView> OrderDetails(const Context&, const tenant::ID&,
                                                 const orders::OrderNumber&) override {
    ++calls;
    if (before) before();
    return answer;
  }
};

// An absent amount or price is passed as nullopt, which lets a test build an order whose value
// cannot be worked out.
httpapi::OrderItemView item(std::string pzn, std::optional<double> amount, std::optional<double> price) {
  httpapi::OrderItemView i;
  i.name = "Blüte";
  i.pzn = std::move(pzn);
  i.amount = amount;
  i.pricePerGram = price;
  return i;
}

httpapi::OrderDetailsView details(std::string delivery, std::vector<httpapi::OrderItemView> items) {
  httpapi::OrderDetailsView v;
  v.deliveryType = std::move(delivery);
  v.items = std::move(items);
  return v;
}

// Captions and values are numbered from 1, so two fields give Feld1/Wert1 and Feld2/Wert2. The
// cases below print with one to three fields and a short code; four fields, an empty code or 400
// characters make the rendering fail.
plugin::Label terminalLabel(std::size_t fields, std::string code = "ABHOLUNG-7") {
  plugin::Label l;
  l.Title = "Abholfach 7";
  for (std::size_t i = 0; i < fields; ++i) {
    l.Fields.push_back({"Feld" + std::to_string(i + 1), "Wert" + std::to_string(i + 1)});
  }
  l.Code = std::move(code);
  return l;
}

// The label function reaches answer and seen through this, so a fixture must outlive the labels it
// hands out.
struct fixture {
  std::shared_ptr<fakeGate> gate = std::make_shared<fakeGate>();
  std::shared_ptr<fakeDetails> orders = std::make_shared<fakeDetails>();
  std::vector<std::string> channels = {"pickup"};
  Result<plugin::Label> answer = terminalLabel(2);
  // Empty until the label function runs, so an empty value after a print shows that the plug-in
  // was not asked.
  std::optional<plugin::DocumentOrder> seen;

  std::shared_ptr<pluginLabels> labels() {
    auto p = std::make_shared<plugin::Plugin>();
    p->ID = "pickup-terminal";
    plugin::Document doc{.Key = "terminal-label", .Caption = "Etikett Abholautomat", .Channels = channels, .Label = {}};
    // The host check shows that the label function gets the host of its own plug-in, found by the
    // plug-in's id.
    doc.Label = [this](const Context&, const plugin::DocumentOrder& order, const plugin::Host& host) {
      seen = order;
      EXPECT_EQ(host.Plugin->ID, "pickup-terminal");
      return answer;
    };
    p->Documents.push_back({kTerminal, doc});
    // No store, layouts or clock are given, so printing has to work without designed layouts.
    return pluginLabelsOf(nullptr, {p}, gate, orders, nullptr, nullptr);
  }

  Result<printing::Document> print(std::string order) {
    printing::Request r;
    r.Doc = kTerminal;
    r.Order = std::move(order);
    return labels()->Document(Context(), kPharmacy, r);
  }
};

// A printing error is tried first and gives its code with the document number; an API error gives
// the bare code, any other error its text. So a label function's fault reads "order.not_found/60"
// while a gate refusal stays "plugin.disabled".
std::string codeOf(const Error& err) {
  if (const auto* p = errors::As<printing::Error>(err)) return p->Code + "/" + std::to_string(p->Doc.Number());
  if (auto a = apperr::From(err)) return a->Code();
  return err.Text();
}

TEST(PluginLabels, PrintsOrRefusesWithTheCodesOfTheirCause) {
  struct tc {
    std::string name;
    std::vector<std::string> channels;
    std::string delivery;
    Result<plugin::Label> label;
    Error gate;
    std::string want;  // code, or the file name when printed
  };
  const Error refused = apperr::New("plugin.disabled");
  // The cases follow the order of steps in Document loosely: channel check, label function,
  // rendering, gate. Four fields and a missing code are rendering faults other than a too long
  // code, so both end as an unsupported type. The lower-case delivery types show that case does
  // not matter.
  const std::vector<tc> cases = {
      {"pickup order on a shipping-only document",
       {"shipping"},
       "PICKUP",
       terminalLabel(1),
       {},
       "document.label_wrong_channel/60"},
      {"shipping order on a pickup document",
       {"pickup"},
       "expressplus",
       terminalLabel(1),
       {},
       "document.label_wrong_channel/60"},
      {"machine counts as pickup", {"pickup"}, "machine", terminalLabel(1), {}, "terminal-label-1001"},
      {"unknown delivery type passes", {"shipping"}, "DROHNE", terminalLabel(1), {}, "terminal-label-1001"},
      {"no channels declared", {}, "PICKUP", terminalLabel(3), {}, "terminal-label-1001"},
      {"label function with an API error",
       {},
       "PICKUP",
       Fail(apperr::New("order.not_found")),
       {},
       "order.not_found/60"},
      {"label function with a plain error",
       {},
       "PICKUP",
       Fail(errors::New("terminal: offline")),
       {},
       "internal.not_implemented/60"},
      {"code too long for QR",
       {},
       "PICKUP",
       terminalLabel(1, std::string(400, 'X')),
       {},
       "document.label_code_too_long/60"},
      {"four fields", {}, "PICKUP", terminalLabel(4), {}, "document.unsupported_type/60"},
      {"no code", {}, "PICKUP", terminalLabel(1, ""), {}, "document.unsupported_type/60"},
      {"plug-in not admitted", {}, "PICKUP", terminalLabel(1), refused, "plugin.disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.channels = c.channels;
    // The details are readable and priced in each case, so the outcome depends only on the
    // delivery type, the label answer and the gate.
    f.orders->answer = details(c.delivery, {item("01234567", 2, 10)});
    f.answer = c.label;
    f.gate->refuse = c.gate;
    auto doc = f.print("1001");
    // One column serves both outcomes: the file name, made of the document key and the order text,
    // or the code of the error.
    EXPECT_EQ(doc ? doc->Name : codeOf(doc.error()), c.want);
    if (c.gate) {
      // The very error of the gate must come back, not merely one with the same code.
      EXPECT_TRUE(errors::Is(doc.error(), refused));
      EXPECT_FALSE(f.seen) << "a refused plug-in is never asked for its label";
    }
    if (doc) {
      EXPECT_EQ(doc->Format, "application/pdf");
      // The gate is asked exactly once for each printed label.
      EXPECT_EQ(f.gate->asked, std::vector<std::string>{"pickup-terminal"});
    }
  }
}

TEST(PluginLabels, TheOrderKeepsItsTextAndReadsItsDetails) {
  fixture f;
  f.channels = {};
  f.orders->answer = details("DELIVERY", {item(" 01234567 ", 2, 10.004), item("", 1.5, 4)});
  // The spaces belong to the test: the number still parses and the details are read, while the
  // label function and the file name keep the text untrimmed.
  auto doc = f.print(" 1001 ");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Name, "terminal-label- 1001 ");
  ASSERT_TRUE(f.seen);
  EXPECT_EQ(f.seen->Number, " 1001 ");
  EXPECT_EQ(f.seen->PZNs, (std::vector<std::string>{"01234567", ""}));
  EXPECT_TRUE(f.seen->ValueKnown);
  // 2 × 10.004 is 20.008 and 1.5 × 4 is 6, together 26.008, so the expected 26.01 shows rounding
  // to cents.
  EXPECT_DOUBLE_EQ(f.seen->Value, 26.01);

  // One item without a price makes the whole value unknown and leaves it at 0, but its PZN is
  // still passed on.
  fixture unpriced;
  unpriced.orders->answer = details("PICKUP", {item("1", 2, std::nullopt)});
  ASSERT_TRUE(unpriced.print("1002"));
  EXPECT_FALSE(unpriced.seen->ValueKnown);
  EXPECT_EQ(unpriced.seen->Value, 0);
  EXPECT_EQ(unpriced.seen->PZNs, std::vector<std::string>{"1"});
}

TEST(PluginLabels, UnreadableDetailsLeaveTheNumberAloneWithAWarning) {
  // Has to exist before the print, as the warning is logged while the order is read.
  CapturedLog logs;
  fixture f;
  // A pickup order would be refused here; the failed read leaves the channel empty, so the label
  // prints.
  f.channels = {"shipping"};
  f.orders->answer = Fail(errors::New("shop: offline"));
  auto doc = f.print("1003");
  ASSERT_TRUE(doc) << "an unknown channel passes";
  EXPECT_EQ(f.seen->Number, "1003");
  EXPECT_FALSE(f.seen->ValueKnown);
  EXPECT_TRUE(f.seen->PZNs.empty());
  const auto records = logs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "app: a plugin label could not read its order");

  // This default fixture takes pickup orders only, yet the label prints, because a text that does
  // not parse has no channel either.
  fixture unparsed;
  ASSERT_TRUE(unparsed.print("10\n01"));
  EXPECT_EQ(unparsed.orders->calls, 0) << "a text that is no order number is not looked up";
}

TEST(PluginLabels, NoneWithoutGateOrDocuments) {
  // Has a gate but declares no documents, which alone is enough to get no labels.
  auto bare = std::make_shared<plugin::Plugin>();
  bare->ID = "pinboard";
  EXPECT_EQ(pluginLabelsOf(nullptr, {bare}, std::make_shared<fakeGate>(), nullptr, nullptr, nullptr), nullptr);
  fixture f;
  auto labels = f.labels();
  ASSERT_NE(labels, nullptr);
  EXPECT_TRUE(labels->Has(kTerminal));
  EXPECT_FALSE(labels->Has(documents::kLabel));

  // The opener fails, so neither labels nor layouts may come back; the null store, orders and
  // clock are not used on this path.
  auto built = buildPrintPlugins(nullptr, nullptr, nullptr, [](auto, auto) -> Result<printPluginHost> {
    return Fail(errors::New("pluginhost: the switch records cannot be read"));
  });
  EXPECT_EQ(built.first, nullptr);
  EXPECT_EQ(built.second, nullptr);
}

TEST(PluginLabels, TheStandardLabelShowsTheFieldsAndScansBackToItsCode) {
  // The PDF is read and scanned by external programs, so the test is skipped where they are not
  // installed.
  if (!documents::pdftest::HaveTools() || !documents::pdftest::HaveScanner()) {
    GTEST_SKIP() << "poppler-utils, qpdf and zbar-tools are missing (scripts/setup installs them)";
  }
  fixture f;
  f.answer = terminalLabel(3, "VELTRANO-ABHOLUNG-1001");
  f.orders->answer = details("PICKUP", {item("1", 2, 3)});
  auto doc = f.print("1001");
  ASSERT_TRUE(doc) << doc.error().Text();
  const std::string pdf(doc->Bytes.begin(), doc->Bytes.end());
  const auto reading = documents::pdftest::Read(pdf);
  EXPECT_TRUE(reading.Valid) << reading.Check;
  // Missing gives back the expected words that the page text lacks, so an empty list means the
  // title and all three fields were printed.
  EXPECT_EQ(documents::pdftest::Missing(documents::pdftest::Squeezed(reading.Text),
                                        {"Abholfach 7", "Feld1", "Wert1", "Feld2", "Wert2", "Feld3", "Wert3"}),
            std::vector<std::string>{});
  // Trimmed because white space around the scanner's output is no part of the code.
  EXPECT_EQ(text::TrimSpace(documents::pdftest::Scan(pdf)), "VELTRANO-ABHOLUNG-1001");
}

TEST(FallbackOrderDetails, LiveFirstThenTheCache) {
  const auto number = *orders::ParseOrderNumber("1001");
  struct tc {
    std::string name;
    bool live, cached;
    Result<httpapi::OrderDetailsView> liveAnswer, cachedAnswer;
    bool cancelDuringLive;
    std::string want;  // delivery type, or the error text
    int cachedCalls;
  };
  const Error timeout = errors::New("shop: deadline");
  // The second and third cases differ only in whether the caller's context has ended: with it
  // ended, the context's error is returned and the cache is not asked; otherwise the same timeout
  // leads to the cache. With both failing, the cache's error is the one reported.
  const std::vector<tc> cases = {
      {"live ok", true, true, details("LIVE", {}), details("CACHE", {}), false, "LIVE", 0},
      {"live times out with the caller's context ended", true, true, Fail(timeout), details("CACHE", {}), true,
       "context canceled", 0},
      {"live fails, cache ok", true, true, Fail(timeout), details("CACHE", {}), false, "CACHE", 1},
      {"live fails, cache fails", true, true, Fail(timeout), Fail(errors::New("cache: empty")), false, "cache: empty",
       1},
      {"live fails without cache", true, false, Fail(timeout), {}, false, "shop: deadline", 0},
      {"cache alone", false, true, {}, details("CACHE", {}), false, "CACHE", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context());
    auto live = std::make_shared<fakeDetails>();
    auto cached = std::make_shared<fakeDetails>();
    live->answer = c.liveAnswer;
    cached->answer = c.cachedAnswer;
    // Cancelled from inside the live read, so the context is still open when the call starts and
    // has ended by the time the reader looks at it after the failure.
    if (c.cancelDuringLive) live->before = [cancel = cancel] { cancel(); };
    fallbackOrderDetails reader;
    // Both fakes exist in each case, but only the flagged ones are attached; an unattached cache
    // must therefore show 0 calls.
    if (c.live) reader.live = live;
    if (c.cached) reader.cached = cached;
    auto got = reader.OrderDetails(ctx, kPharmacy, number);
    EXPECT_EQ(got ? got->deliveryType : got.error().Text(), c.want);
    EXPECT_EQ(cached->calls, c.cachedCalls);
  }
}

TEST(LabelOrderDetails, TracksBothPartsAndEnrichesWithProducts) {
  EXPECT_EQ(labelOrderDetails(nullptr, nullptr), nullptr);
  orderDetailsIntegrations empty;
  // A record with neither reader gives none, even though the record itself is there.
  EXPECT_EQ(labelOrderDetails(&empty, nullptr), nullptr);

  auto live = std::make_shared<fakeDetails>();
  auto local = std::make_shared<fakeDetails>();
  live->answer = Fail(errors::New("shop: offline"));
  local->answer = details("CACHE", {});
  std::vector<bool> tracked;
  // Returns the reader unwrapped and notes only the flag, so the list shows both the number and
  // the order of the calls: false for live, then true for the cache.
  orderDetailsIntegrations record{.details = live, .orderDetails = local, .tracking = [&](auto inner, bool cache) {
                                    tracked.push_back(cache);
                                    return inner;
                                  }};
  int enriched = 0;
  auto reader = labelOrderDetails(&record, [&](std::shared_ptr<httpapi::OrderDetailsReader> inner) {
    ++enriched;
    return inner;
  });
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(tracked, (std::vector<bool>{false, true}));
  // The two sources are joined before enrichment, so it is applied once and not once for each
  // source.
  EXPECT_EQ(enriched, 1);
  auto got = reader->OrderDetails(Context(), kPharmacy, *orders::ParseOrderNumber("1001"));
  ASSERT_TRUE(got);
  // The live reader fails, so getting "CACHE" shows that the reader handed through the wrapper is
  // the fallback with both parts in place.
  EXPECT_EQ(got->deliveryType, "CACHE");
}

}  // namespace
}  // namespace veltrano::app
