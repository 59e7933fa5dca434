/*
 * Runs key validation over a table of small changes to one valid key. Each row alters a single
 * part, so a failure points at the rule for that part. Refusals are matched by the wrapped error's
 * identity and not by its text.
 */
#include "server/internal/repository/printing/key.h"

#include <gtest/gtest.h>

namespace veltrano::repository::printing {
namespace {

// The workstation is left empty on purpose, so the "valid" row also proves that this part may be
// missing.
PrintAttemptKey Valid() { return PrintAttemptKey{"0123456789abcdef0123456789abcdef", "dev-1", "", "u-1", "g-1"}; }

TEST(PrintAttemptKey, Validate) {
  const struct {
    const char* name;
    // The rows' lambdas capture nothing, which is what lets them convert to this plain function
    // pointer.
    void (*change)(PrintAttemptKey&);
    bool ok;
  } cases[] = {
      {"valid", [](PrintAttemptKey&) {}, true},
      {"with workstation", [](PrintAttemptKey& k) { k.Workstation = "Kasse 2 – Labor"; }, true},
      {"identity of 128 bytes", [](PrintAttemptKey& k) { k.UserID = std::string(128, 'u'); }, true},
      {"id of 31", [](PrintAttemptKey& k) { k.ID.pop_back(); }, false},
      {"id of 33", [](PrintAttemptKey& k) { k.ID += "0"; }, false},
      {"upper-case id", [](PrintAttemptKey& k) { k.ID[10] = 'A'; }, false},
      {"identity of 129 bytes", [](PrintAttemptKey& k) { k.UserID = std::string(129, 'u'); }, false},
      {"trailing blank", [](PrintAttemptKey& k) { k.DeviceID += " "; }, false},
      {"leading no-break space", [](PrintAttemptKey& k) { k.Generation = "\u00a0g"; }, false},
      {"empty device", [](PrintAttemptKey& k) { k.DeviceID.clear(); }, false},
      {"blank workstation", [](PrintAttemptKey& k) { k.Workstation = " "; }, false},
      {"C1 control", [](PrintAttemptKey& k) { k.UserID = "u\u0085x"; }, false},
      {"DEL", [](PrintAttemptKey& k) { k.UserID = "u\x7fx"; }, false},
      {"invalid UTF-8", [](PrintAttemptKey& k) { k.Generation = "g\xff"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new key for each row keeps one row's change from reaching the next.
    PrintAttemptKey k = Valid();
    c.change(k);
    Error err = k.Validate();
    if (c.ok) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(errors::Is(err, kErrInvalidReceipt));
    }
  }
}

}  // namespace
}  // namespace veltrano::repository::printing
