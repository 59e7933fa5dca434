/*
 * Tests the update client from version grammar up to a full download over loopback HTTPS. Signer
 * makes real Ed25519 signatures with the openssl command, Zip builds archives with libzip, and
 * UpdateServer serves one signed release whose texts a test may change between requests. Most
 * refusals are compared by exact error or text, because callers tell the errors apart by identity
 * and show their text. The tests need a POSIX system with openssl on the path and a writable /tmp.
 */
#include "server/internal/integrations/updates/updates.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include "base/codec.h"
#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"

namespace veltrano::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Plain SHA-256 computed apart from the code under test, used for the digests put into lists and
// for those expected back.
Digest Sha(std::string_view data) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

std::string Hex(const Digest& d) {
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// A fresh directory for one test, removed with all its contents when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vt-updates.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(path_)) out.push_back(fs::relative(e.path(), path_).string());
    // Directory iteration has no fixed order; sorting lets tests compare the result with a literal
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path path_;
};

// An Ed25519 key made by the openssl command, and signatures over the signing prefix and a list.
class Signer {
 public:
  Signer() {
    pem_ = dir_.path() / "key.pem";
    Run("openssl genpkey -algorithm ed25519 -out " + pem_.string());
    Run("openssl pkey -in " + pem_.string() + " -pubout -outform DER -out " + (dir_.path() / "pub.der").string());
    const std::string der = ReadFile(dir_.path() / "pub.der");
    // The DER form of an Ed25519 public key is a short header followed by the raw key, so its last
    // 32 bytes are what Key holds.
    key_ = der.substr(der.size() - 32);
  }
  const Key& key() const { return key_; }
  // The signature file over prefix + list, standard base64 with a line feed.
  std::string Sign(std::string_view list, std::string_view prefix = kSigningPrefix) const {
    // Each call overwrites msg and sig in the signer's own directory, so one Signer must not sign
    // from two threads at once.
    WriteFile(dir_.path() / "msg", std::string(prefix) + std::string(list));
    // Ed25519 signs the message itself and not a digest of it, which is what -rawin asks for.
    Run("openssl pkeyutl -sign -rawin -inkey " + pem_.string() + " -in " + (dir_.path() / "msg").string() + " -out " +
        (dir_.path() / "sig").string());
    return codec::Base64Encode(ReadFile(dir_.path() / "sig")) + "\n";
  }

 private:
  // ASSERT_EQ returns from its function and so needs one that returns void; the constructor and
  // Sign could not hold it themselves.
  static void Run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0) << cmd; }
  // Declared first, as the key file lives in it; it takes the private key with it when the signer
  // is destroyed.
  TempDir dir_;
  fs::path pem_;
  Key key_;
};

// Package names are part of the signed lists, so a changed spelling here would no longer match
// published releases.
TEST(Platform, FiveValidRowsWithTheirFoldersPackagesAndPrograms) {
  const Version v{1, 8, 0};
  struct Row {
    Platform p;
    const char* package;
    const char* server;
    const char* workstation;
  } rows[] = {
      {{"windows", "amd64"}, "Veltrano-v1.8.0-Windows-x64.zip", "veltrano-server.exe", "veltrano.exe"},
      {{"windows", "arm64"}, "Veltrano-v1.8.0-Windows-ARM64.zip", "veltrano-server.exe", "veltrano.exe"},
      {{"darwin", "amd64"}, "Veltrano-v1.8.0-macOS-x64.zip", "Veltrano Server.app", "Veltrano.app"},
      {{"darwin", "arm64"}, "Veltrano-v1.8.0-macOS-ARM64.zip", "Veltrano Server.app", "Veltrano.app"},
      {{"linux", "amd64"}, "Veltrano-v1.8.0-Linux-x64.zip", "veltrano-server", "veltrano"},
  };
  for (const auto& r : rows) {
    EXPECT_TRUE(r.p.Valid()) << r.package;
    EXPECT_EQ(r.p.PackageName(v), r.package);
    EXPECT_EQ(r.p.ProgramName(true), r.server);
    EXPECT_EQ(r.p.ProgramName(false), r.workstation);
  }
  // Linux on ARM64 would get a well-formed package name, yet it is no row of the table and so not
  // valid.
  EXPECT_FALSE((Platform{"linux", "arm64"}.Valid()));
  EXPECT_FALSE((Platform{"freebsd", "amd64"}.Valid()));
  // Pins the fallback: Folder does not refuse an unknown OS but answers as for Windows.
  EXPECT_EQ((Platform{"freebsd", "riscv"}.Folder()), "Windows");
  EXPECT_TRUE(CurrentPlatform().Valid());
}

