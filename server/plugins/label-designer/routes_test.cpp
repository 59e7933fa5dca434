/*
 * Drives the plug-in's routes through an in-process mux on a Postgres store, with fake preview
 * services and two offered label kinds. Each test sends JSON bodies through the fixture's helpers,
 * checks status and error code, and mostly reads the overview to see what was stored. Revisions
 * are written out as literals, so the order of the requests within a test matters: each successful
 * write moves the number the next one must send. One test mounts the routes again on a hooked
 * store to make two choices collide.
 */
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/json/value.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/store/storetest/hooks.h"
#include "server/plugins/label-designer/designer.h"

namespace veltrano::plugins::labeldesigner {
namespace {

// Follows the names down nested objects and gives null as soon as one is missing. The pointer
// leads into the given value, which must outlive it.
const json::Value* path(const json::Value& v, std::initializer_list<std::string_view> names) {
  const json::Value* at = &v;
  for (std::string_view n : names) {
    at = at ? at->Find(n) : nullptr;
  }
  return at;
}

// A missing member and an empty text both give "", so where the difference matters a test has to
// use path.
std::string textAt(const json::Value& v, std::initializer_list<std::string_view> names) {
  const json::Value* at = path(v, names);
  return at ? at->Text() : std::string();
}

std::string layoutJSON(const labellayout::Kind& kind) {
  auto text = json::Marshal(plugin::StandardLabelLayout(kind));
  EXPECT_TRUE(text);
  return text.value_or("");
}

// The name goes into the JSON without escaping, so it must not hold quotes or backslashes.
std::string layoutBody(std::string revision, std::string name, const labellayout::Kind& kind) {
  return R"({"revision":")" + revision + R"(","name":")" + name + R"(","layout":)" + layoutJSON(kind) + "}";
}

// Previews with one known record per kind; records are listed only when asked for.
class fakePreviews final : public plugin::LabelPreviewService {
 public:
  Result<std::vector<plugin::LabelRecord>> Records(const Context&, const tenant::ID&,
                                                   const labellayout::Kind&) override {
    // Counts the calls, so that a test can tell whether a request listed the records.
    ++listed;
    return std::vector<plugin::LabelRecord>{{"100-7", "Bestellung 100-7"}};
  }
  Result<plugin::LabelContent> Content(const Context&, const tenant::ID&, const labellayout::Kind&,
                                       std::string_view record) override {
    plugin::LabelContent c;
    // The two names let a test see whether the record reached the service: an empty one gives the
    // sample name, any other "Max Muster".
    c.Values.Lines["patient.name"] = {record.empty() ? "Erika Mustermann" : "Max Muster"};
    return c;
  }
  Result<std::string> Draw(const Context&, const tenant::ID&, std::string_view,
                           const labellayout::Layout& layout) override {
    // Uses the plug-in library's own drawing, so the preview test gets a real PDF and the real
    // refusal of an invalid layout.
    return plugin::PreviewLabelLayout(layout);
  }
  int listed = 0;
};

class DesignerRoutesTest : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // The base set-up may have skipped or failed without ending this function; mounting needs its
    // store.
    if (IsSkipped() || HasFatalFailure()) return;
    mount(store_);
  }
  // Builds the routes on the given store and replaces the mux, so a test can call it again with a
  // wrapped store.
  void mount(std::shared_ptr<store::Store> st) {
    plugin::Services services;
    // Only these two kinds are offered; the tests use "prescription" as a kind that exists for
    // labels but has to be refused.
    services.LabelKinds = {{"patient", "Patientenetikett"}, {"stock", "Vorratsetikett"}};
    services.LabelPreviews = previews_;
    auto routes = Declaration()->Administration(plugin::NewHost(std::move(st), Declaration(), nullptr, services));
    ASSERT_TRUE(routes) << routes.error().Text();
    mux_ = std::make_unique<http::ServeMux>();
    for (const plugin::Route& route : *routes) mux_->HandleFunc(route.Pattern(), route.Handler);
  }

