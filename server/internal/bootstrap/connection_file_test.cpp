/*
 * Tests the connection file from export through strict reading to the swap of its authority. The
 * expected text is built by hand from the shared test listener, so the export is compared byte for
 * byte, and the reader's cases are small edits of that same text. Times are fixed or taken from
 * the certificates, so the results do not depend on the machine's clock.
 */
#include "server/internal/bootstrap/connection_file.h"

#include <gtest/gtest.h>

#include "server/internal/bootstrap/testprofiles.h"

namespace veltrano::bootstrap {
namespace {

using testing::CountingSource;
using testing::Listener;

const time::Time kNow = time::Date(2026, 6, 1);

// Writes each line feed as the two characters of its JSON escape; the rest of a PEM text needs no
// escaping.
std::string Escaped(std::string_view pem) {
  std::string out;
  for (char c : pem) c == '\n' ? out.append("\\n") : out.append(1, c);
  return out;
}

std::string File(std::string_view members) { return "{" + std::string(members) + "}"; }

// The members stand in the order in which the document writes its fields, which the byte
// comparison needs.
std::string Members(bool withDemo = false) {
  return std::string(withDemo ? R"("demo":false,)" : "") +
         R"("format":"veltrano-server-connection","version":1,"origin":"https://pharmacy.local:17483",)"
         R"("caCertificatePEM":")" +
         Escaped(Listener().CACertificatePEM.View()) + "\"";
}

TEST(ServerConnectionFileTest, ExportByteForByte) {
  auto file = ExportServerConnectionMode(Listener(), kNow, false);
  ASSERT_TRUE(file);
  // The flag is omitted when false, so this text has no demo member, while the one below starts
  // with it.
  EXPECT_EQ(*file, File(Members()));
  auto demo = ExportServerConnectionMode(Listener(), kNow, true);
  ASSERT_TRUE(demo);
  EXPECT_EQ(*demo, R"({"demo":true,)" + Members() + "}");

  auto d = ParseServerConnection(*demo, kNow);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Demo());
  EXPECT_EQ(d->Origin(), "https://pharmacy.local:17483");
  EXPECT_EQ(d->CACertificatePEM(), Listener().CACertificatePEM.View());

  const time::Time leafEnd = parseLeaf(Listener().CertificatePEM.View())->NotAfter();
  // A day after the leaf's end the material no longer serves, so the export is refused.
  EXPECT_EQ(ExportServerConnectionMode(Listener(), leafEnd + std::chrono::hours(24), false).error(), kErrProfile);
}

TEST(ServerConnectionFileTest, StrictReader) {
  const std::string good = File(Members());
  const std::string origin = R"("origin":"https://pharmacy.local:17483")";
  // Changes the first match only. The searched text must occur in the good file, since
  // std::string::replace throws when given the position of a failed find.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The two size cases pad with spaces, which JSON allows after the object, so only the length
  // differs. The null origin passes the member check as an empty text and is refused later, by the
  // origin check.
  struct Case {
    const char* name;
    std::string file;
    bool ok;
  } cases[] = {
      {"as exported", good, true},
      {"65536 bytes", good + std::string(65536 - good.size(), ' '), true},
      {"65537 bytes", good + std::string(65537 - good.size(), ' '), false},
      {"trailing line feed", good + "\n", true},
      {"spaces between tokens", replace(R"("version":1)", "\n  \"version\" : 1 "), true},
      {"demo false", File(Members(true)), true},
      {"origin twice", replace(origin, origin + "," + origin), false},
      {"Origin", replace(R"("origin")", R"("Origin")"), false},
      {"unknown member", replace(origin, origin + R"(,"note":"x")"), false},
      {"version 2", replace(R"("version":1)", R"("version":2)"), false},
      {"version 1.0", replace(R"("version":1)", R"("version":1.0)"), false},
      {"version as text", replace(R"("version":1)", R"("version":"1")"), false},
      {"format in capitals", replace("veltrano-server-connection", "VELTRANO-SERVER-CONNECTION"), false},
      {"demo as text", replace(R"("format")", R"("demo":"yes","format")"), false},
      {"trailing object", good + "{}", false},
      {"trailing text", good + "x", false},
      {"array", "[" + good + "]", false},
      {"null origin", replace(origin, R"("origin":null)"), false},
      {"no origin, with demo", replace(origin + ",", R"("demo":true,)"), false},
      {"invalid UTF-8", replace("https://pharmacy", "https://ph\xff"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(parseServerConnectionStructure(c.file)), c.ok);
  }
}

TEST(ServerConnectionFileTest, AuthorityChecks) {
  const std::string file = File(Members());
  const time::Time caEnd = parseServerCA(Listener().CACertificatePEM.View())->NotAfter();
  EXPECT_TRUE(parseServerConnectionStructure(file));
  // The end time itself still counts as valid; a day later the same file is refused, though its
  // structure has not changed.
  EXPECT_TRUE(ParseServerConnection(file, caEnd));
  EXPECT_EQ(ParseServerConnection(file, caEnd + std::chrono::hours(24)).error(), kErrProfile);
  EXPECT_EQ(ParseServerConnection(file, time::Time()).error(), kErrProfile);

  // A leaf in place of the authority fails the structure check.
  std::string leafFile = File(Members());
  // The PEM is searched for in its escaped form, as it stands in the file.
  const std::string ca = Escaped(Listener().CACertificatePEM.View());
  leafFile.replace(leafFile.find(ca), ca.size(), Escaped(Listener().CertificatePEM.View()));
  EXPECT_FALSE(parseServerConnectionStructure(leafFile));
}

TEST(ServerConnectionFileTest, Repin) {
  CountingSource random;
  // The new listener has a different origin, so the checks below can tell that only its authority
  // is taken over and that the origin and the demo flag stay.
  auto rotated = GenerateServerListener("0.0.0.0:1", "https://elsewhere.local", kNow, &random);
  ASSERT_TRUE(rotated);
  const std::string file = R"({"demo":true,)" + Members() + "}";

  auto repinned = RepinServerConnection(file, rotated->CACertificatePEM.View(), kNow);
  ASSERT_TRUE(repinned);
  auto d = ParseServerConnection(*repinned, kNow);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Demo());
  EXPECT_EQ(d->Origin(), "https://pharmacy.local:17483");
  EXPECT_EQ(d->CACertificatePEM(), rotated->CACertificatePEM.View());

  // A leaf is refused as the new authority even though it comes from the same listener.
  EXPECT_EQ(RepinServerConnection(file, rotated->CertificatePEM.View(), kNow).error(), kErrProfile);
  // An empty object is valid JSON but lacks the required members.
  EXPECT_EQ(RepinServerConnection("{}", rotated->CACertificatePEM.View(), kNow).error(), kErrProfile);
  // By 2050 the new authority is no longer valid, so the final reading of the swapped file fails.
  EXPECT_EQ(RepinServerConnection(file, rotated->CACertificatePEM.View(), time::Date(2050, 1, 1)).error(), kErrProfile);
}

}  // namespace
}  // namespace veltrano::bootstrap