TEST(Version, GrammarAndOrder) {
  // Blanks around the text, one leading v and one trailing slash are all dropped, so the four
  // spellings give the same version.
  for (const char* ok : {"v1.8.0", " 1.8.0 ", "v1.8.0/", "1.8.0"}) {
    auto v = ParseVersion(ok);
    ASSERT_TRUE(v.has_value()) << ok;
    EXPECT_EQ(*v, (Version{1, 8, 0})) << ok;
  }
  // Six digits is the longest component allowed; 1000000 in the list below has seven and is
  // refused.
  EXPECT_EQ(ParseVersion("0.0.999999").value(), (Version{0, 0, 999999}));
  for (const char* bad :
       {"1.08.0", "1.8", "1.8.0.1", "1.8.0-rc1", "1.8.x", "1000000.0.0", "V1.8.0", "", "1..0", "vv1.8.0"}) {
    auto v = ParseVersion(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    // The message quotes the input as it was given, before trimming or removal of the v.
    EXPECT_EQ(v.error().Text(), "updates: " + Quote(bad) + " is no stable version");
  }
  // Components compare as numbers: as text, 1.10.0 would sort before 1.9.9.
  EXPECT_TRUE((Version{1, 10, 0}.Newer(Version{1, 9, 9})));
  EXPECT_FALSE((Version{1, 9, 9}.Newer(Version{1, 10, 0})));
  EXPECT_EQ((Version{1, 8, 0}.Compare(Version{1, 8, 0})), 0);
  EXPECT_TRUE(Version{}.IsZero());
  EXPECT_EQ((Version{1, 10, 0}.String()), "1.10.0");
}

TEST(ReleaseKey, BuiltInKeyNeedsExactly32Bytes) {
  const std::string key(32, 'k');
  // 32 bytes encode to 43 characters without padding; the blank and the line feed around them are
  // trimmed.
  EXPECT_EQ(ParseKey(" " + codec::Base64URLEncode(key) + "\n"), key);
  // Valid base64url of 31 bytes is still no key, as the length is checked after decoding.
  EXPECT_TRUE(ParseKey(codec::Base64URLEncode(std::string(31, 'k'))).empty());
  EXPECT_TRUE(ParseKey(codec::Base64Encode(key)).empty());  // padded standard base64 is not the form
  EXPECT_TRUE(ParseKey("").empty());
}

// Within this namespace the fixture hides the map type of the same name, so the tests let auto
// name the parsed lists.
class Sums : public ::testing::Test {
 protected:
  // Writes one list line whose digest is that of the name itself, not of a package. A blank as sep
  // gives the text form, an asterisk the binary form.
  std::string Line(std::string_view name, char sep = ' ') {
    return Hex(Sha(name)) + " " + std::string(1, sep) + std::string(name) + "\n";
  }
  Signer signer_;
};

TEST_F(Sums, SignedListsAreReadWholeOrRefusedWhole) {
  const std::string win = "Veltrano-v1.8.0-Windows-x64.zip", mac = "Veltrano-v1.8.0-macOS-ARM64.zip";
  // Mixes accepted oddities: an empty line ending in CR LF, a ./ before the name and the binary
  // marker.
  const std::string list = Line(win) + "\r\n" + Line("./" + mac, '*');
  auto r = NewRelease(signer_.key(), {1, 8, 0}, list, signer_.Sign(list));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Sums.size(), 2u);
  // The key has lost its ./ but the digest has not changed with it, because Line hashed the name
  // it was given, prefix included.
  EXPECT_EQ(r->Sums.at(mac), Sha("./" + mac));
  EXPECT_TRUE(r->Has({"windows", "amd64"}));
  EXPECT_FALSE(r->Has({"linux", "amd64"}));
  // The text is kept as signed, with the blank line and the ./ still in it.
  EXPECT_EQ(r->SumsText, list);

  // Each list here is signed correctly, so a refusal can only come from its grammar or its names.
  // The short digest has 62 hex digits, which puts the separator blanks at positions 62 and 63,
  // where digits are expected.
  struct Case {
    const char* what;
    std::string list;
    std::string want;
  } cases[] = {
      {"a tab", Hex(Sha(win)) + "\t " + win + "\n", kErrMalformed.Text()},
      {"a path", Line("dir/" + win), kErrMalformed.Text()},
      {"a backslash", Line("dir\\" + win), kErrMalformed.Text()},
      {"short digest", Hex(Sha(win)).substr(2) + "  " + win + "\n", kErrMalformed.Text()},
      {"twice", Line(win) + Line("./" + win), kErrMalformed.Text() + ": " + win + " is listed twice"},
      {"another version", Line("Veltrano-v1.7.0-Windows-x64.zip"),
       kErrMalformed.Text() + ": Veltrano-v1.7.0-Windows-x64.zip does not belong to 1.8.0"},
  };
  for (const auto& c : cases) {
    // A good line comes first, which shows that one bad line refuses the whole list.
    auto bad = NewRelease(signer_.key(), {1, 8, 0}, Line(mac) + c.list, signer_.Sign(Line(mac) + c.list));
    ASSERT_FALSE(bad.has_value()) << c.what;
    EXPECT_TRUE(errors::Is(bad.error(), kErrMalformed)) << c.what;
    EXPECT_EQ(bad.error().Text(), c.want) << c.what;
  }
  // Correctly signed but with blank lines only: a list that names no package counts as malformed.
  EXPECT_EQ(VerifySums(signer_.key(), "\n\n", signer_.Sign("\n\n")).error(), kErrMalformed);
}

