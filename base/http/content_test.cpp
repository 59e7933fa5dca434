/*
 * Runs ServeContent against ten bytes held in memory and checks the recorded answer. Serve builds
 * the request, calls ServeContent and hands back the recorder, so a test states just the method
 * and the headers. One test walks a table of single ranges and conditions; the other compares a
 * multipart body byte for byte. The content is the digits 0 to 9, so a digit in an expected body
 * equals its offset.
 */
#include "base/http/content.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltrano::http {
namespace {

using ::testing::HasSubstr;
using SysTime = std::chrono::system_clock::time_point;

class Bytes final : public Content {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  std::int64_t Size() const override { return static_cast<std::int64_t>(data_.size()); }
  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
    // offset must lie between 0 and the size, because the subtraction is unsigned. With an 8-byte
    // buf and offset 7, 10 - 7 leaves 3 bytes to copy; at offset 10 the count is 0.
    const auto n = std::min<std::size_t>(buf.size(), data_.size() - static_cast<std::size_t>(offset));
    std::copy_n(data_.data() + offset, n, buf.data());
    return n;
  }

 private:
  std::string data_;
};

// The whole second is Sun, 06 Nov 1994 08:49:37 GMT. The extra 250 ms make the table show that
// conditions ignore fractions: an If-Modified-Since of :37 must still give 304.
const SysTime kMod = std::chrono::system_clock::from_time_t(784111777) + std::chrono::milliseconds(250);

ResponseRecorder Serve(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  Request r = NewRequest(method, "/pkg.zip");
  for (auto& [k, v] : headers) r.Header.Set(k, v);
  ResponseRecorder w;
  Bytes content("0123456789");
  ServeContent(w, r, "pkg.zip", kMod, content);
  return w;
}

TEST(ServeContent, RangesAndConditions) {
  struct Case {
    const char* what;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"whole", "GET", {}, 200, "0123456789", ""},
      {"head", "HEAD", {}, 200, "", ""},
      {"second half", "GET", {{"Range", "bytes=5-"}}, 206, "56789", "bytes 5-9/10"},
      {"suffix", "GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"past the end is cut", "GET", {{"Range", "bytes=8-20"}}, 206, "89", "bytes 8-9/10"},
      {"no overlap", "GET", {{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"malformed", "GET", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", ""},
      {"not modified", "GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 304, "", ""},
      {"modified since", "GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, 200, "0123456789", ""},
      {"unmodified since fails", "GET", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, 412, "", ""},
      {"if-range matches",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       206,
       "01",
       "bytes 0-1/10"},
      {"if-range stale",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:38 GMT"}},
       200,
       "0123456789",
       ""},
      {"more than the whole", "GET", {{"Range", "bytes=0-9,0-9"}}, 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    ResponseRecorder w = Serve(c.method, c.headers);
    EXPECT_EQ(w.Code, c.code) << c.what;
    EXPECT_EQ(w.Body, c.body) << c.what;
    EXPECT_EQ(w.HeaderMap.Get("Content-Range"), c.content_range) << c.what;
    if (c.code == 200 || c.code == 206) {
      EXPECT_EQ(w.HeaderMap.Get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT") << c.what;
      EXPECT_EQ(w.HeaderMap.Get("Accept-Ranges"), "bytes") << c.what;
      // A HEAD answer has an empty body yet must announce the 10 bytes a GET would send, so its
      // length can't come from the expected body.
      EXPECT_EQ(w.HeaderMap.Get("Content-Length"), std::to_string(c.method == "HEAD" ? 10 : c.body.size())) << c.what;
    }
  }
  EXPECT_EQ(Serve("GET", {}).HeaderMap.Get("Content-Type"), "application/zip");
  // A 304 goes out without a Content-Type, although the name would supply one.
  EXPECT_TRUE(
      Serve("GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}).HeaderMap.Get("Content-Type").empty());
}

TEST(ServeContent, SeveralRangesAsMultipart) {
  ResponseRecorder w = Serve("GET", {{"Range", "bytes=0-1, 8-"}});
  ASSERT_EQ(w.Code, 206);
  const std::string type = w.HeaderMap.Get("Content-Type");
  ASSERT_THAT(type, HasSubstr("multipart/byteranges; boundary="));
  // The expected body is built from the boundary the answer announced, so header and delimiters
  // have to agree.
  const std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(w.Body, "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: application/zip\r\n\r\n01\r\n--" + b +
                        "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: application/zip\r\n\r\n89\r\n--" + b +
                        "--\r\n");
  // The length counts delimiters and part headers too, not just the four content bytes.
  EXPECT_EQ(w.HeaderMap.Get("Content-Length"), std::to_string(w.Body.size()));
}

}  // namespace
}  // namespace veltrano::http
