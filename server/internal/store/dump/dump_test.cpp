/*
 * Builds dumps as lines of text, seals them with a matching trailer and feeds them to Inspect and
 * Read, expecting a manifest or a given refusal. The first half needs no database: it edits a
 * small golden dump, mostly before sealing, so that the rule under test has to catch the change
 * and not the digest. The second half seeds a PostgreSQL store, exports its raw rows as dump
 * lines, restores them into a second store and compares the exports, or checks that a refused
 * restore left nothing. The same line writers build and compare, so both sides share one field
 * order.
 */
#include "server/internal/store/dump/dump.h"

#include <cstring>
#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/codec.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/store/sqlbackup/reader.h"

namespace veltrano::store::dump {
namespace {

// ---- a small writer of the format --------------------------------------------------------------

std::string Q(std::string_view s) { return json::Marshal(std::string(s)).value(); }
// Payloads and hashes are arbitrary bytes, such as the 0xFF in the seeded logo, while a dump line
// must be UTF-8, so they travel as Base64.
std::string B64(std::string_view s) { return Q(codec::Base64Encode(s)); }
std::string Instant(time::Time t) { return Q(t.UTC().FormatRFC3339Micro()); }

// The nanoseconds are 123456000, which is exactly .123456 s: the instant survives the microsecond
// form without loss and equals Head's default created text, which GoldenDump relies on when it
// compares CreatedAt.
const time::Time kT0 = time::Date(2026, 3, 4, 5, 6, 7, 123456000);

// The parameters after the scopes exist so that a case can falsify one header field and keep the
// others valid. createdAt is taken as text, not as a time, because some cases need spellings that
// Instant cannot produce.
std::string Head(const std::vector<std::string>& tenants, int format = 1, std::string name = "veltrano-installation",
                 std::string created = "2026-03-04T05:06:07.123456Z") {
  std::string list;
  // A quoted name is at least two characters long, so list is empty just before the first one and
  // the comma is right even for an empty name.
  for (const auto& t : tenants) list += (list.empty() ? "" : ",") + Q(t);
  return R"({"t":"head","dump":)" + Q(name) + R"(,"format":)" + std::to_string(format) + R"(,"tenants":[)" + list +
         R"(],"createdAt":)" + Q(created) + "}";
}
std::string Scope(std::string_view t) { return R"({"t":"scope","tenant":)" + Q(t) + "}"; }
// Members are written in a fixed order with "t" first. Count recognises a line by that beginning,
// and the restore tests compare whole lines and search them for pieces such as "version":1, so a
// change of order or spacing here affects them too.
std::string Doc(const RawDocument& d) {
  return R"({"t":"doc","collection":)" + Q(d.Collection.String()) + R"(,"id":)" + Q(d.ID) + R"(,"payload":)" +
         B64(d.Payload) + R"(,"version":)" + std::to_string(d.Version) + R"(,"createdAt":)" + Instant(d.CreatedAt) +
         R"(,"updatedAt":)" + Instant(d.UpdatedAt) + "}";
}
std::string Doc(std::string_view collection, std::string_view id, std::string_view payload = "sealed") {
  return Doc(RawDocument{Collection(std::string(collection)), std::string(id), std::string(payload), 1, kT0, kT0});
}
std::string Idx(const RawIndexEntry& e) {
  return R"({"t":"idx","collection":)" + Q(e.Collection.String()) + R"(,"id":)" + Q(e.ID) + R"(,"field":)" +
         Q(e.Field) + R"(,"token":)" + Q(e.Token) + "}";
}
// The fixed field and token make two calls for the same document yield the same entry, which is
// what the duplicate cases need.
std::string Idx(std::string_view collection, std::string_view id) {
  return Idx(RawIndexEntry{Collection(std::string(collection)), std::string(id), "username", "tok"});
}
std::string Jrn(const RawJournalRow& r) {
  return R"({"t":"jrn","seq":)" + std::to_string(r.Seq) + R"(,"refToken":)" + Q(r.RefToken) + R"(,"payload":)" +
         B64(r.Payload) + R"(,"prevHash":)" + B64(r.PrevHash) + R"(,"hash":)" + B64(r.Hash) + R"(,"createdAt":)" +
         Instant(r.CreatedAt) + "}";
}
// A stand-alone digest of the right width, not a computed one: sequence 1 gives 32 times 'B',
// sequence 2 gives 32 times 'C'. Such rows can satisfy the checks of width and linkage in Inspect,
// but not a verification that recomputes the chain.
std::string HashOf(std::int64_t seq) { return std::string(32, char('A' + seq)); }
std::string Jrn(std::int64_t seq, std::string prev = {}) {
  // An empty prev means the regular predecessor: 32 zero bytes for entry 1, HashOf(seq - 1) for
  // later ones, so Jrn(3) names 32 times 'C'. A case that wants a broken link passes its own
  // bytes.
  if (prev.empty()) prev = seq == 1 ? std::string(32, '\0') : HashOf(seq - 1);
  return Jrn(RawJournalRow{seq, "ref", "entry", prev, HashOf(seq), kT0});
}

// Matches the start of the line, so a line whose first member is not "t" would go uncounted and
// Seal would write a wrong trailer. The dropped-collection row counts as a doc as well, which is
// why the golden trailer says 4/1/5 although the manifest reports 3 documents.
std::size_t Count(const std::vector<std::string>& lines, std::string_view kind) {
  const std::string tag = R"({"t":")" + std::string(kind) + "\"";
  return std::size_t(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(tag); }));
}

