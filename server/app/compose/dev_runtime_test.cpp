/*
 * Checks the life of the loopback server and the choice between it and the production server. The
 * fixture's fake parts append to log_ when they are called, so one list shows the order of
 * composing, building the handler and closing, while real HTTP requests show whether the port
 * answers. The other tests pass made-up environments through the configuration loader, and a
 * temporary home directory through developmentStart.
 */
#include "server/app/compose/dev_runtime.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "server/app/native/native_application.h"
#include "server/internal/config/paths.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;

// Answers from its own copy of the map, so the real process environment has no influence. An
// absent key gives nullopt, which is different from a key with an empty value.
config::Lookup fixed(std::map<std::string, std::string> m) {
  return [m = std::move(m)](const std::string& key) -> std::optional<std::string> {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// The configuration the environment alone gives, as a development run sets it.
Config environmentConfig(std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> env = {{"VELTRANO_ENV", "development"},
                                            {"VELTRANO_DB_DSN", "postgres://u@127.0.0.1/db"},
                                            {"VELTRANO_LISTEN_ADDRESS", "127.0.0.1:8088"}};
  // An entry in extra replaces the default of the same name: VELTRANO_ENV=production turns the
  // development base into a production one and keeps the database address.
  for (auto& [k, v] : extra) env[k] = v;
  auto c = loadConfiguredKeyWithRuntime(fixed(env), nullptr, nullptr);
  EXPECT_TRUE(c) << c.error().Text();
  // EXPECT_TRUE records a failure but does not leave the function, so a failed load still needs a
  // value to return.
  return c ? *c : Config();
}

// Aborts when stored data is asked for, so a test that reached past the composition would end at
// once. It holds a reference to the caller's list, which has to outlive it.
class closingStore final : public store::Store {
 public:
  explicit closingStore(std::vector<std::string>& log) : log_(log) {}
  store::Documents& Documents() override { std::abort(); }
  store::Journal& Journal() override { std::abort(); }
  Error InTx(const Context&, const store::TxFunc&) override { return errors::New("closingStore: no transactions"); }
  Error Migrate(const Context&) override { return Error(); }
  Error Close() override {
    log_.push_back("store");
    return Error();
  }

 private:
  std::vector<std::string>& log_;
};

// Leaves the store alone, so the word "store" enters the log only when newDevelopmentRuntime
// closes the store itself after a failed composition.
class closingRuntime final : public nativeRuntime {
 public:
  explicit closingRuntime(std::vector<std::string>& log) : log_(log) {}
  Error Close() override {
    log_.push_back("runtime");
    return Error();
  }

 private:
  std::vector<std::string>& log_;
};

// A composition that builds the handler with the builder it is given and notes what it saw.
class DevelopmentRuntime : public ::testing::Test {
 protected:
  // The lambdas capture this, and the fakes they build refer to log_, so parts_ and whatever was
  // made from it must not outlive the fixture.
  DevelopmentRuntime() {
    parts_.openStore = [this](const Config&) -> Result<std::shared_ptr<store::Store>> {
      return std::shared_ptr<store::Store>(std::make_shared<closingStore>(log_));
    };
    parts_.bundle = [] { return defaultDevelopmentParts().bundle(); };
    parts_.now = [] { return time::Time(); };
    parts_.handler = [this](const httpapi::Options&) -> Result<std::shared_ptr<http::Handler>> {
      log_.push_back("handler");
      return http::MakeHandler(
          [](http::ResponseWriter& w, http::Request& r) { (void)w.Write("composed " + r.URL.Path); });
    };
    parts_.compose = [this](const nativeServerOptions& o, std::shared_ptr<store::Store> s, time::Time,
                            std::shared_ptr<const webbundle::FS> bundle,
                            const applicationHandlerBuilder& build) -> Result<nativeApplication> {
      log_.push_back("compose " + o.config.ListenAddr());
      EXPECT_NE(s, nullptr);
      EXPECT_NE(bundle, nullptr);
      // Returns before build is called, which is why the log of a failed composition has no
      // "handler" entry.
      if (composeFails_) return Fail(kErrNoComposition);
      auto h = build(httpapi::Options{});
      if (!h) return Fail(h.error());
      return nativeApplication{*h, std::make_shared<closingRuntime>(log_)};
    };
  }

  nativeServerOptions options() {
    nativeServerOptions o;
    // A free port: the loaded configuration names a fixed one.
    o.config = environmentConfig({}).WithListenAddr("127.0.0.1:0");
    return o;
  }

  // Each request on a connection of its own.
  std::string get(const std::string& addr, const std::string& path) {
    // A connection kept from an earlier request could hide that the listener has gone, which the
    // last request of the serving test has to show.
    http::TransportOptions fresh;
    fresh.DisableKeepAlives = true;
    http::Client client;
    client.Transport = std::make_shared<http::CurlTransport>(fresh);
    client.Timeout = std::chrono::seconds(30);
    auto got = client.Get(Context(), "http://" + addr + path);
    if (!got) return "error: " + got.error().Text();
    return got->Body;
  }

  developmentParts parts_;
  std::vector<std::string> log_;
  bool composeFails_ = false;
};

TEST_F(DevelopmentRuntime, ServesTheComposedHandlerAndClosesListenerThenRuntime) {
  // The server can end in two ways, by its context or by Close. Both passes must leave the same
  // log and the same results.
  for (const bool closeDirectly : {false, true}) {
    SCOPED_TRACE(closeDirectly ? "Close" : "context end");
    log_.clear();
    auto rt = newDevelopmentRuntime(options(), parts_);
    ASSERT_TRUE(rt) << rt.error().Text();
    const std::string addr = (*rt)->Addr();
    ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
    EXPECT_EQ(log_, (std::vector<std::string>{"compose 127.0.0.1:0", "handler"}));
    ASSERT_NE((*rt)->Handler(), nullptr);

    auto [ctx, cancel] = WithCancel(Context());
    Error served;
    std::thread serving([&] { served = (*rt)->Serve(ctx); });
    // An answer needs a running serving loop, so the end that follows meets Serve at work and not
    // one that has yet to start.
    EXPECT_EQ(get(addr, "/api/v1/orders"), "composed /api/v1/orders");
    if (closeDirectly) {
      EXPECT_EQ((*rt)->Close(), Error());
    } else {
      cancel();
    }
    serving.join();
    EXPECT_EQ(served, Error());
    // Serve has already closed everything at this point, so this call returns the stored first
    // result, and "runtime" must not appear in the log a second time.
    EXPECT_EQ((*rt)->Close(), Error());
    // The runtime closed once, after the listener: nothing answers on the address any more.
    EXPECT_EQ(log_, (std::vector<std::string>{"compose 127.0.0.1:0", "handler", "runtime"}));
    EXPECT_TRUE(get(addr, "/").starts_with("error: ")) << addr;
    cancel();
  }
}

TEST_F(DevelopmentRuntime, RefusalsLeaveNothingOpen) {
  // The composition's failure comes back as it is; the store it was given is closed.
  composeFails_ = true;
  auto failed = newDevelopmentRuntime(options(), parts_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kErrNoComposition);
  EXPECT_EQ(log_, (std::vector<std::string>{"compose 127.0.0.1:0", "store"}));

  // A listen address that is not a loopback IP opens nothing.
  log_.clear();
  composeFails_ = false;
  // The cases are the unspecified address, a host name instead of an IP, an address outside
  // loopback and text without a port.
  for (const std::string addr : {"0.0.0.0:0", "localhost:0", "192.0.2.1:8088", "garbage"}) {
    nativeServerOptions o = options();
    o.config = o.config.WithListenAddr(addr);
    auto refused = newDevelopmentRuntime(o, parts_);
    ASSERT_FALSE(refused) << addr;
    EXPECT_EQ(refused.error(), kErrDevelopmentListener) << addr;
  }
  EXPECT_TRUE(log_.empty());
}

TEST_F(DevelopmentRuntime, OnlyADevelopmentConfigurationLeavesTheProductionServer) {
  int production = 0;
  NativeServerStartup startup;
  startup.NewServer = [&](const nativeServerOptions&) -> Result<std::shared_ptr<NativeServerRuntime>> {
    ++production;
    // Failing with a known error lets the rows below recognise the production road by the error
    // that comes back, without building a real server.
    return Fail(kErrNativeServerProfile);
  };
  int loads = 0;
  NativeServerStartup dev = withDevelopmentRuntime(std::move(startup), parts_, [&](Config& out) {
    ++loads;
    out = environmentConfig({});
    return Error();
  });
  Config loaded;
  ASSERT_EQ(dev.LoadConfig(loaded), Error());
  EXPECT_EQ(loads, 1);

  auto served = dev.NewServer(options());
  ASSERT_TRUE(served) << served.error().Text();
  // A zero count shows that the development configuration was served without asking the wrapped
  // server.
  EXPECT_EQ(production, 0);
  EXPECT_EQ((*served)->Close(), Error());

  struct row {
    std::string name;
    std::map<std::string, std::string> env;
  };
  const std::vector<row> rows = {
      {"production",
       {{"VELTRANO_ENV", "production"},
        {"VELTRANO_PUBLIC_ORIGIN", "https://pharmacy.example"},
        {"VELTRANO_MASTER_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}},
      {"every address",
       {{"VELTRANO_LISTEN_ADDRESS", "0.0.0.0:8088"},
        {"VELTRANO_ALLOW_NON_LOOPBACK", "true"},
        {"VELTRANO_DEVICE_TOKEN", "q7Vx2LmR9tKp4WzN8cYb3HdF6gJs5AeU1oPiQwErTy0"}}},
  };
  for (const auto& r : rows) {
    nativeServerOptions o;
    o.config = environmentConfig(r.env);
    EXPECT_FALSE(developmentConfiguration(o.config)) << r.name;
    auto other = dev.NewServer(o);
    ASSERT_FALSE(other) << r.name;
    EXPECT_EQ(other.error(), kErrNativeServerProfile) << r.name;
  }
  // Two rows give two calls. The personal installation below is put to the predicate alone and
  // does not touch the counter.
  EXPECT_EQ(production, 2);
  EXPECT_FALSE(developmentConfiguration(withPersonalInstallation(environmentConfig({}))));
}

TEST(DevelopmentStart, NeedsDevelopmentAndNoPersonalInstallation) {
  // mkdtemp writes the final name over the X characters in place, so it needs a writable string,
  // and home is copied only after the call.
  std::string tmpl = (fs::temp_directory_path() / "vt-devstart-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string home = tmpl;
  // The spaces are deliberate: developmentStart trims the value before it compares.
  const std::map<std::string, std::string> dev = {{"VELTRANO_ENV", " development "}};
  EXPECT_TRUE(developmentStart(fixed(dev), home));
  EXPECT_FALSE(developmentStart(fixed({}), home));
  EXPECT_FALSE(developmentStart(fixed({{"VELTRANO_ENV", "production"}}), home));

  // Asks the same function as developmentStart for the manifest path, so the test follows the
  // layout of whatever platform it runs on.
  auto paths = config::UserInstallPaths(config::CurrentPlatform(), fixed(dev), home, 0);
  ASSERT_TRUE(paths);
  fs::create_directories(fs::path(paths->env_file).parent_path());
  { std::ofstream(paths->env_file) << "VELTRANO_DEPLOYMENT='server'\n"; }
  // The environment is the same as in the first check; the file that now exists is what turns the
  // answer.
  EXPECT_FALSE(developmentStart(fixed(dev), home));
  fs::remove_all(home);
}

}  // namespace
}  // namespace veltrano::app
