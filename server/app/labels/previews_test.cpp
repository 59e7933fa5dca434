/*
 * Covers the designer previews with in-memory sources, then builds them once over a real store.
 * The fixture wires fakes into a labelPreviews, and tests change the fakes' rows, batches or
 * errors before calling Records, Content or Draw. Read counters show which sources a call touched,
 * and kOutage stands for a failure that must reach the caller unchanged, in contrast to the
 * not-found answers.
 */
#include "server/app/labels/previews.h"

#include <gtest/gtest.h>

#include "server/app/documents/capturedlog_test.h"
#include "server/app/documents/sourcefakes_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/documents/pdftest/pdftest.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

namespace bp = batchproduction;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-designer");
const Error kOutage = errors::New("store: connection lost");

class fakeOffice final : public httpapi::OfficeOrderReader {
 public:
  // Starts as a successful empty list; a test may assign rows or a failure.
  Result<std::vector<orders::OfficeRow>> rows = std::vector<orders::OfficeRow>{};
  Result<std::vector<orders::OfficeRow>> OfficeOrders(const Context&, const tenant::ID&, const orders::OfficeFilter&,
                                                      time::Time) override {
    return rows;
  }
};

class fakeBatches final : public previewBatches {
 public:
  std::vector<bp::Batch> stored;
  Error fail;
  // List and Get share this counter, so 0 proves the batches were not touched in any way.
  int reads = 0;
  Result<std::vector<bp::Batch>> List(const Context&, const tenant::ID&) override {
    ++reads;
    if (fail) return Fail(fail);
    return stored;
  }
  Result<std::optional<bp::Batch>> Get(const Context&, const tenant::ID&, const bp::Nr& nr) override {
    ++reads;
    if (fail) return Fail(fail);
    for (const auto& b : stored) {
      if (b.Nr == nr) return std::optional<bp::Batch>(b);
    }
    // An unknown batch is a success without a value, the answer that values must turn into not
    // found by itself.
    return std::optional<bp::Batch>();
  }
};

// Counts its lookups, which shows when a preview asks for the logo image at all.
class fixedLogo final : public labelLogoSource {
 public:
  int reads = 0;
  std::shared_ptr<const documents::pngdecode::Image> LabelLogo(const Context&, const tenant::ID&) override {
    ++reads;
    return std::make_shared<const documents::pngdecode::Image>(documents::pngdecode::Image{1, 1, "\xff\xff\xff", ""});
  }
};

// Orders for the patient labels; an unknown order is the weighing domain's refusal, "outage" fails outright.
class fakeOrders final : public weighing::OrderSource {
 public:
  Result<weighing::Order> Order(const Context&, const tenant::ID&, const weighing::OrderNumber& number) override {
    if (number.String() == "outage") return Fail(kOutage);
    if (number.String() != "1001") return Fail(weighing::kErrOrderUnknown);
    weighing::Order o;
    o.Number = number;
    o.Customer = {"Erika", "Muster"};
    weighing::Item i;
    i.Name = "Bedrocan";
    i.Kind = weighing::Kind::kFlowers;
    i.Target = weighing::Mass(10000);
    i.TargetStated = true;
    o.Items = {i};
    return o;
  }
};

// The number is dereferenced without a check, so callers must pass one that ParseNr accepts.
bp::Batch batch(std::string nr, std::string product) {
  bp::Batch b;
  b.Nr = *bp::ParseNr(nr);
  b.Product.Name = std::move(product);
  b.Product.Kind = bp::Kind::kFlower;
  b.FillWeight = bp::Milligrams(5000);
  b.PackageCount = 4;
  b.ProducedAt = at("2025-03-01T08:00:00Z");
  b.UsableUntil = at("2025-09-01T08:00:00Z");
  return b;
}

// The minute alone orders the rows, since they all share one hour; it therefore has to stay
// between 0 and 59. A false read marks a row whose details are missing and which must not be
// listed.
orders::OfficeRow row(std::string number, int minute, bool read, std::string first = "Erika",
                      std::string last = "Muster") {
  orders::OfficeRow r;
  r.Number = *orders::ParseOrderNumber(number);
  r.CreatedAt = time::Date(2025, 3, 5, 10, minute, 0);
  r.DetailRead = read;
  r.FirstName = std::move(first);
  r.LastName = std::move(last);
  return r;
}

