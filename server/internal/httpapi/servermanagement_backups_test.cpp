#include "server/internal/httpapi/servermanagement_backups.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "server/internal/httpapi/servermanagementtest_test.h"

namespace veltrano::httpapi {
namespace {

using smhttptest::errorCode;

constexpr std::string_view kBase = "/api/v1/server-management/";

// Takes offsets as well as Z; several tests pass +01:00 to prove that answers come out in UTC.
time::Time at(std::string_view text) { return time::ParseRFC3339(text).value(); }

// Answers as the sync object is told to, and notes what it was asked.
class fakeSync : public ServerSync, public ServerDataRefresh {
 public:
  // Leaves no note in asked, so the table of queries expects nothing for the sync route even when
  // it answers 200.
  Result<ServerSyncStatus> Status(const Context&) override {
    if (err) return Fail(err);
    return status;
  }
  Result<analyticsFreshnessView> Freshness(const Context&) override {
    // Noted before err is looked at, so a failing call still shows as asked.
    asked.push_back("freshness");
    if (err) return Fail(err);
    analyticsFreshnessView v;
    v.source = "partner";
    return v;
  }
  Result<analyticsJobsView> Jobs(const Context&) override {
    asked.push_back("jobs");
    if (err) return Fail(err);
    return analyticsJobsView{};
  }
  Error Refresh(const Context&) override {
    asked.push_back("refresh");
    return err;
  }
  ServerSyncStatus status;
  Error err;
  std::vector<std::string> asked;
};

// Implements ServerSync but not ServerDataRefresh, so the status route works while freshness and
// refresh have nothing to call.
class statusOnlySync final : public ServerSync {
 public:
  Result<ServerSyncStatus> Status(const Context&) override { return ServerSyncStatus{}; }
};

// Sets the flag behind closed on Close, so a test can check that the handler released the stream.
// The flag belongs to fakeBackups and must outlive the stream.
class stringStream final : public ServerBackupStream {
 public:
  stringStream(std::string data, bool* closed) : data_(std::move(data)), closed_(closed) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // The end is reported by a separate call after the last bytes, never together with them.
    if (pos_ >= data_.size()) return Fail(errors::kEOF);
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error Close() override {
    *closed_ = true;
    return Error();
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool* closed_;
};

// Backups in memory; Restore reads the whole stream as the application does and keeps its first bytes.
class fakeBackups final : public ServerBackups {
 public:
  Result<ServerBackup> Create(const Context&) override {
    std::lock_guard lock(mu);
    // Counted before err is checked: created is the number of attempts, not of successes.
    ++created;
    if (err) return Fail(err);
    // Nothing is added to listed. The answer is the first entry already there, or an empty backup.
    return listed.empty() ? ServerBackup{} : listed.front();
  }
  Result<std::vector<ServerBackup>> List(const Context&) override {
    if (err) return Fail(err);
    return listed;
  }
  Result<ServerBackupDownload> Open(const Context& ctx, std::string_view name) override {
    std::lock_guard lock(mu);
    // Keeps the deadline the handler set on the context, for the tests of the transfer limit.
    deadline = ctx.Deadline();
    for (const ServerBackup& b : listed) {
      if (b.Name != name) continue;
      return ServerBackupDownload{std::make_unique<stringStream>(file, &closed), b};
    }
    return Fail(apperr::NotFound("resource.not_found"));
  }
  // Holds the lock only while noting the call, not during the read, which can run over 4 GiB.
  Result<ServerRestoreResult> Restore(const Context& ctx, io::Reader* stream) override {
    {
      std::lock_guard lock(mu);
      deadline = ctx.Deadline();
      restoreCalls++;
    }
    std::vector<char> buf(1 << 20);
    received.clear();
    receivedBytes = 0;
    for (;;) {
      auto got = stream->Read(buf);
      if (!got) {
        // Only the end of the stream counts as success. Any other error is passed back unchanged,
        // which is how "request.body_too_large" from the size guard reaches the answer.
        if (errors::Is(got.error(), errors::kEOF)) break;
        return Fail(got.error());
      }
      receivedBytes += static_cast<std::int64_t>(*got);
      // Caps the kept text at 4096 bytes: with 4000 held and 1000 arriving, 96 are added.
      // receivedBytes still counts everything.
      if (received.size() < 4096) received.append(buf.data(), std::min<std::size_t>(*got, 4096 - received.size()));
    }
    return restoreResult;
  }
  Result<std::string> SecondaryFolder(const Context&) override { return folder; }
  Error SetSecondaryFolder(const Context&, std::string_view path) override {
    if (folderErr) return folderErr;
    // Cuts trailing spaces. For a path of spaces alone the search gives npos, npos + 1 wraps to 0,
    // and the folder becomes empty.
    folder = std::string(path.substr(0, path.find_last_not_of(' ') + 1));
    // Cuts leading spaces; an empty folder erases nothing.
    folder.erase(0, folder.find_first_not_of(' ') == std::string::npos ? folder.size() : folder.find_first_not_of(' '));
    return Error();
  }
  Result<ServerBackupStatus> Status(const Context&) override { return status; }

