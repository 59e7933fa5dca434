/*
 * Drives logSharing against a scripted fake account service, with own log files, cursor file and
 * spool in a temporary directory and a fake clock. The fixture wires the callbacks of sharing_ to
 * plain members, so a test changes the surroundings by setting on_, bound_ or accounts_ and then
 * calls run. Outcomes are read from the requests the service recorded, the warnings the recorder
 * kept and what is left in the spool; a further pass without new lines shows whether the cursors
 * moved. The intake tests reuse the same wiring, but hand a body to ServeLogs and read the spool
 * back.
 */
#include "server/app/accounts/shared_logs.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/app/common/native_tempdir_test.h"
#include "server/app/common/testlog_test.h"
#include "server/internal/accountservice/accountservicetest/fakeservice.h"
#include "server/internal/accountservice/accountwire/accountwire.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;
using accountservice::accountservicetest::FakeService;
using accountservice::accountservicetest::Scripted;

const std::string kRoute(accountservice::kRouteServerLogs);

// Every file of a directory tree with its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Directories themselves are not recorded, so two snapshots differ only by file names and file
    // bytes.
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = testing::readText(e.path().string());
  }
  return out;
}

// The lines of one recorded log request.
std::vector<accountwire::LogLine> sentLines(const std::string& body) {
  accountwire::ServerLogsRequest request;
  // Unmarshal returns an Error that is true on failure; the check is non-fatal, so a bad body is
  // printed and the lines parsed so far are still returned.
  EXPECT_FALSE(json::Unmarshal(body, request)) << body;
  return request.lines;
}

class SharedLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::makeTempDir("shared-logs");
    ASSERT_FALSE(dir_.empty());
    auto client = accountservice::New(service_.ClientConfig());
    ASSERT_TRUE(client) << client.error().Text();
    auto bound = signin::NewBound(signin::ClientOf(*client), pharmacy_);
    ASSERT_TRUE(bound) << bound.error().Text();
    account_ = boundWorkstationAccount(*bound);

    // The callbacks hold this and read the members when called, so a change to on_, bound_ or
    // accounts_ between two passes takes effect in the next one.
    sharing_.sharing = [this](const Context&, const tenant::ID&) { return std::pair<bool, Error>(on_, Error()); };
    sharing_.scope = [this](const Context&) -> Result<std::optional<tenant::ID>> { return bound_; };
    sharing_.own = sharedLogTailer(dir_);
    // The spool lies below dir_, beside the log and cursor files, so one snapshot of dir_ covers
    // everything a pass may change.
    sharing_.spool = logshipping::NewSpool(dir_ + "/shared-logs");
    sharing_.accounts = [this](const Context&, const tenant::ID&) -> Result<std::vector<workstationAccount>> {
      return accounts_;
    };
    sharing_.log = log::Logger(recorder_);
    sharing_.now = clock_;
    accounts_ = {account_};
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when dir_ may still be empty.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void appendOwn(const std::vector<std::string>& lines) {
    // Appending keeps the earlier bytes in place, so a cursor saved by a previous pass still
    // points to the right spot.
    std::ofstream out(dir_ + "/veltrano.log", std::ios::app);
    for (const auto& l : lines) out << l << "\n";
  }
  void spoolLines(const std::vector<std::string>& texts) {
    std::vector<logshipping::Line> lines;
    // Each call makes one Put and so one spool batch, which the packing test relies on. The fixed
    // time is half an hour before the fake clock's, so a line's own time cannot be mistaken for
    // the time of sending.
    for (const auto& t : texts) lines.push_back({"ws-1", "activity", time::Date(2026, 3, 1, 9), t});
    ASSERT_FALSE(sharing_.spool->Put(lines));
  }
  // One inner list per log request, in the order recorded. The result grows over all passes of a
  // test, so an unchanged size after another pass means that nothing was sent.
  std::vector<std::vector<std::string>> sentTexts() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : service_.Requests()) {
      if (r.path != kRoute) continue;
      std::vector<std::string> texts;
      for (const auto& l : sentLines(r.body)) texts.push_back(l.text);
      out.push_back(texts);
    }
    return out;
  }
  std::vector<std::int64_t> warnedLineCounts() {
    std::vector<std::int64_t> out;
    std::lock_guard lock(recorder_->mu);
    for (const auto& r : recorder_->records) {
      // The message is matched literally and must follow the wording in the sharing code;
      // otherwise the checks that expect no warning would pass without testing anything.
      if (r.message != "shared logs: My Veltrano refused a batch; it is left out") continue;
      for (const auto& a : r.attrs) {
        if (a.key == "lines") out.push_back(a.value.AsInt64());
      }
    }
    return out;
  }
  std::size_t spooledBatches() {
    // One Take is bounded by the batch limits, so this is a full count only for a small spool. The
    // tests compare it with zero alone.
    auto taken = sharing_.spool->Take(logshipping::kMaxBatchLines, logshipping::kMaxBatchBytes);
    EXPECT_TRUE(taken);
    return taken ? taken->Names.size() : 0;
  }

  FakeService service_;
  tenant::ID pharmacy_ = tenant::MustParse("apo-1");
  std::string dir_;
  workstationAccount account_;
  std::vector<workstationAccount> accounts_;
  bool on_ = true;
  std::optional<tenant::ID> bound_ = tenant::MustParse("apo-1");
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 3, 1, 9, 30));
  logSharing sharing_;
};