  http::ResponseRecorder serve(const std::string& method, const std::string& target, const std::string& body = "") {
    http::Request r = http::NewRequest(method, "/api/v1/server-management/plugins/label-designer" + target, body);
    if (!body.empty()) r.Header.Set("Content-Type", "application/json");
    // Puts the pharmacy into the context directly, the place where the handlers look for it.
    r.SetContext(plugin::WithPharmacy(Context(), tenant_));
    auto rec = http::ServeInProcess(*mux_, std::move(r));
    EXPECT_TRUE(rec.has_value());
    return rec.value_or(http::ResponseRecorder{});
  }
  // Checks the status and returns the parsed body; a body that is not JSON gives a default value,
  // so later lookups simply find nothing.
  json::Value call(const std::string& method, const std::string& target, const std::string& body, int status) {
    auto rec = serve(method, target, body);
    EXPECT_EQ(rec.Code, status) << method << " " << target << ": " << rec.Body;
    auto v = json::Parse(rec.Body);
    return v.value_or(json::Value());
  }
  static std::string code(const json::Value& v) { return textAt(v, {"error", "code"}); }
  // Expects success and returns the new id; a layout made this way starts at revision 1.
  std::string create(const std::string& name, const labellayout::Kind& kind = "patient") {
    return textAt(call("POST", "/layouts", layoutBody("", name, kind), 201), {"id"});
  }
  json::Value overview() { return call("GET", "/layouts", "", 200); }

  std::unique_ptr<http::ServeMux> mux_;
  std::shared_ptr<fakePreviews> previews_ = std::make_shared<fakePreviews>();
};

TEST_F(DesignerRoutesTest, CreateAndUpdateCheckTheirInput) {
  // Exactly the longest name allowed; with one more "n" it has 81 characters and is refused.
  const std::string eighty(80, 'n');
  const json::Value created = call("POST", "/layouts", layoutBody("ignored", "  Haus  ", "patient"), 201);
  EXPECT_EQ(textAt(created, {"name"}), "Haus");
  EXPECT_EQ(textAt(created, {"kind"}), "patient");
  EXPECT_EQ(textAt(created, {"revision"}), "1");
  const std::string id = textAt(created, {"id"});
  EXPECT_EQ(id.size(), 32U);
  call("POST", "/layouts", layoutBody("", eighty, "stock"), 201);

  struct Case {
    std::string body;
    int status;
    std::string code;
    std::vector<std::string> fields;
  };
  // The third body has two faults and must report both, name first. The fourth passes the checks
  // of name and kind and fails as a layout. The fifth is refused in decoding, hence 400 and not
  // 422.
  const std::vector<Case> refused = {
      {layoutBody("", eighty + "n", "patient"), 422, "validation.failed", {"name"}},
      {layoutBody("", "   ", "patient"), 422, "validation.failed", {"name"}},
      {layoutBody("", "", "prescription"), 422, "validation.failed", {"name", "kind"}},
      {R"({"name":"x","layout":{"kind":"patient"}})", 422, "plugin.layout_invalid", {}},
      {R"({"name":"x","colour":"red","layout":{}})", 400, "", {}},
  };
  for (const Case& c : refused) {
    const json::Value v = call("POST", "/layouts", c.body, c.status);
    if (!c.code.empty()) {
      EXPECT_EQ(code(v), c.code) << c.body.substr(0, 60);
    }
    // Collected in the order of the answer, so the comparison also fixes the order of the faults.
    std::vector<std::string> fields;
    if (const json::Value* errs = path(v, {"error", "params", "fields"})) {
      for (const json::Value& e : errs->Items()) fields.push_back(textAt(e, {"field"}));
    }
    if (!c.fields.empty()) {
      EXPECT_EQ(fields, c.fields) << c.body.substr(0, 60);
    }
  }
  // The body is valid, so only the query can be the cause of the refusal.
  EXPECT_EQ(code(call("POST", "/layouts?x=1", layoutBody("", "Haus", "patient"), 400)), "request.invalid_parameter");

  // A stale revision is refused before the input is looked at.
  EXPECT_EQ(code(call("PUT", "/layouts/" + id, layoutBody("2", "", "prescription"), 409)), "resource.conflict");
  // Revisions are compared as text, so "01" is not the same as "1".
  EXPECT_EQ(code(call("PUT", "/layouts/" + id, layoutBody("01", "Haus", "patient"), 409)), "resource.conflict");
  // The revision is right and the layout valid, but an update may not turn a patient label into a
  // stock label.
  EXPECT_EQ(code(call("PUT", "/layouts/" + id, layoutBody("1", "Haus", "stock"), 422)), "plugin.layout_invalid");
  // An id of the right length that was never created.
  EXPECT_EQ(code(call("PUT", "/layouts/" + std::string(32, 'f'), layoutBody("1", "Haus", "patient"), 404)),
            "resource.not_found");
  // Revision "1" still holds, which shows that the refused updates above wrote nothing.
  const json::Value updated = call("PUT", "/layouts/" + id, layoutBody("1", "Apotheke", "patient"), 200);
  EXPECT_EQ(textAt(updated, {"revision"}), "2");
  EXPECT_EQ(textAt(updated, {"name"}), "Apotheke");

  const json::Value all = overview();
  std::vector<std::string> names;
  for (const json::Value& l : path(all, {"layouts"})->Items()) names.push_back(textAt(l, {"name"}));
  // Only the two accepted layouts are there, sorted by name: the capital "A" comes before the
  // small "n".
  EXPECT_EQ(names, (std::vector<std::string>{"Apotheke", eighty}));
  std::vector<std::string> kinds;
  for (const json::Value& l : path(all, {"labels"})->Items()) kinds.push_back(textAt(l, {"kind"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"patient", "stock"}));
  // Creating and updating layouts leaves the choices alone, so their revision is still "0".
  EXPECT_EQ(textAt(all, {"activeRevision"}), "0");
  EXPECT_TRUE(path(all, {"screenPxPerMm"})->IsNull());
  EXPECT_EQ(path(all, {"typeMetrics", "regular"})->Items().size(), 256U);
  EXPECT_EQ(path(all, {"typeMetrics", "bold"})->Items().size(), 256U);
  EXPECT_EQ(code(call("GET", "/layouts?x=1", "", 400)), "request.invalid_parameter");
}

