/*
 * Runs Fetch against an HTTPS server on loopback whose certificate comes from a test authority.
 * Each path gives one kind of answer: a good image, a type or body to refuse, an error status, an
 * oversized body or a redirect. The fixed-answer handlers record the method and two headers of the
 * last request in seen_, guarded by a mutex, for the test that checks what was sent.
 */
#include "server/internal/platform/imagefetch/imagefetch.h"

#include <mutex>

#include <gtest/gtest.h>

#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"

namespace veltrano::imagefetch {
namespace {

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
const std::string kJPEG = "\xff\xd8\xff\xe0rest";
// The explicit length of 16 keeps the three zero bytes of the size field, at the first of which a
// plain C string would end.
const std::string kWebP("RIFF\x04\x00\x00\x00WEBPVP8 ", 16);

// A loopback HTTPS site serving each path with a fixed type and body.
class ImageFetchTest : public ::testing::Test {
 protected:
  ImageFetchTest() : pki_(http::httptest::MakePKI()) {
    auto serve = [this](std::string type, std::string body, int status = 200) {
      // The handler holds its own copies of type, body and status, because the parameters are gone
      // by the time a request arrives.
      return [this, type, body, status](http::ResponseWriter& w, http::Request& r) {
        {
          // The inner block ends the lock before the response is written.
          std::lock_guard lock(mu_);
          seen_ = r.Method + " accept=" + r.Header.Get("Accept") + " ua=" + r.Header.Get("User-Agent");
        }
        if (!type.empty()) w.Header().Set("Content-Type", type);
        w.WriteHeader(status);
        (void)w.Write(body);
      };
    };
    // Upper case, a parameter and, in the next route, outer spaces must all be normalised away
    // before the type is compared.
    mux_->HandleFunc("/png", serve("Image/PNG; charset=binary", kPNG));
    mux_->HandleFunc("/jpeg", serve(" image/jpeg ", kJPEG));
    mux_->HandleFunc("/webp", serve("image/webp", kWebP));
    mux_->HandleFunc("/jpg", serve("image/jpg", kJPEG));
    mux_->HandleFunc("/gif", serve("image/gif", "GIF89a"));
    mux_->HandleFunc("/jpeg-as-png", serve("image/png", kJPEG));
    // Eleven bytes cut the mark to "WEB", one byte short of the 12 that the WebP check needs.
    mux_->HandleFunc("/short-webp", serve("image/webp", kWebP.substr(0, 11)));
    mux_->HandleFunc("/missing", serve("image/png", kPNG, 404));
    // 6 MiB plus 12 bytes, above the 5 MiB of kMaxBytes.
    mux_->HandleFunc("/large", serve("image/png", kPNG + std::string(6 << 20, 'x')));
    // Answers with n redirects before the image: /hops/3 uses up kMaxRedirects exactly and is
    // accepted, /hops/4 needs one more and is refused.
    mux_->HandleFunc("/hops/{n}", [](http::ResponseWriter& w, http::Request& r) {
      const int n = std::stoi(r.PathValue("n"));
      if (n == 0) {
        w.Header().Set("Content-Type", "image/png");
        (void)w.Write(kPNG);
        return;
      }
      w.Header().Set("Location", "/hops/" + std::to_string(n - 1));
      w.WriteHeader(302);
    });
    // The first address is reachable and the redirect target is not, so this shows that a target
    // is checked again after a redirect.
    mux_->HandleFunc("/to-private", [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Location", "https://nas.example/logo.png");
      w.WriteHeader(302);
    });
    auto cfg = http::httptest::BasicConfig(mux_);
    cfg.TLS = http::TlsConfig::New({.CertificatePEM = pki_.cert_pem, .PrivateKeyPEM = pki_.key_pem}).value();
    srv_ = std::make_unique<http::httptest::RunningServer>(std::move(cfg));
    // The address is known only once the server object exists, so this follows its construction.
    base_ = "https://" + srv_->addr();
    // Loopback is reachable for the test only; a name that resolves to a private address is not.
    auto resolve = [](const Context&, std::string_view host) -> Result<std::vector<net::Addr>> {
      if (host == "nas.example") return std::vector<net::Addr>{net::MustParseAddr("192.168.1.20")};
      return Fail(errors::Errorf("lookup %s: no such host", host));
    };
    fetcher_ = std::make_unique<Fetcher>(New(transport::Transport::New(
        resolve, [](const net::Addr& a) { return a.Unmap().IsLoopback(); }, pki_.ca_pem)));
  }

  http::httptest::TestPKI pki_;
  std::shared_ptr<http::ServeMux> mux_ = std::make_shared<http::ServeMux>();
  std::unique_ptr<http::httptest::RunningServer> srv_;
  std::string base_;
  std::unique_ptr<Fetcher> fetcher_;
  std::mutex mu_;
  std::string seen_;
};

TEST_F(ImageFetchTest, AcceptsOnlyAllowedTypesWhoseBytesMatch) {
  struct Case {
    std::string path;
    Error want;        // none: accepted
    std::string text;  // the error text, or the normalised type when accepted
  };
  const Case cases[] = {
      {"/png", {}, "image/png"},
      {"/jpeg", {}, "image/jpeg"},
      {"/webp", {}, "image/webp"},
      {"/hops/3", {}, "image/png"},
      {"/jpg", kErrFormatNotAllowed, "imagefetch: the image format is not allowed: \"image/jpg\""},
      {"/gif", kErrFormatNotAllowed, "imagefetch: the image format is not allowed: \"image/gif\""},
      {"/jpeg-as-png", kErrDataMismatch, "imagefetch: the image data do not match the declared format: \"image/png\""},
      {"/short-webp", kErrDataMismatch, "imagefetch: the image data do not match the declared format: \"image/webp\""},
      {"/missing", kErrNotServed, "imagefetch: the image was not served: answered 404"},
      {"/hops/4", transport::kErrRedirectMissingOrDeep, ""},
      {"/large", transport::kErrAnswerTooLarge, ""},
      {"/to-private", transport::kErrTargetNotPublic, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = fetcher_->Fetch(Context(), base_ + c.path);
    // An empty Error tests false and marks a case that must succeed.
    if (!c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->ContentType, c.text);
      // The body must arrive byte for byte as one of the three served images.
      EXPECT_TRUE(r->Body == kPNG || r->Body == kJPEG || r->Body == kWebP);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), c.want)) << r.error().Text();
    // Transport errors are compared by kind alone, so their wording may change without breaking
    // this test.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text);
    }
  }
}

TEST_F(ImageFetchTest, SendsAGetAskingForImages) {
  auto r = fetcher_->Fetch(Context(), base_ + "/webp");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Body, kWebP);
  // The handler writes seen_ under this mutex, so the test reads it under the same one.
  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_, "GET accept=image/png,image/jpeg,image/webp ua=Veltrano/1.0");
}

}  // namespace
}  // namespace veltrano::imagefetch
