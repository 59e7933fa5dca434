/*
 * Runs the logo code against a loopback HTTPS host and the migrated settings store, so that
 * fetching, storing and decoding are checked together. PharmacyLogos drives pharmacyLogos directly
 * and through logoSurface: a test sets the address, calls the logos, then compares the host's
 * request count and the stored logo. AdministeredLogoCycle takes the same host through the
 * administration's pharmacy record instead. The PharmacyLogoCycle tests build the cycle over
 * recording fakes and need neither host nor database. Both fixtures use a fake clock, which lets
 * the fetch time of a stored logo be compared exactly.
 */
#include "server/app/logos/logos.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "base/json/writer.h"
#include "server/app/common/testlog_test.h"
#include "server/app/documents/capturedlog_test.h"
#include "server/app/logos/cycle.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/signatures/test_png.h"
#include "server/internal/platform/transport/transport.h"
#include "server/internal/servermanagement/datagate.h"
#include "server/internal/servermanagement/pharmacy.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

namespace fixture = store::postgres::fixture;
using repository::settings::Logo;

// Empty when the error chain holds no API error, so comparing with a code also checks that the
// error was mapped at all.
std::string codeOf(const Error& err) {
  auto app = apperr::From(err);
  return app ? app->Code() : "";
}

// Empty both for an error that is no API error and for an API error without the parameter "field";
// tests that must tell these apart check codeOf as well.
std::string fieldOf(const Error& err) {
  auto app = apperr::From(err);
  if (!app) return "";
  const auto* field = app->Params().Find("field");
  return field ? field->AsString() : "";
}

// A 6 by 4 picture in one grey. The tests call it again to build the expected body, so the same
// shade must give the same bytes, and different shades tell the logos apart.
std::string png(std::uint8_t shade) {
  return signatures::testpng::Make(signatures::testpng::Form::kRGB8, 6, 4, [shade](std::uint32_t, std::uint32_t) {
    return signatures::testpng::Pixel{shade, shade, shade, 255};
  });
}

