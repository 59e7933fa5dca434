/*
 * Opens the telemedicine connection with different settings and checks what ends up in the
 * integrations record. The helper open fills the record's pharmacy and shop mode, adds a setup
 * record when asked, and returns the record together with the error. Around it the tests cover the
 * choice of provider, the password file, the history window and the exclusive lease. They use no
 * shop pool, write queue or lease store, so the optional parts of the inbox stay unset.
 */
#include "server/app/telemedicine_opening.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/app/setup_connection.h"
#include "server/app/setup_prescriptions.h"
#include "server/internal/integrations/telemedicine/zerediva.h"

namespace veltrano::app {
namespace {

const tenant::ID kWest = tenant::MustParse("apotheke-west");

// An owner-only directory of its own, removed at the end.
class secretDir {
 public:
  secretDir() {
    std::string pattern = ::testing::TempDir() + "telemedicine-XXXXXX";
    // mkdtemp replaces the X's in the buffer itself, which is why the pattern is a string that can
    // be changed.
    path_ = ::mkdtemp(pattern.data());
    ::chmod(path_.c_str(), 0700);
  }
  ~secretDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name, const std::string& content) const {
    const std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of the statement, so the content is written before
    // the mode is set and the path returned.
    std::ofstream(p) << content;
    ::chmod(p.c_str(), 0600);
    return p;
  }

 private:
  std::string path_;
};

// The record is kept beside the error, so that a test can look at what was set.
struct opened {
  std::shared_ptr<integrations> rec = std::make_shared<integrations>();
  Error err;
};

opened open(const config::TelemedicineConfig& telemedicine, shop::Mode mode, bool setupOwned = false) {
  config::Integrations settings;
  settings.Telemedicine = telemedicine;
  integrationInputs inputs;
  inputs.clock = std::make_shared<time::FakeClock>(time::Date(2026, 3, 2, 9, 0, 0));
  opened out;
  out.rec->pharmacy = kWest;
  out.rec->shopMode = mode;
  // Built from empty parts: opening needs a record of this type, but no stored login.
  if (setupOwned) out.rec->setup = std::make_shared<setupConnectionRecord>(setupConnectionParts{});
  const integrationOpening in{settings, inputs, false, setupOwned, nullptr};
  out.err = openTelemedicine(Context(), *out.rec, in);
  return out;
}

TEST(OpenTelemedicine, TheProviderOfTheSetupRecordOrTheStartupSettings) {
  const struct {
    std::string name;
    config::TelemedicineConfig settings;
    shop::Mode mode;
    bool setupOwned;
    std::string provider;  // empty: fails with error
    std::string error;
  } cases[] = {
      {"the setup record owns it", {}, shop::Mode::kPartnerAPI, true, "zerediva-interim", ""},
      {"the environment names the dashboard",
       {"zerediva-interim", "dashboard.example", "apotheke@example.de", "", ""},
       shop::Mode::kPartnerAPI,
       false,
       "zerediva-interim",
       ""},
      {"blank beside a partner-api shop", {"  ", "", "", "", ""}, shop::Mode::kPartnerAPI, false, "off", ""},
      {"blank beside a simulated shop", {}, shop::Mode::kSimulated, false, "simulator", ""},
      {"words compare exactly",
       {" Simulator ", "", "", "", ""},
       shop::Mode::kSimulated,
       false,
       "",
       R"(VELTRANO_TELEMEDICINE_PROVIDER: telemedicine: unknown provider: "Simulator")"},
  };
  for (const auto& c : cases) {
    opened o = open(c.settings, c.mode, c.setupOwned);
    // Failing cases compare the whole error text and stop there, because the record is not filled.
    if (c.provider.empty()) {
      EXPECT_EQ(o.err.Text(), c.error) << c.name;
      continue;
    }
    ASSERT_FALSE(o.err) << c.name << ": " << o.err.Text();
    EXPECT_EQ(o.rec->provider, c.provider) << c.name;
    ASSERT_NE(o.rec->rxSource, nullptr) << c.name;
    EXPECT_EQ(o.rec->dashboardPrescriptions, c.provider == "zerediva-interim") << c.name;
    // Only the setup record gives a source that can change between dashboard and simulator; the
    // start-up settings fix one provider.
    EXPECT_EQ(std::dynamic_pointer_cast<setupPrescriptionSource>(o.rec->rxSource) != nullptr, c.setupOwned) << c.name;
    ASSERT_NE(o.rec->inbox, nullptr) << c.name;
    EXPECT_EQ(o.rec->inbox->Lease, o.rec->rxLease) << c.name;
    EXPECT_EQ(o.rec->inbox->Writer, nullptr) << c.name << ": no write queue, no status writer";
    EXPECT_EQ(o.rec->inbox->Stock, nullptr) << c.name << ": no shop pool, no partner stock";
    ASSERT_NE(o.rec->credentials, nullptr) << c.name;
  }

  // "off" still yields a source and an inbox, so callers get an empty list and need no special
  // case.
  opened off = open({"off", "", "", "", ""}, shop::Mode::kPartnerAPI);
  ASSERT_FALSE(off.err);
  auto listed = off.rec->inbox->List(Context(), kWest);
  EXPECT_TRUE(listed && listed->empty()) << "the inbox lists nothing";

  opened env = open({"zerediva-interim", "dashboard.example", "apotheke@example.de", "", ""}, shop::Mode::kPartnerAPI);
  auto login = env.rec->credentials->TelemedicineCredentials(Context(), kWest);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->Host, "dashboard.example");
  // The login is bound to the record's pharmacy, here kWest, so another one gets an error.
  EXPECT_FALSE(env.rec->credentials->TelemedicineCredentials(Context(), tenant::MustParse("apotheke-ost")))
      << "the start-up login answers only its pharmacy";
}

