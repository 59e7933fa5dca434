/*
 * Exercises the sealed documents and their numbered generations on real files in a temporary
 * directory. The fixture's helpers write the next generation of a small record, list the numbers
 * and count the files, so a test can compare what was written with what remains. Planted files
 * with chosen names or contents stand in for damage, other writers and other keys. One test also
 * counts file openings through inotify, which makes retries visible that the returned error does
 * not show.
 */
#include "server/internal/bootstrap/sealed.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "server/internal/bootstrap/testdir.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::bootstrap {
namespace {

using testing::kMasterKey;
using testing::kOtherMasterKey;

constexpr std::string_view kLabel = "test.generation.v1";
constexpr std::string_view kPrefix = "tls-";

// An empty Note is left out of the JSON, so the plain writes carry just the version and the
// generation.
struct Rec {
  std::int64_t Version = 0;
  std::uint64_t Generation = 0;
  std::string Note;
  static void JsonFields(json::Fields<Rec>& f) {
    f.Field("version", &Rec::Version);
    f.Field("generation", &Rec::Generation);
    f.Field("note", &Rec::Note, json::kOmitEmpty);
  }
};

class SealedTest : public testing::TempDirTest {
 protected:
  // The record repeats the number that the writer chose, which lets a test check that build
  // received the number in the file's name.
  Error Write(std::string_view label = kLabel, std::string note = "", std::string_view key = kMasterKey) {
    return writeSealedGeneration(dir_, kPrefix, label, key, [&](std::uint64_t n) { return Rec{1, n, note}; });
  }
  std::vector<std::uint64_t> List() {
    auto got = sealedGenerations(dir_, kPrefix);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : std::vector<std::uint64_t>{};
  }
  // Counts regular files of any name, so it also notices files that List() would skip.
  std::size_t FileCount() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) n += e.is_regular_file();
    return n;
  }
};

TEST_F(SealedTest, ListingKeepsOnlyCanonicalNames) {
  EXPECT_EQ(sealedGenerationName("tls-", 1), "tls-00000000000000000001.sealed");
  // The one-digit and 21-digit names both parse as 1 and fail only against the rebuilt name; the
  // sign and the space already stop the number parser.
  for (const char* name : {
           "tls-1.sealed",                       // one digit
           "tls-000000000000000000001.sealed",   // 21 digits
           "tls-00000000000000000000.sealed",    // zero
           "tls-00000000000000000002.sealed.x",  // further ending
           "tls-+0000000000000000002.sealed",    // sign
           "tls- 0000000000000000002.sealed",    // space
           "tls-00000000000000000002",           // no ending
           "other-00000000000000000002.sealed",  // other prefix
       })
    Spit(In(name), "x");
  // Planted with the higher number first, while the expected list is ascending.
  Spit(In("tls-00000000000000000007.sealed"), "x");
  Spit(In("tls-00000000000000000003.sealed"), "x");
  EXPECT_EQ(List(), (std::vector<std::uint64_t>{3, 7}));
}

TEST_F(SealedTest, MissingDirectoryListsNothingAndFirstWriteMakesOne) {
  dir_ += "/not-yet";
  ASSERT_EQ(keyvault::EnsurePrivateDirectory(dir_), Error());
  // Removed again, so that the listing meets a path that does not exist.
  std::filesystem::remove(dir_);
  EXPECT_TRUE(List().empty());
  ASSERT_EQ(keyvault::EnsurePrivateDirectory(dir_), Error());
  ASSERT_EQ(Write(), Error());
  EXPECT_TRUE(std::filesystem::exists(In("tls-00000000000000000001.sealed")));
  Rec got;
  ASSERT_EQ(readSealedGeneration(dir_, kPrefix, kLabel, 1, got, kMasterKey), Error());
  EXPECT_EQ(got.Generation, 1u);
}

TEST_F(SealedTest, PruningKeepsNewestThreeAndForeignFiles) {
  ASSERT_EQ(Write("another.label"), Error());  // generation 1, not ours to prune
  // These writes take 2 to 5. Writing 4 tries generation 1, which does not open under this label
  // and stays; writing 5 tries 1 and 2 and removes only 2.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Write(), Error());
  EXPECT_EQ(List(), (std::vector<std::uint64_t>{1, 3, 4, 5}));

  // A file under another master key stays as well.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Write(kLabel, "", kOtherMasterKey), Error());
  // The other key wrote 6 and 7 and could not open, so could not prune, 1, 3 and 4. Writing 8
  // under the first key removes 3, 4 and 5; writing 9 and 10 reaches 6 and 7, which do not open
  // under it.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Write(), Error());
  EXPECT_EQ(List(), (std::vector<std::uint64_t>{1, 6, 7, 8, 9, 10}));
}

