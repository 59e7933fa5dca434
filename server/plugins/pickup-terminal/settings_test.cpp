/*
 * Exercises the settings routes against the real store and the folder check against a blocked file
 * access. The fixture serves a request in process, and two helpers reduce the JSON answer to short
 * strings that can be compared directly. One test follows the revision through reads, changes and
 * conflicts, one runs a table of changes with a fresh pharmacy per case, and the last holds a gate
 * busy to provoke a timeout.
 */
#include "server/plugins/pickup-terminal/settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "base/sync/sync.h"
#include "server/plugins/pickup-terminal/pluginfixture_test.h"
#include "server/plugins/pickup-terminal/testfolder_test.h"

namespace veltrano::plugins::pickupterminal {
namespace {

using testing::TempFolder;

class SettingsRoutes : public testing::PluginStoreTest {
 protected:
  // "field code" of each fault with its numbers, in order; the error code when the answer is no
  // validation failure.
  static std::vector<std::string> faults(const http::ResponseRecorder& rec) {
    // An answer without an "error" member gives an empty list, so a change that was wrongly
    // accepted shows up as a mismatch against the expected faults.
    const json::Value v = parsed(rec);
    const json::Value* error = v.Find("error");
    if (error == nullptr) return {};
    const json::Value* params = error->Find("params");
    const json::Value* fields = params ? params->Find("fields") : nullptr;
    // Without a field list the error code stands alone, for instance "resource.conflict"; the raw
    // body is the last resort, so that the failure message shows something useful.
    if (fields == nullptr) return {error->Find("code") ? error->Find("code")->Text() : rec.Body};
    std::vector<std::string> out;
    for (const json::Value& f : fields->Items()) {
      std::string s = f.Find("field")->Text() + " " + f.Find("code")->Text();
      if (const json::Value* p = f.Find("params")) {
        // The fixed key order makes the text predictable, as in "intervalSeconds
        // validation.out_of_range min=10 max=3600".
        for (const char* key : {"maxLength", "min", "max"}) {
          if (const json::Value* n = p->Find(key)) s += std::string(" ") + key + "=" + n->Text();
        }
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  // Returns the member as JSON text, so strings keep their quotes. An absent member gives
  // "<missing>", which keeps it apart from one that is present with the value null.
  static std::string member(const json::Value& v, std::initializer_list<const char*> path) {
    const json::Value* at = &v;
    for (const char* name : path) {
      at = at->Find(name);
      if (at == nullptr) return "<missing>";
    }
    return at->Marshal();
  }
};

TEST_F(SettingsRoutes, ReadAndWrittenWithRevisions) {
  auto rec = serve("GET", "/settings");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  json::Value v = parsed(rec);
  // Nothing is stored for this pharmacy yet: the revision is 0 and the settings are the defaults.
  EXPECT_EQ(member(v, {"revision"}), "0");
  EXPECT_EQ(member(v, {"settings"}), *json::Marshal(Settings{}));
  // Before the first pass the status members are written as null and not left out, while
  // folderCheck is absent because only a change carries it.
  EXPECT_EQ(member(v, {"status"}), R"({"checkedAt":null,"result":null,"lastFile":null})");
  EXPECT_EQ(member(v, {"folderCheck"}), "<missing>");
  EXPECT_EQ(member(v, {"settings", "in", "mailSubject"}), "null") << "every key is written";

  // Revision 0 creates the record. The body names no folder, so the check reports "not_configured"
  // although the change is saved.
  rec = serve("PUT", "/settings", R"({"revision":0,"settings":{"fileName":"events.dat"}})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(member(parsed(rec), {"revision"}), "1");
  EXPECT_EQ(member(parsed(rec), {"folderCheck"}), R"({"result":"not_configured"})");
  // Revision 0 is stale once a record exists, just as revision 1 is further down after the second
  // change; both must be refused without altering the record.
  EXPECT_EQ(faults(serve("PUT", "/settings", R"({"revision":0,"settings":{}})")),
            std::vector<std::string>{"resource.conflict"});
  rec = serve("PUT", "/settings", R"({"revision":1,"settings":{"intervalSeconds":120}})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(member(parsed(rec), {"revision"}), "2");
  EXPECT_EQ(faults(serve("PUT", "/settings", R"({"revision":1,"settings":{}})")),
            std::vector<std::string>{"resource.conflict"});

  // A change replaces the whole record: members it leaves out are the defaults again.
  v = parsed(serve("GET", "/settings"));
  EXPECT_EQ(member(v, {"revision"}), "2");
  EXPECT_EQ(member(v, {"settings", "intervalSeconds"}), "120");
  // The first change had stored "events.dat"; the second did not mention the file name, so the
  // default is back.
  EXPECT_EQ(member(v, {"settings", "fileName"}), R"("pickup-events.dat")");

  // The status the pass left.
  PassStatus last{time::Date(2026, 3, 5, 8, 0, 0), "ok",
                  LastFile{"pickup-events.dat.1772697600000000000.veltrano", time::Date(2026, 3, 5, 8, 0, 0), 3}};
  // Puts the status straight into the collection under the ID the routes read, which spares the
  // test a real pass over a file.
  ASSERT_TRUE(terminal_.putJSON(ctx_, tenant_, terminal_.status, "last", last, -1).has_value());
  EXPECT_EQ(
      member(parsed(serve("GET", "/settings")), {"status"}),
      R"({"checkedAt":"2026-03-05T08:00:00Z","result":"ok","lastFile":{"name":"pickup-events.dat.1772697600000000000.veltrano","readAt":"2026-03-05T08:00:00Z","lines":3}})");

  // The route takes no query, so an unknown parameter is an error and is not ignored.
  rec = serve("GET", "/settings?x=1");
  EXPECT_EQ(rec.Code, 400);
  EXPECT_EQ(faults(rec), std::vector<std::string>{"request.invalid_parameter"});
}

// Each row is one change to a pharmacy without settings. Rows with faults must leave nothing
// stored; the others are saved and may also name a stored member and the folder check's result to
// compare.
TEST_F(SettingsRoutes, NormalisedValidatedAndChecked) {
  TempFolder dir;
  struct Case {
    std::string name;
    std::string settings;             // the "settings" member of the body
    std::vector<std::string> faults;  // none: saved
    std::string stored = "";          // a member of the saved settings, "path=json"
    std::string folderCheck = "";
  };
  // Shows that giving only a folder leaves the In rule exactly at its defaults.
  const std::string defaultsIn = *json::Marshal(Settings{}.In);
  // The rows expecting "missing" need /srv/pickup and the //nas paths to be absent on the test
  // machine, since a real folder check runs for them. The spelling of a path is judged separately,
  // so a well-formed folder is saved even when it does not exist.
  const std::vector<Case> cases = {
      {"only the folder", R"({"folder":"/srv/pickup"})", {}, "in=" + defaultsIn, "missing"},
      {"an existing folder", R"({"folder":")" + dir.path() + R"("})", {}, "", "ok"},
      {"a share's two-slash form", R"({"folder":"//nas/share"})", {}, "", "missing"},
      {"deeper below the share", R"({"folder":"//nas/share/pickup"})", {}, "", "missing"},
      {"an empty folder", R"({"folder":"  "})", {}, "folder=\"\"", "not_configured"},
      {"a drive letter and a slash", R"({"folder":"C:/pickup"})", {"folder validation.malformed"}},
      {"a drive letter and a backslash", R"({"folder":"C:\\pickup"})", {"folder validation.malformed"}},
      {"backslashes", R"({"folder":"\\\\nas\\share"})", {"folder validation.malformed"}},
      {"relative", R"({"folder":"pickup"})", {"folder validation.malformed"}},
      {"a share without its name", R"({"folder":"//nas"})", {"folder validation.malformed"}},
      {"an empty server name", R"({"folder":"///share"})", {"folder validation.malformed"}},
      {"a control character", R"({"folder":"/srv/\u0085pickup"})", {"folder validation.malformed"}},
      {"device statuses", R"({"in":{"deviceStatuses":["30"," ","30 ","50"]}})", {}, R"(in.deviceStatuses=["30","50"])"},
      {"a blind copy without a mail", R"({"out":{"sendBcc":true}})", {}, "out.sendBcc=false"},
      {"a mail without status and template",
       R"({"in":{"sendMail":true,"status":""}})",
       {"in.status validation.required", "in.mailTemplateId validation.required"}},
      {"an unknown status",
       R"({"out":{"status":"shipped","sendMail":true}})",
       {"out.status validation.malformed", "out.mailTemplateId validation.required"}},
      {"a status code with a semicolon",
       R"({"out":{"deviceStatuses":["40;60"]}})",
       {"out.deviceStatuses validation.malformed"}},
      {"a status code with an ideographic comma",
       R"({"in":{"deviceStatuses":["30\u300150"]}})",
       {"in.deviceStatuses validation.malformed"}},
      {"a file name ending in .veltrano", R"({"fileName":"x.veltrano"})", {"fileName validation.malformed"}},
      {"no file name", R"({"fileName":" "})", {"fileName validation.required"}},
      {"a long file name",
       R"({"fileName":")" + std::string(256, 'f') + R"("})",
       {"fileName validation.too_long maxLength=255"}},
      {"a file name with a colon", R"({"fileName":"a:b"})", {"fileName validation.malformed"}},
      {"an interval too short",
       R"({"intervalSeconds":9})",
       {"intervalSeconds validation.out_of_range min=10 max=3600"}},
      {"a customer",
       R"({"customerNumber":" 12345 ","customerName":"Apotheke am Markt"})",
       {},
       "customerNumber=\"12345\""},
      {"customer texts",
       R"({"customerNumber":"1234567890123","customerName":"<Apotheke>"})",
       {"customerNumber validation.too_long maxLength=12", "customerName validation.malformed"}},
      {"a mail subject too long",
       R"({"in":{"mailSubject":")" + std::string(1001, 's') + R"("}})",
       {"in.mailSubject validation.too_long maxLength=1000"}},
      {"a subject kept as sent", R"({"in":{"mailSubject":" Abholbereit "}})", {}, R"(in.mailSubject=" Abholbereit ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pharmacy per row makes revision 0 valid every time and keeps a saved row from
    // influencing the next.
    tenant_ = FreshTenant();
    ctx_ = plugin::WithPharmacy(Context(), tenant_);
    auto rec = serve("PUT", "/settings", R"({"revision":0,"settings":)" + c.settings + "}");
    if (!c.faults.empty()) {
      EXPECT_EQ(rec.Code, 422) << rec.Body;
      EXPECT_EQ(faults(rec), c.faults);
      // Reading the revision back proves that the refused change did not create a record.
      EXPECT_EQ(member(parsed(serve("GET", "/settings")), {"revision"}), "0") << "nothing saved";
      continue;
    }
    ASSERT_EQ(rec.Code, 200) << rec.Body;
    if (!c.folderCheck.empty()) {
      EXPECT_EQ(member(parsed(rec), {"folderCheck", "result"}), "\"" + c.folderCheck + "\"");
    }
    if (!c.stored.empty()) {
      // Splits at the first equals sign, so the expected JSON may itself contain one.
      const std::size_t eq = c.stored.find('=');
      const std::string path = c.stored.substr(0, eq);
      // The parsed document needs a name of its own because the pointer below goes on pointing
      // into it.
      const json::Value saved = parsed(serve("GET", "/settings"));
      const json::Value* at = saved.Find("settings");
      // Walks the dotted path. For "in.deviceStatuses", 17 characters long, the first step takes
      // "in" and moves to 3; the second finds no dot, takes the rest and moves to 18, which ends
      // the loop.
      for (std::size_t from = 0; at != nullptr && from <= path.size();) {
        const std::size_t dot = std::min(path.find('.', from), path.size());
        at = at->Find(path.substr(from, dot - from));
        from = dot + 1;
      }
      ASSERT_NE(at, nullptr);
      EXPECT_EQ(at->Marshal(), c.stored.substr(eq + 1));
    }
  }
}

// A file access that never returns must not block the settings page: the gate gives up waiting,
// and checkFolder turns that into "timeout".
TEST_F(SettingsRoutes, AHungFolderAccessAnswersTimeout) {
  FileGate gate;
  // Shared ownership is needed because the blocked work outlives the call that started it and
  // still uses the event.
  auto release = std::make_shared<sync::Event>();
  // The caller gives up after 1 ms while the work keeps waiting, for 60 seconds at most, so the
  // gate is still occupied when the terminal uses it below.
  EXPECT_TRUE(errors::Is(gate.Do(std::chrono::milliseconds(1),
                                 [release] {
                                   release->WaitFor(std::chrono::seconds(60));
                                   return Error();
                                 }),
                         kErrTimedOut));
  // Only the copy gets the test's gate; the fixture's terminal keeps the one NewTerminal gave it.
  Terminal t = terminal_;
  t.files = &gate;
  EXPECT_EQ(t.checkFolder("/srv/pickup"), "timeout");
  // An empty folder is answered before the gate is used, so even a hung access does not delay it.
  EXPECT_EQ(t.checkFolder(""), "not_configured");
  // Lets the blocked work finish now instead of running into its 60 seconds.
  release->Set();
}

}  // namespace
}  // namespace veltrano::plugins::pickupterminal
