// The runner both contract suites of the package share: each case becomes a test of its own over a
// fresh subject from the factory, skipped when the factory gives none.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/format.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::stations::stationstest::detail {

// A pharmacy no other test of this process or of another one uses, so one database serves them all.
inline tenant::ID FreshPharmacy(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return tenant::MustParse(Sprintf("%s-%d-%d", prefix, static_cast<int>(::getpid()), ++counter));
}

template <class Subject>
using Case = void (*)(Subject&);

template <class Subject>
class ContractTest : public ::testing::Test {
 public:
  ContractTest(std::function<std::shared_ptr<Subject>()> factory, Case<Subject> body)
      : factory_(std::move(factory)), body_(body) {}
  void TestBody() override {
    std::shared_ptr<Subject> subject = factory_();
    if (!subject) GTEST_SKIP() << "nothing to test";
    body_(*subject);
  }

 private:
  std::function<std::shared_ptr<Subject>()> factory_;
  Case<Subject> body_;
};

template <class Subject>
void RegisterCases(const std::string& suite, const std::function<std::shared_ptr<Subject>()>& factory,
                   std::span<const std::pair<const char*, Case<Subject>>> cases) {
  for (const auto& [name, body] : cases) {
    ::testing::RegisterTest(suite.c_str(), name, nullptr, nullptr, __FILE__, __LINE__,
                            [factory, body]() -> ::testing::Test* { return new ContractTest<Subject>(factory, body); });
  }
}

}  // namespace veltrano::stations::stationstest::detail