TEST_F(SharedLogsTest, AMixedBatchRefusedAsTooLargeIsSentInPartsOwnFirstAndCompletedOnce) {
  appendOwn({"own one", "own two", "own three"});
  spoolLines({"ws one", "ws two"});
  // Only the first answer is scripted: the five mixed lines get 413, then the three own lines and
  // the two workstation lines go out as separate requests and are accepted.
  service_.Script(kRoute, {{413, "", {}}});

  ASSERT_FALSE(sharing_.run(Context(), pharmacy_));

  const std::vector<std::vector<std::string>> want{
      {"own one", "own two", "own three", "ws one", "ws two"},
      {"own one", "own two", "own three"},
      {"ws one", "ws two"},
  };
  EXPECT_EQ(sentTexts(), want);
  EXPECT_TRUE(warnedLineCounts().empty());
  EXPECT_EQ(spooledBatches(), 0u);
  // Cursors moved past the own lines: the next pass has nothing to send.
  ASSERT_FALSE(sharing_.run(Context(), pharmacy_));
  EXPECT_EQ(sentTexts().size(), 3u);
  const auto sent = sentLines(service_.Requests().front().body);
  // Own lines carry no client id. They come first in the batch, so index 3 is the first
  // workstation line, which keeps its client and its own time.
  EXPECT_EQ(sent[0].clientId, "");
  EXPECT_EQ(sent[0].source, "veltrano");
  EXPECT_EQ(sent[3].clientId, "ws-1");
  EXPECT_EQ(sent[3].at, accountwire::NewTime(time::Date(2026, 3, 1, 9)));
}

TEST_F(SharedLogsTest, ARefusedPartIsLeftOutWithItsLineCountAndBothPartsComplete) {
  appendOwn({"own one", "own two", "own three"});
  spoolLines({"ws one", "ws two"});
  // The answers are used in order: 422 for the mixed batch, 200 for the three own lines, 422 for
  // the two workstation lines. Only the last part is left out, hence a single warning with the
  // count 2.
  service_.Script(kRoute, {{422, "", {}}, {200, R"({"accepted":3})", {}}, {422, "", {}}});

  ASSERT_FALSE(sharing_.run(Context(), pharmacy_));

  EXPECT_EQ(sentTexts().size(), 3u);
  EXPECT_EQ(warnedLineCounts(), std::vector<std::int64_t>{2});
  // A part refused for good also leaves the spool; otherwise each later pass would send it again.
  EXPECT_EQ(spooledBatches(), 0u);
  ASSERT_FALSE(sharing_.run(Context(), pharmacy_));
  EXPECT_EQ(sentTexts().size(), 3u);
}

TEST_F(SharedLogsTest, ARefusedBatchOfOneKindIsLoggedOnceWithItsWholeCountAndCompleted) {
  appendOwn({"own one", "own two"});
  service_.Script(kRoute, {{400, "", {}}});

  ASSERT_FALSE(sharing_.run(Context(), pharmacy_));

  // With lines of one kind there is nothing to separate, so the refusal is final after one request
  // and no second attempt in parts follows.
  EXPECT_EQ(sentTexts().size(), 1u);
  EXPECT_EQ(warnedLineCounts(), std::vector<std::int64_t>{2});
  ASSERT_FALSE(sharing_.run(Context(), pharmacy_));
  EXPECT_EQ(sentTexts().size(), 1u);
}