TEST_F(Sums, SignatureChecksComeBeforeTheGrammar) {
  const std::string list = Line("Veltrano-v1.8.0-Linux-x64.zip");
  const std::string sig = signer_.Sign(list);
  // Blanks and line feeds around the signature are trimmed before decoding, so they do no harm.
  auto ok = VerifySums(signer_.key(), list, "  " + sig + "\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();

  // Sign ends its text with a line feed, which is cut off here so that only base64 reaches the
  // decoder.
  auto raw = codec::Base64Decode(sig.substr(0, sig.size() - 1)).value();
  Signer other;
  // The expected error shows which check came first. An oversized list is malformed and not
  // unsigned, since sizes are checked before the signature; garbage is unsigned and not malformed,
  // since the signature is checked before the grammar. One added line feed would mean nothing to
  // the parser, yet it breaks the signature.
  struct Case {
    const char* what;
    Key key;
    std::string list;
    std::string sig;
    Error want;
  } cases[] = {
      {"no key", "", list, sig, kErrNoKey},
      {"short key", signer_.key().substr(1), list, sig, kErrNoKey},
      {"63 bytes", signer_.key(), list, codec::Base64Encode(raw.substr(1)), kErrMalformed},
      {"not base64", signer_.key(), list, "!!" + sig, kErrMalformed},
      {"oversized list", signer_.key(), list + std::string(65536, '\n'), sig, kErrMalformed},
      {"another prefix", signer_.key(), list, signer_.Sign(list, "another release label v1\n"), kErrNotSigned},
      {"another key", other.key(), list, sig, kErrNotSigned},
      {"changed list", signer_.key(), list + "\n", sig, kErrNotSigned},
      {"unsigned garbage", signer_.key(), "garbage\n", sig, kErrNotSigned},
  };
  for (const auto& c : cases) {
    auto got = VerifySums(c.key, c.list, c.sig);
    ASSERT_FALSE(got.has_value()) << c.what;
    // Compares with the bare error, so a version wrapped in further text would fail here.
    EXPECT_EQ(got.error(), c.want) << c.what << ": " << got.error().Text();
  }
}

// A reader of n generated bytes.
class Generated : public io::Reader {
 public:
  explicit Generated(std::int64_t n) : left_(n) {}
  // Fills as much of buf as is left and reports the end as the kEOF error on the call after the
  // last byte.
  Result<std::size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return Fail(errors::kEOF);
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left_, buf.size()));
    std::fill_n(buf.data(), n, 'g');
    left_ -= static_cast<std::int64_t>(n);
    return n;
  }

 private:
  std::int64_t left_;
};

