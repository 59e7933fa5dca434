#include "server/internal/documents/documents.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::documents {
namespace {

TEST(Documents, PluginTypesParseByTheirExactWireKey) {
  auto t = RegisterPlugin("acme", "delivery-note");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->WireKey(), "plugin:acme/delivery-note");

  auto parsed = Parse("plugin:acme/delivery-note");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(*parsed, *t);
  auto [plugin, key, ok] = parsed->Plugin();
  EXPECT_TRUE(ok);
  EXPECT_EQ(plugin, "acme");
  EXPECT_EQ(key, "delivery-note");
  EXPECT_FALSE(std::get<2>(Builtin("label").Plugin()));

  for (const char* text : {"plugin:ACME/delivery-note", " plugin:acme/delivery-note", "plugin:acme/delivery-note ",
                           "plugin:acme", "acme/delivery-note", ""}) {
    auto bad = Parse(text);
    ASSERT_FALSE(bad) << text;
    const auto* unknown = errors::As<UnknownTypeError>(bad.error());
    ASSERT_NE(unknown, nullptr) << text;
    EXPECT_EQ(unknown->Text, text);
  }
  EXPECT_EQ(Parse("x\"y").error().Text(), R"(documents: unknown document type "x\"y")");

  UnregisterPlugin("acme");
  EXPECT_FALSE(Parse("plugin:acme/delivery-note"));
}

TEST(Documents, RegistrationRefusesUnusableNames) {
  for (auto [plugin, key] : std::vector<std::pair<std::string, std::string>>{
           {"", "k"}, {"p", ""}, {"a/b", "k"}, {"p", "k\n"}, {std::string(129, 'p'), "k"}}) {
    EXPECT_FALSE(RegisterPlugin(plugin, key)) << plugin << " " << key;
  }
}

TEST(Documents, RegistrationIsSafeWhileParsing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] {
      const std::string plugin = "p" + std::to_string(i);
      for (int n = 0; n < 200; ++n) {
        ASSERT_TRUE(RegisterPlugin(plugin, "doc"));
        EXPECT_TRUE(Parse("plugin:" + plugin + "/doc"));
        UnregisterPlugin(plugin);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(Parse("plugin:p0/doc"));
}

}  // namespace
}  // namespace veltrano::documents
