// The workstation's local routes in process: the exact-request table, the admission of the confirmed
// session, the budgets, the print and profile routes, the room printers and the status route's
// claim.
#include "server/internal/httpapi/local_device_routes.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/printing/bench.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/station/station.h"

namespace veltrano::httpapi {
namespace {

using namespace std::chrono_literals;

// Drives the workstation's local handlers in process against in-memory fakes and compares status,
// error code, body and recorded effects with what the routes should answer. Routes puts the fakes
// into LocalDeviceOptions and builds the handler, and its serve methods send a request through the
// whole chain, starting from the authorization that Authority hands out. A case changes
// authority.next or a fake before serving and reads counters, deadlines or stored values
// afterwards. The weighing and status handlers are built directly in their own tests.
tenant::ID pharmacy(std::string_view id = "apotheke-nord") { return tenant::MustParse(id); }
stations::StationID stationID(std::string_view id = "filling-1") { return stations::ParseStationID(id).value(); }

// The session the server confirmed; tests change it.
struct Authority {
  // Copied on each call, so a change made before a request also holds for later ones; Release is
  // the one field that is replaced every time.
  LocalAuthorization next;
  std::atomic<int> calls{0};
  // Counts calls to the release function, which is handed out with failing authorizations as well,
  // so a refusal that forgets to release shows up as 0.
  std::atomic<int> released{0};
  Authority() {
    next.Session.Subject = "u-7";
    next.Session.Scope = authz::Scope::Tenant;
    next.Session.Tenant = pharmacy();
    next.Session.Role = authz::Role::Pharmacist;
    next.Session.Version = 3;
    next.Station = stationID();
  }
  // The returned function holds a plain pointer to this object, so the Authority has to outlive
  // every handler built from it.
  LocalDeviceAuthority fn() {
    return [this](const Context& ctx) {
      ++calls;
      LocalAuthorization a = next;
      // A context with neither a Done nor an error gives way to the request's own, so the values
      // and deadline set by the chain stay in reach. A context that has already ended is kept,
      // which is how the "ended context" row gets it as far as the admission.
      if (!a.Ctx.Done() && !a.Ctx.Err()) a.Ctx = ctx;
      a.Release = [this] { ++released; };
      return a;
    };
  }
};

struct FakeDevices final : DeviceAssignment {
  std::atomic<bool> sawMark{false};
  Result<setup::DeviceState> Devices(const Context&) override { return setup::DeviceState{}; }
  Result<setup::DeviceState> SaveDevices(const Context& ctx, const setup::Devices& d) override {
    // Remembers whether the write arrived with the local-device mark; the status alone would not
    // tell.
    sawMark = isLocalDevice(ctx);
    setup::DeviceState s;
    // Echoes the given devices without keeping them, so a later Devices() still answers an empty
    // state.
    s.Devices = d;
    return s;
  }
};

// Notes the deadline each scale call ran under.
struct Scale final : ScaleControl, ScaleCommission {
  std::mutex mu;
  // Overwritten by each call, so it describes the latest one, and unset until the fake has been
  // reached.
  std::optional<Clock::time_point> deadline;
  Result<scalecontrol::Snapshot> QueryScale(const Context& ctx, const scalecontrol::Request&) override {
    note(ctx);
    return scalecontrol::Snapshot{.Connected = true};
  }
  Result<std::vector<scalecommission::Port>> Ports(const Context& ctx) override {
    note(ctx);
    return std::vector<scalecommission::Port>{};
  }
  Result<scalecommission::Report> Sniff(const Context& ctx, std::string_view) override {
    note(ctx);
    return scalecommission::Report{};
  }
  // Shared by the three scale calls; takes the lock because the handler may run them on another
  // thread than the test's.
  void note(const Context& ctx) {
    std::lock_guard lock(mu);
    deadline = ctx.Deadline();
  }
};

struct Tests final : PrinterTestService {
  // Lets a test prove that a refused doctype never got as far as the print service.
  std::atomic<int> calls{0};
  Result<printing::Outcome> Test(const Context&, const tenant::ID&, const stations::StationID&, documents::Type,
                                 const printing::Intent&) override {
    ++calls;
    printing::Outcome o;
    o.Document.Name = "test";
    // Four recognisable bytes: the GET test page is expected to return them unchanged as its body,
    // while the POST answers JSON.
    o.Document.Bytes = {'%', 'P', 'D', 'F'};
    return o;
  }
};

struct Artwork final : LabelArtworkSource {
  std::atomic<int> reads{0};
  printing::LabelArtwork LabelArtwork(const Context&, const tenant::ID&) override {
    ++reads;
    return printing::StandardLabelArtwork();
  }
};

struct FakeBench final : PrintBench {
  Result<printing::Bench> Bench(const Context&, const tenant::ID&, const stations::StationID& station) override {
    printing::Bench b;
    b.Station = station;
    // Three printers with one medium each: a lookup of the artwork per printer would count three
    // reads, where the bench test accepts one.
    for (int i = 0; i < 3; ++i) {
      printing::PrinterInfo p;
      p.Name = "Zebra " + std::to_string(i);
      // Has to be set before the next line, which writes through it.
      p.Capabilities = printing::PrinterCapabilities{};
      p.Capabilities->Media.push_back(printing::PrinterMedia{.Name = "Etikett", .WidthMM = 62, .HeightMM = 29});
      b.Inventory.Printers.push_back(p);
    }
    return b;
  }
};

// Stores what it is given; the read answers the stored profile, the save something else.
struct Profiles final : LocalPrintProfiles {
  std::mutex mu;
  // Guarded by mu. It stays a default profile until a save gets through, which is what the
  // exact-request table relies on to show that its refused PUTs changed nothing.
  stations::PrintProfile stored;
  Result<stations::PrintProfile> PrintProfile(const Context&, const tenant::ID&, const stations::StationID&) override {
    std::lock_guard lock(mu);
    return stored;
  }
  Result<stations::PrintProfile> SavePrintProfile(const Context&, const tenant::ID&, const stations::StationID&,
                                                  const stations::PrintProfile& p) override {
    std::lock_guard lock(mu);
    stored = p;
    // Deliberately not the saved profile. A handler that answered with the result of the save
    // would return an empty profile and fail the test that looks for "Zebra".
    return stations::PrintProfile{};
  }
};

struct Rooms final : RoomPrinterReader {
  // Answered for whichever room is asked about; empty at first, which yields "documents":[] in the
  // response.
  std::map<stations::Document, stations::PrintConfig> printers;
  Result<std::map<stations::Document, stations::PrintConfig>> RoomPrinters(const Context&, const tenant::ID&,
                                                                           const stations::StationID&,
                                                                           stations::Room) override {
    return printers;
  }
};

// A working set of collaborators with an admissible pharmacist session. The authority is declared
// before the handler and therefore destroyed after it, so the pointer inside the authority
// function stays valid for the handler's life.
struct Routes {
  Authority authority;
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
  std::shared_ptr<Scale> scale = std::make_shared<Scale>();
  std::shared_ptr<Tests> tests = std::make_shared<Tests>();
  std::shared_ptr<Artwork> artwork = std::make_shared<Artwork>();
  std::shared_ptr<Profiles> profiles = std::make_shared<Profiles>();
  std::shared_ptr<Rooms> rooms = std::make_shared<Rooms>();
  std::shared_ptr<LocalDeviceHandler> handler;

