/*
 * Checks the multipart reader against bodies that arrive in awkward pieces, by comparing the parts
 * read with those expected. Two in-memory readers control how many bytes one Read gives; readBody
 * drains a MultipartReader over them into a seenBody, and expectBody compares that with a
 * bodyCase. Other tests cover the header limit, skipped parts, a failing body and the choice of
 * boundary. The last one has libcurl encode a body, records it through a loopback server and
 * replays the recorded bytes in pseudo-random pieces.
 */
#include "base/http/multipart.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"

namespace veltrano::http {
namespace {

// Gives data in the pieces that the cut offsets leave, one piece per Read at most.
class piecewise final : public io::Reader {
 public:
  // Cuts are offsets into data in ascending order; one that lies at or before the current position
  // is skipped.
  piecewise(std::string data, std::vector<std::size_t> cuts) : data_(std::move(data)), cuts_(std::move(cuts)) {
    // The closing cut at the data's end lets the last piece run to it, so an empty list of cuts
    // gives the whole data as one piece.
    cuts_.push_back(data_.size());
  }
  Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return Fail(errors::kEOF);
    while (next_ < cuts_.size() && cuts_[next_] <= pos_) ++next_;
    // With ten bytes and a cut at 4, reads into a large buffer give 4 bytes and then 6. A smaller
    // buffer takes part of a piece, and the next Read goes on inside the same piece.
    const std::size_t limit = next_ < cuts_.size() ? cuts_[next_] : data_.size();
    const std::size_t n = std::min(buf.size(), limit - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::vector<std::size_t> cuts_;
  std::size_t next_ = 0;
  std::size_t pos_ = 0;
};

// Every byte a Read of its own.
class trickle final : public io::Reader {
 public:
  explicit trickle(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return Fail(errors::kEOF);
    // Writes without looking at the buffer's size, so the caller must offer at least one byte.
    buf[0] = data_[pos_++];
    return 1;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// The defaulted comparison covers the four strings, which lets whole vectors of parts be compared
// in one expectation.
struct seenPart {
  std::string name, filename, content, contentType;
  friend bool operator==(const seenPart&, const seenPart&) = default;
};

struct seenBody {
  std::vector<seenPart> parts;
  Error err;  // the first failure; empty when the final boundary was reached
};

// Reads every part in chunks of at most chunk bytes.
seenBody readBody(io::Reader& body, std::string boundary, std::size_t chunk) {
  MultipartReader mr(body, std::move(boundary));
  seenBody seen;
  std::vector<char> buf(chunk);
  for (;;) {
    auto part = mr.NextPart();
    if (!part) {
      // kEOF from NextPart is the regular end after the final boundary, so it leaves err empty;
      // anything else is recorded as the failure.
      if (!errors::Is(part.error(), errors::kEOF)) seen.err = part.error();
      return seen;
    }
    // Copies the names and the type out now, because the part is valid only until the following
    // NextPart.
    seenPart p{(*part)->FormName(), (*part)->FileName(), "", (*part)->Header.Get("Content-Type")};
    for (;;) {
      auto got = (*part)->Read(buf);
      if (!got) {
        if (!errors::Is(got.error(), errors::kEOF)) {
          // Keeps the part with what it gave before failing. The case without a final boundary
          // depends on this: it wants "BEGIN;" as content and a framing error as well.
          seen.parts.push_back(p);
          seen.err = got.error();
          return seen;
        }
        break;
      }
      p.content.append(buf.data(), *got);
    }
    seen.parts.push_back(std::move(p));
  }
}

struct bodyCase {
  std::string label;
  std::string body;
  std::vector<seenPart> want;
  bool malformed = false;  // ends with a framing error after the parts in want
};

// The cases share the boundary XyZ. The CRLF before a delimiter belongs to the delimiter, so
// "hello\r\n--XyZ" has the content "hello". "--XyZ-x" and "--XyZa" stay content, while "--XyZ x"
// ends the part and then counts as malformed. A file name is cut after its last backslash too,
// which turns C:\tmp\x.sql into x.sql.
std::vector<bodyCase> bodyCases() {
  const std::string disposition = "Content-Disposition: form-data; name=";
  return {
      {"two parts, file second",
       "--XyZ\r\n" + disposition + "\"note\"\r\n\r\nhello\r\n--XyZ\r\n" + disposition +
           "\"file\"; filename=\"dump.sql\"\r\nContent-Type: application/sql\r\n\r\nBEGIN;\r\n-- "
           "x\r\nEND;\r\n--XyZ--\r\n",
       {{"note", "", "hello", ""}, {"file", "dump.sql", "BEGIN;\r\n-- x\r\nEND;", "application/sql"}}},
      {"a part without name",
       "--XyZ\r\nContent-Disposition: form-data; filename=\"a.sql\"\r\n\r\nx\r\n--XyZ--",
       {{"", "a.sql", "x", ""}}},
      {"another disposition has no form name",
       "--XyZ\r\nContent-Disposition: attachment; name=\"file\"\r\n\r\nx\r\n--XyZ--\r\n",
       {{"", "", "x", ""}}},
      {"preamble, epilogue, padding after the boundary and a folded header",
       "ignored\r\n--XyZ-not\r\n--XyZ \t\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\n1\r\n--XyZ--  "
       "\r\nafter",
       {{"a", "", "1", ""}}},
      {"near misses of the delimiter stay content",
       "--XyZ\r\n" + disposition + "a\r\n\r\n\r\n--XyZa\r\n--Xy\r\n--XyZ-x\r\n--XY\r\n--XyZ\r\n" + disposition +
           "b\r\n\r\n\r\n--XyZ--",
       {{"a", "", "\r\n--XyZa\r\n--Xy\r\n--XyZ-x\r\n--XY", ""}, {"b", "", "", ""}}},
      {"an empty part and a path as file name",
       "--XyZ\r\n" + disposition + "e; filename=\"C:\\\\tmp\\\\x.sql\"\r\n\r\n--XyZ--\r\n",
       {{"e", "x.sql", "", ""}}},
      {"no parts at all", "--XyZ--\r\n", {}},
      {"missing final boundary",
       "--XyZ\r\n" + disposition + "file\r\n\r\nBEGIN;\r\n",
       {{"file", "", "BEGIN;", ""}},
       true},
      {"missing final boundary after a delimiter",
       "--XyZ\r\n" + disposition + "a\r\n\r\n1\r\n--XyZ\r\n",
       {{"a", "", "1", ""}},
       true},
      {"malformed boundary line",
       "--XyZ\r\n" + disposition + "a\r\n\r\n1\r\n--XyZ x\r\n\r\n2\r\n--XyZ--",
       {{"a", "", "1", ""}},
       true},
      {"no boundary at all", "just text\r\n", {}, true},
      {"header line without colon", "--XyZ\r\nContent-Disposition form-data\r\n\r\n1\r\n--XyZ--", {}, true},
      {"body ends inside the headers", "--XyZ\r\n" + disposition + "a\r\n", {}, true},
  };
}

// Compares the parts even for a malformed body, since those before the fault must still come out
// intact. The text in how names the split that failed.
void expectBody(const bodyCase& c, const seenBody& got, const std::string& how) {
  EXPECT_EQ(got.parts, c.want) << c.label << " " << how;
  if (c.malformed) {
    EXPECT_TRUE(errors::Is(got.err, kErrMalformedMultipart)) << c.label << " " << how << ": " << got.err.Text();
  } else {
    EXPECT_FALSE(got.err) << c.label << " " << how << ": " << got.err.Text();
  }
}

TEST(MultipartReader, BodiesSplitAtEveryByte) {
  for (const auto& c : bodyCases()) {
    // A body of N bytes gives N + 1 runs. The cuts at 0 and at N leave it in one piece; those
    // between split it in two, so each delimiter and header line is broken once at every position.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      piecewise body(c.body, {cut});
      expectBody(c, readBody(body, "XyZ", 4096), "cut at " + std::to_string(cut));
    }
    // One byte per body read meets a one-byte output buffer, the smallest steps possible on both
    // sides.
    trickle slow(c.body);
    expectBody(c, readBody(slow, "XyZ", 1), "byte by byte");
  }
}

// The 11 bytes are the 7 of "X-Pad: " plus two line ends of 2. A size below 11 would wrap the
// unsigned subtraction.
std::string headerBlock(std::size_t bytes) {
  // "X-Pad: " + padding + "\r\n" + "\r\n" makes the block exactly bytes long.
  return "X-Pad: " + std::string(bytes - 11, 'p') + "\r\n\r\n";
}

TEST(MultipartReader, HeaderBlockLimit) {
  // The limit is inclusive: 10240 bytes with the blank line pass, 10241 fail. The boundary line
  // ahead of the block is not counted.
  for (std::size_t bytes : {kMaxMultipartHeaderBytes, kMaxMultipartHeaderBytes + 1}) {
    piecewise body("--b\r\n" + headerBlock(bytes) + "x\r\n--b--\r\n", {});
    MultipartReader mr(body, "b");
    auto part = mr.NextPart();
    if (bytes == kMaxMultipartHeaderBytes) {
      ASSERT_TRUE(part) << part.error().Text();
      EXPECT_EQ((*part)->Header.Get("X-Pad").size(), bytes - 11);
    } else {
      ASSERT_FALSE(part);
      EXPECT_TRUE(errors::Is(part.error(), kErrMalformedMultipart)) << part.error().Text();
    }
  }
}

TEST(MultipartReader, SkipsUnreadPartsAndKeepsTheBodysError) {
  // The first part is left unread, so the second NextPart has to pass over these 300000 bytes by
  // itself to find the next delimiter.
  const std::string big(300000, 'a');
  piecewise body("--b\r\nContent-Disposition: form-data; name=skip\r\n\r\n" + big +
                     "\r\n--b\r\nContent-Disposition: form-data; name=file\r\n\r\nwanted\r\n--b--\r\n",
                 {});
  MultipartReader mr(body, "b");
  auto first = mr.NextPart();
  ASSERT_TRUE(first);
  auto second = mr.NextPart();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ((*second)->FormName(), "file");
  EXPECT_EQ(*ReadAll(**second), "wanted");

  class failing final : public io::Reader {
   public:
    Result<std::size_t> Read(std::span<char> buf) override {
      // Reads after the first fail with an error that is not kEOF, as a dropped connection would,
      // in the middle of a part's content.
      if (sent_) return Fail(errors::New("connection reset"));
      sent_ = true;
      const std::string_view head = "--b\r\nContent-Disposition: form-data; name=file\r\n\r\npartial";
      std::copy(head.begin(), head.end(), buf.data());
      return head.size();
    }

   private:
    bool sent_ = false;
  } broken;
  MultipartReader cut(broken, "b");
  auto part = cut.NextPart();
  ASSERT_TRUE(part) << part.error().Text();
  auto all = ReadAll(**part);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), "connection reset");
  // The body's own error must come through without the framing sentinel, so a caller can tell a
  // lost connection from a malformed upload.
  EXPECT_FALSE(errors::Is(all.error(), kErrMalformedMultipart));
}

TEST(MultipartReader, BoundaryFromTheMediaType) {
  // The body is empty because these verdicts rest on the media type alone.
  piecewise body("", {});
  EXPECT_TRUE(NewMultipartReader(body, "multipart/form-data; boundary=abc"));
  EXPECT_TRUE(NewMultipartReader(body, "Multipart/Form-Data; boundary=\"a b:c\""));
  for (const char* bad : {"multipart/form-data", "multipart/form-data; boundary=\"\"", "text/plain; boundary=a",
                          "multipart/form-data; boundary=\"a", ""}) {
    EXPECT_FALSE(NewMultipartReader(body, bad)) << bad;
  }
  // 71 bytes is one more than the longest boundary accepted.
  EXPECT_TRUE(errors::Is(NewMultipartReader(body, "multipart/form-data; boundary=" + std::string(71, 'a')).error(),
                         kErrMissingBoundary));
}

// What a loopback server received: the content type and the body, as libcurl sent them.
struct recorded {
  // The handler fills the record on a server thread while the test thread waits in
  // curl_easy_perform; both take this lock around the strings.
  std::mutex mu;
  std::string contentType;
  std::string body;
};

// A real multipart body as libcurl's mime API encodes it, sent to a recording server on loopback.
TEST(MultipartReader, ReadsLibcurlBodies) {
  auto rec = std::make_shared<recorded>();
  auto mux = std::make_shared<ServeMux>();
  // The lambda holds its own shared_ptr, so the record lives as long as the handler does.
  mux->HandleFunc("POST /upload", [rec](ResponseWriter& w, Request& r) {
    auto all = r.ReadAll();
    std::lock_guard lock(rec->mu);
    rec->contentType = r.Header.Get("Content-Type");
    rec->body = all.value_or("");
    w.WriteHeader(204);
  });
  httptest::RunningServer srv(httptest::BasicConfig(mux));

  // The fixed seed makes the file content the same in each run, so a failure can be repeated.
  std::mt19937 gen(7);
  std::string dump(200000, '\0');
  for (char& c : dump) c = static_cast<char>(gen());
  // Lines that look like boundaries of another body, and a CRLF at the very end of the file.
  dump += "\r\n--------------------------\r\n--\r\n";

  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  curl_mime* mime = curl_mime_init(curl);
  curl_mimepart* note = curl_mime_addpart(mime);
  curl_mime_name(note, "note");
  curl_mime_data(note, "vor dem Update", CURL_ZERO_TERMINATED);
  curl_mimepart* blob = curl_mime_addpart(mime);
  curl_mime_name(blob, "blob");
  curl_mime_data(blob, "", 0);
  curl_mime_filename(blob, "blob");
  curl_mime_type(blob, "application/octet-stream");
  curl_mimepart* file = curl_mime_addpart(mime);
  curl_mime_name(file, "file");
  // The size is passed explicitly because the random bytes can include zeros, where a
  // zero-terminated copy would stop.
  curl_mime_data(file, dump.data(), dump.size());
  curl_mime_filename(file, "veltrano-manual-20250101-120000.sql");
  curl_mime_type(file, "application/sql");
  const std::string url = "http://" + srv.addr() + "/upload";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  // The asterisk turns proxies off for every host, so proxy settings in the environment can't
  // divert the loopback request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // A header name with nothing after the colon makes libcurl leave that header out, so it sends
  // the body without first waiting for a 100 response.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Cleanup comes before the assertions, since a failed ASSERT returns from the test at once. The
  // header list has to last until the transfer is over.
  curl_mime_free(mime);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  ASSERT_EQ(status, 204);

  std::lock_guard lock(rec->mu);
  for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{7}}) {
    // Seeded anew for each chunk size, so both runs see identical cuts and differ only in the
    // output buffer.
    std::mt19937 cuts_gen(11);
    std::vector<std::size_t> cuts;
    // Steps run from 1 to 9000 bytes, so pieces end at arbitrary places in headers, content and
    // delimiters.
    for (std::size_t at = 0; at < rec->body.size(); at += 1 + cuts_gen() % 9000) cuts.push_back(at);
    piecewise body(rec->body, cuts);
    auto mr = NewMultipartReader(body, rec->contentType);
    ASSERT_TRUE(mr) << rec->contentType;
    MultipartReader& reader = **mr;
    seenBody seen;
    std::vector<char> buf(chunk);
    for (;;) {
      auto part = reader.NextPart();
      if (!part) {
        EXPECT_TRUE(errors::Is(part.error(), errors::kEOF)) << part.error().Text();
        break;
      }
      seenPart p{(*part)->FormName(), (*part)->FileName(), "", (*part)->Header.Get("Content-Type")};
      // Stops at any error, kEOF included; one that came too early shows up as short content in
      // the comparison below.
      for (auto got = (*part)->Read(buf); got; got = (*part)->Read(buf)) p.content.append(buf.data(), *got);
      seen.parts.push_back(std::move(p));
    }
    const std::vector<seenPart> want = {
        {"note", "", "vor dem Update", ""},
        {"blob", "blob", "", "application/octet-stream"},
        {"file", "veltrano-manual-20250101-120000.sql", dump, "application/sql"},
    };
    ASSERT_EQ(seen.parts.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(seen.parts[i].name, want[i].name);
      EXPECT_EQ(seen.parts[i].filename, want[i].filename);
      EXPECT_EQ(seen.parts[i].contentType, want[i].contentType);
      // Compares inside EXPECT_TRUE so that a mismatch prints the part's name and not 200000
      // random bytes.
      EXPECT_TRUE(seen.parts[i].content == want[i].content) << want[i].name << " chunk " << chunk;
    }
  }
}

}  // namespace
}  // namespace veltrano::http
