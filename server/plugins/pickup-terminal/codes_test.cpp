/*
 * Checks how storage codes are drawn, kept for an order and put on its label, with the random
 * source replaced so that every draw is known in advance. The free functions are compared with
 * fixed results, while the Codes tests run the terminal against a document store. CodeSource feeds
 * the draws and counts them, and that count tells a code read back from the store from a newly
 * drawn one. Position and count belong to one source object, so each test that may draw installs
 * its own before its first call.
 */
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/rand.h"
#include "server/plugin/answers.h"
#include "server/plugins/pickup-terminal/pluginfixture_test.h"
#include "server/plugins/pickup-terminal/terminal.h"

namespace veltrano::plugins::pickupterminal {
namespace {

// Random bytes that spell the given codes one draw after another (each draw reads four bytes), counted.
class CodeSource : public rand::Source {
 public:
  // The list must not be empty, because Read takes its position modulo the size.
  explicit CodeSource(std::vector<std::uint32_t> values) : values_(std::move(values)) {}
  Error Read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    // The list starts over when it runs out, so a single value stands for a source that repeats
    // the same code forever.
    const std::uint32_t v = values_.at(next_++ % values_.size());
    // The highest byte comes first: 42 is 0x0000002A and fills the buffer with 00 00 00 2A.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i % 4)));
    ++reads_;
    // Two draws meet here, so that both labels have drawn before either stores its code.
    if (meet_ > 0) {
      // Waiting releases mu_, which lets the second draw in. That draw raises reads_ to the limit,
      // wakes the first and passes its own wait at once. The time limit turns a second draw that
      // never comes into a failed read count instead of a hanging test.
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_ >= meet_; });
    }
    return {};
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // Call this before any thread draws: meet_ is written here without the lock.
  void MeetAt(int reads) { meet_ = reads; }

 private:
  // Guards next_ and reads_, which both drawing threads change.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint32_t> values_;
  std::size_t next_ = 0;
  int reads_ = 0;
  // Zero means that no draw waits for another.
  int meet_ = 0;
};

// Adds settings and a view of the stored code documents to the store fixture. Tests that only call
// storageCode, codeOfOrder or orderOf need no settings; label refuses to work without them.
class Codes : public testing::PluginStoreTest {
 protected:
  // Meant for the first save of a test, hence the 0 where a later save passes what loadSettings
  // returned. A failed assertion leaves only this helper, and the test goes on.
  void configure(std::string number, std::string name) {
    Settings s;
    s.CustomerNumber = std::move(number);
    s.CustomerName = std::move(name);
    ASSERT_TRUE(terminal_.saveSettings(ctx_, tenant_, 0, s).has_value());
  }
  // Lists code and order documents together, in the order the store returns them. A failed listing
  // is reported and gives an empty list, since a fatal assertion cannot be used in a function that
  // returns a value.
  std::vector<std::string> codeIDs() {
    auto page = host_.Documents().List(ctx_, tenant_, terminal_.codes, store::ListQuery{});
    EXPECT_TRUE(page.has_value());
    std::vector<std::string> ids;
    for (const store::Record& r : page.value_or(store::Page{}).Records) ids.push_back(r.ID);
    return ids;
  }
};

TEST(DrawCode, SixDigitsFromRejectionSampling) {
  // 4294000000 and above would favour the lower codes: drawn again.
  auto source = std::make_shared<CodeSource>(std::vector<std::uint32_t>{4294967295u, 4294000000u, 4293999999u, 42});
  const auto restore = rand::SetDefaultForTesting(source);
  Result<std::string> code = DrawCode();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, "999999");
  EXPECT_EQ(source->reads(), 3);
  code = DrawCode();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, "000042");
}

TEST(OrderDocumentID, IsTheHalfDigestOfTheNumber) {
  // Written out as a literal because the ID is the key of a stored document: a changed derivation
  // would no longer find the documents already saved.
  EXPECT_EQ(OrderDocumentID("1001"), "order-fe675fe7aaee830b6fed09b64e034f84");
}