// The lines, each ending with eol, then a trailer with their counts and digest.
std::string Seal(const std::vector<std::string>& lines, std::string eol = "\n") {
  std::string body;
  // The line ending goes into the body before it is hashed, so with "\r\n" the carriage returns
  // are part of the digest. The trailer itself is outside the digest and ends in a plain line feed
  // whatever eol is.
  for (const auto& l : lines) body += l + eol;
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), sum);
  const std::string digest = codec::HexEncode(std::string_view(reinterpret_cast<char*>(sum), sizeof sum));
  return body + R"({"t":"end","documents":)" + std::to_string(Count(lines, "doc")) + R"(,"indexes":)" +
         std::to_string(Count(lines, "idx")) + R"(,"journal":)" + std::to_string(Count(lines, "jrn")) +
         R"(,"keyIds":["0123456789abcdef"],"digest":)" + Q(digest) + "}\n";
}

// Serves a text from memory the way a file would be read: in pieces, then kEOF on each call after
// the last byte, and from the start again after Rewind. An empty text gives kEOF at once.
class StringSource final : public Source {
 public:
  explicit StringSource(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ == text_.size()) return Fail(errors::kEOF);
    // At most 7000 bytes per call, however large the buffer, so a longer dump arrives in several
    // pieces and a line can be split between two reads.
    const std::size_t n = std::min({buf.size(), text_.size() - pos_, std::size_t{7000}});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error Rewind() override {
    ++rewinds;
    pos_ = 0;
    return {};
  }
  // Lets the round-trip test see that a restore makes exactly two passes, with one rewind between
  // them.
  int rewinds = 0;

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// Two pharmacies: documents with an index entry, a dropped-collection document without an id, and a
// journal in each that starts at 1.
std::vector<std::string> Golden() {
  return {Head({"apotheke-a", "apotheke-b"}),
          Scope("apotheke-a"),
          Doc("staff", "anna"),
          Doc("staff", "ben"),
          Idx("staff", "anna"),
          R"({"t":"doc","collection":"prescription-acceptance-audit","version":0})",
          Jrn(1),
          Jrn(2),
          Jrn(3),
          Scope("apotheke-b"),
          Doc("settings", "settings"),
          Jrn(1, std::string(32, 'z')),
          Jrn(2, HashOf(1))};
}

// The edit is made on a copy and before Seal, so the trailer fits the edited lines. A refusal then
// comes from the rule that the edit breaks, not from a stale count or digest.
std::vector<std::string> With(std::function<void(std::vector<std::string>&)> change) {
  auto lines = Golden();
  change(lines);
  return lines;
}

Result<Manifest> InspectText(const std::string& text, std::size_t limit = kMaxLineBytes) {
  // The limit is passed down so that a case can exceed it with a few thousand bytes instead of the
  // real maximum of 160 MiB.
  StringSource src(text);
  return detail::InspectWithLimit(&src, limit);
}

TEST(Inspect, GoldenDump) {
  auto m = InspectText(Seal(Golden()));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Format, 1);
  EXPECT_EQ(m->CreatedAt, kT0);
  EXPECT_EQ(m->Tenants, (std::vector<tenant::ID>{tenant::MustParse("apotheke-a"), tenant::MustParse("apotheke-b")}));
  // Three with an id: two in the first scope and one in the second.
  EXPECT_EQ(m->Documents, 3);  // the dropped document counts only in the trailer
  EXPECT_EQ(m->Indexes, 1);
  EXPECT_EQ(m->JournalRows, 5);
  EXPECT_EQ(m->KeyIDs, (std::vector<std::string>{"0123456789abcdef"}));
}