TEST_F(SharedLogsTest, AFailureThatIsNoRefusalLeavesCursorsAndSpoolByteForByte) {
  appendOwn({"own one"});
  ASSERT_FALSE(sharing_.run(Context(), pharmacy_));  // a cursor file now exists
  appendOwn({"own two", "own three"});
  spoolLines({"ws one"});
  // Taken after a successful pass, so the comparison covers an existing cursor file with saved
  // positions, not just its absence.
  const auto before = snapshot(dir_);
  ASSERT_TRUE(before.count(".shared-logs.cursor"));

  struct failure {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<failure> failures{
      {"service down",
       [this] {
         // Three answers are queued, so up to three requests of this pass meet the 503.
         service_.Script(kRoute, {{503, "", {}}, {503, "", {}}, {503, "", {}}});
       }},
      {"forbidden everywhere",
       [this] {
         service_.Script(kRoute, {{403, R"({"code":"authz.forbidden"})", {}}});
       }},
      {"account service unreachable",
       [this] {
         accountservice::Config cfg = service_.ClientConfig();
         cfg.BaseURL = "https://127.0.0.1:1";
         auto client = accountservice::New(cfg);
         ASSERT_TRUE(client);
         auto bound = signin::NewBound(signin::ClientOf(*client), pharmacy_);
         ASSERT_TRUE(bound);
         // The working account comes second. The pass must still fail, because a failure other
         // than a forbidden answer does not move on to the next workstation.
         accounts_ = {boundWorkstationAccount(*bound), account_};
       }},
      {"no workstation account", [this] { accounts_.clear(); }},
  };
  // The cases share one fixture and one snapshot, so each must leave the files as it found them.
  // Changes to accounts_ carry over into the next case.
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    f.arrange();
    EXPECT_TRUE(sharing_.run(Context(), pharmacy_));
    EXPECT_EQ(snapshot(dir_), before);
    EXPECT_TRUE(warnedLineCounts().empty());
  }
}

TEST_F(SharedLogsTest, SharingOffSkipsTheOwnLogsAndEmptiesTheSpoolWithoutSending) {
  appendOwn({"own one"});
  spoolLines({"ws one"});
  on_ = false;
  ASSERT_FALSE(sharing_.run(Context(), pharmacy_));
  EXPECT_EQ(spooledBatches(), 0u);
  on_ = true;
  // The line written while sharing was off is not sent later: the pass with sharing off has
  // already moved the cursors past it.
  ASSERT_FALSE(sharing_.run(Context(), pharmacy_));
  EXPECT_TRUE(sentTexts().empty());

  appendOwn({"own two"});
  // The sharing callback ignores which pharmacy it is asked about, so it is not the switch that
  // keeps the demo pharmacy's pass from sending.
  ASSERT_FALSE(sharing_.run(Context(), tenant::Demo()));
  EXPECT_TRUE(sentTexts().empty());
}

TEST_F(SharedLogsTest, APassSendsAtMostTenFullBatches) {
  // At 2000 lines a batch this makes 20005 one-byte lines, so the line limit ends each batch long
  // before the byte limit. Ten batches use up the pass and five lines wait for the next.
  std::vector<std::string> lines(logshipping::kMaxBatchLines * 10 + 5, "x");
  appendOwn(lines);
  ASSERT_FALSE(sharing_.run(Context(), pharmacy_));
  EXPECT_EQ(sentTexts().size(), 10u);
  for (const auto& batch : sentTexts()) EXPECT_EQ(batch.size(), static_cast<std::size_t>(logshipping::kMaxBatchLines));
  ASSERT_FALSE(sharing_.run(Context(), pharmacy_));
  ASSERT_EQ(sentTexts().size(), 11u);
  EXPECT_EQ(sentTexts().back().size(), 5u);
}

TEST_F(SharedLogsTest, OwnLinesLeaveTheRestOfTheBatchToWholeSpoolBatches) {
  appendOwn(std::vector<std::string>(1500, "own"));
  // Three separate batches of 300. The first turn takes 1500 own lines and one of them, 1800 in
  // all; another would make 2100. The second turn has no own lines left and takes the other two,
  // 600.
  for (int i = 0; i < 3; ++i) spoolLines(std::vector<std::string>(300, "ws"));

  ASSERT_FALSE(sharing_.run(Context(), pharmacy_));

  const auto sent = sentTexts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), 1800u) << "a second spool batch would pass 2000 lines";
  EXPECT_EQ(sent[1].size(), 600u);
  EXPECT_EQ(spooledBatches(), 0u);
}

// ---- the intake ----

struct intakeAnswer {
  int status = 0;
  std::string body;
};

// Calls ServeLogs directly with a ready-made device, so routing and device authentication are not
// part of these tests.
class LogIntakeTest : public SharedLogsTest {
 protected:
  intakeAnswer post(std::string body) {
    auto r = http::NewRequest("POST", "/api/v1/client-logs", std::move(body));
    http::ResponseRecorder w;
    networkpairing::Device device;
    device.ID = "dev-1";
    // Differs from the device's ID, so the tests show that the instance ID becomes the client of
    // the spooled lines.
    device.InstanceID = "ws-instance-7";
    sharing_.ServeLogs(w, r, device);
    return {w.Code, w.Body};
  }
  std::vector<logshipping::Line> spooled() {
    // Reading does not empty the spool, so a test that posts twice has to clear it in between.
    auto taken = sharing_.spool->Take(logshipping::kMaxBatchLines, logshipping::kMaxBatchBytes);
    EXPECT_TRUE(taken);
    return taken ? taken->Lines : std::vector<logshipping::Line>{};
  }
};

