/*
 * Runs a table of shop and prescription pairs through Selection::Check. Each refusal is matched by
 * its cause, and where a row gives a text, by the full message too, which pins the mode's spelling
 * and the order of the parts.
 */
#include "server/internal/integrations/sources/sources.h"

#include <gtest/gtest.h>

namespace veltrano::sources {
namespace {

TEST(SelectionCheck, Pairs) {
  using shop::Mode;
  struct Case {
    Mode shop;
    std::string prescriptions;
    Error want;  // empty: accepted
    // Empty: only the cause is compared.
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {Mode::kSimulated, "zerediva-interim", kErrFabricatedBesideLive,
            R"(sources: fabricated data beside a live source: shop "simulated", prescriptions "zerediva-interim")"},
           {Mode::kPartnerAPI, "simulator", kErrFabricatedBesideLive, ""},
           {Mode::kOff, "simulator", Error(), ""},
           {Mode::kPartnerAPI, "demo", kErrNoSource,
            R"(sources: the installation named no source: shop "partner-api", prescriptions "demo")"},
           // none is decided before the fabricated-beside-live rule
           {Mode::kNone, "zerediva-interim", kErrNoSource, ""},
           {Mode::kSimulated, "Simulator", kErrNoSource, ""},
           {Mode::kOff, "off", Error(), ""},
           {Mode::kSimulated, "simulator", Error(), ""},
           {Mode::kPartnerAPI, "zerediva-interim", Error(), ""},
           {Mode::kPartnerAPI, "off", Error(), ""},
       }) {
    const Error err = Selection{c.shop, c.prescriptions}.Check();
    // An accepted pair has no cause or text to compare, so the row ends here.
    if (!c.want) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    // Check wraps the cause with the pair it refused, so the test looks for it inside the error.
    EXPECT_TRUE(errors::Is(err, c.want)) << err.Text();
    if (!c.text.empty()) {
      EXPECT_EQ(err.Text(), c.text);
    }
  }
}

}  // namespace
}  // namespace veltrano::sources