TEST(Inspect, MutationsOfTheGoldenDump) {
  const std::string golden = Seal(Golden());
  // Edits the sealed text, leaving the trailer as it was. A pattern that does not occur makes
  // replace throw std::out_of_range, so a case cannot pass by changing nothing.
  auto replaced = [&](std::string from, std::string to) {
    std::string s = golden;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  auto swapped = [&] {
    auto lines = Golden();
    std::string s = Seal(lines);
    const std::string a = lines[2] + "\n", b = lines[3] + "\n";
    s.replace(s.find(a), a.size() + b.size(), b + a);
    return s;
  };
  std::string cut = Seal(Golden());
  // Jrn(2) occurs in both scopes with the same text, and find returns the first. The cut therefore
  // falls right after entry 1 of the first scope, behind a line feed, and is reported as a plain
  // end of input, unlike a cut inside a line.
  cut.resize(cut.find(Jrn(2)));

  struct Case {
    const char* name;
    std::string text;
    Error want;        // none: the dump passes
    std::string says;  // the error's whole text, when given
  };
  const std::string M = "dump: the file does not match its own record of itself: ";
  const std::string U = "dump: unreadable format: ";
  const Case cases[] = {
      {"empty file", "", errors::kEOF, "EOF"},
      {"cut after a complete line", cut, errors::kEOF, "EOF"},
      {"trailer without its line feed", golden.substr(0, golden.size() - 1), kErrMismatch,
       M + "the file ends in the middle of a line"},
      {"a blank line after the trailer", golden + "\n", kErrMismatch, ""},
      {"a second head after the trailer", golden + Head({"apotheke-a"}) + "\n", kErrMismatch,
       M + "a \"head\" line after the trailer — two dumps in one file?"},
      {"trailing spaces", golden + "  \t", {}, ""},
      {"one byte changed", replaced("\"ben\"", "\"bem\""), kErrMismatch, ""},
      {"two lines swapped", swapped(), kErrMismatch, ""},
      {"format 2", Seal(With([](auto& l) {
         l[0] = Head({"apotheke-a", "apotheke-b"}, 2);
       })),
       kErrUnreadableFormat, U + "the file is format 2, this build reads format 1"},
      {"another format name", Seal(With([](auto& l) {
         l[0] = Head({"apotheke-a", "apotheke-b"}, 1, "other");
       })),
       kErrUnreadableFormat, U + "this is not a Veltrano installation dump"},
      {"not a head first", Seal({Scope("apotheke-a")}), kErrUnreadableFormat, ""},
      {"demo and the platform scope",
       Seal({Head({"demo", "__platform__"}), Scope("demo"), Scope("__platform__")}),
       {},
       ""},
      {"no scope", Seal({Head({})}), kErrMismatch, M + "the header names no scope"},
      {"a scope twice", Seal({Head({"apotheke-a", "apotheke-a"}), Scope("apotheke-a"), Scope("apotheke-a")}),
       kErrMismatch, M + "the header names apotheke-a twice"},
      {"a scope off the grammar", Seal({Head({"Apotheke A"}), Scope("Apotheke A")}), kErrMismatch, ""},
      {"scopes out of order", Seal(With([](auto& l) { std::swap(l[1], l[9]); })), kErrMismatch,
       M + "the rows of \"apotheke-b\" arrive where \"apotheke-a\" was announced"},
      {"a scope line missing", Seal(With([](auto& l) {
         // Three scopes announced, two present: the lack shows when the trailer is reached, since
         // the first two arrive in the right order.
         l[0] = Head({"apotheke-a", "apotheke-b", "apotheke-c"});
       })),
       kErrMismatch, M + "the header names 3 scopes and the file carries 2"},
      {"a scope without rows",
       Seal(With([](auto& l) {
         l[0] = Head({"apotheke-a", "apotheke-b", "apotheke-c"});
         // Announced and opened but empty: the scope line alone satisfies the header, so a scope
         // without rows is still listed in the dump.
         l.push_back(Scope("apotheke-c"));
       })),
       {},
       ""},
      {"a row before any scope", Seal(With([](auto& l) { l.insert(l.begin() + 1, Doc("staff", "x")); })), kErrMismatch,
       M + "a \"doc\" line before any scope was opened"},
      {"an unknown kind", Seal(With([](auto& l) { l.insert(l.begin() + 2, R"({"t":"blob"})"); })), kErrMismatch,
       M + "unknown line kind \"blob\""},
      {"a second head inside", Seal(With([](auto& l) { l.insert(l.begin() + 2, l[0]); })), kErrMismatch,
       M + "unknown line kind \"head\""},
      {"idx before its doc", Seal(With([](auto& l) { std::swap(l[2], l[4]); })), kErrMismatch,
       M + "an index entry for staff/anna, which is not in the dump"},
      {"idx in another scope", Seal(With([](auto& l) { l.push_back(Idx("staff", "anna")); })), kErrMismatch,
       M + "an index entry for staff/anna, which is not in the dump"},
      {"a document twice in a scope", Seal(With([](auto& l) { l.insert(l.begin() + 3, l[2]); })), kErrMismatch,
       M + "staff/anna appears twice"},
      {"one key in two scopes", Seal(With([](auto& l) { l.push_back(Doc("staff", "anna")); })), {}, ""},
      {"an index entry twice", Seal(With([](auto& l) { l.insert(l.begin() + 5, l[4]); })), kErrMismatch,
       M + "the index entry username of staff/anna appears twice"},
      {"a field with a second token", Seal(With([](auto& l) {
         // Same document and field, other token: it passes, because an entry is a duplicate when
         // field and token both repeat.
         l.insert(l.begin() + 5, Idx(RawIndexEntry{Collection("staff"), "anna", "username", "tok2"}));
       })),
       {}, ""},
      {"idx without a field", Seal(With([](auto& l) {
         l[4] = Idx(RawIndexEntry{Collection("staff"), "anna", "", "tok"});
       })),
       kErrMismatch, M + "an index entry for staff/anna without a field"},
      {"an unknown collection", Seal(With([](auto& l) { l[2] = Doc("no-such-things", "x"); })), kErrMismatch, ""},
      {"a document without an id", Seal(With([](auto& l) { l[2] = Doc("staff", ""); })), kErrMismatch,
       M + "a document in staff without an identifier"},
      {"version 0", Seal(With([](auto& l) {
         // Zero is refused for a document of a live collection, while the golden dump's dropped
         // row carries version 0 and passes.
         l[3] = Doc(RawDocument{Collection("staff"), "ben", "p", 0, kT0, kT0});
       })),
       kErrMismatch, M + "staff/ben carries version 0"},
      {"a journal starting at 2", Seal(With([](auto& l) { l[6] = Jrn(2, std::string(32, '\0')); })), kErrMismatch,
       M + "protocol entry 2 follows 0 — the chain has a gap"},
      {"a 31-byte prevHash", Seal(With([](auto& l) { l[7] = Jrn(2, HashOf(1).substr(1)); })), kErrMismatch,
       M + "protocol entry 2 carries a digest of the wrong width"},
      {"a wrong predecessor", Seal(With([](auto& l) { l[8] = Jrn(3, HashOf(1)); })), kErrMismatch,
       M + "protocol entry 3 does not name entry 2 as its predecessor"},
      {"a seven-digit fraction", Seal(With([](auto& l) {
         // Seven digits are one more than microseconds can hold, so the value would have to be
         // rounded; it is refused instead.
         l[0] = Head({"apotheke-a", "apotheke-b"}, 1, "veltrano-installation", "2026-03-04T05:06:07.1234567Z");
       })),
       kErrMismatch, M + "createdAt \"2026-03-04T05:06:07.1234567Z\" is not an instant this format can carry"},
      {"a numeric zone", Seal(With([](auto& l) {
         // The instant is the same as with "Z"; the spelling alone is refused.
         l[0] = Head({"apotheke-a", "apotheke-b"}, 1, "veltrano-installation", "2026-03-04T05:06:07.123456+00:00");
       })),
       kErrMismatch, ""},
      {"a fractional integer",
       Seal(With([](auto& l) { l[0] = R"({"t":"head","dump":"veltrano-installation","format":1.0})"; })), kErrMismatch,
       ""},
      {"a carriage return before every line feed", Seal(Golden(), "\r\n"), {}, ""},
      {"carriage returns outside the digest",
       [&] {
         std::string s = golden;
         // Finds each line end that is followed by another line, the one before the trailer
         // included, and puts the carriage return between brace and line feed. Adding 4 steps over
         // the four characters "}\r\n{" so the search moves on. The digest was computed without
         // these bytes, so the dump fails, whereas the case above, which hashes them, passes.
         for (std::size_t p = 0; (p = s.find("}\n{", p)) != std::string::npos; p += 4) s.insert(p + 1, "\r");
         return s;
       }(),
       kErrMismatch, ""},
      {"the trailer miscounts", replaced(R"("journal":5)", R"("journal":4)"), kErrMismatch,
       M + "the trailer counts 4/1/4 rows and the file carries 4/1/5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = InspectText(c.text);
    // An empty Error tests false, so a case whose want is {} expects success and skips the checks
    // of the refusal.
    if (!c.want) {
      EXPECT_TRUE(m) << m.error().Text();
      continue;
    }
    // Stops the whole test at the first case that wrongly passes, because the lines below need an
    // error to read.
    ASSERT_FALSE(m);
    EXPECT_TRUE(errors::Is(m.error(), c.want)) << m.error().Text();
    if (!c.says.empty()) {
      EXPECT_EQ(m.error().Text(), c.says);
    }
  }
}

TEST(Inspect, LinesAndReaders) {
  // A line over the limit is refused before it is gathered whole.
  auto lines = Golden();
  // 6000 payload bytes become 8000 Base64 characters, so this one line is over the 4096 limit and
  // under the 16384 one, and the same text serves for both sides of the boundary.
  lines[3] = Doc("staff", "ben", std::string(6000, 'p'));
  auto big = InspectText(Seal(lines), 4096);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(),
            "dump: the file does not match its own record of itself: a line is longer than 4096 bytes");
  EXPECT_TRUE(InspectText(Seal(lines), 16384));

  EXPECT_EQ(Inspect(nullptr).error().Text(), "dump: nothing to read");

  struct Broken final : io::Reader {
    // A failure other than kEOF must come through as a read error, not be mistaken for the end of
    // the dump.
    Result<std::size_t> Read(std::span<char>) override { return Fail(errors::New("disk gone")); }
  } broken;
  EXPECT_EQ(Inspect(&broken).error().Text(), "dump: read: disk gone");

  // A reader that neither gives data nor ends.
  struct Stuck final : io::Reader {
    // Zero bytes without an error is neither data nor an end. A loop that just asked again would
    // hang here, so the reader has to give up with kErrNoProgress.
    Result<std::size_t> Read(std::span<char>) override { return std::size_t{0}; }
  } stuck;
  auto stalled = Inspect(&stuck);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(errors::Is(stalled.error(), sqlbackup::kErrNoProgress)) << stalled.error().Text();
  EXPECT_TRUE(stalled.error().Text().starts_with("dump: read: ")) << stalled.error().Text();
}

// ---- restoring into PostgreSQL -----------------------------------------------------------------

struct Collected : RawSink {
  std::vector<std::string> lines;  // in the dump's line form, which compares every field
  Error Document(const RawDocument& d) override {
    lines.push_back(Doc(d));
    return {};
  }
  Error Index(const RawIndexEntry& e) override {
    lines.push_back(Idx(e));
    return {};
  }
  Error JournalRow(const RawJournalRow& r) override {
    lines.push_back(Jrn(r));
    return {};
  }
};

// A store whose transactions run their body twice, as a store that retries would.
class Retrying final : public Store, public Wrapper {
 public:
  explicit Retrying(Store* inner) : inner_(inner) {}
  store::Documents& Documents() override { return inner_->Documents(); }
  store::Journal& Journal() override { return inner_->Journal(); }
  Error InTx(const Context& ctx, const TxFunc& fn) override {
    // Both runs share one transaction of the inner store, and the first result is thrown away. The
    // source has been read by then, so a second run of the restore's body would start in the
    // middle of the input; Read has to notice this and refuse.
    return inner_->InTx(ctx, [&](Store& tx) -> Error {
      (void)fn(tx);
      return fn(tx);
    });
  }
  Error Migrate(const Context& ctx) override { return inner_->Migrate(ctx); }
  // The inner store belongs to the fixture, which closes it in TearDown.
  Error Close() override { return {}; }
  Store* Unwrap() const override { return inner_; }

 private:
  Store* inner_;
};

// A back end without the raw-row capability.
class NoRawRows final : public Store {
 public:
  explicit NoRawRows(Store* inner) : inner_(inner) {}
  store::Documents& Documents() override { return inner_->Documents(); }
  store::Journal& Journal() override { return inner_->Journal(); }
  // Passes itself on instead of a store from the inner transaction, so the body meets a store
  // without raw rows as well. No real transaction is opened.
  Error InTx(const Context&, const TxFunc& fn) override { return fn(*this); }
  Error Migrate(const Context&) override { return {}; }
  Error Close() override { return {}; }

 private:
  Store* inner_;
};

// A dump's first pass reads one text and, after the rewind, the other: a file overwritten while the
// restore runs.
class SwitchingSource final : public Source {
 public:
  SwitchingSource(std::string first, std::string second) : first_(std::move(first)), second_(std::move(second)) {}
  Result<std::size_t> Read(std::span<char> buf) override { return current_.Read(buf); }
  Error Rewind() override {
    // Swaps the text at the moment Read starts its second pass. The fresh StringSource begins at
    // its first byte, so this also does the rewinding.
    current_ = StringSource(second_);
    return {};
  }

 private:
  std::string first_, second_;
  // Declared after first_ because members are initialised in declaration order and this one copies
  // first_.
  StringSource current_{first_};
};

// Dumps of the pharmacies of the source database (the test's store), restored into a second installation
// that holds the same master key, as a recovery onto new hardware does.
class Restore : public postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // A skipped or failed base set-up leaves nothing to work with, so no target is opened;
    // TearDown therefore has to cope with a null target_.
    if (IsSkipped() || HasFatalFailure()) return;
    // The same cipher as the source store. Restored rows stay sealed as they were, so under
    // another key the lookup by user name in the round trip could not find them.
    target_ = OpenTarget(cipher_);
    ASSERT_TRUE(target_);
  }
  void TearDown() override {
    if (target_) (void)target_->Close();
    AppStoreTest::TearDown();
  }

  static std::vector<std::string> Export(Store& s, const tenant::ID& t) {
    Collected c;
    // Reads the rows as stored, without opening them. The result of Find is used unchecked, so s
    // must be a store that offers RawRows.
    Error e = Find<RawRows>(&s)->ExportRaw(Context(), t, c);
    EXPECT_FALSE(e) << e.Text();
    return c.lines;
  }
  std::vector<std::string> Export(const tenant::ID& t) { return Export(*store_, t); }

  // A pharmacy with encrypted collections and a plain one (the logo), index entries and a journal of three entries.
  void Seed(const tenant::ID& t) {
    auto put = [&](const Collection& c, std::string id, std::string payload, std::vector<IndexEntry> idx = {}) {
      auto r =
          store_->Documents().Put(Context(), t, c, PutRequest{std::move(id), std::move(payload), std::move(idx), -1});
      // ASSERT returns from the lambda, not from Seed or the test, so after a failed put the
      // remaining ones still run.
      ASSERT_TRUE(r) << r.error().Text();
    };
    put(kStaff, "anna", R"({"username":"anna.m"})", {{"username", "anna.m"}});
    put(kBatches, "b1", R"({"orderNumber":"A-7"})", {{"order-number", "A-7"}});
    put(kSettings, "settings", R"({"pharmacy":{"name":"Apotheke"}})");
    // The length is given because the bytes contain a NUL: without it the string would end after 4
    // of its 6 bytes. The payload is also not valid UTF-8, which exercises the Base64 path.
    put(kPharmacyLogo, "logo", std::string("\x89PNG\0\xff", 6));
    for (std::string p : {"fill 1", "fill 2", "release"}) {
      auto e = store_->Journal().Append(Context(), t, "fill:7", p);
      ASSERT_TRUE(e) << e.error().Text();
    }
  }

  // The lines of a dump of the exported rows of each scope, a dropped-collection row in each; Seal
  // renews counts and digest.
  std::vector<std::string> Lines(const std::vector<tenant::ID>& scopes) {
    std::vector<std::string> names;
    for (const auto& s : scopes) names.push_back(s.String());
    std::vector<std::string> lines{Head(names)};
    for (const auto& s : scopes) {
      lines.push_back(Scope(s.String()));
      for (auto& l : Export(s)) lines.push_back(l);
      // Added by hand after the journal rows, so it becomes the last line of its scope. Inspect
      // and Read have to accept it there without restoring it.
      lines.push_back(Doc("prescription-acceptance-audit", "old"));
    }
    return lines;
  }
  std::string Write(const std::vector<tenant::ID>& scopes) { return Seal(Lines(scopes)); }

  Result<Manifest> ReadInto(Store* target, const std::string& text, std::size_t limit = kMaxLineBytes) {
    StringSource src(text);
    return detail::ReadWithLimit(Context(), &src, target, limit);
  }

  // Nothing of the scope reached the target.
  void ExpectUntouched(const tenant::ID& t) {
    // Looks at the documents and index entries as well as the journal, and asks the journal's own
    // verification too: an untouched scope verifies with zero entries.
    EXPECT_TRUE(Export(*target_, t).empty());
    auto v = target_->Journal().Verify(Context(), t);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->Entries, 0);
  }

  std::shared_ptr<postgres::Store> target_;
};

