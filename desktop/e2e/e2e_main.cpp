// The main of the workstation end-to-end tests: a run in which every selected test skipped (not root,
// outside the fixture, a tool missing) ends with kSkipped, which CTest reports as not run.
#include <gtest/gtest.h>

namespace {
// SKIP_RETURN_CODE of both tests in desktop/e2e/CMakeLists.txt.
constexpr int kSkipped = 77;
}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (rc == 0 && run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count()) return kSkipped;
  return rc;
}
