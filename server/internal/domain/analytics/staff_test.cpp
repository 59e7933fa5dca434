/*
 * Checks the staff report against figures worked out by hand, from the name and batch helpers up
 * to whole reports. The small cases pin the limits of a usable name and the splitting of batch
 * numbers; the larger ones run AggregateStaff over records built by rec and compare rows, order
 * and totals. The last test fills the lists beyond their cap and then switches operators off.
 */
#include "server/internal/domain/analytics/staff.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace veltrano::analytics {
namespace {

// One time goes into both SignedAt and RecordedAt, so signer and operator rows take their latest
// time from the same text.
ProtocolRecord rec(std::string signer, std::string op, std::string batch, Num grams, const std::string& at = "") {
  return ProtocolRecord{.SignedBy = std::move(signer),
                        .SignedAt = at,
                        .RecordedAt = at,
                        .BatchNumber = std::move(batch),
                        .MeasuredGrams = grams,
                        .OperatorName = std::move(op)};
}

TEST(StaffReport, NamesAndFlowers) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const std::vector<Case> names = {
      {"  Anna Schmidt \t", "Anna Schmidt"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Anna\x01", std::nullopt},
      {"An\u200bna", std::nullopt},  // zero-width space: a format character
      {"An\xffna", std::nullopt},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::nullopt},
      {"\u00c4" + std::string(79, 'a'), "\u00c4" + std::string(79, 'a')},  // code points, not bytes
  };
  for (const Case& c : names) EXPECT_EQ(detail::normalizeOperatorName(c.in), c.want) << c.in;

  EXPECT_EQ(detail::flowerCount("B-1, B-2/B-3", false), 3);
  // Separators alone yield no piece, so only the weighing makes this one flower.
  EXPECT_EQ(detail::flowerCount(" \t\n\r,;+/|", true), 1);
  EXPECT_EQ(detail::flowerCount("A+B;C|D", false), 4);
  EXPECT_EQ(detail::flowerCount("", true), 1);
  EXPECT_EQ(detail::flowerCount("", false), 0);
}

TEST(StaffReport, CountsProtocolsAndSigners) {
  // The last record is older than Anna's first, so her latest time must stay at 1 March.
  const std::vector<ProtocolRecord> records = {
      rec("Anna", "Max", "B-1, B-2/B-3", NewNum(0.0005), "2024-03-01T10:00:00Z"),
      rec("anna", "max", "", NewNum(0), "2024-03-02T10:00:00Z"),
      rec("  ", "MAX", "", Num(), "2024-03-03T10:00:00Z"),
      rec("Bob\x07", std::string(81, 'o'), "X", Num(), "2024-03-04T10:00:00Z"),
      rec("Anna", "  ", "", Num(), "2024-02-01T10:00:00Z"),
  };
  const StaffReport r = AggregateStaff(records, {{"Lena", "2024-03-05"}}, true);
  EXPECT_EQ(r.Fillings, 5);
  // A measured 0 counts as weighed; only an unset amount does not.
  EXPECT_EQ(r.Weighed, 2);
  EXPECT_EQ(r.Flowers, 3 + 1 + 0 + 1 + 0);
  EXPECT_EQ(r.Grams, 0.001);   // 0.0005 rounds up
  EXPECT_EQ(r.Signatures, 4);  // the blank signer is not counted, the one with a control character is
  // Anna and Unbekannt tie at 2 and go by name; the lower-case anna is a signer of her own.
  EXPECT_EQ(r.Pharmacists, (std::vector<PharmacistRow>{{"Anna", 2, "2024-03-01T10:00:00Z"},
                                                       {"Unbekannt", 2, "2024-03-04T10:00:00Z"},
                                                       {"anna", 1, "2024-03-02T10:00:00Z"}}));
  // One operator row for the three spellings, named as first seen; the 81-character name is left out.
  EXPECT_EQ(r.Operators, (std::vector<OperatorRow>{{"Max", 3, 4, 0.001, 2, "2024-03-03T10:00:00Z"}}));
  EXPECT_EQ(r.OperatorsSkipped, 0);
  EXPECT_TRUE(r.OperatorsIncluded);
  EXPECT_EQ(r.ShippingTotal, 1);
}

TEST(StaffReport, RowCaps) {
  std::vector<ProtocolRecord> records;
  for (int i = 0; i < 51; ++i) {
    // Operator 0 fills twice, so it leads; the others tie and go by name.
    const int times = i == 0 ? 2 : 1;
    for (int k = 0; k < times; ++k) records.push_back(rec("Anna", Sprintf("op%02d", i), "B", NewNum(1)));
  }
  std::vector<ShippingRecord> shipments;
  for (int i = 0; i < 60; ++i) shipments.push_back({Sprintf("Ship%02d", i), Sprintf("2024-03-%02d", i % 28 + 1)});
  // The lower-case spelling joins the Ship59 row, raising it to 2 and its time from 2024-03-04 to
  // 2024-03-30.
  shipments.push_back({"ship59", "2024-03-30"});
  // A lone control character is no usable name, so this shipment is missing from the total of 61.
  shipments.push_back({"\x01", "2024-03-30"});

  const StaffReport r = AggregateStaff(records, shipments, true);
  ASSERT_EQ(r.Operators.size(), 50u);
  EXPECT_EQ(r.OperatorsSkipped, 1);
  EXPECT_EQ(r.Operators[0].Name, "op00");
  EXPECT_EQ(r.Operators[0].Fillings, 2);
  // op50 sorts last among the operators tied at one filling and is the row cut off.
  EXPECT_EQ(r.Operators[49].Name, "op49");
  ASSERT_EQ(r.Shipping.size(), 50u);
  EXPECT_EQ(r.ShippingTotal, 61);
  EXPECT_EQ(r.Shipping[0], (ShippingRow{"Ship59", 2, "2024-03-30"}));
  EXPECT_EQ(r.Shipping[1].Name, "Ship00");

  const StaffReport off = AggregateStaff(records, shipments, false);
  EXPECT_FALSE(off.OperatorsIncluded);
  EXPECT_TRUE(off.Operators.empty());
  EXPECT_TRUE(off.Shipping.empty());
  EXPECT_EQ(off.ShippingTotal, 0);
  EXPECT_EQ(off.OperatorsSkipped, 0);
  // Fillings do not depend on the switch: 2 for op00 and 1 for each of the other 50.
  EXPECT_EQ(off.Fillings, 52);
}

}  // namespace
}  // namespace veltrano::analytics