// A 16 by 16 picture in one grey, three bytes a pixel, hence 768 bytes of input.
std::string jpeg(std::uint8_t shade) {
  std::vector<unsigned char> px(16 * 16 * 3, shade);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The pitch of 0 means tightly packed rows, here 16 * 3 = 48 bytes. With out null and size 0 the
  // library allocates the buffer itself, so the body is copied before tjFree releases it.
  EXPECT_EQ(tjCompress2(tj, px.data(), 16, 0, 16, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0), 0);
  std::string body(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return body;
}

// The lock is needed because a refresh may read the address on another thread than the one that
// sets it.
class FixedAddress final : public logoAddressSource {
 public:
  Result<std::string> LogoURL(const Context&, const tenant::ID&) override {
    std::lock_guard lock(mu);
    return url;
  }
  void Set(std::string u) {
    std::lock_guard lock(mu);
    url = std::move(u);
  }
  std::mutex mu;
  std::string url;
};

// A loopback HTTPS logo host with a test CA serving a.png, b.png, an unserved picture and an HTML page
// (more routes through more), and the image fetcher, which may reach loopback for it.
class loopbackLogoHost {
 public:
  // The order matters: all routes are registered before the server starts, and base is known only
  // once it runs. more is therefore called while base is still empty and may use the host only for
  // serve or for capturing it in handlers.
  explicit loopbackLogoHost(const std::function<void(loopbackLogoHost&, http::ServeMux&)>& more = {}) {
    mux_->HandleFunc("/a.png", serve("image/png", png(10)));
    mux_->HandleFunc("/b.png", serve("image/png", png(200)));
    // The body is a valid PNG, so only the status can be the reason for refusing it.
    mux_->HandleFunc("/missing.png", serve("image/png", png(10), 404));
    mux_->HandleFunc("/page", serve("text/html", "<html><body>logo</body></html>"));
    if (more) more(*this, *mux_);
    auto cfg = http::httptest::BasicConfig(mux_);
    cfg.TLS = http::TlsConfig::New({.CertificatePEM = pki_.cert_pem, .PrivateKeyPEM = pki_.key_pem}).value();
    srv_ = std::make_unique<http::httptest::RunningServer>(std::move(cfg));
    base = "https://" + srv_->addr();
    // Fails for every name, which keeps the tests off real DNS. The loopback host is still
    // reached, so its address in base needs no lookup.
    auto resolve = [](const Context&, std::string_view host) -> Result<std::vector<net::Addr>> {
      return Fail(errors::Errorf("lookup %s: no such host", host));
    };
    // The predicate decides which addresses may be dialled. Unmap comes first so that an IPv4
    // loopback address written in its IPv6-mapped form counts as loopback too. The test CA makes
    // the host's certificate verifiable.
    fetcher_ = std::make_shared<imagefetch::Fetcher>(imagefetch::New(transport::Transport::New(
        resolve, [](const net::Addr& a) { return a.Unmap().IsLoopback(); }, pki_.ca_pem)));
  }

  // Serves type and body with status, counting the request.
  http::HandlerFn serve(std::string type, std::string body, int status = 200) {
    // Type and body are captured by value because the handler outlives this call. It also keeps
    // this, so the host must stay at one address; the fixtures hold it by unique_ptr.
    return [this, type, body, status](http::ResponseWriter& w, http::Request&) {
      // Counted before anything is written, so a client that has its answer finds the request
      // counted, a 404 included. The counter is atomic as handlers run on the server's side while
      // the test reads it.
      ++requests;
      w.Header().Set("Content-Type", type);
      w.WriteHeader(status);
      (void)w.Write(body);
    };
  }
  logoFetcher fetcher() const {
    // The function shares ownership of the fetcher and so stays usable even after the host is
    // gone.
    return [f = fetcher_](const Context& ctx, std::string_view url) { return f->Fetch(ctx, url); };
  }

  std::string base;
  std::atomic<int> requests{0};

 private:
  http::httptest::TestPKI pki_ = http::httptest::MakePKI();
  std::shared_ptr<http::ServeMux> mux_ = std::make_shared<http::ServeMux>();
  // Declared after requests, pki_ and mux_, so it is destroyed before them; the handlers it runs
  // use the counter.
  std::unique_ptr<http::httptest::RunningServer> srv_;
  std::shared_ptr<imagefetch::Fetcher> fetcher_;
};

// The logo host, the stored logo on the real store, and the logos over both.
class PharmacyLogos : public fixture::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The base set-up may skip or fail. Opening the repository would then work on a store that is
    // not there, so nothing more is built.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = repository::settings::New(OpenApp());
    tenant_ = FreshTenant();
    host_ = std::make_unique<loopbackLogoHost>([this](loopbackLogoHost& host, http::ServeMux& mux) {
      // Holds its answer until the test allows it. Both promises work once only: a second request
      // in the same test would throw at set_value, so a test may fetch this route a single time.
      mux.HandleFunc("/slow.png", [this, &host](http::ResponseWriter& w, http::Request&) {
        ++host.requests;
        entered_.set_value();
        release_.get_future().wait();
        w.Header().Set("Content-Type", "image/png");
        (void)w.Write(png(50));
      });
    });
    base_ = host_->base;
    logos_ = std::make_shared<pharmacyLogos>(settingsLogoStore(repo_), address_, host_->fetcher(), clock_);
    surface_ = std::make_shared<logoSurface>(logos_);
  }

  // Reads through the repository rather than through logos_, so it shows what was really saved. A
  // failed read is recorded as a test failure and then looks like no logo.
  std::optional<Logo> stored() {
    auto logo = repo_->Logo(Context(), tenant_);
    EXPECT_TRUE(logo) << logo.error().Text();
    return logo ? *logo : std::nullopt;
  }
  // On a failed save the assertion leaves only this helper; the calling test is marked failed but
  // goes on.
  void store(const Logo& logo) { ASSERT_FALSE(repo_->SaveLogo(Context(), tenant_, logo)); }

  std::shared_ptr<repository::settings::Repository> repo_;
  tenant::ID tenant_;
  std::unique_ptr<loopbackLogoHost> host_;
  std::string base_;
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_ptr<FixedAddress> address_ = std::make_shared<FixedAddress>();
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 3, 1, 9, 30, 0));
  std::shared_ptr<pharmacyLogos> logos_;
  std::shared_ptr<logoSurface> surface_;
};