TEST_F(DesignerRoutesTest, ChoosingAndRemovingFollowTheRevisions) {
  const std::string patient = create("Patient");
  const std::string stock = create("Vorrat", "stock");
  // Revision "0" stands for choices that were never stored; the first choice creates them at
  // version 1.
  const std::string choose = R"({"revision":"0","kind":"patient","layoutId":")" + patient + R"("})";
  EXPECT_EQ(textAt(call("PUT", "/active", choose, 200), {"activeRevision"}), "1");
  // The same body again is stale now, since it still says "0" while the choices stand at 1.
  EXPECT_EQ(code(call("PUT", "/active", choose, 409)), "resource.conflict");
  // The revision is current, but a stock layout cannot be chosen for the patient label.
  EXPECT_EQ(code(call("PUT", "/active", R"({"revision":"1","kind":"patient","layoutId":")" + stock + R"("})", 422)),
            "plugin.layout_invalid");
  EXPECT_EQ(
      code(call("PUT", "/active", R"({"revision":"1","kind":"prescription","layoutId":")" + patient + R"("})", 422)),
      "validation.failed");
  // Revision "1" is still current after the refusals above, so the missing layout is the only
  // reason left.
  EXPECT_EQ(code(call("PUT", "/active", R"({"revision":"1","kind":"patient","layoutId":"nope"})", 404)),
            "resource.not_found");
  // Resetting an offered kind without an entry still writes.
  EXPECT_EQ(textAt(call("PUT", "/active", R"({"revision":"1","kind":"stock","layoutId":""})", 200), {"activeRevision"}),
            "2");
  // This kind is neither offered nor has an entry, so there is nothing to reset.
  EXPECT_EQ(code(call("PUT", "/active", R"({"revision":"2","kind":"prescription","layoutId":""})", 422)),
            "validation.failed");

  // No revision, an empty one, a second parameter and a repeated one are all refused before the
  // layout is looked up.
  for (const std::string query : {"", "?revision=", "?revision=1&x=1", "?revision=1&revision=1"}) {
    EXPECT_EQ(code(call("DELETE", "/layouts/" + patient + query, "", 400)), "request.invalid_parameter") << query;
  }
  // The layout's own revision is 1 and matches; the conflict comes from the choice for the patient
  // label.
  EXPECT_EQ(code(call("DELETE", "/layouts/" + patient + "?revision=1", "", 409)), "resource.conflict")
      << "a layout that prints stays";
  EXPECT_EQ(code(call("DELETE", "/layouts/" + stock + "?revision=abc", "", 409)), "resource.conflict");
  EXPECT_EQ(serve("DELETE", "/layouts/" + stock + "?revision=1").Code, 204);
  // The layout is gone, so repeating the removal reports not found and not success.
  EXPECT_EQ(code(call("DELETE", "/layouts/" + stock + "?revision=1", "", 404)), "resource.not_found");

  // An entry of a kind no longer offered does not keep its layout.
  const designer d = newDesigner(plugin::NewHost(store_, Declaration(), nullptr, plugin::Services{}));
  auto choices = d.readActive(Context(), tenant_);
  ASSERT_TRUE(choices);
  // Moves the choice to a kind the fixture does not offer. The routes cannot store such an entry,
  // so it is written through the designer.
  choices->first["order-details"] = patient;
  choices->first.erase("patient");
  ASSERT_FALSE(d.writeActive(Context(), tenant_, choices->second, choices->first));
  EXPECT_EQ(serve("DELETE", "/layouts/" + patient + "?revision=1").Code, 204);
  auto after = d.readActive(Context(), tenant_);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->first.empty());
  // The removal had to drop the leftover entry: the choices were read at 2, the direct write made
  // them 3, and the removal 4.
  EXPECT_EQ(after->second, choices->second + 2);
  const json::Value all = overview();
  EXPECT_TRUE(path(all, {"layouts"})->Items().empty());
}