  std::mutex mu;
  std::vector<ServerBackup> listed;
  std::string file;
  bool closed = false;
  // Makes Create and List fail; the folder has its own folderErr, and Open, Restore and Status
  // ignore both.
  Error err;
  Error folderErr;
  int created = 0;
  int restoreCalls = 0;
  // Empty until Open or Restore has run, and also when their context had no deadline.
  std::optional<Clock::time_point> deadline;
  std::string received;
  std::int64_t receivedBytes = 0;
  ServerRestoreResult restoreResult;
  std::string folder;
  ServerBackupStatus status;
};

class recordingPublisher final : public ChangePublisher {
 public:
  void Publish(const tenant::ID& pharmacy, std::span<const std::string_view> topics) override {
    // Copies scope and topic into one string, because the topics are views that need not outlive
    // the call.
    for (auto t : topics) published.push_back(pharmacy.String() + "/" + std::string(t));
  }
  std::vector<std::string> published;
};

// A body of n bytes made on the fly, counting what was read.
class generated final : public http::Reader {
 public:
  explicit generated(std::int64_t n) : left_(n) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (left_ <= 0) return Fail(errors::kEOF);
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(buf.size())));
    // Fills at most 64 bytes of each read and leaves the rest of the buffer as it was. The size
    // tests count bytes and do not compare them, and filling 4 GiB would only cost time.
    std::memset(buf.data(), 'x', std::min<std::size_t>(n, 64));
    left_ -= static_cast<std::int64_t>(n);
    read += static_cast<std::int64_t>(n);
    return n;
  }
  // Lets a test prove that a refused body was not touched.
  std::int64_t read = 0;

 private:
  std::int64_t left_;
};

class BackupRoutes : public smhttptest::ServerAdministration {
 protected:
  void SetUp() override {
    ServerAdministration::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be checked
    // here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    install();
    // The options must be set before build; a test that changes one later has to build again.
    options_.ServerBackups = backups_;
    options_.ServerSync = sync_;
    options_.ChangePublisher = publisher_;
    build();
    // Login needs the installed and built server, so it comes last.
    cookie_ = login();
    ASSERT_FALSE(cookie_.empty());
  }

  // Adds the base path and the session cookie. Tests that need other headers or a body stream
  // change the request before serving it.
  http::Request req(std::string_view method, std::string_view path, std::string body = "") {
    return request(method, std::string(kBase) + std::string(path), std::move(body), cookie_);
  }
  http::ResponseRecorder call(std::string_view method, std::string_view path, std::string body = "") {
    return serve(req(method, path, std::move(body)));
  }

  // The fixture keeps its own handles to the fakes, so tests can reach them after the options have
  // taken them as interfaces.
  std::shared_ptr<fakeBackups> backups_ = std::make_shared<fakeBackups>();
  std::shared_ptr<fakeSync> sync_ = std::make_shared<fakeSync>();
  std::shared_ptr<recordingPublisher> publisher_ = std::make_shared<recordingPublisher>();
  std::string cookie_;
};

