/*
 * Checks the shared document helpers with fixed inputs, mostly as tables whose case name or text
 * appears when an expectation fails. Two small template sources stand in for the settings, one
 * answering normally and one with an error. Tests that expect log output create a CapturedLog
 * before the calls and read its records afterwards, with attr picking out single attributes. The
 * warning test depends on state that lives as long as the process, so its pharmacy names have to
 * stay its own.
 */
#include "server/app/documents/sources.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/log/log.h"
#include "server/app/common/testlog_test.h"
#include "server/app/documents/capturedlog_test.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/signatures/signatures.h"
#include "server/internal/domain/signatures/test_png.h"

namespace veltrano::app {
namespace {

std::string attr(const log::Record& r, std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key != key) continue;
    if (a.value.kind() == log::Value::Kind::Error) return a.value.AsError().Text();
    return a.value.AsString();
  }
  return "<none>";
}

// The result is dereferenced unchecked, so the tests need a zone database that knows
// Europe/Berlin.
time::Zone berlin() { return *time::LoadZone("Europe/Berlin"); }

TEST(DocumentSources, FiledInstants) {
  const auto t = *time::ParseRFC3339("2026-03-01T09:30:15.7Z");
  EXPECT_EQ(filedInstantOf(t, berlin()), "2026-03-01T10:30:15+01:00");
  EXPECT_EQ(filedInstantOf(t, time::Zone::UTC()), "2026-03-01T09:30:15Z");
  // 09:30:15.999 at +05:00 is 04:30:15.999 UTC, which is 06:30:15 in Berlin's summer time;
  // rounding instead of cutting would give second 16.
  EXPECT_EQ(filedInstantOf(*time::ParseRFC3339("2026-07-01T09:30:15.999+05:00"), berlin()),
            "2026-07-01T06:30:15+02:00");
  // The zero time must give an empty text, not a formatted date from the start of the calendar.
  EXPECT_EQ(filedInstantOf(time::Time(), berlin()), "");
  EXPECT_EQ(zoneOrLocal(berlin()).Name(), "Europe/Berlin");
}

// Adding 0.1 and 0.2 as doubles gives slightly more than 0.3, so the exact comparison below holds
// only because 100 mg and 200 mg are added as integers and divided once.
TEST(DocumentSources, BlankTotals) {
  auto total = [](std::vector<double> grams) {
    std::vector<printing::blank::Line> lines;
    for (double g : grams) {
      printing::blank::Line line;
      line.Grams = g;
      lines.push_back(line);
    }
    return blankTotalGrams(lines);
  };
  EXPECT_EQ(total({10, 5, 2.5}), 17.5);
  EXPECT_EQ(total({0.1, 0.2}), 0.3);          // exactly: summed in milligrams
  EXPECT_EQ(total({0.0005, 0.0005}), 0.002);  // each half milligram rounds away from zero
  EXPECT_EQ(total({}), std::nullopt);
}

TEST(DocumentSources, CorrectionFactors) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  // The table covers trimming with a decimal comma, values that are not positive, text that is no
  // number or has a tail, and numbers beyond the finite range. "1e400" is too large for a double,
  // so it must be refused whether parsing fails or yields infinity.
  for (const auto& c : std::vector<Case>{{" 1,05 ", 1.05},
                                         {"1.5", 1.5},
                                         {"0", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"abc", std::nullopt},
                                         {"", std::nullopt},
                                         {"   ", std::nullopt},
                                         {"1,0,5", std::nullopt},
                                         {"1.05x", std::nullopt},
                                         {"NaN", std::nullopt},
                                         {"1e400", std::nullopt},
                                         {"Inf", std::nullopt}}) {
    EXPECT_EQ(correctionFactorOrNil(c.text), c.want) << c.text;
  }
}