  Routes() {
    LocalDeviceOptions o;
    o.Authority = authority.fn();
    o.Devices = devices;
    // One object plays both scale roles, so the deadline lands in the same field whichever
    // interface a route uses.
    o.Scale.Remote = scale;
    o.Scale.Commission = scale;
    o.Print.Tests = tests;
    o.Print.Bench = std::make_shared<FakeBench>();
    o.Print.Seam = {true, false};
    o.Print.LabelArtwork = artwork;
    o.Profiles = profiles;
    o.RoomPrinters = rooms;
    o.DeviceID = [](const Context&) { return std::string("dev-1"); };
    handler = NewLocalDeviceHandler(std::move(o));
  }
  // A failure to serve is recorded with EXPECT and answered with an empty recorder, so a table
  // goes on to its next row instead of ending the test.
  http::ResponseRecorder serve(http::Request r) {
    auto rec = http::ServeInProcess(*handler, std::move(r));
    EXPECT_TRUE(rec.has_value());
    return rec.value_or(http::ResponseRecorder{});
  }
  http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body = "") {
    auto r = http::NewRequest(method, target, body);
    // Requests without a body carry no content type, as with the bare POST to the tare route.
    if (!body.empty()) r.Header.Set("Content-Type", "application/json");
    return serve(std::move(r));
  }
};

// Reads error.code from a JSON body: {"error":{"code":"auth.required"}} gives "auth.required". A
// body that is empty, not JSON, not an object or without an error gives "", so comparing with ""
// asserts that no error code was sent.
std::string codeOf(const http::ResponseRecorder& rec) {
  auto v = json::Parse(rec.Body);
  if (!v.has_value() || !v->IsObject() || !v->Find("error")) return "";
  const json::Value* code = v->Find("error")->Find("code");
  return code ? code->Text() : "";
}

// Each row alters one aspect of a request to a known route. Refusals must come from this handler,
// so every row is also checked against Handles: a near miss such as a trailing slash is claimed
// and then refused.
TEST(LocalDeviceRoutes, ExactRequestTable) {
  Routes routes;
  struct row {
    const char* name;
    std::string method, target;
    std::function<void(http::Request&)> change;
    int status;
    std::string code;
  };
  // 1024 * 1024 + 1 spaces, over 1 MiB before the row adds its two braces; the body sent is
  // 1048579 bytes and ContentLength is set to match.
  const std::string big(1048577, ' ');
  const std::vector<row> rows = {
      {"plain", "GET", "/api/v1/scale", nullptr, 200, ""},
      {"trailing slash", "GET", "/api/v1/scale/", nullptr, 400, "request.invalid_parameter"},
      {"percent-encoded letter", "GET", "/api/v1/sc%61le", nullptr, 400, "request.invalid_parameter"},
      {"opaque URL", "GET", "/api/v1/scale", [](http::Request& r) { r.URL.Opaque = "/api/v1/scale"; }, 400,
       "request.invalid_parameter"},
      {"upgrade", "GET", "/api/v1/scale", [](http::Request& r) { r.Header.Set("Upgrade", "websocket"); }, 400,
       "request.invalid_parameter"},
      {"HEAD", "HEAD", "/api/v1/scale", nullptr, 405, ""},
      {"OPTIONS", "OPTIONS", "/api/v1/devices", nullptr, 405, ""},
      {"POST on a GET route", "POST", "/api/v1/print/status", nullptr, 405, ""},
      {"1 MiB + 1", "PUT", "/api/v1/workstation/print-profile",
       [&](http::Request& r) {
         r.SetBody(http::StringReader("{" + big + "}"));
         r.ContentLength = static_cast<std::int64_t>(big.size() + 2);
         r.Header.Set("Content-Type", "application/json");
       },
       413, "request.body_too_large"},
      {"text/plain", "PUT", "/api/v1/workstation/print-profile",
       [](http::Request& r) {
         // The same body sent as JSON gets request.missing_parameter in the profile test, so a 415
         // here shows that the media type is judged before the content.
         r.SetBody(http::StringReader("{}"));
         r.ContentLength = 2;
         r.Header.Set("Content-Type", "text/plain");
       },
       415, "request.unsupported_media_type"},
      {"foreign origin on PUT", "PUT", "/api/v1/devices",
       [](http::Request& r) { r.Header.Set("Origin", "https://evil.example"); }, 403, "authz.untrusted_origin"},
  };
  for (const auto& c : rows) {
    auto r = http::NewRequest(c.method, c.target);
    if (c.change) c.change(r);
    EXPECT_TRUE(routes.handler->Handles(r)) << c.name;
    auto rec = routes.serve(std::move(r));
    EXPECT_EQ(rec.Code, c.status) << c.name;
    EXPECT_EQ(codeOf(rec), c.code) << c.name;
    // A wrong method gets a bare 405: no error object, hence the empty code in those rows, and no
    // Allow header.
    if (c.status == 405) {
      EXPECT_EQ(rec.Body, "") << c.name;
      EXPECT_EQ(rec.HeaderMap.Get("Allow"), "") << c.name;
    }
  }
  EXPECT_EQ(routes.profiles->stored, stations::PrintProfile{}) << "a refused save changes nothing";
  // A path outside the route list is not claimed, so another handler can take it.
  EXPECT_FALSE(routes.handler->Handles(http::NewRequest("GET", "/api/v1/orders")));
}

// Each row spoils one part of an otherwise admissible authorization, so the refusal can be put
// down to that part. An unusable session or an ended context gives 401. An error from the
// authority keeps its own code if it has one, here 426, and otherwise becomes
// internal.unavailable. The unknown role passes the session checks and fails on the capability,
// hence 403.
TEST(LocalDeviceRoutes, OnlyTheConfirmedPharmacySessionIsAdmitted) {
  struct row {
    const char* name;
    std::function<void(LocalAuthorization&)> change;
    int status;
    std::string code;
  };
  const std::vector<row> rows = {
      {"demonstration pharmacy", [](LocalAuthorization& a) { a.Session.Tenant = tenant::Demo(); }, 401,
       "auth.required"},
      {"platform scope", [](LocalAuthorization& a) { a.Session.Scope = authz::Scope::Platform; }, 401, "auth.required"},
      {"platform tenant", [](LocalAuthorization& a) { a.Session.Tenant = tenant::PlatformScope; }, 401,
       "auth.required"},
      {"version 0", [](LocalAuthorization& a) { a.Session.Version = 0; }, 401, "auth.required"},
      {"empty subject", [](LocalAuthorization& a) { a.Session.Subject.clear(); }, 401, "auth.required"},
      {"empty station", [](LocalAuthorization& a) { a.Station = {}; }, 401, "auth.required"},
      {"ended context",
       [](LocalAuthorization& a) {
         // Cancelled before it is handed over, so the context has already ended when the admission
         // sees it.
         auto [ctx, cancel] = WithCancel(Context::Background());
         cancel();
         a.Ctx = ctx;
       },
       401, "auth.required"},
      {"authority code kept", [](LocalAuthorization& a) { a.Err = apperr::New("client.update_required"); }, 426,
       "client.update_required"},
      {"authority failure", [](LocalAuthorization& a) { a.Err = errors::New("link down"); }, 503,
       "internal.unavailable"},
      {"unknown role refused by Require", [](LocalAuthorization& a) { a.Session.Role = authz::Role{9}; }, 403, ""},
  };
  for (const auto& c : rows) {
    for (const char* target : {"/api/v1/scale", "/api/v1/devices"}) {
      // Built anew for every target, so the release counter starts at 0 and no earlier change to
      // next remains.
      Routes routes;
      c.change(routes.authority.next);
      auto rec = routes.serve("GET", target);
      EXPECT_EQ(rec.Code, c.status) << c.name << " " << target;
      // An empty code here means that the code is not checked, unlike in the exact-request table,
      // where "" is compared.
      if (!c.code.empty()) EXPECT_EQ(codeOf(rec), c.code) << c.name;
      EXPECT_EQ(routes.authority.released.load(), 1) << c.name << ": release runs once, also on refusal";
    }
  }
  // The weighing route refuses the demonstration pharmacy the same way.
  Authority demo;
  demo.next.Session.Tenant = tenant::Demo();
  // The handler would answer 201, so the 401 below shows that the request was stopped before it.
  auto weighing = NewLocalWeighingHandler(
      demo.fn(), http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(201); }));
  auto rec = http::ServeInProcess(*weighing, http::NewRequest("POST", "/api/v1/scan/weight")).value();
  EXPECT_EQ(rec.Code, 401);
  EXPECT_EQ(demo.released.load(), 1);
}

