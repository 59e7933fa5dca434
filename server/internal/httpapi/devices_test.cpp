// The device routes over the workstation's store and over the setup record, and the device decisions
// of the HTTP layer.
#include "server/internal/httpapi/devices.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/setup/setuptest_test.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::httpapi {
namespace {

// Keeps what it is given, trimmed by the route.
class fakeAssignment final : public DeviceAssignment {
 public:
  Result<setup::DeviceState> Devices(const Context&) override { return state; }
  // Stores the devices exactly as they arrive, so trimmed text in an answer proves that the route
  // did the trimming.
  Result<setup::DeviceState> SaveDevices(const Context&, const setup::Devices& devices) override {
    state.Devices = devices;
    state.ScaleRunning = !devices.Scale.empty();
    return state;
  }
  setup::DeviceState state;
};

// Stands in for the running scale: the test decides what UsesDevices answers, and each
// ApplyDevices call leaves its scale name in applied.
class fakeRuntime final : public DeviceRuntime {
 public:
  bool UsesDevices(const setup::Devices&) const override { return uses; }
  bool ApplyDevices(const Context&, const setup::Devices& devices) override {
    applied.push_back(devices.Scale);
    return true;
  }
  bool uses = false;
  std::vector<std::string> applied;
};

// All rows write to the same store, and each accepted PUT replaces the whole assignment. The order
// of the rows therefore matters: the GET after the loop expects what the last one saved.
TEST(DeviceRoutes, AnswerFromTheWorkstationsStore) {
  auto assignment = std::make_shared<fakeAssignment>();
  Options o;
  o.DeviceAssignment = assignment;
  served api(o);
  struct row {
    const char* name;
    std::string body;
    int status;
    std::string want;  // a part of the answer
  };
  // The limit of 200 bytes applies after trimming. Two spaces, 200 letters and an "x" leave 201
  // bytes and are refused; the same 200 letters between spaces are 204 bytes as sent and pass.
  const std::string name200(200, 'p');
  // The wanted text for baud 0 and for an absent baud runs from the dialect straight to the card
  // reader, which shows that the rate is left out in both cases.
  const std::vector<row> rows = {
      {"dialect without scale", R"({"scaleDialect":"sbi"})", 422,
       R"("field":"devices.scale","code":"validation.required")"},
      {"baud 14400", R"({"scale":"COM3","scaleBaud":14400})", 422,
       R"("field":"devices.scaleBaud","code":"validation.malformed")"},
      {"201 bytes", R"({"printer":"  )" + name200 + R"(x"})", 422,
       R"("field":"devices.printer","code":"validation.too_long")"},
      {"unknown member", R"({"printers":"x"})", 400, "request."},
      {"200 bytes trimmed", R"({"printer":"  )" + name200 + R"(  "})", 200, R"("printer":")" + name200 + R"(",)"},
      {"baud 0", R"({"scale":"COM3","scaleBaud":0,"scaleDialect":"mtsics"})", 200,
       R"("scale":"COM3","scaleDialect":"mtsics","cardReader":"",)"},
      {"baud absent", R"({"scale":"COM3"})", 200, R"("scale":"COM3","scaleDialect":"","cardReader":"",)"},
      {"baud 9600", R"({"scale":"COM3","scaleBaud":9600})", 200, R"("scaleBaud":9600,"cardReader":"")"},
  };
  for (const auto& c : rows) {
    auto rec = api.serve("PUT", "/api/v1/devices", true, c.body);
    EXPECT_EQ(rec.Code, c.status) << c.name << ": " << rec.Body;
    EXPECT_NE(rec.Body.find(c.want), std::string::npos) << c.name << ": " << rec.Body;
  }
  // The printer saved by an earlier row is gone, because the later bodies named none.
  auto got = api.serve("GET", "/api/v1/devices");
  EXPECT_EQ(got.Code, 200);
  EXPECT_EQ(got.Body, R"({"ok":true,"printer":"","scale":"COM3","scaleDialect":"","scaleBaud":9600,"cardReader":"",)"
                      R"("scaleConfirmed":false,"dialects":["mtsics","kcp","sbi","pnj"],"scaleRunning":true})"
                      "\n");
  EXPECT_EQ(ErrorCode(api.serve("GET", "/api/v1/devices", false)), "auth.required");

  // The workstation's local device service marks what it let through; a pharmacy session is enough.
  auto local = api.request("PUT", "/api/v1/devices", true, R"({"printer":"Zebra"})");
  // The mark has to be put on the context before serving, since the route reads it there to choose
  // the session check.
  local.SetContext(withLocalDevice(local.Context()));
  EXPECT_EQ(api.serve(std::move(local)).Code, 200);
  EXPECT_EQ(assignment->state.Devices.Printer, "Zebra");
}

// The PUT body is valid, so its refusal comes from the missing store and not from validation.
TEST(DeviceRoutes, WithoutAStoreUnavailable) {
  served api(Options{});
  EXPECT_EQ(ErrorCode(api.serve("GET", "/api/v1/devices")), "internal.unavailable");
  EXPECT_EQ(ErrorCode(api.serve("PUT", "/api/v1/devices", true, R"({"printer":"Zebra"})")), "internal.unavailable");
}

// Pairs each rule with a near miss: a longer name such as "scalex" is not below "scale", and
// reading the printers differs from posting a test print.
TEST(DeviceRoutes, DrivesADevice) {
  struct row {
    const char* method;
    const char* path;
    bool drives;
  };
  const std::vector<row> rows = {
      {"GET", "/api/v1/scale", true},           {"GET", "/api/v1/scale/ports", true},
      {"POST", "/api/v1/qes-station/x", true},  {"GET", "/api/v1/qes-station", true},
      {"GET", "/api/v1/scalex", false},         {"GET", "/api/v1/qes-stations", false},
      {"GET", "/api/v1/print/printers", false}, {"HEAD", "/api/v1/print/printers", false},
      {"POST", "/api/v1/print/test", true},     {"DELETE", "/api/v1/print/x", true},
      {"POST", "/api/v1/printx", false},        {"POST", "/api/v1/devices", false},
  };
  for (const auto& c : rows) {
    EXPECT_EQ(drivesADevice(http::NewRequest(c.method, c.path)), c.drives) << c.method << " " << c.path;
  }
}

// The devices inside the installation's setup record, shared by every test of the binary.
class SetupDeviceRoutes : public repository::repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skipped or failed base set-up may leave no store to work with, so nothing below may run
    // then.
    if (IsSkipped() || HasFatalFailure()) return;
    // The record has one fixed ID in the platform scope, so one left by an earlier test would be
    // found here. Having nothing to delete is fine.
    Error err = store_->Documents().Delete(Context(), tenant::PlatformScope, store::kSettings, setup::kRecordID);
    ASSERT_TRUE(!err || errors::Is(err, store::kErrNotFound)) << err.Text();
    // Complete returns an error, so false means that the record was written.
    ASSERT_FALSE(setup::NewRepository(store_)->Complete(Context(), setup::setuptest::pharmacySetup(tenant_)));
  }
  // Removes the shared record and the pharmacy's settings, so the next test starts without them.
  // It runs before the base tear-down because it still needs store_, which is empty when the test
  // was skipped.
  void TearDown() override {
    if (store_) {
      (void)store_->Documents().Delete(Context(), tenant::PlatformScope, store::kSettings, setup::kRecordID);
      (void)store_->Documents().Delete(Context(), tenant_, store::kSettings, "settings");
    }
    StoreTest::TearDown();
  }
  // Takes the store as a parameter so that a test can put a hooked one underneath. No workstation
  // store is set, which sends the routes to the setup record.
  served Served(std::shared_ptr<store::Store> store) {
    Options o;
    o.Setup = setup::NewRepository(std::move(store));
    o.DeviceRuntime = runtime_;
    return served(o);
  }
  std::shared_ptr<fakeRuntime> runtime_ = std::make_shared<fakeRuntime>();
};