TEST(DocumentSources, OrderValues) {
  using Item = httpapi::OrderItemView;
  auto item = [](std::optional<double> amount, std::optional<double> price) {
    Item i;
    i.amount = amount;
    i.pricePerGram = price;
    return i;
  };
  struct Case {
    std::string name;
    std::vector<Item> items;
    orderTotal want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The first case adds 99.95 and 0.01 to 99.96; the second turns 24.975 into 24.98. A free item
  // and an empty order both have 0 euros, and only Known tells them apart.
  for (const auto& c : std::vector<Case>{
           {"half cents away from zero", {item(10, 9.995), item(1, 0.01)}, {99.96, true}},
           {"one item", {item(2.5, 9.99)}, {24.98, true}},
           {"free item", {item(1, 0)}, {0, true}},
           {"no items", {}, {0, false}},
           {"price missing", {item(10, 9.995), item(1, std::nullopt)}, {0, false}},
           {"amount missing", {item(std::nullopt, 1)}, {0, false}},
           {"amount zero", {item(0, 1)}, {0, false}},
           {"negative price", {item(1, -0.01)}, {0, false}},
           {"infinite price", {item(1, inf)}, {0, false}},
       }) {
    const auto got = orderValue(c.items);
    EXPECT_EQ(got.Known, c.want.Known) << c.name;
    // Compared for unknown totals too, so the sum of the items before an unusable one must not
    // leak out.
    EXPECT_EQ(got.Euros, c.want.Euros) << c.name;
  }
}

TEST(DocumentSources, UnnamedPharmacyWarnedOncePerPharmacy) {
  CapturedLog logged;
  // The set of noted pharmacies is never cleared. Another test in this process that noted one of
  // these names first would swallow the warning expected here.
  const auto a = tenant::MustParse("apotheke-unnamed-a");
  const auto b = tenant::MustParse("apotheke-unnamed-b");
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // Sixteen threads alternate between the two pharmacies, so each is noted eight times
    // concurrently and must still be logged once.
    threads.emplace_back([&, i] { noteUnnamedPharmacy(Context(), i % 2 == 0 ? a : b, "label"); });
  }
  // Joining first means both pharmacies are noted and their records written before the calls
  // below, which fixes the order of the records.
  for (auto& t : threads) t.join();
  // This pharmacy is already noted, so the call adds no record but must still return the full
  // error.
  auto err = pharmacyUnnamed(Context(), a, documents::kPrescription);
  const auto* pe = errors::As<printing::Error>(err);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Code, "document.pharmacy_unnamed");
  EXPECT_EQ(pe->Doc, documents::kPrescription);

  // A pharmacy not seen before shows that pharmacyUnnamed itself causes a warning.
  const auto c = tenant::MustParse("apotheke-unnamed-c");
  ASSERT_FALSE(pharmacyUnnamed(Context(), c, documents::kInvoice).Text().empty());
  const auto records = logged.Records();
  // One record for each of the three pharmacies; together with the set of tenants below, this
  // rules out a duplicate for one hiding a missing warning for another.
  ASSERT_EQ(records.size(), 3u);
  std::set<std::string> tenants;
  for (const auto& r : records) {
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.message, kUnnamedPharmacyMessage);
    tenants.insert(attr(r, "tenant"));
  }
  EXPECT_EQ(tenants, (std::set<std::string>{a.String(), b.String(), c.String()}));
  // The third record comes from the last call, and its document is the text of the type passed
  // there.
  EXPECT_EQ(attr(records[2], "document"), "invoice");
}

// Returns altered templates beside the error, so a caller that ignores the error and uses them is
// caught by the "half read" workplace.
class FailingTemplates final : public templateSource {
 public:
  std::pair<protocoltemplates::Templates, Error> ProtocolTemplates(const Context&, const tenant::ID&) const override {
    auto partial = protocoltemplates::Defaults();
    partial.Production.Workplace = "half read";
    return {partial, errors::New("settings unreadable")};
  }
};

class SavedTemplates final : public templateSource {
 public:
  std::pair<protocoltemplates::Templates, Error> ProtocolTemplates(const Context&, const tenant::ID&) const override {
    auto saved = protocoltemplates::Defaults();
    saved.Production.Workplace = "Herstellung West";
    // A default-constructed Error means success.
    return {saved, Error()};
  }
};

TEST(DocumentSources, SavedProtocolTemplates) {
  CapturedLog logged;
  const auto pharmacy = tenant::MustParse("apotheke-west");
  EXPECT_EQ(savedProtocolTemplates(Context(), nullptr, pharmacy), protocoltemplates::Defaults());
  SavedTemplates saved;
  EXPECT_EQ(savedProtocolTemplates(Context(), &saved, pharmacy).Production.Workplace, "Herstellung West");
  // Neither a missing source nor a successful read may log anything.
  EXPECT_TRUE(logged.Records().empty());

  FailingTemplates failing;
  // Equality with the defaults proves that the altered workplace was discarded.
  EXPECT_EQ(savedProtocolTemplates(Context(), &failing, pharmacy), protocoltemplates::Defaults());
  const auto records = logged.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, "app: the pharmacy's protocol wording could not be read");
  EXPECT_EQ(attr(records[0], "tenant"), "apotheke-west");
  EXPECT_EQ(attr(records[0], "error"), "settings unreadable");
}