// Both arguments are null, yet the answer is 401 and not the 503 of a missing handler: admission
// is decided first.
TEST(LocalDeviceRoutes, NoAuthorityMeansAuthRequired) {
  auto h = NewLocalWeighingHandler(nullptr, nullptr);
  auto rec = http::ServeInProcess(*h, http::NewRequest("POST", "/api/v1/scan/weight")).value();
  EXPECT_EQ(rec.Code, 401);
}

TEST(LocalDeviceRoutes, WeighingWithoutHandlerIsUnavailableAfterAdmission) {
  Authority authority;
  auto h = NewLocalWeighingHandler(authority.fn(), nullptr);
  // Handles looks at the cleaned path and not at the method: "/api/v1/scan//weight/" cleans to the
  // weighing path, and GET counts although only POST is registered.
  EXPECT_TRUE(h->Handles(http::NewRequest("GET", "/api/v1/scan//weight/")));
  auto rec = http::ServeInProcess(*h, http::NewRequest("POST", "/api/v1/scan/weight")).value();
  EXPECT_EQ(rec.Code, 503);
  // One call shows that the 503 came after the admission. It is checked before the next request,
  // which could otherwise blur the count.
  EXPECT_EQ(authority.calls.load(), 1);
  EXPECT_EQ(http::ServeInProcess(*h, http::NewRequest("GET", "/api/v1/scan/weight")).value().Code, 405);
}