TEST_F(SealedTest, RecordSizeLimit) {
  const std::string base = R"({"version":1,"generation":1,"note":""})";
  // The base is 38 bytes with an empty note, so 65498 letters bring the JSON to exactly 65536
  // bytes.
  const std::string fits(65536 - base.size(), 'a');
  ASSERT_EQ(Write(kLabel, fits), Error());
  Rec got;
  ASSERT_EQ(readSealedGeneration(dir_, kPrefix, kLabel, 1, got, kMasterKey), Error());
  EXPECT_EQ(got.Note, fits);

  // Generation 2 also has one digit, so this JSON is 65537 bytes. The size is checked before the
  // file is created, hence the unchanged count.
  EXPECT_EQ(Write(kLabel, fits + "a"), kErrProfile);
  EXPECT_EQ(FileCount(), 1u);
}

TEST_F(SealedTest, DamagedOrForeignFilesGiveTheProfileError) {
  ASSERT_EQ(Write(), Error());
  Rec got;
  EXPECT_EQ(readSealedGeneration(dir_, kPrefix, "another.label", 1, got, kMasterKey), kErrProfile);
  EXPECT_EQ(readSealedGeneration(dir_, kPrefix, kLabel, 1, got, kOtherMasterKey), kErrProfile);
  // A key one byte short is refused by its length, before any decryption.
  EXPECT_EQ(readSealedGeneration(dir_, kPrefix, kLabel, 1, got, kMasterKey.substr(1)), kErrProfile);
  EXPECT_EQ(readSealedGeneration(dir_, kPrefix, kLabel, 2, got, kMasterKey), kErrProfile);  // missing

  const std::string p = In(sealedGenerationName(kPrefix, 1));
  std::string sealed = Slurp(p);
  // Dropping the last character damages the sealed text while the file stays present and
  // non-empty.
  sealed.pop_back();
  Spit(p, sealed);
  EXPECT_EQ(readSealedGeneration(dir_, kPrefix, kLabel, 1, got, kMasterKey), kErrProfile);
}

TEST_F(SealedTest, StrictDocumentsAndLenientGenerations) {
  // The first text has an undeclared member, the second a further value after the record; strict
  // decoding refuses both, lenient decoding accepts both.
  for (const char* text : {
           R"({"version":1,"generation":2,"extra":true})",
           R"({"version":1,"generation":2} {"version":3})",
       }) {
    SCOPED_TRACE(text);
    Rec strict;
    EXPECT_EQ(decodeDocument(text, strict), kErrProfile);

    // Emptying the directory makes each text generation 1 again.
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(keyvault::EnsurePrivateDirectory(dir_), Error());
    ASSERT_EQ(writeSealedGenerationJSON(dir_, kPrefix, kLabel, kMasterKey,
                                        [&](std::uint64_t) -> Result<SecretBytes> { return SecretBytes(text); }),
              Error());
    Rec lenient;
    ASSERT_EQ(readSealedGeneration(dir_, kPrefix, kLabel, 1, lenient, kMasterKey), Error());
    // The record says 2 although its file is number 1: reading a generation does not compare the
    // two, which is left to the caller.
    EXPECT_EQ(lenient.Generation, 2u);
  }
  Rec wrongType;
  EXPECT_EQ(decodeDocument(R"({"version":"1"})", wrongType), kErrProfile);
}

TEST_F(SealedTest, GenerationCeiling) {
  // The name alone counts; the content is never opened, because the next number, 2^40 + 1, is
  // refused before anything is built.
  Spit(In(sealedGenerationName(kPrefix, kMaxGeneration)), "x");
  EXPECT_EQ(Write(), kErrProfile);
  EXPECT_EQ(FileCount(), 1u);
}

TEST_F(SealedTest, TheCeilingItselfIsWritten) {
  // The next number is exactly 2^40, which the limit still allows. The planted file is only one
  // number behind, so pruning does not reach it.
  Spit(In(sealedGenerationName(kPrefix, kMaxGeneration - 1)), "x");
  ASSERT_EQ(Write(), Error());
  EXPECT_EQ(List(), (std::vector<std::uint64_t>{kMaxGeneration - 1, kMaxGeneration}));
  Rec got;
  ASSERT_EQ(readSealedGeneration(dir_, kPrefix, kLabel, kMaxGeneration, got, kMasterKey), Error());
  EXPECT_EQ(got.Generation, kMaxGeneration);
  EXPECT_EQ(Write(), kErrProfile);
}

// Counts how often a file of a directory is opened, as the kernel reports it.
class Openings {
 public:
  // Non-blocking, so that a read on a drained queue fails at once and ends the loop in Of instead
  // of waiting.
  explicit Openings(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << strerror(errno);
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0) << strerror(errno);
  }
  ~Openings() { ::close(fd_); }
  Openings(const Openings&) = delete;
  Openings& operator=(const Openings&) = delete;

  // The openings of name since the last call.
  int Of(std::string_view name) {
    int n = 0;
    // Aligned because the bytes are read in place as inotify_event structures.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return n;
      // One read can return several events, each followed by len bytes of name. That length
      // includes the padding, so it must be part of the step to the next event.
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && std::string_view(e->name) == name) ++n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_;
};