TEST_F(PharmacyLogos, RefreshKeepsUploadsAndTheStoredLogoOnFailure) {
  // The last field tells the two kinds apart: "upload" for an uploaded logo, empty for a fetched
  // one. fetchedA has a time in February while the clock stands in March, so a needless rewrite of
  // the same picture would show in the comparison.
  const Logo upload{"image/png", png(1), "", {}, "upload"};
  const Logo fetchedA{"image/png", png(10), base_ + "/a.png", time::Date(2026, 2, 1), ""};
  struct Case {
    std::string name;
    std::optional<Logo> before;
    std::string address;
    std::string surfaceCode;  // "" for success
    std::string field;        // of the bare refresh's error
    // Requests that one refresh causes. Each case refreshes twice, so the host must see double
    // this number.
    int requests;
    std::optional<Logo> after;  // unchanged when equal to before
  };
  // An upload wins before any request is made, whatever the address. An address of blanks only
  // counts as none and is refused, yet leaves the fetched logo in place. The unreachable case
  // expects 0 requests because its port is not the host's.
  const std::vector<Case> cases = {
      {"upload with an address", upload, "  " + base_ + "/a.png ", "", "", 0, upload},
      {"changed address", fetchedA, base_ + "/b.png", "", "", 1,
       Logo{"image/png", png(200), base_ + "/b.png", clock_->Now(), ""}},
      {"first fetch", std::nullopt, base_ + "/a.png", "", "", 1,
       Logo{"image/png", png(10), base_ + "/a.png", clock_->Now(), ""}},
      {"cleared address", fetchedA, "   ", "validation.required", "pharmacy.logoUrl", 0, fetchedA},
      {"not served", fetchedA, base_ + "/missing.png", "partner.unreachable", "", 1, fetchedA},
      {"an HTML page", fetchedA, base_ + "/page", "validation.malformed", "pharmacy.logoUrl", 1, fetchedA},
      {"host unreachable", fetchedA, "https://127.0.0.1:1/a.png", "partner.unreachable", "", 0, fetchedA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tenant for each case, since the repository is shared and a logo left by the previous
    // case would change the outcome of the next.
    tenant_ = FreshTenant();
    if (c.before) store(*c.before);
    address_->Set(c.address);
    host_->requests = 0;

    // The second refresh meets the logo the first one stored and fetches it again: unlike
    // EnsureCurrent, Refresh does not stop at a matching address. As the clock stands still, both
    // give the same logo.
    auto bare = logos_->Refresh(Context(), tenant_);
    auto viaSurface = surface_->Refresh(Context(), tenant_);
    if (c.surfaceCode.empty()) {
      ASSERT_TRUE(bare) << bare.error().Text();
      ASSERT_TRUE(viaSurface) << viaSurface.error().Text();
      EXPECT_EQ(*bare, *c.after);
      EXPECT_EQ(*viaSurface, storedLogoOf(*c.after));
    } else {
      ASSERT_FALSE(bare);
      ASSERT_FALSE(viaSurface);
      EXPECT_EQ(codeOf(viaSurface.error()), c.surfaceCode) << viaSurface.error().Text();
      // The field changes sides. A missing address is an API error naming the field already in the
      // bare refresh, and the surface passes on the code without it. A fetch failure is bare of
      // any field until the surface maps it, which adds the field to validation.malformed.
      EXPECT_EQ(fieldOf(bare.error()), c.surfaceCode == "validation.required" ? c.field : "");
      EXPECT_EQ(fieldOf(viaSurface.error()), c.surfaceCode == "validation.required" ? "" : c.field);
    }
    EXPECT_EQ(host_->requests, 2 * c.requests);
    // Checked for failures too: a refresh that fails must leave the earlier logo stored as it was.
    EXPECT_EQ(stored(), c.after);
  }
}

TEST_F(PharmacyLogos, EnsureCurrentFetchesOnlyWhenTheAddressMoved) {
  // Where Refresh answers validation.required for an empty address, EnsureCurrent treats it as
  // nothing to do.
  address_->Set("");
  EXPECT_FALSE(surface_->EnsureCurrent(Context(), tenant_));  // no address: nothing happens
  EXPECT_EQ(stored(), std::nullopt);

  // The leading blank must be trimmed before the address is stored and compared; otherwise the
  // second call would see a moved address and fetch again.
  address_->Set(" " + base_ + "/a.png");
  ASSERT_FALSE(surface_->EnsureCurrent(Context(), tenant_));
  EXPECT_EQ(host_->requests, 1);
  ASSERT_FALSE(surface_->EnsureCurrent(Context(), tenant_));  // same address, body present
  EXPECT_EQ(host_->requests, 1);

  address_->Set(base_ + "/missing.png");
  // EnsureCurrent returns the fetch failure so that its cause can still be found, and the logo
  // from the former address stays.
  EXPECT_TRUE(errors::Is(surface_->EnsureCurrent(Context(), tenant_), imagefetch::kErrNotServed));
  EXPECT_EQ(stored()->SourceURL, base_ + "/a.png");

  const Logo upload{"image/png", png(1), "", {}, "upload"};
  store(upload);
  address_->Set(base_ + "/b.png");
  EXPECT_FALSE(surface_->EnsureCurrent(Context(), tenant_));
  // Still 2: one for a.png, one for the failed missing.png, none for b.png because the upload
  // keeps the cycle from fetching.
  EXPECT_EQ(host_->requests, 2);
  EXPECT_EQ(stored(), upload);

  auto current = surface_->Current(Context(), tenant_);
  ASSERT_TRUE(current) << current.error().Text();
  // The second value says whether a logo is stored; a tenant without one gives false and no error.
  EXPECT_TRUE(current->second);
  EXPECT_EQ(current->first, storedLogoOf(upload));
  auto none = surface_->Current(Context(), FreshTenant());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->second);
}