TEST(MoneyText, RoundsTheDecimalsAndTheCents) {
  struct Case {
    double value;
    std::string money;
    std::optional<std::int64_t> cents;
  };
  // Text and cents round separately and may differ by one cent. 2.675 is held slightly below its
  // decimal value, so the text gives 2,67, yet times 100 it becomes 267.5 and rounds to 268.
  // 92233720368547758 is held as ...760, whose cents just exceed the 64-bit range.
  const std::vector<Case> cases = {
      {0, "0,00 EUR", 0},
      {0.125, "0,12 EUR", 13},  // the money text rounds the tie to even, the cents away from zero
      {2.675, "2,67 EUR", 268},
      {0.285, "0,28 EUR", 28},
      {12.5, "12,50 EUR", 1250},
      {1234.5, "1.234,50 EUR", 123450},
      {-0.0, "0,00 EUR", 0},
      {1000000.004, "1.000.000,00 EUR", 100000000},
      {1e17, "100.000.000.000.000.000,00 EUR", std::nullopt},  // 10^19 cents do not fit
      {92233720368547758.0, "92.233.720.368.547.760,00 EUR", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(MoneyText(c.value), c.money);
    EXPECT_EQ(Cents(c.value), c.cents);
  }
}

TEST(CodePayload, Golden) {
  // Unused positions stay in the payload as empty <> pairs, so that the later values keep their
  // places.
  EXPECT_EQ(CodePayload("12345", "Apotheke", "012345", "01234567 07654321", "1250"),
            "<<PTDMC><12345><><Apotheke><><><><><><012345><01234567 07654321><1250><PTDMC>>");
}

TEST_F(Codes, TheLabelCarriesAStableCode) {
  configure("12345", "Apotheke");
  auto source = std::make_shared<CodeSource>(std::vector<std::uint32_t>{12345, 777777});
  const auto restore = rand::SetDefaultForTesting(source);
  // The leading space and the repeated number are deliberate: the payload below holds each number
  // once, trimmed, in the order of first appearance.
  const plugin::DocumentOrder order{
      .Number = "1001", .Value = 12.5, .ValueKnown = true, .PZNs = {" 01234567", "07654321", "01234567"}};
  Result<plugin::Label> label = terminal_.label(ctx_, order);
  ASSERT_TRUE(label.has_value()) << label.error().Text();
  EXPECT_EQ(label->Title, "Abholautomat");
  ASSERT_EQ(label->Fields.size(), 3u);
  EXPECT_EQ(label->Fields[0].Caption, "Reservierungsnummer");
  EXPECT_EQ(label->Fields[0].Value, "1001");
  EXPECT_EQ(label->Fields[1].Caption, "Einlagerungscode");
  EXPECT_EQ(label->Fields[1].Value, "012345");
  EXPECT_EQ(label->Fields[2].Caption, "Bestellwert");
  EXPECT_EQ(label->Fields[2].Value, "12,50 EUR");
  EXPECT_EQ(label->Code, "<<PTDMC><12345><><Apotheke><><><><><><012345><01234567 07654321><1250><PTDMC>>");

  // The second label of the order shows the same code, without a draw.
  label = terminal_.label(ctx_, order);
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(label->Fields[1].Value, "012345");
  EXPECT_EQ(source->reads(), 1);

  // The code leads back to the order; other references stay as they are.
  struct Case {
    std::string orderField;
    std::string pickupCode;
    std::string want;
  };
  // Only a full six-digit match counts as a code. A known pickup code wins over the order field,
  // and an unknown one leaves that field as the answer.
  for (const Case& c : std::vector<Case>{{"012345", "", "1001"},
                                         {"01234", "", "01234"},
                                         {"0123456", "", "0123456"},
                                         {"2002", "012345", "1001"},
                                         {"2002", "999999", "2002"}}) {
    Result<std::string> got = terminal_.orderOf(ctx_, tenant_, c.orderField, c.pickupCode);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.orderField << " " << c.pickupCode;
  }
  Result<Found> found = terminal_.codeOfOrder(ctx_, tenant_, "1001");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->Exists);
  EXPECT_EQ(found->Value, "012345");
}

TEST_F(Codes, PZNsAllOrNothing) {
  configure("12345", "Apotheke");
  auto source = std::make_shared<CodeSource>(std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8});
  const auto restore = rand::SetDefaultForTesting(source);
  struct Case {
    std::vector<std::string> pzns;
    std::string want;
  };
  // One bad entry empties the whole list, even next to a good one: an inner space, 13 characters,
  // a blank, a payload delimiter or a non-ASCII letter. Twelve characters still pass.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"01234567", "0123 4567"}, ""},
      {{"01234567", "0123456789012"}, ""},
      {{"01234567", " "}, ""},
      {{"01234567", "0123<567"}, ""},
      {{"01234567", "0123\xC3\xA4"}, ""},
      {{"012345678912"}, "012345678912"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const plugin::DocumentOrder order{
        .Number = "P" + std::to_string(++n), .Value = 1, .ValueKnown = true, .PZNs = c.pzns};
    Result<plugin::Label> label = terminal_.label(ctx_, order);
    ASSERT_TRUE(label.has_value());
    const std::string& code = label->Code;
    // The value 1 is 100 cents, and matching through to the end of the payload pins the number
    // list to its place, even when it is empty.
    EXPECT_NE(code.find("<" + c.want + "><100><PTDMC>>"), std::string::npos) << code;
  }
}

