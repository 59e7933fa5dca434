/*
 * Pins down which scale commissioning messages count as valid and how they look as JSON. The
 * request cases are checked as they stand, while the answer cases start from a fresh valid answer,
 * change it and compare Valid() with the expected verdict. The same two sample answers feed the
 * encoding and round-trip tests, so editing a sample also means editing the literal JSON expected
 * there. The decoding tests show that parsing judges only the form of the text; whether the
 * message makes sense is left to a separate call of Valid().
 */
#include "server/internal/scalecommission/scalecommission.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/json/errors.h"

namespace veltrano::scalecommission {
namespace {

// The defaults give the plainest valid sniff, so a case names only what it is about. The braces
// fill Request by position, so reordering its members would break this helper.
Request Sniff(std::string port, bool sbi = false, std::string dialect = "") {
  return Request{"sniff", std::move(port), sbi, std::move(dialect)};
}

TEST(RequestTest, Valid) {
  struct Case {
    const char* name;
    Request req;
    bool valid;
  };
  // The literals with control characters are split because a hex escape takes in as many hex
  // digits as follow: "\x7f3" would be one escape, not DEL and then 3. The NUL case passes the
  // length 5, since without it the string would end after COM. Port length is counted in bytes,
  // 1024 being the last accepted.
  const Case cases[] = {
      {"ports", {"ports", "", false, ""}, true},
      {"ports with a port", {"ports", "/dev/ttyUSB0", false, ""}, false},
      {"ports with sbiOnly", {"ports", "", true, ""}, false},
      {"ports with a dialect", {"ports", "", false, "kcp"}, false},
      {"unknown action", {"scan", "", false, ""}, false},
      {"empty action", {"", "", false, ""}, false},
      {"sniff", Sniff("/dev/ttyUSB0"), true},
      {"sniff sbiOnly without dialect", Sniff("COM3", true), true},
      {"sniff sbiOnly with dialect", Sniff("COM3", true, "kcp"), false},
      {"sniff mtsics", Sniff("COM3", false, "mtsics"), true},
      {"sniff kcp", Sniff("COM3", false, "kcp"), true},
      {"sniff pnj", Sniff("COM3", false, "pnj"), true},
      {"sniff dialect sbi", Sniff("COM3", false, "sbi"), false},
      {"sniff dialect in capitals", Sniff("COM3", false, "KCP"), false},
      {"sniff without port", Sniff(""), false},
      {"port with leading blank", Sniff(" COM3"), false},
      {"port with trailing no-break space", Sniff("COM3\u00A0"), false},
      {"port with inner blank", Sniff("USB Serial"), true},
      {"port with a tab inside", Sniff("COM\t3"), false},
      {"port with DEL",
       Sniff("COM\x7f"
             "3"),
       false},
      {"port with a C1 control",
       Sniff("COM\u0085"
             "3"),
       false},
      {"port with NUL",
       Sniff(std::string("COM\0"
                         "3",
                         5)),
       false},
      {"port with invalid UTF-8", Sniff("COM\xff"), false},
      {"port with non-ASCII letters", Sniff("Waage-Küche"), true},
      {"port of 1024 bytes", Sniff(std::string(1024, 'a')), true},
      {"port of 1025 bytes", Sniff(std::string(1025, 'a')), false},
  };
  // EXPECT lets the remaining cases run after a failure, and the name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.req.Valid(), c.valid) << c.name;
}

// The numbers fit together: Hex holds twelve pairs of digits, which is Bytes, while Text and Lines
// hold the ten characters without the line ending.
SniffResult Probe() {
  SniffResult s;
  s.BaudRate = 9600;
  s.Probe = "mtsics-si";
  s.CommandHex = "53490d0a";
  s.Bytes = 12;
  s.Text = "S S 1.23 g";
  s.Hex = "53205320312e323320670d0a";
  s.Lines = {"S S 1.23 g"};
  s.Readable = true;
  return s;
}

Result SniffAnswer() {
  Result r;
  // Assigns only the Request part of the answer; Ports and Report stay unset until filled below.
  static_cast<Request&>(r) = Sniff("/dev/ttyUSB0");
  Report rep;
  // Must repeat the request's port, because a report for another port makes the answer invalid.
  rep.Port = "/dev/ttyUSB0";
  rep.Outcome = "matched";
  rep.BaudRate = 9600;
  rep.Dialect = "mtsics";
  rep.Results = {Probe()};
  r.Report = rep;
  return r;
}

Result PortsAnswer() {
  Result r;
  r.Action = "ports";
  // The order matters to the cases below: entry 0 is usable with a score above 0, entry 1 is
  // unusable with score 0. Each therefore starts out keeping the rule that Usable holds exactly
  // when the score is positive.
  r.Ports = std::vector<Port>{{"/dev/ttyUSB0", "USB-Seriell", 800, true}, {"/dev/ttyS0", "", 0, false}};
  return r;
}

TEST(ResultTest, Valid) {
  struct Case {
    const char* name;
    // Edits the answer in place before it is judged; an empty body tests the sample itself.
    std::function<void(Result&)> change;
    bool valid;
  };
  // Baud rate and dialect belong to a match alone, so a silent or noise case has to clear both to
  // be valid; clearing just one leaves 9600 or "mtsics" behind and is refused. The "invalid
  // request" row changes the request's own dialect, not the report's. An empty port list is
  // refused here too, because a list that is present counts even without entries.
  const Case sniff_cases[] = {
      {"matched", [](Result&) {}, true},
      {"invalid request", [](Result& r) { r.Dialect = "sbi"; }, false},
      {"no report", [](Result& r) { r.Report.reset(); }, false},
      {"report for another port", [](Result& r) { r.Report->Port = "/dev/ttyUSB1"; }, false},
      {"empty port list", [](Result& r) { r.Ports.emplace(); }, false},
      {"matched at 4000000 baud", [](Result& r) { r.Report->BaudRate = 4'000'000; }, true},
      {"matched at 4000001 baud", [](Result& r) { r.Report->BaudRate = 4'000'001; }, false},
      {"matched at 0 baud", [](Result& r) { r.Report->BaudRate = 0; }, false},
      {"matched without dialect", [](Result& r) { r.Report->Dialect.clear(); }, false},
      {"silent", [](Result& r) { r.Report->Outcome = "silent", r.Report->BaudRate = 0, r.Report->Dialect.clear(); },
       true},
      {"silent with dialect", [](Result& r) { r.Report->Outcome = "silent", r.Report->BaudRate = 0; }, false},
      {"noise with baud rate", [](Result& r) { r.Report->Outcome = "noise", r.Report->Dialect.clear(); }, false},
      {"unknown outcome", [](Result& r) { r.Report->Outcome = "maybe"; }, false},
      {"dialect of 65 bytes", [](Result& r) { r.Report->Dialect = std::string(65, 'd'); }, false},
      {"64 results", [](Result& r) { r.Report->Results.assign(64, Probe()); }, true},
      {"65 results", [](Result& r) { r.Report->Results.assign(65, Probe()); }, false},
      {"probe at 0 baud", [](Result& r) { r.Report->Results[0].BaudRate = 0; }, false},
      {"probe at 4000001 baud", [](Result& r) { r.Report->Results[0].BaudRate = 4'000'001; }, false},
      {"probe name of 65 bytes", [](Result& r) { r.Report->Results[0].Probe = std::string(65, 'p'); }, false},
      {"command of 257 bytes", [](Result& r) { r.Report->Results[0].CommandHex = std::string(257, 'a'); }, false},
      {"2048 bytes received", [](Result& r) { r.Report->Results[0].Bytes = 2048; }, true},
      {"2049 bytes received", [](Result& r) { r.Report->Results[0].Bytes = 2049; }, false},
      {"negative bytes", [](Result& r) { r.Report->Results[0].Bytes = -1; }, false},
      {"text of 601 bytes", [](Result& r) { r.Report->Results[0].Text = std::string(601, 't'); }, false},
      {"hex of 1801 bytes", [](Result& r) { r.Report->Results[0].Hex = std::string(1801, 'a'); }, false},
      {"10 lines", [](Result& r) { r.Report->Results[0].Lines.assign(10, "x"); }, true},
      {"11 lines", [](Result& r) { r.Report->Results[0].Lines.assign(11, "x"); }, false},
      {"line of 2049 bytes", [](Result& r) { r.Report->Results[0].Lines = {std::string(2049, 'x')}; }, false},
      {"error of 4097 bytes", [](Result& r) { r.Report->Results[0].Error = std::string(4097, 'e'); }, false},
  };
  for (const auto& c : sniff_cases) {
    // Built anew for each case so that one change cannot leak into the next.
    Result r = SniffAnswer();
    c.change(r);
    EXPECT_EQ(r.Valid(), c.valid) << "sniff: " << c.name;
  }

  // The score cases pick their entry so that only one rule is broken. 1001 goes on entry 0, which
  // is usable, and -1 on entry 1, which is not, so Usable still agrees with the sign and the range
  // alone decides. For a ports answer, no list and an empty list are both valid.
  const Case ports_cases[] = {
      {"list", [](Result&) {}, true},
      {"no list", [](Result& r) { r.Ports.reset(); }, true},
      {"empty list", [](Result& r) { r.Ports.emplace(); }, true},
      {"with a report", [](Result& r) { r.Report = SniffAnswer().Report; }, false},
      {"128 ports", [](Result& r) { r.Ports->assign(128, (*r.Ports)[0]); }, true},
      {"129 ports", [](Result& r) { r.Ports->assign(129, (*r.Ports)[0]); }, false},
      {"score 0 usable", [](Result& r) { (*r.Ports)[1].Usable = true; }, false},
      {"score 5 not usable", [](Result& r) { (*r.Ports)[0].Score = 5, (*r.Ports)[0].Usable = false; }, false},
      {"score 1000", [](Result& r) { (*r.Ports)[0].Score = 1000; }, true},
      {"score 1001", [](Result& r) { (*r.Ports)[0].Score = 1001; }, false},
      {"negative score", [](Result& r) { (*r.Ports)[1].Score = -1; }, false},
      {"device with a blank around", [](Result& r) { (*r.Ports)[0].Device = "COM3 "; }, false},
      {"empty device", [](Result& r) { (*r.Ports)[0].Device.clear(); }, false},
      {"description of 4096 bytes", [](Result& r) { (*r.Ports)[0].Description = std::string(4096, 'd'); }, true},
      {"description of 4097 bytes", [](Result& r) { (*r.Ports)[0].Description = std::string(4097, 'd'); }, false},
  };
  for (const auto& c : ports_cases) {
    Result r = PortsAnswer();
    c.change(r);
    EXPECT_EQ(r.Valid(), c.valid) << "ports: " << c.name;
  }
}

// At the top level, empty members vanish from the text, but inside a port or a probe they are
// written out, as "score":0, "usable":false and "error":"" show.
TEST(JSONTest, Encoding) {
  EXPECT_EQ(ToJSON(Request{"ports", "", false, ""}), R"({"action":"ports"})");
  EXPECT_EQ(ToJSON(Sniff("COM3", true)), R"({"action":"sniff","port":"COM3","sbiOnly":true})");
  EXPECT_EQ(ToJSON(PortsAnswer()),
            R"({"action":"ports","ports":[{"device":"/dev/ttyUSB0","description":"USB-Seriell","score":800,)"
            R"("usable":true},{"device":"/dev/ttyS0","description":"","score":0,"usable":false}]})");
  // A present but empty list encodes just like a missing one, so the difference does not survive a
  // round trip from this side.
  Result empty = PortsAnswer();
  empty.Ports.emplace();
  EXPECT_EQ(ToJSON(empty), R"({"action":"ports"})");
  EXPECT_EQ(ToJSON(SniffAnswer()),
            R"({"action":"sniff","port":"/dev/ttyUSB0","report":{"port":"/dev/ttyUSB0","outcome":"matched",)"
            R"("baudRate":9600,"dialect":"mtsics","results":[{"baudRate":9600,"probe":"mtsics-si",)"
            R"("commandHex":"53490d0a","bytes":12,"text":"S S 1.23 g","hex":"53205320312e323320670d0a",)"
            R"("lines":["S S 1.23 g"],"readable":true,"error":""}]}})");
}

TEST(JSONTest, RoundTrip) {
  for (const Result& r : {SniffAnswer(), PortsAnswer()}) {
    auto back = ParseResult(ToJSON(r));
    // Has to be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, r);
    EXPECT_TRUE(back->Valid());
  }
  // Covers the request's dialect, which neither sample answer sets.
  auto req = ParseRequest(ToJSON(Sniff("COM3", false, "pnj")));
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, Sniff("COM3", false, "pnj"));
}

TEST(JSONTest, DecodingKeepsAnEmptyListApart) {
  auto r = ParseResult(R"({"action":"sniff","port":"COM3","ports":[],"report":{"port":"COM3","outcome":"silent"}})");
  ASSERT_TRUE(r) << r.error().Text();
  // "ports":[] yields a list that is present with no entries, and that is enough to make a sniff
  // answer invalid.
  ASSERT_TRUE(r->Ports.has_value());
  EXPECT_TRUE(r->Ports->empty());
  EXPECT_FALSE(r->Valid());

  auto none =
      ParseResult(R"({"action":"sniff","port":"COM3","ports":null,"report":{"port":"COM3","outcome":"silent"}})");
  // Null leaves the list absent, so the otherwise equal answer is valid. It also shows that a
  // silent report needs no results, baud rate or dialect in the text.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Ports.has_value());
  EXPECT_TRUE(none->Valid());
}

TEST(JSONTest, DecodingRules) {
  // Names without regard to case, undeclared members ignored, the later of two values wins.
  auto r = ParseRequest(R"({"ACTION":"ports","Port":"x","extra":[1,2],"port":"COM3","SbiOnly":true})");
  ASSERT_TRUE(r) << r.error().Text();
  // "Port" first gives x, then "port" replaces it with COM3. The outcome is a request Valid()
  // would refuse, as ports takes neither a port nor sbiOnly, yet parsing succeeds.
  EXPECT_EQ(*r, (Request{"ports", "COM3", true, ""}));

  // Two wrong value types, an array in place of the object, a truncated object, and stray text
  // after a complete one.
  for (const char* bad : {R"({"action":5})", R"({"sbiOnly":"yes"})", "[]", "{", R"({"action":"sniff"} x)"}) {
    EXPECT_FALSE(ParseRequest(bad)) << bad;
  }
  auto typed = ParseResult(R"({"action":"ports","ports":[{"device":"COM3","score":1.5}]})");
  ASSERT_FALSE(typed);
  const auto* te = errors::As<json::UnmarshalTypeError>(typed.error());
  ASSERT_NE(te, nullptr) << typed.error().Text();
  // A fraction does not fit the integer score. The reported path joins the member names and
  // carries no index for the list entry.
  EXPECT_EQ(te->Field(), "ports.score");
}

}  // namespace
}  // namespace veltrano::scalecommission