// A query the route does not know is refused before the sync object is asked. A bare "?" is an
// empty query and passes, while "x" without a value is a parameter and does not. The view value is
// case-sensitive and may be given only once.
TEST_F(BackupRoutes, SyncAndFreshnessQueries) {
  struct Case {
    std::string method, target;
    int status;
    std::string code;
    std::string asked;  // what the sync object was asked; "" for nothing
  };
  const std::vector<Case> cases = {
      {"GET", "sync", 200, "", ""},
      {"GET", "sync?", 200, "", ""},
      {"GET", "sync?x", 400, "request.invalid_parameter", ""},
      {"GET", "sync?x=1", 400, "request.invalid_parameter", ""},
      {"GET", "data-freshness", 200, "", "freshness"},
      {"GET", "data-freshness?", 200, "", "freshness"},
      {"GET", "data-freshness?view=jobs", 200, "", "jobs"},
      {"GET", "data-freshness?view=job", 400, "request.invalid_parameter", ""},
      {"GET", "data-freshness?view=Jobs", 400, "request.invalid_parameter", ""},
      {"GET", "data-freshness?view=jobs&x=1", 400, "request.invalid_parameter", ""},
      {"GET", "data-freshness?view=jobs&view=jobs", 400, "request.invalid_parameter", ""},
      {"POST", "data-freshness/refresh", 204, "", "refresh"},
      {"POST", "data-freshness/refresh?now", 400, "request.invalid_parameter", ""},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so that a call made by an earlier row cannot satisfy this one.
    sync_->asked.clear();
    auto rec = call(c.method, c.target);
    EXPECT_EQ(rec.Code, c.status) << c.target << ": " << rec.Body;
    EXPECT_EQ(errorCode(rec), c.code) << c.target;
    EXPECT_EQ(sync_->asked, c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked})
        << c.target;
  }
  // The status code cannot tell the two views apart, so their fields are checked: jobs has
  // "refreshing" and no "parts", freshness has "source".
  auto jobs = json::Parse(call("GET", "data-freshness?view=jobs").Body);
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->Find("parts"), nullptr);
  EXPECT_NE(jobs->Find("refreshing"), nullptr);
  auto freshness = json::Parse(call("GET", "data-freshness").Body);
  ASSERT_TRUE(freshness && freshness->Find("source"));
  EXPECT_EQ(freshness->Find("source")->Text(), "partner");
}

TEST_F(BackupRoutes, SyncStatusView) {
  auto rec = call("GET", "sync");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // An unbound server still sends the snapshot key, as null.
  EXPECT_EQ(rec.Body, "{\"bound\":false,\"snapshot\":null}\n");

  ServerSyncStatus bound;
  bound.Bound = true;
  bound.Snapshot = analyticsFreshnessView{};
  analytics::NamedFreshnessInput catalogue{"catalogue", {}};
  catalogue.Input.CacheWindow = std::chrono::hours(1);
  catalogue.Input.FetchedAt = {at("2025-03-01T10:00:00Z")};
  // 11:30+01:00 is 10:30Z, half an hour after the fetch at 10:00Z and inside the window of one
  // hour, hence "fresh". Were the offset ignored, the age would be 90 minutes and the window
  // exceeded.
  sync_->status = bound.WithAdditionalSources({catalogue}, at("2025-03-01T11:30:00+01:00"));
  EXPECT_TRUE(sync_->status.Bound);
  rec = call("GET", "sync");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  auto parsed = json::Parse(rec.Body);
  ASSERT_TRUE(parsed);
  const json::Value* sources = parsed->Find("additionalSources");
  // Must be an assertion that stops the test, because the lines below index the first item.
  ASSERT_TRUE(sources && sources->IsArray() && sources->Items().size() == 1) << rec.Body;
  EXPECT_EQ(sources->Items()[0].Find("name")->Text(), "catalogue");
  EXPECT_EQ(sources->Items()[0].Find("state")->Text(), "fresh") << rec.Body;
  EXPECT_EQ(sources->Items()[0].Find("fetchedAt")->Text(), "2025-03-01T10:00:00Z") << rec.Body;
  EXPECT_TRUE(parsed->Find("snapshot")->IsObject());
}