// Wires every source except shelfLife, so patient labels are filled with the default period. The
// logos callback keeps a pointer to the fixture, which is why a fixture is used in place and must
// not be copied or moved.
struct fixture {
  std::shared_ptr<fakeOffice> office = std::make_shared<fakeOffice>();
  std::shared_ptr<fakeBatches> batches = std::make_shared<fakeBatches>();
  std::shared_ptr<fixedLogo> logo = std::make_shared<fixedLogo>();
  int storedLogoReads = 0;
  labelPreviews previews;

  fixture() {
    previews.office = office;
    // The third argument, the logo source, is null, so the fixedLogo counter holds only the
    // lookups made by the previews themselves.
    previews.labels = newPatientLabels(
        std::make_shared<fakeOrders>(), std::make_shared<fakeLetterhead>(), nullptr,
        [] { return at("2025-03-05T10:00:00Z"); }, berlin(), nullptr, nullptr, nullptr, nullptr);
    previews.batches = batches;
    previews.letterhead = std::make_shared<fakeLetterhead>();
    previews.logo = logo;
    previews.logos = [this](const Context&, const tenant::ID&) -> Result<std::optional<repository::settings::Logo>> {
      // Counted apart from the logo image: this reader serves the address in Content, the other
      // one the drawing.
      ++storedLogoReads;
      repository::settings::Logo l;
      l.ContentType = "image/png";
      l.Body = "PNG!";
      return std::optional<repository::settings::Logo>(l);
    };
    previews.loc = berlin();
    previews.now = [] { return at("2025-03-05T10:00:00Z"); };
  }
};

// Gives the code of an application error and the plain text of any other, so one expected string
// can stand for both a not-found and an outage.
std::string codeOf(const Error& err) {
  if (auto a = apperr::From(err)) return a->Code();
  return err.Text();
}

// Of 48 read orders the three of minute 50 come first, which leaves 27 places for the 45 numbered
// 2000 to 2044: from 2044 down to 2018.
TEST(LabelPreviews, PatientRecordsAreTheThirtyNewestReadOrders) {
  fixture f;
  std::vector<orders::OfficeRow> rows;
  // Minutes 0 to 44 rise with the number, so the highest number is the newest.
  for (int i = 0; i < 45; ++i) rows.push_back(row(std::to_string(2000 + i), i, true));
  rows.push_back(row("9998", 59, false));  // newest, but its details were never read
  rows.push_back(row("9999", 58, false));
  // Three orders of one minute keep the order the office gave them.
  rows.push_back(row("3001", 50, true, "  ", " "));
  // The missing last name leaves a blank after "Jörg", which the caption must not show.
  rows.push_back(row("3002", 50, true, "Jörg", ""));
  rows.push_back(row("3003", 50, true));
  f.office->rows = rows;
  auto records = f.previews.Records(Context(), kPharmacy, "patient");
  ASSERT_TRUE(records) << records.error().Text();
  ASSERT_EQ(records->size(), 30u);
  EXPECT_EQ((*records)[0], (plugin::LabelRecord{"3001", "3001"}));
  EXPECT_EQ((*records)[1], (plugin::LabelRecord{"3002", "3002 · Jörg"}));
  EXPECT_EQ((*records)[2], (plugin::LabelRecord{"3003", "3003 · Erika Muster"}));
  EXPECT_EQ((*records)[3].ID, "2044");
  EXPECT_EQ(records->back().ID, "2018");

  // Installed only now, so the log holds just what the failing list writes.
  CapturedLog logs;
  f.office->rows = Fail(kOutage);
  auto none = f.previews.Records(Context(), kPharmacy, "patient");
  ASSERT_TRUE(none) << "a failing order list costs only the real records";
  EXPECT_TRUE(none->empty());
  ASSERT_EQ(logs.Records().size(), 1u);
  EXPECT_EQ(logs.Records()[0].message, kPreviewOrdersUnlisted);

  // A second fixture, because the first one's office is still set and now fails.
  fixture unwired;
  unwired.previews.office = nullptr;
  EXPECT_TRUE(unwired.previews.Records(Context(), kPharmacy, "patient")->empty());
  // The failing office of this fixture is not asked for a prescription, so the answer is empty
  // without a warning.
  EXPECT_TRUE(f.previews.Records(Context(), kPharmacy, "prescription")->empty());
}

