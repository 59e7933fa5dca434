/*
 * Exercises the record against real files in a temporary directory, mostly by saving through one
 * record and then reading the file raw or opening it with another. Helpers that seal and unseal
 * without the record let the tests compare the exact JSON and plant content the record itself
 * would refuse to write. Covered are the file format, skipped writes, changes from outside, two
 * records competing for one path, refusal at opening and saving, closing, and the size limit.
 */
#include "server/app/hardware/hardware_record.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json/record.h"
#include "server/app/common/native_tempdir_test.h"
#include "server/app/common/tables.h"
#include "server/app/hardware/hardware_record_fixture_test.h"
#include "server/internal/keyvault/keyvault.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {
namespace {

// Captures and profiles as their owners would judge them: any object without a "bad" member.
class acceptingRules final : public hardwareEntryRules {
 public:
  bool validCapture(std::string_view json) const override { return json.find("\"bad\"") == std::string_view::npos; }
  bool validProfile(std::string_view json) const override { return json.find("\"bad\"") == std::string_view::npos; }
};

// Builds the key from 32 equal characters, so two rings with the same fill open each other's files
// and another fill acts as a foreign key.
crypto::Keyring ringOf(char fill) {
  auto key = crypto::NewMasterKey(std::string(32, fill));
  EXPECT_TRUE(key.has_value());
  auto ring = crypto::NewKeyring(*key);
  EXPECT_TRUE(ring.has_value());
  return *ring;
}

setup::Devices devices(std::string printer) {
  setup::Devices d;
  d.Printer = std::move(printer);
  return d;
}

struct timespec mtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

class HardwareRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::makeTempDir("vt-hardware-record");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/devices.sealed";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // For files that should open: a refusal fails the test and gives nullptr. Tests that expect a
  // refusal use openError, which hands back the error instead.
  std::unique_ptr<networkHardwareRecord> open(char key = 'k') {
    auto record = networkHardwareRecord::open(path_, ringOf(key), rules_);
    EXPECT_TRUE(record.has_value()) << (record ? "" : record.error().Text());
    return record ? std::move(*record) : nullptr;
  }
  Error openError(char key = 'k') {
    auto record = networkHardwareRecord::open(path_, ringOf(key), rules_);
    return record ? Error() : record.error();
  }
  // Unseals the file with a ring of its own, so the test sees what is on disk and not what the
  // record holds in memory.
  std::string plainOfFile() {
    auto bytes = keyvault::ReadCiphertext(path_, static_cast<std::int64_t>(maxHardwareRecordBytes()));
    EXPECT_TRUE(bytes.has_value());
    auto plain = ringOf('k').OpenIn(tenant::PlatformScope, crypto::Purpose::kDocument, kHardwareRecordLabel, *bytes);
    EXPECT_TRUE(plain.has_value());
    return plain ? *plain : "";
  }
  // Goes round the record's validation to plant any plain text under the right key and label. The
  // old file is removed first because CreateCiphertext does not overwrite one.
  void writeSealed(std::string_view plain) {
    std::filesystem::remove(path_);
    auto sealed = ringOf('k').SealIn(tenant::PlatformScope, crypto::Purpose::kDocument, kHardwareRecordLabel, plain);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_FALSE(keyvault::CreateCiphertext(path_, *sealed, 1 << 20));
  }

  std::string dir_;
  std::string path_;
  std::shared_ptr<const hardwareEntryRules> rules_ = std::make_shared<acceptingRules>();
};