TEST_F(SealedTest, ReadsAreRetriedOnlyWhileStorageIsUnavailable) {
  ASSERT_EQ(Write(), Error());
  const std::string name = sealedGenerationName(kPrefix, 1);
  const std::string p = In(name);
  // Created after the write, so the openings of that write are not counted.
  Openings openings(dir_);
  Rec got;

  // Read by others: the key vault calls the storage unavailable.
  std::filesystem::permissions(p, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  EXPECT_EQ(readSealedGeneration(dir_, kPrefix, kLabel, 1, got, kMasterKey), kErrProfile);
  EXPECT_EQ(openings.Of(name), detail::kReadAttempts);

  // Empty: invalid, which no retry mends.
  Spit(p, "");
  (void)openings.Of(name);
  // The count discarded just before contains Spit's own opening, so the 1 expected next is the
  // single read.
  EXPECT_EQ(readSealedGeneration(dir_, kPrefix, kLabel, 1, got, kMasterKey), kErrProfile);
  EXPECT_EQ(openings.Of(name), 1);
}

TEST_F(SealedTest, ExistingNameIsPassedThroughAndNothingPruned) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Write(), Error());
  // A second writer took number 4 first: the creation fails and generation 1 survives.
  int calls = 0;
  // build runs after the listing and before the creation, which is the moment when another writer
  // can take the same number.
  Error err = writeSealedGeneration(dir_, kPrefix, kLabel, kMasterKey, [&](std::uint64_t n) {
    ++calls;
    Spit(In(sealedGenerationName(kPrefix, n)), "taken");
    return Rec{1, n, ""};
  });
  EXPECT_TRUE(errors::Is(err, keyvault::kErrKeyExists)) << err.Text();
  EXPECT_EQ(calls, 1);
  // Had number 4 been created, 1 + 3 <= 4 would have made generation 1 due for removal.
  EXPECT_EQ(List(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST(SealedDocumentTest, JSONFormAndRoundTrip) {
  struct Doc {
    std::string Text;
    SecretBytes Key;
    Digest Sum;
    time::Time At;
    static void JsonFields(json::Fields<Doc>& f) {
      f.Field("text", &Doc::Text);
      f.Field("key", &Doc::Key, json::kOmitEmpty);
      f.Field("sum", &Doc::Sum);
      f.Field("at", &Doc::At);
    }
  };
  Doc d{"<a&b>\u2028", SecretBytes("hi"), SHA256(""), time::Date(2024, 2, 29, 1, 2, 3, 500000000)};
  auto json = documentJSON(d);
  ASSERT_TRUE(json);
  // Markup characters and U+2028 appear as escapes, the key as base64, the digest as an array of
  // numbers, and the half second as ".5" without trailing zeros.
  EXPECT_EQ(json->View(),
            R"({"text":"\u003ca\u0026b\u003e\u2028","key":"aGk=","sum":[227,176,196,66,152,252,28,20,154,251,244,)"
            R"(200,153,111,185,36,39,174,65,228,100,155,147,76,164,149,153,27,120,82,184,85],)"
            R"("at":"2024-02-29T01:02:03.5Z"})");

  auto sealed = sealDocument(kMasterKey, kLabel, 4096, d);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->View().starts_with("VTE2:"));
  auto plain = openDocument(kMasterKey, kLabel, sealed->View());
  ASSERT_TRUE(plain);
  Doc back;
  ASSERT_EQ(decodeDocument(plain->View(), back), Error());
  EXPECT_EQ(back.Sum, d.Sum);
  EXPECT_EQ(back.Key, d.Key);

  // One byte below the JSON's size is too small a limit, and a key of 33 bytes is refused before
  // the record is even marshalled.
  EXPECT_EQ(sealDocument(kMasterKey, kLabel, json->size() - 1, d).error(), kErrProfile);
  EXPECT_EQ(sealDocument(std::string(33, 'k'), kLabel, 4096, d).error(), kErrProfile);
  Doc shortSum;
  // A digest must be an array of exactly 32 numbers: two elements fail, and so does a string.
  EXPECT_EQ(decodeDocument(R"({"text":"","sum":[1,2],"at":"2024-01-01T00:00:00Z"})", shortSum), kErrProfile);
  EXPECT_EQ(decodeDocument(R"({"text":"","sum":"AAAA","at":"2024-01-01T00:00:00Z"})", shortSum), kErrProfile);
}

}  // namespace
}  // namespace veltrano::bootstrap