// The batches run from B-100 to B-134 and keep their listed order, so the thirtieth is B-129 and
// the last five are left out.
TEST(LabelPreviews, StockRecordsAreTheFirstThirtyBatches) {
  fixture f;
  for (int i = 0; i < 35; ++i) f.batches->stored.push_back(batch("B-" + std::to_string(100 + i), "Bedrocan"));
  auto records = f.previews.Records(Context(), kPharmacy, "stock-bulk");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 30u);
  EXPECT_EQ(records->front(), (plugin::LabelRecord{"B-100", "B-100 · Bedrocan"}));
  EXPECT_EQ(records->back().ID, "B-129");

  f.batches->fail = kOutage;
  // Unlike the order list, a failing batch list is returned to the caller.
  EXPECT_TRUE(errors::Is(f.previews.Records(Context(), kPharmacy, "stock").error(), kOutage));
}

// Separates the two kinds of failure: whatever does not name a label that can be shown is not
// found, and a source that cannot be read keeps its own error.
TEST(LabelPreviews, ContentAnswersNotFoundForUnknownRecordsAndPassesOutages) {
  struct tc {
    std::string name;
    labellayout::Kind kind;
    std::string record;
    Error batchesFail;
    std::string want;
  };
  // "b 1" fails while the number is parsed, "B-404" is a proper number that is not stored, and
  // order 4711 is refused by the order source; all three end in the same code. The outage rows
  // expect the exact text of kOutage, so wording added on the way would fail them.
  const std::vector<tc> cases = {
      {"unknown kind", "poster", "", {}, "resource.not_found"},
      {"unknown batch", "stock", "B-404", {}, "resource.not_found"},
      {"no batch number", "stock", "b 1", {}, "resource.not_found"},
      {"batch store outage", "stock", "B-100", kOutage, kOutage.Text()},
      {"prescription with a record", "prescription", "1001", {}, "resource.not_found"},
      {"refused patient label", "patient", "4711", {}, "resource.not_found"},
      {"patient order outage", "patient", "outage", {}, kOutage.Text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps one case's batch failure out of the next.
    fixture f;
    f.batches->stored = {batch("B-100", "Bedrocan")};
    f.batches->fail = c.batchesFail;
    auto got = f.previews.Content(Context(), kPharmacy, c.kind, c.record);
    ASSERT_FALSE(got);
    EXPECT_EQ(codeOf(got.error()), c.want);
  }
}

TEST(LabelPreviews, ContentOfSamplesAndRecords) {
  fixture f;
  f.batches->stored = {batch("B-100", "Bedrocan")};
  auto samples = f.previews.Content(Context(), kPharmacy, "stock", "");
  ASSERT_TRUE(samples) << samples.error().Text();
  // The four bytes of "PNG!" encode as "UE5H" for the first three and "IQ==" for the one left
  // over.
  EXPECT_EQ(samples->LogoURL, "data:image/png;base64,UE5HIQ==");
  // The stock kind has a logo field, so even its samples look the logo up.
  EXPECT_EQ(f.logo->reads, 1);

  auto stock = f.previews.Content(Context(), kPharmacy, "stock", "B-100");
  ASSERT_TRUE(stock) << stock.error().Text();
  EXPECT_EQ(stock->LogoURL, "") << "a record's content carries no logo address";
  EXPECT_EQ(f.logo->reads, 2) << "a batch label always looks its logo up";
  bool named = false;
  for (const auto& [binding, lines] : stock->Values.Lines) {
    // It is enough that one line of any binding holds the batch number; which binding shows it is
    // left open.
    for (const auto& line : lines) named |= line.find("B-100") != std::string::npos;
  }
  EXPECT_TRUE(named);

  auto patient = f.previews.Content(Context(), kPharmacy, "patient", "1001");
  ASSERT_TRUE(patient) << patient.error().Text();
  EXPECT_FALSE(patient->Values.Lines.empty());
  // Still 1 from the samples above: neither the batch nor the order made Content read the stored
  // logo.
  EXPECT_EQ(f.storedLogoReads, 1);
}

// The kind is checked before the record is resolved, so B-100, which is not stored here, never
// becomes a not-found and both counters stay at 0.
TEST(LabelPreviews, DrawRefusesAnUnknownKindBeforeReading) {
  fixture f;
  labellayout::Layout layout = labellayout::Standard("stock");
  layout.Kind = "poster";
  auto got = f.previews.Draw(Context(), kPharmacy, "B-100", layout);
  EXPECT_TRUE(errors::Is(got.error(), documents::label::ErrBreaksRules));
  EXPECT_EQ(f.batches->reads, 0);
  EXPECT_EQ(f.logo->reads, 0);
}

TEST(LabelPreviews, AStockPreviewDrawsTheBatch) {
  if (!documents::pdftest::HaveTools()) GTEST_SKIP() << documents::pdftest::kMissingTools;
  fixture f;
  f.batches->stored = {batch("CH-250301-D07", "Bedrocan")};
  auto pdf = f.previews.Draw(Context(), kPharmacy, "CH-250301-D07", labellayout::Standard("stock"));
  ASSERT_TRUE(pdf) << pdf.error().Text();
  const auto reading = documents::pdftest::Read(*pdf);
  EXPECT_TRUE(reading.Valid) << reading.Check;
  // Missing gives back the texts it did not find, so a failure names them.
  EXPECT_EQ(documents::pdftest::Missing(documents::pdftest::Squeezed(reading.Text), {"CH-250301-D07", "Bedrocan"}),
            std::vector<std::string>{});
}

// The print fault is wrapped, so it is recognised only by searching the error chain; an error
// without one in its chain passes through as it came.
TEST(NotFoundUnlessOutage, PrintFaultsAreNotFoundOutagesPass) {
  EXPECT_EQ(codeOf(notFoundUnlessOutage(Error())), "resource.not_found");
  EXPECT_EQ(codeOf(notFoundUnlessOutage(errors::Errorf("labels: %w", printing::Error("order.not_found")))),
            "resource.not_found");
  EXPECT_TRUE(errors::Is(notFoundUnlessOutage(kOutage), kOutage));
}

// Supplies store_ and tenant_ for the test that goes through the real repositories.
class PreviewsOverTheStore : public store::postgres::fixture::AppStoreTest {};

TEST_F(PreviewsOverTheStore, BuiltOverOneStoreWithAClock) {
  // The clock is present here, so the missing store alone causes the panic.
  EXPECT_THROW(labelPreviewsOf(nullptr, nullptr, nullptr, std::make_shared<time::FakeClock>(), std::nullopt), Panic);
  // The reverse case: with a store but no clock the result is a null pointer, not a panic.
  EXPECT_EQ(labelPreviewsOf(store_, nullptr, nullptr, nullptr, std::nullopt), nullptr);
  auto previews = labelPreviewsOf(store_, nullptr, nullptr, std::make_shared<time::FakeClock>(), std::nullopt);
  ASSERT_NE(previews, nullptr);
  // Null integrations leave the order chain empty, and no patient labels are built from an empty
  // chain; batches and samples work all the same, as the calls below show.
  EXPECT_EQ(previews->labels, nullptr) << "no patient labels without local order details";
  auto records = previews->Records(Context(), tenant_, "stock");
  ASSERT_TRUE(records) << records.error().Text();
  EXPECT_TRUE(records->empty());
  auto samples = previews->Content(Context(), tenant_, "stock", "");
  ASSERT_TRUE(samples) << samples.error().Text();
  EXPECT_EQ(samples->LogoURL, "") << "nothing stored, no address";
}

}  // namespace
}  // namespace veltrano::app