TEST(OpenTelemedicine, ThePasswordFile) {
  secretDir dir;
  // Blanks and a line break alone count as an empty file, not as a password.
  opened empty =
      open({"zerediva-interim", "h.example", "a@example.de", dir.file("empty", "  \n"), ""}, shop::Mode::kPartnerAPI);
  EXPECT_EQ(empty.err.Text(), "VELTRANO_TELEMEDICINE_PASSWORD_FILE: the file is empty");
  // The file is created as "x", but the path passed on has ".gone" added and names nothing.
  opened missing =
      open({"zerediva-interim", "h.example", "a@example.de", dir.file("x", "") + ".gone", ""}, shop::Mode::kPartnerAPI);
  // Compares only the start, because the reason that follows is left open; rfind from position 0
  // finds a match only there.
  EXPECT_EQ(missing.err.Text().rfind("VELTRANO_TELEMEDICINE_PASSWORD_FILE: cannot be read: ", 0), 0u)
      << missing.err.Text();
  opened read =
      open({"zerediva-interim", "h.example", "a@example.de", dir.file("pw", "geheim\n"), ""}, shop::Mode::kPartnerAPI);
  ASSERT_FALSE(read.err) << read.err.Text();
  // The line break at the end of the file is not part of the password.
  EXPECT_EQ(read.rec->credentials->TelemedicineCredentials(Context(), kWest).value().Password, "geheim");
}

TEST(OpenTelemedicine, ThePrescriptionHistoryWindowAndTheLeases) {
  std::int64_t days = 0;
  Error fail;
  // The lambda reads days and fail by reference, so changing them between calls shows that the
  // window asks again each time.
  auto window = prescriptionHistoryWindow([&](const Context&, const tenant::ID&) -> Result<std::int64_t> {
    if (fail) return Fail(fail);
    return days;
  });
  // days is still 0 here, which counts as no window and gives 30.
  EXPECT_EQ(window(Context(), kWest).value(), 30);
  days = 90;
  EXPECT_EQ(window(Context(), kWest).value(), 90);
  fail = errors::New("settings unreadable");
  EXPECT_EQ(window(Context(), kWest).error().Text(), "settings unreadable");
  EXPECT_EQ(prescriptionHistoryWindow({})(Context(), kWest).value(), 30) << "no shop pool";

  opened o = open({}, shop::Mode::kSimulated);
  ASSERT_FALSE(o.err);
  int runs = 0;
  auto [ran, err] = o.rec->rxLease->RunExclusive(Context(), kWest, "acceptance", [&](const Context& ctx) {
    ++runs;
    // The inner call goes through leases and the outer through rxLease, with the same pharmacy and
    // name. A held lease is no error: the inner call reports false, its work is skipped, and runs
    // stays at 1.
    auto [inner, innerErr] = o.rec->leases->RunExclusive(ctx, kWest, "acceptance", [&](const Context&) -> Error {
      ++runs;
      return {};
    });
    EXPECT_FALSE(inner) << "held while the first runs";
    EXPECT_FALSE(innerErr);
    return Error();
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace veltrano::app