TEST_F(BackupRoutes, SyncFaultsAndMissingSync) {
  // An error with a code reaches the client under that code.
  sync_->err = apperr::New("setup.incomplete");
  EXPECT_EQ(errorCode(call("GET", "data-freshness")), "setup.incomplete");
  // A plain error has no code for the client and becomes "internal.error".
  sync_->err = errors::New("sync: the store went away");
  EXPECT_EQ(errorCode(call("GET", "sync")), "internal.error");
  EXPECT_EQ(errorCode(call("POST", "data-freshness/refresh")), "internal.error");

  // The server now has a sync object that lacks the refresh interface: the status still works, the
  // other two routes are unavailable.
  options_.ServerSync = std::make_shared<statusOnlySync>();
  build();
  EXPECT_EQ(call("GET", "sync").Code, 200);
  EXPECT_EQ(errorCode(call("GET", "data-freshness")), "internal.unavailable");
  EXPECT_EQ(errorCode(call("POST", "data-freshness/refresh")), "internal.unavailable");
  options_.ServerSync = nullptr;
  build();
  EXPECT_EQ(errorCode(call("GET", "sync")), "internal.unavailable");
  // The session comes before the dependency and the query.
  EXPECT_EQ(errorCode(serve("GET", std::string(kBase) + "sync?x=1")), "auth.required");
}

// Time is moved by hand through now_. The polls at minute 10 succeed but do not count as use, so
// at minute 16 the session has been idle since login and is refused.
TEST_F(BackupRoutes, PollsDoNotKeepTheSessionAlive) {
  now_ = now_ + std::chrono::minutes(10);
  for (std::string_view path : {"sync", "data-freshness", "backups", "backups/status", "backups/secondary-folder"}) {
    EXPECT_EQ(call("GET", path).Code, 200) << path;
  }
  now_ = now_ + std::chrono::minutes(6);
  EXPECT_EQ(errorCode(call("GET", "sync")), "auth.session_idle_timeout");

  cookie_ = login();
  now_ = now_ + std::chrono::minutes(10);
  // A POST at minute 10 counts as use, so the poll at minute 16, which the first half of the test
  // saw refused, now passes.
  EXPECT_EQ(call("POST", "data-freshness/refresh").Code, 204);
  auto background = req("POST", "backups");
  // The header marks the request as background; the backup is made all the same.
  background.Header.Set(std::string(kBackgroundHeader), "1");
  EXPECT_EQ(serve(std::move(background)).Code, 201);
  now_ = now_ + std::chrono::minutes(6);
  EXPECT_EQ(call("GET", "sync").Code, 200);
  // Carries the session on from minute 16. Without it, the check at minute 26 would come 16
  // minutes after the last use and fail.
  EXPECT_EQ(call("POST", "backups").Code, 201);
  now_ = now_ + std::chrono::minutes(10);
  EXPECT_EQ(call("GET", "sync").Code, 200);
}

TEST_F(BackupRoutes, ListAndCreate) {
  // The list ignores unknown query parameters, unlike the sync routes.
  auto rec = call("GET", "backups?ignored=1");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // An empty list goes out as [] and not as null.
  EXPECT_EQ(rec.Body, "{\"backups\":[]}\n");

  // The second entry is given as 03:00+01:00 and must come out as 02:00Z; the order of the entries
  // is kept.
  backups_->listed = {{"veltrano-manual-20250301-101500.sql", "manual", at("2025-03-01T10:15:00Z"), 42},
                      {"veltrano-auto-20250228-020000.sql", "automatic", at("2025-02-28T03:00:00+01:00"), 7}};
  rec = call("GET", "backups");
  EXPECT_EQ(rec.Body,
            "{\"backups\":[{\"name\":\"veltrano-manual-20250301-101500.sql\",\"kind\":\"manual\",\"createdAt\":"
            "\"2025-03-01T10:15:00Z\",\"sizeBytes\":42},{\"name\":\"veltrano-auto-20250228-020000.sql\",\"kind\":"
            "\"automatic\",\"createdAt\":\"2025-02-28T02:00:00Z\",\"sizeBytes\":7}]}\n");

  // A missing body, an empty object and one with blanks are all accepted, each making one backup
  // and one published change.
  for (std::string body : {"", "{}", " { } "}) {
    rec = call("POST", "backups", body);
    EXPECT_EQ(rec.Code, 201) << body << ": " << rec.Body;
    EXPECT_NE(rec.Body.find("\"name\":\"veltrano-manual-20250301-101500.sql\""), std::string::npos);
  }
  EXPECT_EQ(backups_->created, 3);
  EXPECT_EQ(publisher_->published, std::vector<std::string>(3, "__platform__/backups"));

  // An unknown field, an array and a cut-off object are refused while decoding, so neither the
  // attempts nor the published changes grow.
  for (std::string body : {R"({"x":1})", "[]", "{"}) {
    rec = call("POST", "backups", body);
    EXPECT_EQ(rec.Code / 100, 4) << body << ": " << rec.Body;
  }
  EXPECT_EQ(backups_->created, 3);
  EXPECT_EQ(publisher_->published.size(), 3u);

  backups_->err = apperr::New("backup.busy");
  EXPECT_EQ(errorCode(call("POST", "backups")), "backup.busy");
  EXPECT_EQ(errorCode(call("GET", "backups")), "backup.busy");
  // The failed Create above published nothing.
  EXPECT_EQ(publisher_->published.size(), 3u);
}