TEST(LocalDeviceRoutes, TheChainCarriesSessionStationMarkAndDevice) {
  Authority authority;
  std::optional<auth::Session> session;
  std::string station, device;
  bool mark = false;
  // The captured locals are filled while the handler runs and read once ServeInProcess has
  // returned; the 201 shows that the handler was reached.
  auto h = NewLocalWeighingHandler(authority.fn(), http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
                                     session = SessionFrom(r.Context());
                                     station = station::From(r.Context());
                                     mark = isLocalDevice(r.Context());
                                     device = deviceIDFrom(r.Context());
                                     w.WriteHeader(201);
                                   }));
  EXPECT_EQ(http::ServeInProcess(*h, http::NewRequest("POST", "/api/v1/scan/weight")).value().Code, 201);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->Subject, "u-7");
  EXPECT_EQ(station, "filling-1");
  EXPECT_TRUE(mark);
  // NewLocalWeighingHandler takes an authority and a handler but no DeviceID function, so there is
  // no source for one.
  EXPECT_EQ(device, "") << "the weighing route has no device id";
}

// The fixture's session has the pharmacist role. The 200 shows that the role suffices here, and
// sawMark that the write reached the device service as a local one.
TEST(LocalDeviceRoutes, DeviceWriteAcceptsAPharmacistThroughTheMark) {
  Routes routes;
  auto rec = routes.serve("PUT", "/api/v1/devices", R"({"printer":"Zebra"})");
  EXPECT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_TRUE(routes.devices->sawMark.load());
}