TEST_F(HardwareRecordTest, FirstSaveCreatesThePayloadInItsOrderAndReopens) {
  auto record = open();
  ASSERT_NE(record, nullptr);
  // Before the first save a missing file is the expected state, and opening the record must not
  // create one.
  EXPECT_FALSE(record->check());
  EXPECT_FALSE(std::filesystem::exists(path_));

  setup::Devices d = devices("Label <1> & co");
  d.ScaleBaud = 9600;
  d.Scale = "/dev/ttyUSB0";
  const hardwareEntry capture{R"({ "id" : "c1" })"};
  ASSERT_FALSE(record->saveWorkflowState(capture, hardwareEntry{R"({"station":"s"})"}, std::nullopt, std::nullopt, d));
  // The expected text fixes the member order, the escaping of <, > and &, the compacted capture,
  // and the omission of unset device fields, print and printFlow.
  EXPECT_EQ(plainOfFile(),
            R"({"version":1,"devices":{"printer":"Label \u003c1\u003e \u0026 co","scale":"/dev/ttyUSB0",)"
            R"("scaleBaud":9600},"capture":{"id":"c1"},"profile":{"station":"s"}})");
  // The record holds the compact form read back from the file, not the spaced text that was passed
  // in.
  EXPECT_EQ(record->capture()->Text, R"({"id":"c1"})");

  auto again = open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->devices(), d);
  EXPECT_EQ(again->capture(), record->capture());
  EXPECT_EQ(again->profile()->Text, R"({"station":"s"})");
  EXPECT_FALSE(again->print().has_value());

  // saveState keeps the profile.
  ASSERT_FALSE(again->saveState(std::nullopt, setup::Devices{}));
  // The empty capture removes its member, while devices stays as {} because that field is not
  // omitted when empty.
  EXPECT_EQ(plainOfFile(), R"({"version":1,"devices":{},"profile":{"station":"s"}})");
}

TEST_F(HardwareRecordTest, AnUnchangedSaveTouchesNothing) {
  auto record = open();
  ASSERT_FALSE(record->saveState(hardwareEntry{R"({"id":"c1"})"}, devices("P")));
  // Sets the file's times far into the past, so that any rewrite would show in the modification
  // time even if the content came out equal.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), old, 0), 0);
  const std::string before = testing::readText(path_);

  // The same state, also with the capture written with other white space.
  ASSERT_FALSE(record->saveState(hardwareEntry{R"({ "id": "c1" })"}, devices("P")));
  EXPECT_EQ(testing::readText(path_), before);
  EXPECT_EQ(mtimeOf(path_).tv_sec, 1000000000);
  EXPECT_EQ(mtimeOf(path_).tv_nsec, 0);
}