TEST_F(PharmacyLogos, AnUploadDuringTheFetchStays) {
  address_->Set(base_ + "/slow.png");
  // A fetched logo from another address, so the refresh finds no upload and goes on to the fetch.
  store(Logo{"image/png", png(10), base_ + "/a.png", {}, ""});
  auto refreshed = std::async(std::launch::async, [this] { return logos_->Refresh(Context(), tenant_); });
  // Once the handler is entered, the refresh is past its own look at the stored logo. The upload
  // saved next can only be kept by the check made when saving.
  entered_.get_future().wait();
  const Logo upload{"image/jpeg", jpeg(90), "", {}, "upload"};
  store(upload);
  // Must come before get, which would otherwise wait for a refresh whose answer is still held
  // back.
  release_.set_value();
  auto got = refreshed.get();
  ASSERT_TRUE(got) << got.error().Text();
  // The refresh succeeds but answers the upload, not the picture it fetched: callers get what is
  // stored afterwards.
  EXPECT_EQ(*got, upload);
  EXPECT_EQ(stored(), upload);
}

TEST_F(PharmacyLogos, LabelLogoDecodesOncePerChange) {
  CapturedLog logged;
  EXPECT_EQ(logos_->LabelLogo(Context(), tenant_), nullptr);  // nothing stored

  store(Logo{"image/png", png(10), "", {}, "upload"});
  std::shared_ptr<const documents::pngdecode::Image> first, second;
  // Two labels asking at once. Both threads are joined before the results are read, and the equal
  // pointers show that the decoded image is shared.
  std::thread t1([&] { first = logos_->LabelLogo(Context(), tenant_); });
  std::thread t2([&] { second = logos_->LabelLogo(Context(), tenant_); });
  t1.join();
  t2.join();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);  // one decoded image for both
  EXPECT_EQ(first->Width, 6);
  EXPECT_EQ(first->Height, 4);

  // The length is given because the literal contains zero bytes, which would end the string after
  // the fifth byte: 4 for RIFF, 4 for the size, 4 for WEBP and 4 for the chunk name make 16. A
  // type that cannot be drawn gives no image and logs nothing.
  store(Logo{"image/webp", std::string("RIFF\x04\x00\x00\x00WEBPVP8 ", 16), "", {}, "upload"});
  EXPECT_EQ(logos_->LabelLogo(Context(), tenant_), nullptr);
  EXPECT_TRUE(logged.Records().empty());

  store(Logo{"image/png", "not a png", "https://logo.example/x.png", {}, ""});
  // A failed decode is remembered like a good one: three calls log once. The different broken body
  // after it has another digest and is tried and logged again, which makes 2 records.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(logos_->LabelLogo(Context(), tenant_), nullptr);
  store(Logo{"image/png", "still not a png", "https://logo.example/x.png", {}, ""});
  EXPECT_EQ(logos_->LabelLogo(Context(), tenant_), nullptr);
  auto records = logged.Records();
  ASSERT_EQ(records.size(), 2u);  // once per change
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "app: the stored pharmacy logo is not usable on labels; they print the wordmark");
  std::vector<std::string> keys;
  for (const auto& a : records[0].attrs) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"tenant", "source", "type", "error"}));

  store(Logo{"image/jpeg", jpeg(90), "", {}, "upload"});
  auto sanitised = logos_->LabelLogo(Context(), tenant_);
  ASSERT_NE(sanitised, nullptr);
  EXPECT_EQ(sanitised->Width, 16);
  EXPECT_EQ(logos_->LabelLogo(Context(), tenant_), sanitised);  // reused
  store(Logo{"image/jpeg", jpeg(20), "", {}, "upload"});
  auto changed = logos_->LabelLogo(Context(), tenant_);
  ASSERT_NE(changed, nullptr);
  // sanitised is still held here, so its memory cannot be reused and a different pointer does
  // prove a new decode.
  EXPECT_NE(changed, sanitised);
  EXPECT_EQ(logged.Records().size(), 2u);

  // Another instance keeps its own cache over the same stored logo.
  pharmacyLogos other(settingsLogoStore(repo_), address_, productionLogoFetcher, clock_);
  EXPECT_NE(other.LabelLogo(Context(), tenant_), changed);

  EXPECT_EQ(logos_->LabelLogo(Context(), tenant::ID()), nullptr);  // unreadable: logged at error level
  records = logged.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].level, log::Level::Error);
  EXPECT_EQ(records[2].message, "app: the pharmacy logo could not be read");
}