TEST(LocalDeviceRoutes, BudgetsOfTheScaleRoutes) {
  Routes routes;
  // Taken ahead of the request, so the difference is the budget plus the time until the chain
  // starts it: a start 0.01 s later gives 190.01 s, inside the window from 190 to 191 s.
  const auto before = Clock::now();
  EXPECT_EQ(routes.serve("POST", "/api/v1/scale/sniff", R"({"port":"/dev/ttyUSB0"})").Code, 200);
  ASSERT_TRUE(routes.scale->deadline.has_value());
  EXPECT_GE(*routes.scale->deadline - before, 190s);
  EXPECT_LT(*routes.scale->deadline - before, 191s);
  const auto again = Clock::now();
  // The deadline left by the sniff would still lie about 190 s ahead and break the upper bound of
  // 121 s, so passing also shows that this request reached the scale and replaced it.
  EXPECT_EQ(routes.serve("POST", "/api/v1/scale/tare").Code, 200);
  EXPECT_GE(*routes.scale->deadline - again, 120s);
  EXPECT_LT(*routes.scale->deadline - again, 121s);
}

TEST(LocalDeviceRoutes, PrintTestNeedsACanonicalDoctype) {
  Routes routes;
  // A missing, a nonsensical and a non-canonical doctype get the same refusal, and the counter
  // below stays at 0 for all three.
  for (const char* target :
       {"/api/v1/print/test", "/api/v1/print/test?doctype=nonsense", "/api/v1/print/test?doctype=barcode"}) {
    auto rec = routes.serve("GET", target);
    EXPECT_EQ(rec.Code, 400) << target;
    EXPECT_EQ(codeOf(rec), "request.invalid_parameter") << target;
  }
  EXPECT_EQ(routes.tests->calls.load(), 0);
  auto pdf = routes.serve("GET", "/api/v1/print/test?doctype=label");
  EXPECT_EQ(pdf.Code, 200) << pdf.Body;
  EXPECT_EQ(pdf.Body, "%PDF");
  auto printed = routes.serve("POST", "/api/v1/print/test", R"({"doctype":"label"})");
  EXPECT_EQ(printed.Code, 200) << printed.Body;
  EXPECT_NE(printed.Body.find(R"("doctype":"label")"), std::string::npos) << printed.Body;
  auto status = routes.serve("GET", "/api/v1/print/status");
  // Compared as a whole, so field order and the closing newline belong to the expected answer.
  EXPECT_EQ(status.Body, "{\"ok\":true,\"configured\":true,\"simulated\":false}\n");
}

