/*
 * Drives StockWriteService with and without a writer and checks which error code comes back and
 * whether the change reached the writer. RecordingWriter plays the shop's part: it keeps what it
 * receives and returns its answer field, which a test can set beforehand. The offline and
 * adjustment helpers build changes that differ in price, or in quantity, reason and note.
 */
#include "server/internal/domain/inventory/stock_writes.h"

#include <variant>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::inventory {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apo-1");

// Records what reaches the shop and answers with a chosen error.
class RecordingWriter final : public StockWriter {
 public:
  Error SetAvailability(const Context&, const tenant::ID& pharmacy, const AvailabilityChange& change) override {
    pharmacies.push_back(pharmacy);
    availability.push_back(change);
    return answer;
  }
  Error AdjustStock(const Context&, const tenant::ID& pharmacy, const StockAdjustment& adjustment) override {
    pharmacies.push_back(pharmacy);
    adjustments.push_back(adjustment);
    return answer;
  }

  std::vector<tenant::ID> pharmacies;
  std::vector<AvailabilityChange> availability;
  std::vector<StockAdjustment> adjustments;
  // A default Error means success, so a test that sets nothing sees its write accepted.
  Error answer;
};

AvailabilityChange offline(std::int64_t cents) {
  return {"p-1", Kind::kFlower, Availability::kOffline, PricePerGram(cents)};
}

// Takes the reason as a plain number so that values without an enumerator, such as 5 and 12, can
// be passed.
StockAdjustment adjustment(std::int64_t mg, int reason, std::string note = "") {
  return {"p-1", Kind::kFlower, "CH-1", Grams(mg), static_cast<AdjustmentReason>(reason), std::move(note)};
}

TEST(StockWritesTest, ValidationAndRefusal) {
  using Change = std::variant<AvailabilityChange, StockAdjustment>;
  // Rows with two faults fix the order of the checks: -1 with reason 5 reports the range, and
  // without a writer the absence code wins over both.
  const struct {
    const char* name;
    bool writer;
    std::string absence;
    Change change;
    std::string wantCode;  // empty: handed to the writer
  } cases[] = {
      {"offline with a price", true, "", offline(1'250), ""},
      {"offline without a price", true, "", offline(0), "validation.required"},
      {"no availability", true, "", AvailabilityChange{"p-1", Kind::kFlower, Availability::kNone, PricePerGram(1)},
       "validation.required"},
      {"blank product", true, "", AvailabilityChange{"  ", Kind::kFlower, Availability::kOnline, PricePerGram(1)},
       "validation.required"},
      {"stock 0 at stocktaking", true, "", adjustment(0, 9), ""},
      {"reason 5", true, "", adjustment(0, 5), "validation.required"},
      {"reason 12", true, "", adjustment(0, 12), "validation.required"},
      {"reason 6 with a blank note", true, "", adjustment(1'000, 6, "  "), "validation.required"},
      {"reason 6 with a note", true, "", adjustment(1'000, 6, "Waage defekt"), ""},
      {"below 0, valid reason", true, "", adjustment(-1, 9), "validation.out_of_range"},
      {"below 0, invalid reason", true, "", adjustment(-1, 5), "validation.out_of_range"},
      {"blank charge", true, "", StockAdjustment{"p-1", Kind::kFlower, " ", Grams(0), AdjustmentReason::kReturn, ""},
       "validation.required"},
      {"no writer, no code, invalid change", false, "", adjustment(-1, 5), "inventory.write_disabled"},
      {"no writer, no code", false, "", offline(0), "inventory.write_disabled"},
      {"no writer, unsupported", false, "inventory.write_unsupported", offline(1), "inventory.write_unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created even when the service gets none, so that the count of handed changes can be read in
    // both cases.
    auto writer = std::make_shared<RecordingWriter>();
    const StockWriteService service(c.writer ? writer : nullptr, c.absence);
    EXPECT_EQ(service.Enabled(), c.writer);
    const Error err = std::visit(
        [&](const auto& change) -> Error {
          // The branch is picked at compile time because each service method accepts one change
          // type.
          if constexpr (std::is_same_v<std::decay_t<decltype(change)>, AvailabilityChange>) {
            return service.SetAvailability(Context(), kPharmacy, change);
          } else {
            return service.AdjustStock(Context(), kPharmacy, change);
          }
        },
        c.change);
    // One change per run, so the sum is 1 when it was handed over and 0 when it was refused.
    const std::size_t handed = writer->availability.size() + writer->adjustments.size();
    if (c.wantCode.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(handed, 1u);
    } else {
      const auto app = apperr::From(err);
      // app is dereferenced below, so a missing code has to end the test here.
      ASSERT_TRUE(app) << err.Text();
      EXPECT_EQ(app->Code(), c.wantCode);
      EXPECT_TRUE(app->Params().empty());
      EXPECT_EQ(handed, 0u);
    }
  }
}

TEST(StockWritesTest, TheWriterGetsThePharmacyAndChangeAndItsErrorComesBack) {
  auto writer = std::make_shared<RecordingWriter>();
  const StockWriteService service(writer, "inventory.write_disabled");
  EXPECT_FALSE(service.Refusal());
  // A plain error rather than an apperr code, to show that the service returns it as it is.
  writer->answer = errors::New("shop said no");
  const StockAdjustment a = adjustment(2'500, 11);
  EXPECT_EQ(service.AdjustStock(Context(), tenant::ID(), a), writer->answer);  // the writer checks the pharmacy
  ASSERT_EQ(writer->adjustments.size(), 1u);
  EXPECT_EQ(writer->pharmacies[0], tenant::ID());
  EXPECT_EQ(writer->adjustments[0].Quantity, a.Quantity);
  EXPECT_EQ(writer->adjustments[0].Charge, "CH-1");
}

TEST(StockWritesTest, WireValues) {
  EXPECT_EQ(WireValue(AdjustmentReason::kFillingDifference), 11);
  EXPECT_EQ(WireValue(Availability::kOnline), 1);
  EXPECT_EQ(WireValue(Availability::kOffline), 4);
  // 3 is expected to fall back to 0, as a value with no wire number.
  EXPECT_EQ(WireValue(static_cast<Availability>(3)), 0);
  // Runs one step past both ends of the range, so 0 and 12 are covered as well as the gap at 5.
  for (int r = 0; r <= 12; ++r)
    EXPECT_EQ(ValidReason(static_cast<AdjustmentReason>(r)), r >= 1 && r <= 11 && r != 5) << r;
}

}  // namespace
}  // namespace veltrano::inventory