TEST(LogoDigest, OverTypeZeroAndBody) {
  const auto d = logoDigest("image/png", std::string("\x89PNG\r\n\x1a\n", 8));
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (auto b : d) {
    // The high half of the byte comes first: 0xfb gives 15 and 11, written as "fb".
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  EXPECT_EQ(text, "fb1e3bc6dbb29cf9dff812505b0d6a5ef6ab17e0cd1daa08743b9455f65e1734");
}

TEST(LogoFault, MapsFetchFailures) {
  // Has both a field and a cause, so the case below can show that logoFault keeps only the code of
  // an error that is already an API error.
  const Error withParams = apperr::New("validation.required")
                               .WithParams(apperr::FieldParam(apperr::MustField("pharmacy.logoUrl")))
                               .Wrap(errors::New("inner"));
  struct Case {
    std::string name;
    Error in;
    std::string code;
    std::string field;
    bool cause;
  };
  // The wrapped entries show that the known fetch errors are recognised anywhere in the chain.
  // Those keep their cause; an unknown network error becomes partner.unreachable without one, so
  // its text is not carried along as the cause.
  const std::vector<Case> cases = {
      {"format", errors::Errorf("fetch: %w", imagefetch::kErrFormatNotAllowed), "validation.malformed",
       "pharmacy.logoUrl", true},
      {"data", imagefetch::kErrDataMismatch, "validation.malformed", "pharmacy.logoUrl", true},
      {"not served", errors::Errorf("x: %w", imagefetch::kErrNotServed), "partner.unreachable", "", true},
      {"api error", withParams, "validation.required", "", false},
      {"network", errors::New("dial tcp: connection refused"), "partner.unreachable", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error got = logoFault(c.in);
    EXPECT_EQ(codeOf(got), c.code);
    EXPECT_EQ(fieldOf(got), c.field);
    EXPECT_EQ(static_cast<bool>(apperr::From(got)->Cause()), c.cause);
    if (c.cause) {
      EXPECT_TRUE(errors::Is(got, c.in));
    }
  }
  EXPECT_FALSE(logoFault(Error()));
}

// Only Read grants access. The other ways in fail, so a cycle that took one of them would fail its
// refresh. The release function points back to the gate, which must outlive it.
class RecordingGate final : public servermanagement::DataGate {
 public:
  Result<std::function<void()>> Acquire(const Context&) override { return Fail(errors::New("not taken here")); }
  Error Retrieve(const Context&, const std::function<Error(const Context&)>&) override {
    return errors::New("not taken here");
  }
  Result<std::function<void()>> Read(const Context&) override {
    ++taken;
    held = true;
    return std::function<void()>([this] { held = false; });
  }
  int taken = 0;
  bool held = false;
};

class RecordingAdmin final : public administeredPharmacy {
 public:
  Error EnsureLogo(const Context&, const tenant::ID& pharmacy) override {
    seen.push_back(pharmacy);
    return Error();
  }
  std::vector<tenant::ID> seen;
};

TEST(PharmacyLogoCycle, BuiltForTheInstallation) {
  const auto west = tenant::MustParse("apotheke-west");
  const log::Logger logger(std::make_shared<Recorder>());
  auto address = std::make_shared<FixedAddress>();
  std::vector<std::string> asked;
  // The logos see the gate held while they read the address.
  auto gate = std::make_shared<RecordingGate>();
  // Notes whether the gate is held at the moment the address is read, as held is false again once
  // the refresh has returned. The empty address ends the refresh there, so the production fetcher
  // is never called.
  class GateCheckingAddress final : public logoAddressSource {
   public:
    explicit GateCheckingAddress(RecordingGate* g) : gate(g) {}
    Result<std::string> LogoURL(const Context&, const tenant::ID&) override {
      heldWhileAsked = gate->held;
      return std::string();
    }
    RecordingGate* gate;
    bool heldWhileAsked = false;
  };
  auto checking = std::make_shared<GateCheckingAddress>(gate.get());
  class NoStore final : public logoStore {
   public:
    Result<std::optional<repository::settings::Logo>> Logo(const Context&, const tenant::ID&) override {
      return std::nullopt;
    }
    Result<repository::settings::Logo> SaveFetchedLogo(const Context&, const tenant::ID&,
                                                       const repository::settings::Logo& l) override {
      return l;
    }
  };
  auto surface = std::make_shared<logoSurface>(std::make_shared<pharmacyLogos>(
      std::make_shared<NoStore>(), checking, productionLogoFetcher, time::SystemClock()));

  logoCycleIntegrations integrations;
  integrations.demo = [](const Context&) -> Result<bool> { return false; };
  integrations.canResolve = true;
  integrations.currentPharmacies = [west](const Context&) -> Result<std::vector<tenant::ID>> {
    return std::vector<tenant::ID>{west};
  };
  integrations.gate = gate;

  auto cycle = buildPharmacyLogoCycle(&integrations, logger, surface);
  ASSERT_TRUE(cycle.has_value());
  EXPECT_EQ(cycle->Task, "pharmacy logo");
  EXPECT_EQ(cycle->Interval, std::chrono::seconds(60));
  EXPECT_EQ(cycle->Timeout, std::chrono::seconds(15));
  EXPECT_TRUE(cycle->StartImmediately);
  EXPECT_FALSE(cycle->StartToStart);
  EXPECT_FALSE(cycle->RetryFailedSoon);
  auto pharmacies = cycle->Pharmacies(Context());
  ASSERT_TRUE(pharmacies);
  EXPECT_EQ(*pharmacies, std::vector<tenant::ID>{west});
  // One refresh takes the gate once, holds it while the logos read the address and gives it back
  // before returning.
  EXPECT_FALSE(cycle->Refresh(Context(), west));
  EXPECT_EQ(gate->taken, 1);
  EXPECT_TRUE(checking->heldWhileAsked);
  EXPECT_FALSE(gate->held);

  // The missing pharmacy gives an empty pass; any other error fails it.
  const Error other = errors::New("resolver down");
  // The first error is wrapped, so the cycle has to look through the chain for kErrNoCyclePharmacy
  // instead of comparing directly.
  for (const Error& err : {errors::Errorf("installation: %w", kErrNoCyclePharmacy), other}) {
    integrations.currentPharmacies = [err](const Context&) -> Result<std::vector<tenant::ID>> { return Fail(err); };
    auto c = buildPharmacyLogoCycle(&integrations, logger, surface);
    ASSERT_TRUE(c.has_value());
    auto got = c->Pharmacies(Context());
    if (err == other) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), other));
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_TRUE(got->empty());
    }
  }

  // Each copy changes one condition of a set that works, so each missing cycle has a single
  // reason: a demo installation, no way to resolve the pharmacy, no integrations, no surface.
  auto demo = integrations;
  demo.demo = [](const Context&) -> Result<bool> { return true; };
  EXPECT_FALSE(buildPharmacyLogoCycle(&demo, logger, surface).has_value());
  auto unresolvable = integrations;
  unresolvable.canResolve = false;
  EXPECT_FALSE(buildPharmacyLogoCycle(&unresolvable, logger, surface).has_value());
  EXPECT_FALSE(buildPharmacyLogoCycle(nullptr, logger, surface).has_value());
  EXPECT_FALSE(buildPharmacyLogoCycle(&integrations, logger, nullptr).has_value());

  // With the administration's pharmacy record its pass runs and the logos take no part.
  auto admin = std::make_shared<RecordingAdmin>();
  // The copy still has the currentPharmacies that fails with "resolver down" from the loop above,
  // so the two pharmacies counted below can only come from dataPharmacies.
  auto installed = integrations;
  installed.adminPharmacy = admin;
  installed.dataPharmacies = [west](const Context&) -> Result<std::vector<tenant::ID>> {
    return std::vector<tenant::ID>{west, tenant::MustParse("apotheke-ost")};
  };
  auto adminCycle = buildPharmacyLogoCycle(&installed, logger, nullptr);
  ASSERT_TRUE(adminCycle.has_value());
  EXPECT_EQ(adminCycle->Pharmacies(Context())->size(), 2u);
  EXPECT_FALSE(adminCycle->Refresh(Context(), west));
  EXPECT_EQ(admin->seen, std::vector<tenant::ID>{west});
  // Still 1 from the earlier refresh: the administration's pass does not take this gate.
  EXPECT_EQ(gate->taken, 1);
}