TEST(LocalDeviceRoutes, BenchReadsTheArtworkAtMostOnce) {
  Routes routes;
  auto rec = routes.serve("GET", "/api/v1/print/printers");
  EXPECT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(routes.artwork->reads.load(), 1);
}

TEST(LocalDeviceRoutes, ProfilePutAnswersTheProfileReadBack) {
  Routes routes;
  auto rec = routes.serve("PUT", "/api/v1/workstation/print-profile",
                          R"({"default":{"printer":"Zebra","paper":"A4"},"documents":{}})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find("\"Zebra\""), std::string::npos) << rec.Body;
  // An empty object names neither the default nor the documents and is refused as incomplete, not
  // taken as an empty profile.
  auto missing = routes.serve("PUT", "/api/v1/workstation/print-profile", "{}");
  EXPECT_EQ(codeOf(missing), "request.missing_parameter");

  // A station text that does not parse is forbidden.
  auto r = http::NewRequest("GET", "/api/v1/workstation/print-profile");
  auth::Session s = routes.authority.next.Session;
  // Calls the handler without the chain, because the authority can only carry a station that has
  // already been parsed. Session and station text are therefore placed in the context by hand.
  r.SetContext(station::WithID(withCarriedSession(Context::Background(), {s, ""}), "Not A Station"));
  http::ResponseRecorder w;
  handleLocalPrintProfile(w, r, routes.profiles, nullptr);
  EXPECT_EQ(w.Code, 403);
  EXPECT_EQ(codeOf(w), "authz.forbidden");
}