TEST(WriteVerified, WritesOnlyAFileThatMatchesAndFitsAndLeavesNothingElse) {
  TempDir dir;
  const auto dest = (dir.path() / "pkg.zip").string();
  // An existing file at the destination shows whether a refused write leaves it alone.
  WriteFile(dest, "old");
  const std::string data(1000, 'g');

  // One byte over the limit of 1000, which must be reported as too large and not as a digest
  // mismatch.
  Generated over(1001);
  EXPECT_EQ(WriteVerified(over, dest, 1000, Sha(data)).Text(),
            kErrMalformed.Text() + ": the package is larger than allowed");
  // Fits the limit but is one byte short of the data that was hashed, so only the digest can
  // refuse it.
  Generated wrong(999);
  EXPECT_EQ(WriteVerified(wrong, dest, 1000, Sha(data)), kErrMismatch);
  EXPECT_EQ(ReadFile(dest), "old");
  // The old file alone remains, so neither failure left its temporary file behind.
  EXPECT_EQ(dir.Files(), std::vector<std::string>{"pkg.zip"});

  // Exactly the limit is still allowed.
  Generated exact(1000);
  // An Error is true when it holds a failure, so ASSERT_FALSE here means the write succeeded.
  ASSERT_FALSE(WriteVerified(exact, dest, 1000, Sha(data)));
  EXPECT_EQ(ReadFile(dest), data);
  EXPECT_EQ(dir.Files(), std::vector<std::string>{"pkg.zip"});
  EXPECT_FALSE(VerifyFile(dest, Sha(data)));
  EXPECT_EQ(VerifyFile(dest, Sha("other")), kErrMismatch);
  // A missing file is a failure too, not a silent match.
  EXPECT_TRUE(VerifyFile((dir.path() / "absent").string(), Sha(data)));
}