// The administration's pharmacy record of a bound installation on the real store, its logo fetched
// from the loopback host through the image fetcher on a fake clock.
class AdministeredLogoCycle : public servermanagement::smtest::BoundTest {
 protected:
  void SetUp() override {
    BoundTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bind();
    settings_.emplace(store_);
    host_ = std::make_unique<loopbackLogoHost>([](loopbackLogoHost& host, http::ServeMux& mux) {
      // 5000 pixels wide and only 10 high: a well-formed PNG that can be refused for its
      // dimensions alone.
      const std::string wide =
          signatures::testpng::Make(signatures::testpng::Form::kRGB8, 5000, 10, [](std::uint32_t, std::uint32_t) {
            return signatures::testpng::Pixel{1, 2, 3, 255};
          });
      mux.HandleFunc("/wide.png", host.serve("image/png", wide));
    });
    pharmacy_ = std::make_shared<servermanagement::Pharmacy>(
        store_, std::make_shared<servermanagement::PartnerDataGate>(), nullptr,
        pharmacyLogoFetchOf(host_->fetcher(), clock_), std::string(32, 'k'), nullptr);
  }

  void setLogoAddress(const std::string& address) {
    auto doc = settings_->Load(Context(), tenant_);
    ASSERT_TRUE(doc) << doc.error().Text();
    // The address is quoted as JSON, so characters such as quotation marks cannot break the
    // document. An address x gives {"pharmacy":{"logoUrl":"x"}}.
    auto next = doc->With(R"({"pharmacy":{"logoUrl":)" + json::Quoted(address) + "}}");
    ASSERT_TRUE(next) << next.error().Text();
    ASSERT_TRUE(settings_->Save(Context(), tenant_, *next));
  }
  std::optional<Logo> stored() {
    auto logo = settings_->Logo(Context(), tenant_);
    EXPECT_TRUE(logo) << logo.error().Text();
    return logo ? *logo : std::nullopt;
  }