// Compares whole bodies, so key order, nulls and omitted fields are all fixed here. The zero
// status comes first: nothing has run, and both times are null instead of a date.
TEST_F(BackupRoutes, StatusView) {
  auto rec = call("GET", "backups/status");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body,
            "{\"lastAutomaticBackup\":null,\"lastRun\":null,\"secondaryFolder\":{\"path\":\"\",\"lastCopy\":null},"
            "\"restore\":{\"allowed\":false}}\n");

  // A reference into the fake, so each assignment below changes what the next request answers.
  ServerBackupStatus& s = backups_->status;
  s.LastRunAt = at("2025-03-01T03:00:00+01:00");
  s.LastRunFailed = true;
  s.SecondaryFolder = "/mnt/nas";
  s.LastCopyAt = at("2025-03-01T02:01:00Z");
  // The copy failed and has no name, so the expected answer carries "error" but no "name" key.
  s.LastCopyFailed = true;
  s.LastCopyError = "backup.secondary_folder_unavailable";
  s.RestoreBlocker = "installation_not_empty";
  EXPECT_EQ(call("GET", "backups/status").Body,
            "{\"lastAutomaticBackup\":null,\"lastRun\":{\"at\":\"2025-03-01T02:00:00Z\",\"result\":\"failed\"},"
            "\"secondaryFolder\":{\"path\":\"/mnt/nas\",\"lastCopy\":{\"at\":\"2025-03-01T02:01:00Z\",\"result\":"
            "\"failed\",\"error\":\"backup.secondary_folder_unavailable\"}},\"restore\":{\"allowed\":false,"
            "\"blocker\":\"installation_not_empty\"}}\n");

  // Resets all fields, so no failure or blocker from above leaks into the successful case.
  s = {};
  s.LastAutomatic = ServerBackup{"veltrano-auto-20250301-020000.sql", "automatic", at("2025-03-01T02:00:00Z"), 9};
  s.LastRunAt = at("2025-03-01T02:00:00Z");
  s.LastCopyAt = at("2025-03-01T02:01:00Z");
  s.LastCopyName = "veltrano-auto-20250301-020000.sql";
  s.RestoreAllowed = true;
  EXPECT_EQ(call("GET", "backups/status").Body,
            "{\"lastAutomaticBackup\":{\"name\":\"veltrano-auto-20250301-020000.sql\",\"kind\":\"automatic\","
            "\"createdAt\":\"2025-03-01T02:00:00Z\",\"sizeBytes\":9},\"lastRun\":{\"at\":\"2025-03-01T02:00:00Z\","
            "\"result\":\"ok\"},\"secondaryFolder\":{\"path\":\"\",\"lastCopy\":{\"at\":\"2025-03-01T02:01:00Z\","
            "\"name\":\"veltrano-auto-20250301-020000.sql\",\"result\":\"ok\"}},\"restore\":{\"allowed\":true}}\n");
}