// A ZIP archive made with libzip.
class Zip {
 public:
  // ZIP_TRUNCATE drops the content of an archive that already exists at the path.
  explicit Zip(const fs::path& path) {
    int err = 0;
    za_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  }
  Zip& File(const std::string& name, const std::string& data, mode_t mode = 0644) {
    // libzip does not copy the buffer and reads it only in zip_close, so the bytes must live until
    // then. A std::list keeps its elements in place as it grows; a vector could move them and
    // leave the sources dangling.
    keep_.push_back(data);
    zip_source_t* src = zip_source_buffer(za_, keep_.back().data(), keep_.back().size(), 0);
    const zip_int64_t i = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(i, 0) << name;
    // For entries marked as Unix, the mode sits in the upper 16 bits of the external attributes.
    zip_file_set_external_attributes(za_, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(mode) << 16);
    return *this;
  }
  // A symbolic link in a ZIP archive is an entry whose data is the target and whose mode has the
  // link type.
  Zip& Link(const std::string& name, const std::string& target) { return File(name, target, S_IFLNK | 0777); }
  Zip& Dir(const std::string& name) {
    EXPECT_GE(zip_dir_add(za_, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
    return *this;
  }
  // Writes the archive to disk; before this call there is nothing complete for Extract to open.
  void Close() {
    EXPECT_EQ(zip_close(za_), 0);
    za_ = nullptr;
  }

 private:
  zip_t* za_ = nullptr;
  std::list<std::string> keep_;
};

// Every case runs against its own directory and compares both the outcome and the exact set of
// files left in the destination. That set matters for failures as well: a refused entry can leave
// behind what was unpacked before it, as the reserved name and the duplicate show.
TEST(Extract, TakesOnlyTheProgramAndNeverWritesOutsideItsFolder) {
  const Platform linux{"linux", "amd64"}, windows{"windows", "amd64"}, mac{"darwin", "arm64"};
  struct Case {
    const char* what;
    std::function<void(Zip&)> build;
    Platform platform;
    bool server;
    std::string want;  // error text, or empty for success
    std::vector<std::string> files;
  } cases[] = {
      {"linux server",
       [](Zip& z) {
         // Three programs with similar names: only the exact server name for the platform may be
         // taken.
         z.File("Veltrano-v1.8.0/veltrano-server", "ELF", 0755)
             .File("Veltrano-v1.8.0/veltrano-server.exe", "MZ")
             .File("Veltrano-v1.8.0/veltrano", "ws", 0755);
       },
       linux,
       true,
       "",
       {"veltrano-server"}},
      {"windows workstation, backslashes",
       [](Zip& z) { z.File("pkg\\veltrano.exe", "MZ").File("pkg\\README.txt", "r"); },
       windows,
       false,
       "",
       {"veltrano.exe"}},
      {"mac bundle",
       [](Zip& z) {
         // A macOS program is a directory, so its whole tree is expected, not a single file.
         z.Dir("pkg/Veltrano.app/").Dir("pkg/Veltrano.app/Contents/").File("pkg/Veltrano.app/Contents/Info.plist", "p");
       },
       mac,
       false,
       "",
       {"Veltrano.app", "Veltrano.app/Contents", "Veltrano.app/Contents/Info.plist"}},
      {"climbing out",
       [](Zip& z) { z.File("pkg/../../veltrano.exe", "MZ").File("pkg/veltrano.exe/../../../evil", "x"); },
       windows,
       false,
       "",
       {"veltrano.exe"}},
      {"reserved name",
       [](Zip& z) { z.Dir("pkg/Veltrano.app/").File("pkg/Veltrano.app/con.txt", "x"); },
       mac,
       false,
       kErrMalformed.Text() + ": unsafe entry \"pkg/Veltrano.app/con.txt\"",
       {"Veltrano.app"}},
      {"link",
       [](Zip& z) { z.Link("pkg/veltrano-server", "/etc/passwd"); },
       linux,
       true,
       kErrMalformed.Text() + ": unsupported entry \"pkg/veltrano-server\"",
       {}},
      {"twice",
       [](Zip& z) { z.File("a/veltrano.exe", "one").File("b/veltrano.exe", "two"); },
       windows,
       false,
       "open",
       {"veltrano.exe"}},
      {"oversized",
       [](Zip& z) { z.File("pkg/veltrano.exe", std::string(3000, 'x')); },
       windows,
       false,
       kErrMalformed.Text() + ": the package unpacks to more than allowed",
       {}},
      {"nothing", [](Zip& z) { z.File("pkg/other.exe", "x"); }, windows, false, kErrNoProgram.Text(), {}},
  };
  for (const auto& c : cases) {
    TempDir root;
    // The destination lies beside the package inside root, so a file that landed next to it would
    // still be listed.
    const fs::path package = root.path() / "pkg.zip", dest = root.path() / "out";
    fs::create_directory(dest);
    Zip z(package);
    c.build(z);
    z.Close();
    // The budget of 2048 bytes lets the small cases pass, while the entry of 3000 bytes exceeds
    // it.
    auto got = ExtractWithin(package.string(), c.platform, c.server, dest.string(), 2048);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Text();
      EXPECT_EQ(*got, (dest / c.platform.ProgramName(c.server)).string()) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_THAT(got.error().Text(), HasSubstr(c.want)) << c.what;
    }
    std::vector<std::string> files;
    // Paths are taken relative to dest, so an entry that escaped into root would show up as
    // ../name and fail the comparison.
    for (const auto& f : root.Files())
      if (f != "pkg.zip" && f != "out") files.push_back(fs::relative(root.path() / f, dest).string());
    EXPECT_EQ(files, c.files) << c.what;
  }
  // Modes: executable bits or ".exe" give 0755.
  TempDir root;
  Zip z(root.path() / "p.zip");
  // The owner-only mode 0700 must come out as 0755, so the archive's bits are not simply copied.
  z.File("pkg/veltrano-server", "ELF", 0700);
  z.Close();
  auto got = Extract((root.path() / "p.zip").string(), linux, true, root.path().string());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(fs::status(*got).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_THAT(Extract((root.path() / "absent.zip").string(), linux, true, root.path().string()).error().Text(),
              HasSubstr(kErrMalformed.Text() + ": "));
}

// A loopback HTTPS update server with one signed release.
class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = "PK package bytes";
    const std::string name = linux_.PackageName({1, 8, 0});
    // The Windows package is listed with some digest so that Download finds its name and goes on
    // to ask the server, which answers 410.
    sums_ = Hex(Sha(package_)) + "  " + name + "\n" + Hex(Sha("other")) + "  Veltrano-v1.8.0-Windows-x64.zip\n";
    sig_ = signer_.Sign(sums_);
    // The body is a function called for each request, so a test can change listing_ or package_
    // after the server has started.
    auto serve = [this](int status, std::function<std::string()> body) {
      return [this, status, body](http::ResponseWriter& w, http::Request& r) {
        std::lock_guard lock(mu_);
        // Records path, Accept and Cache-Control with blanks between them; an absent header leaves
        // only its blank.
        seen_.push_back(r.URL.Path + " " + r.Header.Get("Accept") + " " + r.Header.Get("Cache-Control"));
        w.WriteHeader(status);
        (void)w.Write(body());
      };
    };
    mux_->HandleFunc("/updates/", serve(200, [this] { return listing_; }));
    mux_->HandleFunc("/updates/v1.8.0/SHA256SUMS", serve(200, [this] { return sums_; }));
    mux_->HandleFunc("/updates/v1.8.0/SHA256SUMS.sig", serve(200, [this] { return sig_; }));
    mux_->HandleFunc("/updates/v1.8.0/Linux/" + name, serve(200, [this] { return package_; }));
    mux_->HandleFunc("/updates/v1.8.0/Windows/Veltrano-v1.8.0-Windows-x64.zip", serve(410, [] { return "gone"; }));
    mux_->HandleFunc("/updates/v1.9.0/SHA256SUMS", serve(500, [] { return "broken"; }));
    mux_->HandleFunc("/updates/v1.7.0/SHA256SUMS", [](http::ResponseWriter& w, http::Request& r) {
      (void)w.Write("partial");
      // Sends the first bytes at once, so the client already has its 200 and the time-out strikes
      // while the body is being read.
      if (auto* f = dynamic_cast<http::Flusher*>(&w)) f->Flush();
      // Holds the answer open for up to three seconds, well beyond the 300 ms that the test allows
      // its client.
      r.Context().WaitFor(std::chrono::seconds(3));
    });
    auto cfg = http::httptest::BasicConfig(mux_);
    cfg.TLS = http::TlsConfig::New({.CertificatePEM = pki_.cert_pem, .PrivateKeyPEM = pki_.key_pem}).value();
    srv_ = std::make_unique<http::httptest::RunningServer>(std::move(cfg));
    auto client = std::make_shared<http::Client>();
    // The certificate comes from the test's own authority, which this transport must be given or
    // the TLS handshake would fail.
    client->Transport = std::make_shared<http::CurlTransport>(http::TransportOptions{.RootCAPEM = pki_.ca_pem});
    client_ = client;
  }
  // The address has no trailing slash on purpose: the requests reach /updates/ only because New
  // adds one.
  Source Make(Key key) { return NewSource("https://" + srv_->addr() + "/updates", std::move(key), client_).value(); }