TEST_F(Restore, RoundTripThroughPostgreSQL) {
  const tenant::ID a = FreshTenant(), b = FreshTenant();
  Seed(a);
  Seed(b);
  StringSource src(Write({a, b}));
  auto m = Read(Context(), &src, target_.get());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(src.rewinds, 1);
  EXPECT_EQ(m->Tenants, (std::vector<tenant::ID>{a, b}));
  // Four documents, two index entries and three journal rows per scope, times two. The added
  // dropped-collection rows are not among the 8.
  EXPECT_EQ(m->Documents, 8);
  EXPECT_EQ(m->Indexes, 4);
  EXPECT_EQ(m->JournalRows, 6);
  for (const auto& t : {a, b}) {
    // Compares complete lines, so payload bytes, versions, instants, tokens and hashes all have to
    // arrive unchanged.
    EXPECT_EQ(Export(*target_, t), Export(t));
    auto v = target_->Journal().Verify(Context(), t);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_TRUE(v->OK());
    EXPECT_EQ(v->Entries, 3);
    // Searches by the plain value, which shows that the restored token matches what the target
    // derives from the same key.
    auto found = target_->Documents().FindByIndex(Context(), t, kStaff, "username", "anna.m");
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(found->size(), 1u);
  }
  EXPECT_EQ(Admin("SELECT count(*) FROM documents WHERE collection = 'prescription-acceptance-audit' AND tenant IN ('" +
                  a.String() + "','" + b.String() + "')"),
            "0");
}