  // Optional because it can be built only in SetUp, once the base fixture has its store.
  std::optional<repository::settings::Repository> settings_;
  std::unique_ptr<loopbackLogoHost> host_;
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 3, 1, 9, 30, 0));
  std::shared_ptr<servermanagement::Pharmacy> pharmacy_;
};

TEST_F(AdministeredLogoCycle, OnePassFillsAMissingLogoAndTheNextFetchesNothing) {
  const std::string address = host_->base + "/a.png";
  setLogoAddress(address);
  logoCycleIntegrations integrations;
  integrations.adminPharmacy = administeredPharmacyOf(pharmacy_);
  ASSERT_TRUE(integrations.adminPharmacy);
  EXPECT_FALSE(administeredPharmacyOf(nullptr));
  // A local copy, since a lambda cannot capture a member by value under its own name.
  const tenant::ID bound = tenant_;
  integrations.dataPharmacies = [bound](const Context&) -> Result<std::vector<tenant::ID>> {
    return std::vector<tenant::ID>{bound};
  };
  auto cycle = buildPharmacyLogoCycle(&integrations, log::Logger(std::make_shared<Recorder>()), nullptr);
  ASSERT_TRUE(cycle.has_value());
  // The first pass finds no logo and fetches it. The second finds the logo of the same address and
  // asks the host for nothing, which leaves the count at 1.
  for (int pass = 0; pass < 2; ++pass) {
    auto pharmacies = cycle->Pharmacies(Context());
    ASSERT_TRUE(pharmacies);
    for (const tenant::ID& p : *pharmacies) {
      Error err = cycle->Refresh(Context(), p);
      EXPECT_FALSE(err) << err.Text();
    }
  }
  EXPECT_EQ(host_->requests, 1);
  // Stored as served, not re-encoded.
  EXPECT_EQ(stored(), (Logo{"image/png", png(10), address, clock_->Now(), ""}));
}