TEST_F(Codes, RefusedLabelsDrawNoCode) {
  auto source = std::make_shared<CodeSource>(std::vector<std::uint32_t>{1});
  const auto restore = rand::SetDefaultForTesting(source);
  const plugin::DocumentOrder order{.Number = "1001", .Value = 5, .ValueKnown = true, .PZNs = {}};
  Result<plugin::Label> label = terminal_.label(ctx_, order);
  ASSERT_FALSE(label.has_value());
  EXPECT_EQ(plugin::CodeOf(label.error()), "plugin.not_configured");

  configure("12345", "");
  label = terminal_.label(ctx_, order);
  ASSERT_FALSE(label.has_value());
  EXPECT_EQ(plugin::CodeOf(label.error()), "plugin.not_configured");

  auto stored = terminal_.loadSettings(ctx_, tenant_);
  ASSERT_TRUE(stored.has_value());
  stored->second.CustomerName = "Apotheke";
  // The first half of the loaded pair goes back with the changed settings, in place of the 0 used
  // for the first save.
  ASSERT_TRUE(terminal_.saveSettings(ctx_, tenant_, stored->first, stored->second).has_value());
  // With the settings complete, the value is what refuses the label. 1e17 is finite and positive,
  // but its 10^19 cents do not fit 64 bits.
  for (const double value : {std::nan(""), std::numeric_limits<double>::infinity(), -0.01, 1e17}) {
    label =
        terminal_.label(ctx_, plugin::DocumentOrder{.Number = "1001", .Value = value, .ValueKnown = true, .PZNs = {}});
    ASSERT_FALSE(label.has_value());
    EXPECT_EQ(plugin::CodeOf(label.error()), "document.label_value_unknown") << value;
  }
  label = terminal_.label(ctx_, plugin::DocumentOrder{.Number = "1001", .Value = 5, .ValueKnown = false, .PZNs = {}});
  ASSERT_FALSE(label.has_value());
  EXPECT_EQ(plugin::CodeOf(label.error()), "document.label_value_unknown");
  // Covers all refusals above at once: each must come before the draw, or an order without a label
  // would hold a code.
  EXPECT_EQ(source->reads(), 0);
  EXPECT_TRUE(codeIDs().empty());
}

TEST_F(Codes, ATakenCodeIsDrawnAgainUpToEightTimes) {
  // The first order takes 111111. The second draws it again, finds it taken and gets 222222, which
  // makes three reads in all.
  auto source = std::make_shared<CodeSource>(std::vector<std::uint32_t>{111111, 111111, 222222});
  const auto restore = rand::SetDefaultForTesting(source);
  Result<std::string> first = terminal_.storageCode(ctx_, tenant_, "1001");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "111111");
  Result<std::string> second = terminal_.storageCode(ctx_, tenant_, "1002");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "222222");
  EXPECT_EQ(source->reads(), 3);

  // A fresh source starts its count at zero and offers only the taken code, so all eight attempts
  // fail.
  auto taken = std::make_shared<CodeSource>(std::vector<std::uint32_t>{111111});
  const auto again = rand::SetDefaultForTesting(taken);
  Result<std::string> none = terminal_.storageCode(ctx_, tenant_, "1003");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(errors::Is(none.error(), kErrNoFreeCode));
  EXPECT_EQ(taken->reads(), 8);
}

TEST_F(Codes, TwoLabelsOfOneOrderEndWithOneCode) {
  auto source = std::make_shared<CodeSource>(std::vector<std::uint32_t>{111111, 222222});
  // Without this meeting one thread could store its code before the other looks, and the race
  // would go untested.
  source->MeetAt(2);
  const auto restore = rand::SetDefaultForTesting(source);
  std::string codes[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      Result<std::string> code = terminal_.storageCode(ctx_, tenant_, "1001");
      EXPECT_TRUE(code.has_value());
      // Each thread writes only its own element and both are joined before the reads below, so the
      // array needs no lock.
      codes[i] = code.value_or("");
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(source->reads(), 2) << "both drew before either stored";
  EXPECT_EQ(codes[0], codes[1]);
  // Which thread stores first is left open, so either code may win, as long as both calls return
  // the same one.
  EXPECT_TRUE(codes[0] == "111111" || codes[0] == "222222") << codes[0];
  const std::vector<std::string> want = {"code-" + codes[0], OrderDocumentID("1001")};
  EXPECT_EQ(codeIDs(), want) << "the loser's code document is gone";
}

}  // namespace
}  // namespace veltrano::plugins::pickupterminal