TEST_F(Restore, RefusalsWriteNothing) {
  const tenant::ID x = FreshTenant(), y = FreshTenant();
  Seed(x);
  Seed(y);
  {  // The second scope already holds a document: the first one's rows roll back with it.
    // Only the second scope is occupied. The first has been announced before it and could be
    // written already when the refusal comes, so its emptiness below proves the rollback.
    auto r = target_->Documents().Put(Context(), y, kSettings, PutRequest{"settings", "{}", {}, -1});
    ASSERT_TRUE(r) << r.error().Text();
    auto m = ReadInto(target_.get(), Write({x, y}));
    ASSERT_FALSE(m);
    EXPECT_TRUE(errors::Is(m.error(), kErrTenantHasRows)) << m.error().Text();
    ExpectUntouched(x);
    EXPECT_EQ(Export(*target_, y).size(), 1u);
  }
  const tenant::ID z = FreshTenant();
  Seed(z);
  {  // A store that retries its transaction.
    Retrying retrying(target_.get());
    auto m = ReadInto(&retrying, Write({z}));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(),
              "dump: the restore was retried after it had begun reading the file; the backup is intact — run it "
              "again against a quiet installation");
  }
  {  // A back end without raw rows.
    NoRawRows plain(target_.get());
    auto m = ReadInto(&plain, Write({z}));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(),
              "dump: the veltrano::store::dump::(anonymous namespace)::NoRawRows backend cannot take stored rows "
              "back, so a dump cannot be restored into it");
  }
  {  // A damaged dump is refused by the first pass; an oversized line too.
    std::string text = Write({z});
    // "version": is 10 characters long, so the offset lands on the digit. The line stays well
    // formed and version 2 is valid, which leaves the digest to refuse it.
    text[text.find("\"version\":1") + 10] = '2';
    EXPECT_TRUE(errors::Is(ReadInto(target_.get(), text).error(), kErrMismatch));
    // The head line alone is longer than 64 bytes, so the refusal comes at the very first line.
    EXPECT_TRUE(errors::Is(ReadInto(target_.get(), Write({z}), 64).error(), kErrMismatch));
  }
  // One check covers the four refusals above, since they all tried to restore the same scope.
  ExpectUntouched(z);
  StringSource any("");
  // With both pointers null the source is reported, so it is tested before the target.
  EXPECT_EQ(Read(Context(), nullptr, nullptr).error().Text(), "dump: nothing to read");
  EXPECT_EQ(Read(Context(), &any, nullptr).error().Text(), "dump: nowhere to restore to");
}