TEST_F(AdministeredLogoCycle, WhatTheAddressServesReachesTheStoreOnlyWhenItPassesTheChecks) {
  struct Case {
    std::string address;
    std::string code;
    std::string field;
  };
  const Case cases[] = {
      {host_->base + "/page", "validation.malformed", "pharmacy.logoUrl"},
      {host_->base + "/missing.png", "partner.unreachable", ""},
      {host_->base + "/wide.png", "media.dimensions_out_of_range", ""},
      {"http://" + host_->base.substr(8) + "/a.png", "partner.unreachable", ""},
      {"https://nowhere.invalid/a.png", "partner.unreachable", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    setLogoAddress(c.address);
    Error err = pharmacy_->EnsureLogo(Context(), tenant_);
    EXPECT_EQ(codeOf(err), c.code) << err.Text();
    EXPECT_EQ(fieldOf(err), c.field);
    // Nothing is stored by any case, which is also why all of them can use the same tenant.
    EXPECT_EQ(stored(), std::nullopt);
  }
  // The record serves the bound pharmacy only; another tenant is refused.
  EXPECT_EQ(codeOf(pharmacy_->EnsureLogo(Context(), servermanagement::smtest::staging())), "authz.forbidden");
}

// The logo cycle on the generic cycle: the first pass at start, the next one 60 s after it ended; with
// no pharmacy named, a pass covers nothing and logs nothing.
TEST(PharmacyLogoCycle, RunsOnThePeriodicCycle) {
  // Fires at once, so the test runs through the waits without real time passing.
  class firing final : public onceTimer {
   public:
    bool Wait(const Context&) override { return true; }
    void Stop() override {}
  };
  auto records = std::make_shared<Recorder>();
  const log::Logger logger(records);
  auto admin = std::make_shared<RecordingAdmin>();
  logoCycleIntegrations integrations;
  integrations.adminPharmacy = admin;
  const tenant::ID west = tenant::MustParse("apotheke-west");
  integrations.dataPharmacies = [west](const Context&) -> Result<std::vector<tenant::ID>> {
    return std::vector<tenant::ID>{west};
  };
  auto options = buildPharmacyLogoCycle(&integrations, logger, nullptr);
  ASSERT_TRUE(options.has_value());
  options->Now = std::make_shared<time::FakeClock>();
  auto [ctx, cancel] = WithCancel(Context());
  std::vector<time::Duration> waits;
  // Notes each wait the cycle asks for and cancels at the second. That timer still fires, so the
  // cycle has to look at the context before it starts another pass. cancel is a structured binding
  // and is therefore copied into the lambda by name.
  options->Timer = [&, cancel = cancel](time::Duration d) -> std::unique_ptr<onceTimer> {
    waits.push_back(d);
    if (waits.size() == 2) cancel();
    return std::make_unique<firing>();
  };
  auto cycle = newPeriodicCycle(*options);
  ASSERT_TRUE(cycle);
  cycle->start(ctx);
  // Returns when the cycle has ended, so seen and waits can be read without a lock.
  cycle->wait();
  EXPECT_EQ(admin->seen, std::vector<tenant::ID>{west});
  // 0 for the immediate start, then the full 60 s asked for after the pass.
  EXPECT_EQ(waits, (std::vector<time::Duration>{time::Duration{0}, std::chrono::seconds(60)}));

  // Without a named pharmacy.
  logoCycleIntegrations unnamed;
  unnamed.demo = [](const Context&) -> Result<bool> { return false; };
  unnamed.canResolve = true;
  unnamed.currentPharmacies = [](const Context&) -> Result<std::vector<tenant::ID>> {
    return Fail(kErrNoCyclePharmacy);
  };
  // A surface without logos is enough: with no pharmacy in the pass nothing is called on it.
  auto surface = std::make_shared<logoSurface>(nullptr);
  auto empty = buildPharmacyLogoCycle(&unnamed, logger, surface);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(newPeriodicCycle(*empty)->once(Context()));
  // The logger is shared with the cycle above, so the zero covers that run as well.
  EXPECT_EQ(records->Count(), 0u);
}

}  // namespace
}  // namespace veltrano::app