TEST_F(BackupRoutes, SecondaryFolder) {
  backups_->folder = "/srv/old";
  EXPECT_EQ(call("GET", "backups/secondary-folder").Body, "{\"path\":\"/srv/old\"}\n");
  // The fake trims the path, so the answer shows that the handler reads the stored value back
  // instead of echoing the request.
  auto rec = call("PUT", "backups/secondary-folder", R"({"path":"  /mnt/nas  "})");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body, "{\"path\":\"/mnt/nas\"}\n");
  // An empty path is a valid setting and is published like any other.
  rec = call("PUT", "backups/secondary-folder", R"({"path":""})");
  EXPECT_EQ(rec.Body, "{\"path\":\"\"}\n");
  // Two successful PUTs, two changes; the GET published none.
  EXPECT_EQ(publisher_->published, std::vector<std::string>(2, "__platform__/backups"));

  // The reason travels as a parameter of the error and has to appear in the body next to the code.
  backups_->folderErr =
      apperr::New("backup.secondary_folder_unavailable").WithParams(apperr::MustParams({{"reason", "not_absolute"}}));
  rec = call("PUT", "backups/secondary-folder", R"({"path":"nas"})");
  EXPECT_EQ(errorCode(rec), "backup.secondary_folder_unavailable");
  EXPECT_NE(rec.Body.find("not_absolute"), std::string::npos);
  // folderErr is still set, so a code starting with "request." proves that the unknown field was
  // refused before the folder was passed on.
  EXPECT_EQ(errorCode(call("PUT", "backups/secondary-folder", R"({"path":"/x","other":1})")).substr(0, 8), "request.");
  EXPECT_EQ(publisher_->published.size(), 2u);
}

// Checks the order of refusals on each backup route: first the session, then the unfinished
// installation, then the missing dependency.
TEST_F(BackupRoutes, ReadinessOrder) {
  const std::vector<std::pair<std::string, std::string>> routes = {{"GET", "backups"},
                                                                   {"POST", "backups"},
                                                                   {"GET", "backups/status"},
                                                                   {"GET", "backups/secondary-folder"},
                                                                   {"PUT", "backups/secondary-folder"},
                                                                   {"GET", "backups/x.sql/file"},
                                                                   {"POST", "backups/restore"}};
  // No session: the session's refusal, nothing else looked at.
  EXPECT_EQ(errorCode(serve("GET", std::string(kBase) + "backups")), "auth.required");
  // An unfinished installation: no backup route works, whatever the dependency could do.
  for (std::string_view id : {serveradmin::kCredentialID, servermanagement::kManagementID}) {
    // Without these two settings the installation counts as unfinished, although the session
    // cookie from SetUp is still sent.
    remove(tenant::PlatformScope, store::kSettings, std::string(id));
  }
  for (const auto& [method, path] : routes) {
    EXPECT_EQ(errorCode(call(method, path)), "setup.incomplete") << method << " " << path;
  }
  // Neither Create nor Restore was reached through the refused requests.
  EXPECT_EQ(backups_->created + backups_->restoreCalls, 0);
  install();
  // The installation is complete again, so the missing backups object is now the only reason left
  // to refuse.
  options_.ServerBackups = nullptr;
  build();
  cookie_ = login();
  // The PUT carries no body here, yet the dependency is what gets reported, because it is checked
  // before decoding.
  for (const auto& [method, path] : routes) {
    EXPECT_EQ(errorCode(call(method, path)), "internal.unavailable") << method << " " << path;
  }
}

TEST_F(BackupRoutes, DownloadStreamsTheFileUnderTheTransferLimit) {
  backups_->listed = {{"veltrano-manual-20250301-101500.sql", "manual", at("2025-03-01T10:15:00Z"), 0}};
  // 200007 bytes, with a distinct ending so that a cut-off download cannot pass as complete.
  backups_->file = std::string(200000, 'q') + "-- end\n";
  backups_->listed[0].SizeBytes = static_cast<std::int64_t>(backups_->file.size());
  const auto before = Clock::now();
  auto rec = call("GET", "backups/veltrano-manual-20250301-101500.sql/file");
  ASSERT_EQ(rec.Code, 200) << rec.Body.substr(0, 200);
  // Compared as a bool, so a failure does not print both bodies of 200 kB.
  EXPECT_TRUE(rec.Body == backups_->file);
  EXPECT_EQ(rec.HeaderMap.Get("Content-Type"), "application/sql; charset=utf-8");
  EXPECT_EQ(rec.HeaderMap.Get("Content-Disposition"), "attachment; filename=veltrano-manual-20250301-101500.sql");
  EXPECT_EQ(rec.HeaderMap.Get("Content-Length"), std::to_string(backups_->file.size()));
  EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "no-store");
  EXPECT_FALSE(rec.HeaderMap.Get("X-Request-Id").empty());
  EXPECT_TRUE(backups_->closed);
  ASSERT_TRUE(backups_->deadline);
  // The deadline is checked as a range, as the handler's start time is not known exactly: more
  // than one hour after the request began, and at most the full limit from now.
  EXPECT_GT(*backups_->deadline, before + std::chrono::hours(1));
  EXPECT_LE(*backups_->deadline, Clock::now() + kBackupTransferLimit);

  rec = call("GET", "backups/unknown.sql/file");
  EXPECT_EQ(errorCode(rec), "resource.not_found");
  // A refused download must not carry the header that makes a browser save the answer as a file.
  EXPECT_FALSE(rec.HeaderMap.Has("Content-Disposition"));
  // Any other backups route keeps the normal budget.
  rec = call("GET", "backups/status");
  EXPECT_EQ(rec.Code, 200);
}