// A confirmation counts only for the scale already stored. The first PUT changes the scale, so its
// "scaleConfirmed":true comes back as false; the same body sent again meets the stored scale and
// is kept.
TEST_F(SetupDeviceRoutes, KeepTheConfirmationOnlyForTheStoredScale) {
  served api = Served(store_);
  auto got = api.serve("GET", "/api/v1/devices");
  EXPECT_EQ(got.Code, 200) << got.Body;
  EXPECT_NE(got.Body.find(R"("scaleRunning":false})"), std::string::npos) << got.Body;

  const std::string confirmed = R"({"scale":"COM3","scaleDialect":"sbi","scaleBaud":9600,"scaleConfirmed":true})";
  auto changed = api.serve("PUT", "/api/v1/devices", true, confirmed);
  EXPECT_EQ(changed.Code, 200) << changed.Body;
  EXPECT_NE(changed.Body.find(R"("scaleConfirmed":false)"), std::string::npos) << "a changed scale is unconfirmed";
  EXPECT_NE(changed.Body.find(R"("scaleRunning":true})"), std::string::npos) << changed.Body;
  auto again = api.serve("PUT", "/api/v1/devices", true, confirmed);
  EXPECT_NE(again.Body.find(R"("scaleConfirmed":true)"), std::string::npos) << again.Body;
  // The runtime is given the devices on both saves, also on the second, where the scale itself
  // stayed the same.
  EXPECT_EQ(runtime_->applied, (std::vector<std::string>{"COM3", "COM3"}));
  // Reads through a new repository, so the confirmation is known to be stored and not merely
  // answered.
  EXPECT_TRUE(setup::NewRepository(store_)->Devices(Context()).value().ScaleConfirmed);

  // A GET asks the runtime anew, so the answer changes without another save.
  runtime_->uses = true;
  EXPECT_NE(api.serve("GET", "/api/v1/devices").Body.find(R"("scaleRunning":true})"), std::string::npos);
}

// Forces the race: just before the route's own Put, the hook writes the record once more, so the
// version the route has read is out of date and its save is refused.
TEST_F(SetupDeviceRoutes, AConcurrentSaveIsAConflict) {
  auto raced = std::make_shared<store::storetest::HookStore>(store_, [this](const store::storetest::Call& call) {
    store::storetest::Action a;
    if (call.op == "Put") {
      a.before = [this] {
        auto doc = store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, setup::kRecordID);
        ASSERT_TRUE(doc);
        store::PutRequest req;
        req.ID = std::string(setup::kRecordID);
        // The payload stays the same and only the version moves on, so the conflict cannot come
        // from different content.
        req.Payload = doc->Payload;
        req.ExpectedVersion = doc->Version;
        // Goes to the inner store and not to the hooked one, so this write does not set off the
        // hook again.
        ASSERT_TRUE(store_->Documents().Put(Context(), tenant::PlatformScope, store::kSettings, req));
      };
    }
    return a;
  });
  served api = Served(raced);
  auto rec = api.serve("PUT", "/api/v1/devices", true, R"({"printer":"Zebra"})");
  EXPECT_EQ(rec.Code, 409) << rec.Body;
  EXPECT_EQ(ErrorCode(rec), "resource.conflict");
  // A refused save must not reach the scale.
  EXPECT_TRUE(runtime_->applied.empty());
}

}  // namespace
}  // namespace veltrano::httpapi