// Dumps edited from a real one, with counts and digest renewed: Inspect's verdict, and a restore that is
// refused as a mismatch without writing anything.
TEST_F(Restore, EditedDumpsWriteNothing) {
  const tenant::ID t = FreshTenant();
  Seed(t);
  const std::vector<std::string> real = Lines({t});
  // The lines of the real dump: head, scope, 4 documents, 2 index entries, 3 protocol entries, the dropped row.
  ASSERT_EQ(real.size(), 12u);
  // The export delivers the staff document as the last of four and its index entry as the second
  // of two, hence positions 5 and 7. The two assertions below guard this order, on which the edits
  // by position depend.
  const std::string staff = real[5], staffIndex = real[7];
  ASSERT_TRUE(staff.find(R"("id":"anna")") != std::string::npos) << staff;
  ASSERT_TRUE(staffIndex.find(R"("id":"anna")") != std::string::npos) << staffIndex;

  auto edited = [&](const std::function<void(std::vector<std::string>&)>& change) {
    auto lines = real;
    change(lines);
    return Seal(lines);
  };
  auto replaced = [](std::string line, std::string_view from, std::string_view to) {
    const std::size_t at = line.find(from);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
    // missing pattern is reported and the line goes back unchanged.
    EXPECT_NE(at, std::string::npos) << from << " in " << line;
    if (at != std::string::npos) line.replace(at, from.size(), to);
    return line;
  };
  // Protocol entries whose hashes link to each other but are not the chain's hashes (A, B, C), or whose
  // first entry does not name the genesis hash.
  auto forged = [&](bool forgeHashes, const std::string& firstPrev) {
    return edited([&](auto& l) {
      // Positions 8 to 10 are the three journal rows. The new hashes are 32 times 'A', 'B' and
      // 'C', and rows 9 and 10 name 'A' and 'B' as predecessors, so every link holds and Inspect
      // has nothing to object to. Only recomputing the hashes from the entries tells.
      for (std::size_t i = 8; i < 11; ++i) {
        auto row = json::Parse(l[i]).value();
        for (auto& m : row.Members()) {
          const auto b64 = [](char c) { return json::Value::String(codec::Base64Encode(std::string(32, c))); };
          if (forgeHashes && m.name == "hash") m.value = b64(char('A' + (i - 8)));
          if (forgeHashes && m.name == "prevHash" && i > 8) m.value = b64(char('A' + (i - 9)));
          // Replaces the first predecessor and nothing else: the row keeps its own hash, so row 9
          // still links to it and the break shows only against the genesis hash.
          if (!firstPrev.empty() && m.name == "prevHash" && i == 8) {
            m.value = json::Value::String(codec::Base64Encode(firstPrev));
          }
        }
        // The written line must still begin with its "t" member, or Seal would not count it as a
        // journal row.
        l[i] = row.Marshal();
      }
    });
  };

  struct Case {
    const char* name;
    std::string text;
    bool inspects;     // Inspect passes: only the restore can tell
    std::string says;  // part of the error text
  };
  const Case cases[] = {
      {"hashes that are not the chain's", forged(true, ""), true, "does not verify"},
      {"a chain that does not start at the genesis hash", forged(false, std::string(32, 'Z')), true, "does not verify"},
      {"a document twice", edited([&](auto& l) { l.insert(l.begin() + 6, staff); }), false, "staff/anna appears twice"},
      {"an index entry twice", edited([&](auto& l) { l.insert(l.begin() + 8, staffIndex); }), false,
       "the index entry username of staff/anna appears twice"},
      {"the largest version",
       edited([&](auto& l) { l[5] = replaced(l[5], R"("version":1)", R"("version":9223372036854775807)"); }), false,
       "staff/anna carries version 9223372036854775807"},
      {"a document of the protocol", edited([&](auto& l) {
         l.insert(l.begin() + 6, replaced(staff, R"("collection":"staff")", R"("collection":"protocol")"));
       }),
       false, "a \"doc\" line of protocol"},
      {"an index entry of the protocol", edited([&](auto& l) {
         l.insert(l.begin() + 8, replaced(staffIndex, R"("collection":"staff")", R"("collection":"protocol")"));
       }),
       false, "a \"idx\" line of protocol"},
      {"a NUL in an id", edited([&](auto& l) {
         // The escape stands in a raw string, so the line itself is plain ASCII and the NUL
         // appears when the JSON is decoded. The index entry is changed along with the document;
         // otherwise it would refer to a missing one.
         l[5] = replaced(l[5], R"("id":"anna")", R"("id":"an\u0000na")");
         l[7] = replaced(l[7], R"("id":"anna")", R"("id":"an\u0000na")");
       }),
       false, "holds a NUL character"},
      {"a raw 0xFF in an id", edited([&](auto& l) {
         // Here the byte itself is in the line, which makes the line invalid UTF-8. The escape
         // ends before the 'n', as that is not a hexadecimal digit.
         l[5] = replaced(l[5], R"("id":"anna")", "\"id\":\"an\xffna\"");
         l[7] = replaced(l[7], R"("id":"anna")", "\"id\":\"an\xffna\"");
       }),
       false, "a line that is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inspected = InspectText(c.text);
    if (c.inspects) {
      EXPECT_TRUE(inspected) << inspected.error().Text();
    } else {
      ASSERT_FALSE(inspected);
      EXPECT_TRUE(errors::Is(inspected.error(), kErrMismatch)) << inspected.error().Text();
      EXPECT_NE(inspected.error().Text().find(c.says), std::string::npos) << inspected.error().Text();
    }
    // Runs for every case, including those Inspect already refused, because Read has to reach the
    // same verdict by itself.
    auto m = ReadInto(target_.get(), c.text);
    ASSERT_FALSE(m);
    EXPECT_TRUE(errors::Is(m.error(), kErrMismatch)) << m.error().Text();
    EXPECT_NE(m.error().Text().find(c.says), std::string::npos) << m.error().Text();
    if (c.inspects) {
      // The error wraps both: a mismatch for callers who ask about the dump, a broken chain for
      // those who ask about the journal.
      EXPECT_TRUE(errors::Is(m.error(), kErrJournalChainBroken)) << m.error().Text();
    }
    // For the forged chains this matters most: they pass the first pass, so their rows are written
    // before the verification fails and must be rolled back.
    ExpectUntouched(t);
  }
  // The real dump itself restores, and its chain verifies.
  auto m = ReadInto(target_.get(), Seal(real));
  ASSERT_TRUE(m) << m.error().Text();
  auto v = target_->Journal().Verify(Context(), t);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_TRUE(v->OK());
  EXPECT_EQ(v->Entries, 3);
}

// The file changes between the verifying pass and the writing pass.
TEST_F(Restore, ADumpSwitchedAfterItsVerificationWritesNothing) {
  const tenant::ID t = FreshTenant();
  Seed(t);
  const std::vector<std::string> real = Lines({t});
  const std::string verified = Seal(real);
  std::vector<std::string> more = real;
  more.insert(more.begin() + 6, Doc("staff", "mallory"));
  // The added document has moved the index entries to 7 and 8, so position 9 lies between them and
  // the first journal row.
  more.insert(more.begin() + 9, Idx(RawIndexEntry{kStaff, "mallory", "username", "tok"}));
  std::string bareEnd;
  for (const auto& l : more) bareEnd += l + "\n";
  bareEnd += R"({"t":"end"})"
             "\n";
  // The first and the third text are consistent in themselves, one with an extra document and
  // index entry, the other with no rows at all; the second has a trailer without counts or digest.
  // What exposes them is that the second pass must end in the same trailer as the first.
  const std::vector<std::string> second = {Seal(more), bareEnd, Seal({Head({t.String()}), Scope(t.String())})};
  for (const auto& text : second) {
    SwitchingSource src(verified, text);
    auto m = Read(Context(), &src, target_.get());
    ASSERT_FALSE(m);
    EXPECT_TRUE(errors::Is(m.error(), kErrMismatch)) << m.error().Text();
    // The scope is checked after each text, so rows left by one attempt are not blamed on the
    // next.
    ExpectUntouched(t);
  }
}

}  // namespace
}  // namespace veltrano::store::dump