TEST(DocumentSources, FiledSignatures) {
  // A real PNG with alternating transparent and opaque columns, so the drawn case has an image
  // that can be decoded.
  const std::string png =
      signatures::testpng::Make(signatures::testpng::Form::kRGBA8, 40, 12, [](std::uint32_t x, std::uint32_t) {
        return signatures::testpng::Pixel{0, 0, 0, std::uint8_t(x % 2 ? 255 : 0)};
      });
  const auto signedAt = *time::ParseRFC3339("2026-03-01T09:30:15.7Z");
  auto release = [&](weighing::ReleaseKind kind, signatures::Container container, std::string image) {
    weighing::Release r;
    r.Kind = kind;
    r.Container = container;
    r.SignedBy = "Dr. Weber";
    r.SignedAt = signedAt;
    r.Algorithm = "RSASSA-PSS";
    // The drawing holds its image as Base64 text; an empty argument leaves the release without a
    // drawing.
    if (!image.empty()) r.Drawing = std::make_shared<signatures::Drawing>(signatures::Drawing{std::move(image)});
    return r;
  };
  EXPECT_EQ(filedSignatureOf(weighing::Release(), berlin()), std::nullopt);

  struct Case {
    std::string name;
    weighing::Release release;
    std::string kind;
    bool image;
  };
  using K = weighing::ReleaseKind;
  using C = signatures::Container;
  // Only a qualified release outside the simulated container gets "qes-hba". The unreadable
  // drawing is valid Base64 whose content is no PNG, so it loses its image but keeps the rest of
  // the block.
  for (const auto& c : std::vector<Case>{
           {"internal", release(K::kInternal, C::kUnknown, ""), "", false},
           {"drawn", release(K::kDrawn, C::kUnknown, codec::Base64Encode(png)), "", true},
           {"drawn, unreadable", release(K::kDrawn, C::kUnknown, codec::Base64Encode("not a png")), "", false},
           {"qualified card", release(K::kQESHBA, C::kRawPKCS11, ""), "qes-hba", false},
           {"qualified container", release(K::kQESHBA, C::kCAdES, ""), "qes-hba", false},
           {"simulated card", release(K::kQESHBA, C::kSimulated, ""), "", false},
       }) {
    SCOPED_TRACE(c.name);
    const auto sig = filedSignatureOf(c.release, berlin());
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(sig->Kind, c.kind);
    EXPECT_EQ(sig->SignedBy, "Dr. Weber");
    EXPECT_EQ(sig->SignedAt, "2026-03-01T10:30:15+01:00");
    EXPECT_EQ(sig->Algorithm, "RSASSA-PSS");
    // The image must be the very bytes that were encoded, not a redrawn picture.
    EXPECT_EQ(sig->ImagePNG, c.image ? png : "");
  }
}

// The letterhead also carries an official name, phone, email and logo text; the checks cover the
// four fields the page block takes over.
TEST(DocumentSources, PharmacyBlockAndFirstText) {
  repository::settings::Letterhead lh{.Name = "Apotheke West",
                                      .OfficialName = "Apotheke West e.K.",
                                      .Street = "Hauptstr. 1",
                                      .ZIP = "10115",
                                      .City = "Berlin",
                                      .Phone = "030 1",
                                      .Email = "a@b.de",
                                      .LogoText = "AW"};
  const auto p = pharmacyPage(lh);
  EXPECT_EQ(p.Name, "Apotheke West");
  EXPECT_EQ(p.Street, "Hauptstr. 1");
  EXPECT_EQ(p.ZIP, "10115");
  EXPECT_EQ(p.City, "Berlin");
  EXPECT_EQ(firstNonEmptyString({"", "b", "c"}), "b");
  EXPECT_EQ(firstNonEmptyString({"", ""}), "");
}

}  // namespace
}  // namespace veltrano::app
