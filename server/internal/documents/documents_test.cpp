#include "server/internal/documents/documents.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::documents {
namespace {

TEST(Documents, PluginTypesParseByTheirExactWireKey) {
  auto t = RegisterPlugin("acme", "delivery-note");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->String(), "plugin:acme/delivery-note");

  auto parsed = Parse("plugin:acme/delivery-note");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(*parsed, *t);
  auto [plugin, key, ok] = parsed->Plugin();
  EXPECT_TRUE(ok);
  EXPECT_EQ(plugin, "acme");
  EXPECT_EQ(key, "delivery-note");
  EXPECT_FALSE(std::get<2>(kLabel.Plugin()));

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

TEST(Documents, TableHoldsTheBuiltInProfilesInOrder) {
  auto plugin = RegisterPlugin("tbl", "note");
  ASSERT_TRUE(plugin) << plugin.error().Text();
  std::vector<std::string> keys;
  for (Type t : Table()) {
    if (!std::get<2>(t.Plugin()) || t == *plugin) keys.push_back(t.String());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"label", "order-details-label", "protocol", "prescription", "invoice",
                                            "order-confirmation", "shipping-label", "barcode", "qr",
                                            "product-type-document", "plugin:tbl/note"}));
  for (Type t : Table()) {
    auto parsed = Parse(t.String());
    ASSERT_TRUE(parsed) << t.String();
    EXPECT_EQ(*parsed, t);
  }
  EXPECT_TRUE(plugin->BatchPrintable());
  EXPECT_FALSE(plugin->Canonical());
  EXPECT_EQ(RegisterPlugin("tbl", "note").value(), *plugin);
  UnregisterPlugin("tbl");

  // 6 and 0 have no profile.
  EXPECT_EQ(Type(6).String(), "");
  EXPECT_EQ(Type().String(), "");
  EXPECT_FALSE(Parse(""));
  for (Type t : {kLabel, kOrderDetailsLabel, kProtocol, kPrescription, kInvoice, kOrderConfirmation, kShippingLabel}) {
    EXPECT_TRUE(t.Canonical() && t.BatchPrintable()) << t.String();
  }
  for (Type t : {kBarcode, kQR, kProductTypeDocument, Type(6)}) {
    EXPECT_FALSE(t.Canonical() || t.BatchPrintable()) << t.String();
  }
}

TEST(Documents, StoredKeysNameOnlyTheLabel) {
  EXPECT_EQ(ParseStoredKey("etikett").value(), kLabel);
  for (const char* text : {"label", "protocol", "", "Etikett"}) EXPECT_FALSE(ParseStoredKey(text)) << text;
}

}  // namespace
}  // namespace veltrano::documents