// The exact body is compared for each room, with the station coming from the authorization and not
// from the path.
TEST(LocalDeviceRoutes, RoomPrintersAreSixLiteralRoutes) {
  Routes routes;
  for (const char* room : {"office", "quick-print", "batch-print", "filling", "shipping", "pickup"}) {
    auto rec = routes.serve("GET", std::string("/api/v1/rooms/") + room + "/printers");
    EXPECT_EQ(rec.Code, 200) << room << rec.Body;
    EXPECT_EQ(rec.Body, std::string(R"({"room":")") + room + R"(","station":"filling-1","documents":[]})" + "\n");
  }
  // Each room is a literal path and not a placeholder, so an unknown room is not even claimed.
  EXPECT_FALSE(routes.handler->Handles(http::NewRequest("GET", "/api/v1/rooms/lab/printers")));
  // Changed after the handler has already answered for this room; the printer must appear in the
  // next answer, so the reader is asked on each request.
  routes.rooms->printers[stations::Document::kLabel] = stations::PrintConfig{.Printer = "Zebra"};
  auto rec = routes.serve("GET", "/api/v1/rooms/filling/printers");
  EXPECT_NE(rec.Body.find(R"("printer":"Zebra")"), std::string::npos) << rec.Body;
}

TEST(LocalDeviceRoutes, RequestLineOfARefusalCarriesNoActor) {
  struct Recorder final : ActivityRecorder {
    std::mutex mu;
    std::vector<ActivityEvent> events;
    Error Record(const ActivityEvent& e) override {
      std::lock_guard lock(mu);
      events.push_back(e);
      return {};
    }
  };
  auto recorder = std::make_shared<Recorder>();
  Authority authority;
  // The other options keep their defaults. What matters is the recorded events, so the status of
  // the two requests is not checked.
  LocalDeviceOptions o;
  o.Authority = authority.fn();
  o.Activity = recorder;
  o.DeviceID = [](const Context&) { return std::string("dev-1"); };
  auto h = NewLocalDeviceHandler(std::move(o));
  (void)http::ServeInProcess(*h, http::NewRequest("GET", "/api/v1/scale/"));
  (void)http::ServeInProcess(*h, http::NewRequest("GET", "/api/v1/print/status"));
  // One event per request in the order sent, the refused one included.
  ASSERT_EQ(recorder->events.size(), 2u);
  EXPECT_EQ(recorder->events[0].UserID, "");
  // Empty although the DeviceID option would supply "dev-1": a request refused for its trailing
  // slash is noted without an actor.
  EXPECT_EQ(recorder->events[0].DeviceID, "");
  EXPECT_EQ(recorder->events[0].TenantID, "");
  EXPECT_EQ(recorder->events[1].UserID, "u-7");
  EXPECT_EQ(recorder->events[1].Role, "pharmacist");
  EXPECT_EQ(recorder->events[1].DeviceID, "dev-1");
  EXPECT_EQ(recorder->events[1].TenantID, "apotheke-nord");
  // The route is noted as the registered pattern, method included.
  EXPECT_EQ(recorder->events[1].Route, "GET /api/v1/print/status");
}

TEST(LocalDeviceStatusRoute, ClaimsTheCleanedPathForEveryMethod) {
  std::atomic<int> probes{0};
  auto h = NewLocalDeviceStatusHandler(http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
    ++probes;
    w.WriteHeader(204);
  }));
  // All three clean to the status path, by dropping the trailing slash, the doubled slash or the
  // "." segment.
  for (const char* target :
       {"/api/v1/auth/device-status", "/api/v1/auth/device-status/", "/api/v1//auth/./device-status"})
    EXPECT_TRUE(h->Handles(http::NewRequest("POST", target))) << target;
  EXPECT_FALSE(h->Handles(http::NewRequest("GET", "/api/v1/auth/device-session")));
  // DELETE reaches the probe and gets its 204, so no method check stands in front of it.
  EXPECT_EQ(http::ServeInProcess(*h, http::NewRequest("DELETE", "/api/v1/auth/device-status")).value().Code, 204);
  // The Handles calls above must not run the probe; the one count belongs to the DELETE.
  EXPECT_EQ(probes.load(), 1);
  auto none = NewLocalDeviceStatusHandler(nullptr);
  EXPECT_EQ(http::ServeInProcess(*none, http::NewRequest("GET", "/api/v1/auth/device-status")).value().Code, 503);
}

}  // namespace
}  // namespace veltrano::httpapi