  http::httptest::TestPKI pki_ = http::httptest::MakePKI();
  Signer signer_;
  Platform linux_{"linux", "amd64"};
  std::string package_, sums_, sig_;
  // Only two entries count. latest has no v, v2.0.0 is no directory and v3.0 has two parts, which
  // leaves 1.9.0 and 1.10.0, the latter with a trailing slash.
  std::string listing_ =
      R"([{"name":"v1.9.0","is_dir":true},{"name":"v1.10.0/","is_dir":true},)"
      R"({"name":"latest","is_dir":true},{"name":"v2.0.0","is_dir":false},{"name":"v3.0","is_dir":true}])";
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::shared_ptr<http::ServeMux> mux_ = std::make_shared<http::ServeMux>();
  // Declared after the mutex, the texts and the mux that its handlers use, so it is destroyed
  // before them.
  std::unique_ptr<http::httptest::RunningServer> srv_;
  std::shared_ptr<http::Client> client_;
};

TEST_F(UpdateServer, ListsVerifiesAndDownloadsARelease) {
  Source s = Make(signer_.key());
  auto latest = s.Latest(Context());
  ASSERT_TRUE(latest.has_value()) << latest.error().Text();
  EXPECT_EQ(*latest, (Version{1, 10, 0}));

  auto r = s.Release(Context(), {1, 8, 0});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->SumsText, sums_);
  EXPECT_EQ(r->Signature, sig_);

  TempDir dir;
  const auto dest = (dir.path() / "pkg.zip").string();
  ASSERT_FALSE(s.Download(Context(), *r, linux_, dest));
  EXPECT_EQ(ReadFile(dest), package_);
  // Pins the order of requests and their headers. The last entry ends in two blanks because
  // Download sets neither Accept nor Cache-Control.
  EXPECT_EQ(seen_, (std::vector<std::string>{"/updates/ application/json no-cache",
                                             "/updates/v1.8.0/SHA256SUMS text/plain no-cache",
                                             "/updates/v1.8.0/SHA256SUMS.sig text/plain no-cache",
                                             "/updates/v1.8.0/Linux/Veltrano-v1.8.0-Linux-x64.zip  "}));

  // The listing's refusals.
  listing_ = "[]";
  // An empty directory is no error: the zero version stands for nothing listed.
  EXPECT_TRUE(s.Latest(Context()).value().IsZero());
  listing_ = R"({"name":"v1.0.0"})";
  EXPECT_EQ(s.Latest(Context()).error().Text(), kErrUnreachable.Text() + ": the listing is no directory");
  // One byte over the limit. Get refuses it by size before any JSON is parsed, hence malformed and
  // not the listing error.
  listing_ = std::string(kListingLimit + 1, ' ');
  EXPECT_EQ(s.Latest(Context()).error().Text(), kErrMalformed.Text() + ": the answer is larger than allowed");
}