// Forces two choices to pass the revision check before either is written, so that only the store's
// version rule can tell them apart.
TEST_F(DesignerRoutesTest, TwoChoicesAtOneRevisionMeetInTheStore) {
  const std::string patient = create("Patient");
  const std::string other = create("Andere");
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  const std::string active = Declaration()->Collection("active").String();
  auto hooked = std::make_shared<store::storetest::HookStore>(store_, [&](const store::storetest::Call& c) {
    store::storetest::Action a;
    // Other calls get an empty action and run through unchanged; only writes of the choices are
    // held.
    if (c.op != "Put" || c.collection != active) return a;
    a.before = [&] {
      std::unique_lock lock(mu);
      // Once two writes have met, later ones pass without waiting.
      if (arrived >= 2) return;
      ++arrived;
      cv.notify_all();
      // The first write waits here until the second arrives; by then both requests have read
      // version 0.
      cv.wait(lock, [&] { return arrived >= 2; });
    };
    return a;
  });
  mount(hooked);
  int codes[2] = {0, 0};
  {
    // The threads join at the end of this block, so both codes are set before they are compared.
    std::jthread a([&] {
      codes[0] = serve("PUT", "/active", R"({"revision":"0","kind":"patient","layoutId":")" + patient + R"("})").Code;
    });
    std::jthread b([&] {
      codes[1] = serve("PUT", "/active", R"({"revision":"0","kind":"patient","layoutId":")" + other + R"("})").Code;
    });
  }
  // Either request may win, so the test asks for one success and one conflict without saying
  // whose.
  EXPECT_EQ(std::min(codes[0], codes[1]), 200);
  EXPECT_EQ(std::max(codes[0], codes[1]), 409);
}