TEST_F(LogIntakeTest, KeepsOnlyKnownSourcesWithTextClipsAndDatesThemAsTheDevice) {
  const std::string longText(9000, 'l');
  const std::string body = R"([{"client":"forged","source":"veltrano","at":"2026-02-28T08:00:00Z","text":"kept"},)"
                           R"({"source":"Veltrano","at":"2026-02-28T08:00:00Z","text":"wrong case"},)"
                           R"({"source":"veltrano","text":""},)"
                           R"({"source":"other","text":"unknown"},)"
                           R"({"source":"activity","at":"1970-01-01T00:00:00Z","text":")" +
                           longText +
                           R"("},)"
                           R"({"source":"veltrano","at":"not a time","text":"odd time"},)"
                           R"({"source":"veltrano","text":"no time"}])";

  const intakeAnswer got = post(body);

  EXPECT_EQ(got.status, 204);
  EXPECT_TRUE(got.body.empty());
  const auto lines = spooled();
  // Seven entries go in. The wrongly cased source, the empty text and the unknown source are
  // dropped, which leaves four.
  ASSERT_EQ(lines.size(), 4u);
  // The client named in the body is ignored in favour of the device's, while a plausible time is
  // kept.
  EXPECT_EQ(lines[0], (logshipping::Line{"ws-instance-7", "veltrano", time::Date(2026, 2, 28, 8), "kept"}));
  EXPECT_EQ(lines[1].Source, "activity");
  EXPECT_EQ(lines[1].Text, std::string(logshipping::kMaxLineBytes, 'l'));
  // The epoch, an unreadable time and a missing time are all replaced by the receipt time.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].At, clock_->Now()) << i;
    EXPECT_EQ(lines[i].Client, "ws-instance-7");
  }
}

TEST_F(LogIntakeTest, StopsAtTheBatchLimits) {
  std::string many = "[";
  for (int i = 0; i < logshipping::kMaxBatchLines + 1; ++i) many += R"({"source":"veltrano","text":"t"},)";
  // Overwrites the last comma, which makes the array valid JSON. The body is about 66 KB, so the
  // line limit is tested and not the body limit.
  many.back() = ']';
  // The surplus line is dropped without an error: the answer is still 204.
  ASSERT_EQ(post(many).status, 204);
  EXPECT_EQ(spooled().size(), static_cast<std::size_t>(logshipping::kMaxBatchLines));
  ASSERT_FALSE(sharing_.spool->Clear());

  // Twelve full-length texts make 98304 bytes; the thirteenth would pass the limit.
  std::string heavy = "[";
  for (int i = 0; i < 13; ++i) heavy += R"({"source":"veltrano","text":")" + std::string(8192, 'h') + R"("},)";
  heavy.back() = ']';
  ASSERT_EQ(post(heavy).status, 204);
  EXPECT_EQ(spooled().size(), 12u);
}

TEST_F(LogIntakeTest, RefusalsAndEmptyUploadsSpoolNothing) {
  struct refusal {
    std::string name;
    std::function<void()> arrange;
    std::string body;
    int status;
    std::string code;
  };
  // Well-formed JSON with 2 MiB of text, twice the intake's limit, so only its size can cause the
  // refusal.
  const std::string huge = R"([{"source":"veltrano","text":")" + std::string(2 << 20, 'x') + R"("}])";
  const std::vector<refusal> cases{
      {"all lines dropped", [] {}, R"([{"source":"nope","text":"x"},{"source":"activity","text":""}])", 204, ""},
      {"empty array", [] {}, "[]", 204, ""},
      {"an object", [] {}, R"({"source":"veltrano","text":"x"})", 400, "request.malformed_json"},
      {"not JSON", [] {}, "[{", 400, "request.malformed_json"},
      {"over 1 MiB", [] {}, huge, 400, "request.malformed_json"},
      {"sharing off", [this] { on_ = false; }, R"([{"source":"veltrano","text":"x"}])", 409, "resource.conflict"},
      {"not bound", [this] { bound_.reset(); }, R"([{"source":"veltrano","text":"x"}])", 503, "internal.unavailable"},
  };
  // Arrangements persist from case to case. Sharing is still off when the unbound case runs, so
  // its 503 also shows that a missing binding is answered ahead of the switch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const intakeAnswer got = post(c.body);
    EXPECT_EQ(got.status, c.status);
    if (!c.code.empty()) EXPECT_NE(got.body.find(c.code), std::string::npos) << got.body;
    EXPECT_TRUE(spooled().empty());
  }
}

}  // namespace
}  // namespace veltrano::app