TEST_F(HardwareRecordTest, OutsideChangesAreNeverUsedOrOverwritten) {
  auto record = open();
  ASSERT_FALSE(record->saveState(std::nullopt, devices("A")));
  // This copy is properly sealed under the right key and would open without error. Only the
  // comparison with the bytes last written can tell that it is out of date.
  const std::string older = testing::readText(path_);
  ASSERT_FALSE(record->saveState(std::nullopt, devices("B")));

  // An older copy of the file swapped in.
  std::filesystem::remove(path_);
  ASSERT_FALSE(keyvault::CreateCiphertext(path_, older, 1 << 20));
  EXPECT_TRUE(errors::Is(record->check(), keyvault::kErrReadbackFailed));
  EXPECT_TRUE(errors::Is(record->saveState(std::nullopt, devices("C")), keyvault::kErrReadbackFailed));
  EXPECT_EQ(testing::readText(path_), older);
  EXPECT_EQ(record->devices(), devices("B"));

  // The file deleted: refused and not recreated.
  std::filesystem::remove(path_);
  // The record still holds ciphertext, so a missing file no longer passes as "not yet written".
  EXPECT_TRUE(errors::Is(record->check(), keyvault::kErrKeyMissing));
  EXPECT_TRUE(errors::Is(record->saveState(std::nullopt, devices("C")), keyvault::kErrKeyMissing));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// Both records are opened while there is no file, so the first one holds no bytes and any file it
// then finds differs from that.
TEST_F(HardwareRecordTest, AFileThatAppearedBeforeTheFirstSaveIsNotOverwritten) {
  auto first = open();
  auto second = open();
  ASSERT_FALSE(second->saveState(std::nullopt, devices("second")));
  const std::string written = testing::readText(path_);
  EXPECT_TRUE(errors::Is(first->check(), keyvault::kErrReadbackFailed));
  EXPECT_TRUE(errors::Is(first->saveState(std::nullopt, devices("first")), keyvault::kErrReadbackFailed));
  EXPECT_EQ(testing::readText(path_), written);
}

TEST_F(HardwareRecordTest, OfTwoRacingFirstSavesExactlyOneWins) {
  for (int round = 0; round < 20; ++round) {
    std::filesystem::remove(path_);
    auto a = open();
    auto b = open();
    // Both threads spin on this flag, so their saves start as close together as possible; the
    // rounds repeat this to meet different interleavings.
    std::atomic<bool> go{false};
    Error errA;
    Error errB;
    std::thread ta([&] {
      while (!go) {
      }
      errA = a->saveState(std::nullopt, devices("a"));
    });
    std::thread tb([&] {
      while (!go) {
      }
      errB = b->saveState(std::nullopt, devices("b"));
    });
    go = true;
    ta.join();
    tb.join();
    // Compares the two outcomes as booleans: they must differ, so both succeeding and both failing
    // are wrong.
    ASSERT_NE(static_cast<bool>(errA), static_cast<bool>(errB)) << "round " << round;
    const Error& lost = errA ? errA : errB;
    // The loser's error depends on timing. If the other file appeared before its check(), the
    // bytes differ from the empty ones it holds; if it appeared after, creating the file fails
    // because one exists.
    EXPECT_TRUE(errors::Is(lost, keyvault::kErrKeyExists) || errors::Is(lost, keyvault::kErrReadbackFailed))
        << lost.Text();
    auto reopened = open();
    EXPECT_EQ(reopened->devices(), errA ? devices("b") : devices("a"));
  }
}

TEST_F(HardwareRecordTest, ForeignOrMalformedFilesAreRefusedAtOpening) {
  {
    // The inner block destroys the record before the file is opened with another key.
    auto record = open();
    ASSERT_FALSE(record->saveState(std::nullopt, devices("A")));
  }
  EXPECT_TRUE(errors::Is(openError('x'), keyvault::kErrInvalidKey));

  // A sealed envelope under another label.
  std::filesystem::remove(path_);
  // The plain text is valid and the key is right, so the label alone causes the refusal.
  auto other = ringOf('k').SealIn(tenant::PlatformScope, crypto::Purpose::kDocument, "another-file",
                                  R"({"version":1,"devices":{}})");
  ASSERT_FALSE(keyvault::CreateCiphertext(path_, *other, 1 << 20));
  EXPECT_TRUE(errors::Is(openError(), keyvault::kErrInvalidKey));

  // Each text is sealed correctly, so a refusal comes from decoding or validation. Close pairs
  // mark the limits: trailing white space passes but a second value does not, and "P" passes but "
  // P " does not. "no version" fails because the field stays 0.
  struct Case {
    const char* name;
    const char* plain;
    bool valid;
  } cases[] = {
      {"minimal", R"({"version":1,"devices":{}})", true},
      {"trailing white space", "{\"version\":1,\"devices\":{}} \n", true},
      {"extra member", R"({"version":1,"devices":{},"extra":1})", false},
      {"unknown device member", R"({"version":1,"devices":{"color":"red"}})", false},
      {"unknown member in the print state", R"({"version":1,"devices":{},"print":{"Other":1}})", false},
      {"second value", R"({"version":1,"devices":{}}{})", false},
      {"trailing text", R"({"version":1,"devices":{}}x)", false},
      {"version 2", R"({"version":2,"devices":{}})", false},
      {"no version", R"({"devices":{}})", false},
      {"untrimmed device text", R"({"version":1,"devices":{"printer":" P "}})", false},
      {"trimmed device text", R"({"version":1,"devices":{"printer":"P"}})", true},
      {"invalid devices", R"({"version":1,"devices":{"scaleBaud":-1}})", false},
      {"capture its owner refuses", R"({"version":1,"devices":{},"capture":{"bad":1}})", false},
      {"capture not an object", R"({"version":1,"devices":{},"capture":[1]})", false},
      {"profile its owner refuses", R"({"version":1,"devices":{},"profile":{"bad":1}})", false},
      {"invalid print state", R"({"version":1,"devices":{},"print":{"JobDigest":"x"}})", false},
      {"invalid flow", R"({"version":1,"devices":{},"printFlow":{"ID":"x"}})", false},
      {"not JSON", "version 1", false},
  };
  for (const Case& c : cases) {
    writeSealed(c.plain);
    Error err = openError();
    if (c.valid) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_TRUE(errors::Is(err, keyvault::kErrInvalidKey)) << c.name << ": " << err.Text();
      // The text is the same whichever rule refused the file.
      EXPECT_EQ(err.Text(), "keyvault: protected encryption key is invalid") << c.name;
    }
  }
}