TEST_F(UpdateServer, RefusalsOfServerKeyAndPackage) {
  Source s = Make(signer_.key());
  // Fetched while everything still matches; the refusals below reuse it.
  auto r = s.Release(Context(), {1, 8, 0}).value();
  TempDir dir;
  const auto dest = (dir.path() / "pkg.zip").string();

  Error gone = s.Download(Context(), r, {"windows", "amd64"}, dest);
  EXPECT_TRUE(errors::Is(gone, kErrNotOffered));
  EXPECT_EQ(gone.Text(), "updates: the download server did not answer: it does not offer this release (HTTP 410)");
  auto broken = s.Release(Context(), {1, 9, 0});
  ASSERT_FALSE(broken.has_value());
  // A 500 is a failure of the server and must not read as a release that is not offered.
  EXPECT_FALSE(errors::Is(broken.error(), kErrNotOffered));
  EXPECT_EQ(broken.error().Text(), "updates: the download server did not answer (HTTP 500)");
  // The name is not in the signed list, so this is refused without a request.
  EXPECT_EQ(s.Download(Context(), r, {"darwin", "arm64"}, dest).Text(),
            kErrNoProgram.Text() + ": Veltrano-v1.8.0-macOS-ARM64.zip");

  // Copying the client keeps the transport with the test authority and changes nothing but the
  // time-out.
  auto limited = std::make_shared<http::Client>(*client_);
  limited->Timeout = std::chrono::milliseconds(300);
  auto slow =
      NewSource("https://" + srv_->addr() + "/updates", signer_.key(), limited).value().Release(Context(), {1, 7, 0});
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().Text(), kErrUnreachable.Text() + ": timeout");

  // r still holds the digest of the earlier bytes, so the altered package has to be refused.
  package_ = "PK tampered bytes";
  EXPECT_EQ(s.Download(Context(), r, linux_, dest), kErrMismatch);
  // No download so far has succeeded, and none may leave a file, not even a temporary one.
  EXPECT_EQ(dir.Files(), std::vector<std::string>{});

  EXPECT_EQ(Make("").Latest(Context()).error(), kErrNoKey);
  EXPECT_EQ(Make("").Release(Context(), {1, 8, 0}).error(), kErrNoKey);
  Signer other;
  // The list and signature arrive intact, but they were made with signer_ and not with this key.
  EXPECT_EQ(Make(other.key()).Release(Context(), {1, 8, 0}).error(), kErrNotSigned);

  // One has a wrong scheme and one has no host; the last two carry no http or https scheme at all.
  for (const char* bad : {"ftp://updates.example/", "https://", "not a url", "/relative"})
    EXPECT_EQ(NewSource(bad, signer_.key()).error().Text(), "updates: unusable download address") << bad;
  // Plain http is accepted as well, and the slash that New added shows in Base.
  EXPECT_EQ(NewSource("http://updates.example/a", signer_.key()).value().Base().String(), "http://updates.example/a/");
}

}  // namespace
}  // namespace veltrano::updates