// Starts with a preamble that belongs to no part and has to be skipped. Each name is used for both
// the form field and the file name.
std::string multipartBody(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body = "preamble\r\n";
  for (const auto& [name, content] : parts) {
    body += "--B0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + name +
            ".sql\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  }
  return body + "--B0undary--\r\n";
}

TEST_F(BackupRoutes, RestoreBodiesByMediaType) {
  // Contains a line that matches the boundary up to its last letter. It is part of the dump and
  // must arrive unchanged, which catches a parser that takes a partial match for the end.
  const std::string dump = "-- Veltrano backup\r\n--B0undar\r\nINSERT;\n";
  const std::string multipart = "multipart/form-data; boundary=B0undary";
  struct Case {
    std::string label;
    std::optional<std::string> contentType;
    std::string body;
    std::string code;  // "" for a restore of dump
  };
  // Media types match regardless of case, and parameters such as the charset do not matter. Among
  // form parts the first one named "file" is used, wherever it stands. The cut-off body has no
  // closing boundary and is refused, although all of the dump arrived.
  const std::vector<Case> cases = {
      {"no type", std::nullopt, dump, ""},
      {"text", "text/plain; charset=utf-8", dump, ""},
      {"sql in capitals", "APPLICATION/SQL", dump, ""},
      {"octets", "application/octet-stream", dump, ""},
      {"file second", multipart, multipartBody({{"note", "vor dem Update"}, {"file", dump}}), ""},
      {"first file wins", multipart, multipartBody({{"file", dump}, {"file", "other"}}), ""},
      {"no file part", multipart, multipartBody({{"note", dump}}), "backup.invalid_file"},
      {"no boundary", "multipart/form-data", multipartBody({{"file", dump}}), "backup.invalid_file"},
      {"cut off", multipart, "--B0undary\r\nContent-Disposition: form-data; name=file\r\n\r\n" + dump,
       "backup.invalid_file"},
      {"json", "application/json", dump, "request.unsupported_media_type"},
      {"unparsable", "application/", dump, "request.unsupported_media_type"},
  };
  for (const auto& c : cases) {
    // Emptied so that the dump from an earlier row cannot stand in for this one.
    backups_->received.clear();
    auto r = req("POST", "backups/restore", c.body);
    // Removes any type the request helper set, so the row without one really sends none.
    r.Header.Del("Content-Type");
    if (c.contentType) r.Header.Set("Content-Type", *c.contentType);
    auto rec = serve(std::move(r));
    EXPECT_EQ(errorCode(rec), c.code) << c.label << ": " << rec.Body;
    if (c.code.empty()) {
      EXPECT_EQ(backups_->received, dump) << c.label;
    }
  }
}

TEST_F(BackupRoutes, RestoreAnswersTheResultUnderTheTransferLimit) {
  backups_->restoreResult.Pharmacy = "apotheke-am-markt";
  // Given as 11:15+01:00 and expected as 10:15Z.
  backups_->restoreResult.BackupCreatedAt = at("2025-03-01T11:15:00+01:00");
  backups_->restoreResult.Program = "veltrano-server 1.4.0";
  // Goes out under another name, "protocolEntries".
  backups_->restoreResult.JournalEntries = 12;
  backups_->restoreResult.Kept = 3;
  const auto before = Clock::now();
  auto r = req("POST", "backups/restore", "-- dump");
  r.Header.Set("Content-Type", "application/sql");
  auto rec = serve(std::move(r));
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(rec.Body,
            "{\"pharmacy\":\"apotheke-am-markt\",\"backupCreatedAt\":\"2025-03-01T10:15:00Z\",\"program\":"
            "\"veltrano-server 1.4.0\",\"restored\":{},\"kept\":3,\"protocolEntries\":12,"
            "\"releaseSignaturesVerifiable\":false,\"restartRequired\":false}\n");
  ASSERT_TRUE(backups_->deadline);
  EXPECT_GT(*backups_->deadline, before + std::chrono::hours(1));

  // The counts are expected in alphabetical order of their names, although orders is written first
  // here.
  backups_->restoreResult.Restored = {{"orders", 4}, {"batches", 1}};
  r = req("POST", "backups/restore", "-- dump");
  r.Header.Set("Content-Type", "application/sql");
  EXPECT_NE(serve(std::move(r)).Body.find("\"restored\":{\"batches\":1,\"orders\":4}"), std::string::npos);
}

// Sends real streams of 4294967296 bytes and one more. Exactly the limit passes with or without a
// declared length; one byte more without a declared length is noticed only while reading.
TEST_F(BackupRoutes, RestoreSizeLimit) {
  struct Case {
    std::int64_t size;
    bool declared;
    std::string code;
  };
  const std::vector<Case> cases = {
      {kRestoreUploadLimit, true, ""},
      {kRestoreUploadLimit, false, ""},
      {kRestoreUploadLimit + 1, false, "request.body_too_large"},
  };
  for (const auto& c : cases) {
    // A body is used up by reading, so each row needs a new one.
    auto body = std::make_shared<generated>(c.size);
    auto r = req("POST", "backups/restore");
    r.Header.Set("Content-Type", "application/octet-stream");
    r.SetBody(body);
    // -1 stands for a length that was not declared, which leaves only the size guard to notice an
    // excess.
    r.ContentLength = c.declared ? c.size : -1;
    backups_->receivedBytes = 0;
    auto rec = serve(std::move(r));
    EXPECT_EQ(errorCode(rec), c.code) << c.size << ": " << rec.Body;
    if (c.code.empty()) {
      EXPECT_EQ(backups_->receivedBytes, c.size);
    }
  }
  // A declared length past the limit is refused before anything is read.
  const int calls = backups_->restoreCalls;
  auto body = std::make_shared<generated>(kRestoreUploadLimit + 1);
  auto r = req("POST", "backups/restore");
  r.Header.Set("Content-Type", "application/octet-stream");
  r.SetBody(body);
  r.ContentLength = kRestoreUploadLimit + 1;
  EXPECT_EQ(errorCode(serve(std::move(r))), "request.body_too_large");
  // Refused by the declared length alone: no byte was read and Restore was not called.
  EXPECT_EQ(body->read, 0);
  EXPECT_EQ(backups_->restoreCalls, calls);
}

// The buffer of 1 MiB divides the limit evenly, so 4096 full reads reach it exactly. What the next
// read returns is the point of the test: the normal end, or the error when one more byte is there.
TEST(RestoreLimit, PassesTheLimitAndFailsOneByteMore) {
  for (std::int64_t extra : {0, 1}) {
    generated inner(kRestoreUploadLimit + extra);
    restoreLimit guarded(inner, kRestoreUploadLimit);
    std::vector<char> buf(1 << 20);
    std::int64_t total = 0;
    Error end;
    for (;;) {
      auto got = guarded.Read(buf);
      if (!got) {
        end = got.error();
        break;
      }
      total += static_cast<std::int64_t>(*got);
    }
    // Holds in both runs: the byte beyond the limit is not counted as delivered.
    EXPECT_EQ(total, kRestoreUploadLimit);
    if (extra == 0) {
      EXPECT_TRUE(errors::Is(end, errors::kEOF)) << end.Text();
    } else {
      EXPECT_TRUE(apperr::HasCode(end, "request.body_too_large")) << end.Text();
    }
  }
}

}  // namespace
}  // namespace veltrano::httpapi