TEST_F(HardwareRecordTest, InvalidStatesAreNeverWritten) {
  auto record = open();
  ASSERT_FALSE(record->saveState(std::nullopt, devices("A")));
  const std::string before = testing::readText(path_);
  localPrintState print;
  print.JobDigest = std::string(64, 'A');
  localPrintFlow flow;
  flow.ID = "x";
  // One record serves all cases, and the device change to "B" is valid by itself. A refusal
  // therefore comes from the part the case names, and a wrongly adopted "B" would show in the held
  // devices.
  struct Case {
    const char* name;
    std::function<Error()> save;
  } cases[] = {
      {"untrimmed devices", [&] { return record->saveState(std::nullopt, devices(" B")); }},
      {"capture refused", [&] { return record->saveState(hardwareEntry{R"({"bad":1})"}, devices("B")); }},
      {"capture not JSON", [&] { return record->saveState(hardwareEntry{"{"}, devices("B")); }},
      {"print state",
       [&] { return record->saveWorkflowState(std::nullopt, std::nullopt, print, std::nullopt, devices("B")); }},
      {"flow", [&] { return record->saveWorkflowState(std::nullopt, std::nullopt, std::nullopt, flow, devices("B")); }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(errors::Is(c.save(), keyvault::kErrInvalidKey)) << c.name;
    EXPECT_EQ(testing::readText(path_), before) << c.name;
    EXPECT_EQ(record->devices(), devices("A")) << c.name;
  }
}

TEST_F(HardwareRecordTest, CloseWipesTheHeldState) {
  auto record = open();
  ASSERT_FALSE(record->saveState(hardwareEntry{R"({"id":"c"})"}, devices("A")));
  record->close();
  EXPECT_EQ(record->devices(), setup::Devices{});
  EXPECT_FALSE(record->capture().has_value());
  // The ring is tested before the file is, so the save fails for lack of a key although the file
  // is still there and unchanged.
  EXPECT_TRUE(errors::Is(record->saveState(std::nullopt, devices("B")), keyvault::kErrStorageUnavailable));
}

TEST_F(HardwareRecordTest, TheLongestFlowFitsAndRoundTrips) {
  const localPrintFlow flow = testing::longestFlow();
  // Checked first, so that a failing save below points to the size or the round trip and not to an
  // invalid fixture.
  ASSERT_TRUE(validLocalPrintFlow(flow));
  auto record = open();
  ASSERT_FALSE(record->saveWorkflowState(std::nullopt, std::nullopt, std::nullopt, flow, devices("P")));
  const auto size = std::filesystem::file_size(path_);
  EXPECT_LE(size, maxHardwareRecordBytes());
  // Keeps the limit tight as well as sufficient: the file may fall short of it by less than 4 MiB
  // plus 1 MiB, so its size must lie above 394527824 and at most at 399770704 bytes.
  EXPECT_GT(size, maxHardwareRecordBytes() - (4U << 20) - 1024U * 1024U);
  // Drops the first record with its copy of the flow before the second one loads its own.
  record.reset();
  auto reopened = open();
  ASSERT_NE(reopened, nullptr);
  EXPECT_TRUE(reopened->flow() == flow);
}

TEST(HardwareRecordLimitTest, IsTheTablesFormulaOfTheLongestEntry) {
  EXPECT_EQ(maxHardwareRecordBytes(), localHardwareRecordLimit(longestPrintFlowEntryBytes()));
  // The fixed number makes a change of the limit visible even when formula and function change
  // together, as the line above would still hold then.
  EXPECT_EQ(maxHardwareRecordBytes(), 399770704U);
}

}  // namespace
}  // namespace veltrano::app