TEST_F(DesignerRoutesTest, TheScreenCalibrationKeepsItsRange) {
  struct Case {
    std::string body;
    int status;
    std::string stored;  // the overview's value afterwards
  };
  // The cases build on each other: 20.01 is refused and leaves the 1.5 stored before it. The
  // second null removes a calibration that is already gone, and an empty object counts as null.
  const std::vector<Case> cases = {
      {R"({"pxPerMm":1.49})", 400, "null"},
      {R"({"pxPerMm":1.5})", 200, "1.5"},
      {R"({"pxPerMm":20.01})", 400, "1.5"},
      {R"({"pxPerMm":20})", 200, "20"},
      {R"({"pxPerMm":null})", 200, "null"},
      {R"({"pxPerMm":null})", 200, "null"},
      {R"({})", 200, "null"},
  };
  for (const Case& c : cases) {
    auto rec = serve("PUT", "/screen", c.body);
    EXPECT_EQ(rec.Code, c.status) << c.body << " " << rec.Body;
    if (c.status == 200) {
      // A success sends the input back followed by a line break; for the empty object the missing
      // member is written out as null.
      EXPECT_EQ(rec.Body, (c.body == "{}" ? std::string(R"({"pxPerMm":null})") : c.body) + "\n");
    }
    // Read after refusals as well, to show that they left the stored value as it was.
    const json::Value all = overview();
    const json::Value* stored = path(all, {"screenPxPerMm"});
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->IsNull() ? "null" : stored->Text(), c.stored) << c.body;
  }
}

TEST_F(DesignerRoutesTest, ValidatePreviewAndContent) {
  // Problems are a result and not an error, so even an unknown kind answers 200.
  const json::Value broken = call("POST", "/validate", R"({"layout":{"kind":"unknown-kind"}})", 200);
  EXPECT_FALSE(path(broken, {"problems"})->Items().empty());
  const json::Value fine = call("POST", "/validate", R"({"layout":)" + layoutJSON("patient") + "}", 200);
  // Asks for an array explicitly, because a list without entries must go out as [] and not as
  // null.
  EXPECT_TRUE(path(fine, {"problems"})->IsArray());
  EXPECT_TRUE(path(fine, {"problems"})->Items().empty());
  EXPECT_TRUE(path(fine, {"warnings"})->IsArray());
  EXPECT_TRUE(path(fine, {"legibility"})->IsArray());

  auto pdf = serve("POST", "/preview", R"({"layout":)" + layoutJSON("patient") + R"(,"record":""})");
  EXPECT_EQ(pdf.Code, 200);
  EXPECT_EQ(pdf.Header().Get("Content-Type"), "application/pdf");
  EXPECT_NE(pdf.Header().Get("Content-Disposition").find("etikett-vorschau.pdf"), std::string::npos);
  // Every PDF starts with these characters, so the body is the document itself and not a JSON
  // answer.
  EXPECT_TRUE(pdf.Body.starts_with("%PDF"));
  // Unlike the validation, the preview refuses an invalid layout with an error.
  EXPECT_EQ(code(call("POST", "/preview", R"({"layout":{"kind":"patient"},"record":""})", 422)),
            "plugin.layout_invalid");

  const json::Value samples = call("POST", "/content", R"({"kind":"patient","record":""})", 200);
  // An empty record brings the list with the fake's single entry.
  ASSERT_EQ(path(samples, {"records"})->Items().size(), 1U);
  EXPECT_EQ(textAt(path(samples, {"records"})->Items()[0], {"id"}), "100-7");
  EXPECT_TRUE(path(samples, {"lines"})->IsObject());
  const json::Value one = call("POST", "/content", R"({"kind":"patient","record":"100-7"})", 200);
  EXPECT_TRUE(path(one, {"records"})->IsArray());
  EXPECT_TRUE(path(one, {"records"})->Items().empty()) << "a given record lists none";
  // Two contents were asked for, but only the one without a record listed the records.
  EXPECT_EQ(previews_->listed, 1);
  EXPECT_EQ(path(one, {"lines", "patient.name"})->Items()[0].Text(), "Max Muster");
  EXPECT_EQ(code(call("POST", "/content", R"({"kind":"prescription","record":""})", 404)), "resource.not_found");
  // A bare key without a value is a query too and is refused.
  EXPECT_EQ(code(call("POST", "/content?x", R"({"kind":"patient","record":""})", 400)), "request.invalid_parameter");
}

}  // namespace
}  // namespace veltrano::plugins::labeldesigner
