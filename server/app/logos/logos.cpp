/*
 * Fetches a pharmacy's logo from the address in its settings, stores it and decodes it for labels.
 * Refresh and EnsureCurrent share one mutex, so their sequences of reading, fetching and saving do
 * not overlap within an object. LabelLogo works from the store alone and caches the decoded image
 * by content digest, so a newly saved logo is noticed without any notice from the refresh.
 * logoSurface turns the results into the form the HTTP side uses.
 */
#include "server/app/logos/logos.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

#include "base/log/log.h"
#include "base/panic.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/platform/imagesanitize/imagesanitize.h"
#include "server/internal/platform/transport/transport.h"

namespace veltrano::app {

namespace {

using repository::settings::Logo;

// One adapter serves both interfaces, so the logo and its address come from the same repository.
class repositoryLogos final : public logoStore, public logoAddressSource {
 public:
  explicit repositoryLogos(std::shared_ptr<repository::settings::Repository> repo) : repo_(std::move(repo)) {}
  Result<std::optional<repository::settings::Logo>> Logo(const Context& ctx, const tenant::ID& pharmacy) override {
    return repo_->Logo(ctx, pharmacy);
  }
  Result<repository::settings::Logo> SaveFetchedLogo(const Context& ctx, const tenant::ID& pharmacy,
                                                     const repository::settings::Logo& logo) override {
    return repo_->SaveFetchedLogo(ctx, pharmacy, logo);
  }
  Result<std::string> LogoURL(const Context& ctx, const tenant::ID& pharmacy) override {
    return repo_->LogoURL(ctx, pharmacy);
  }

 private:
  std::shared_ptr<repository::settings::Repository> repo_;
};

// Holds a view, not a copy: the string must outlive the reader. Ten bytes read through a four-byte
// buffer arrive as 4, 4 and 2, then EOF.
class stringReader final : public io::Reader {
 public:
  explicit stringReader(std::string_view s) : s_(s) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (s_.empty()) return Fail(errors::kEOF);
    const std::size_t n = std::min(buf.size(), s_.size());
    std::memcpy(buf.data(), s_.data(), n);
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

Result<std::shared_ptr<const documents::pngdecode::Image>> decoded(std::string_view png) {
  auto image = documents::pngdecode::Decode(png);
  if (!image) return Fail(image.error());
  return std::make_shared<const documents::pngdecode::Image>(std::move(*image));
}

// A fetched image as the stored logo of its address.
Logo fetchedLogo(imagefetch::Image image, std::string_view address, time::Time at) {
  return Logo{.ContentType = std::move(image.ContentType),
              .Body = std::move(image.Body),
              .SourceURL = std::string(address),
              .FetchedAt = at,
              .Source = ""};
}

}  // namespace

std::shared_ptr<logoStore> settingsLogoStore(std::shared_ptr<repository::settings::Repository> repo) {
  return std::make_shared<repositoryLogos>(std::move(repo));
}

std::shared_ptr<logoAddressSource> settingsLogoAddresses(std::shared_ptr<repository::settings::Repository> repo) {
  return std::make_shared<repositoryLogos>(std::move(repo));
}

Result<imagefetch::Image> productionLogoFetcher(const Context& ctx, std::string_view address) {
  return imagefetch::New(transport::Transport::New()).Fetch(ctx, address);
}

// The image errors are tested first because they map to specific codes; a wrong format or content
// is blamed on the address field. An application error is rebuilt from its code alone, dropping
// its parameters and cause. What remains counts as an unreachable partner.
Error logoFault(const Error& err) {
  if (!err) return Error();
  if (errors::Is(err, imagefetch::kErrFormatNotAllowed) || errors::Is(err, imagefetch::kErrDataMismatch)) {
    return apperr::New("validation.malformed")
        .WithParams(apperr::FieldParam(apperr::MustField(kLogoAddressField)))
        .Wrap(err);
  }
  if (errors::Is(err, imagefetch::kErrNotServed)) return apperr::New("partner.unreachable").Wrap(err);
  if (auto app = apperr::From(err)) return apperr::New(app->Code());
  return apperr::New("partner.unreachable");
}

servermanagement::PharmacyLogoFetch pharmacyLogoFetchOf(logoFetcher fetch, std::shared_ptr<time::Clock> now) {
  // Without a fetcher the result is an empty function, which callers can test for; a missing clock
  // falls back to the system clock.
  if (!fetch) return nullptr;
  if (!now) now = time::SystemClock();
  return
      [fetch = std::move(fetch), now = std::move(now)](const Context& ctx, std::string_view address) -> Result<Logo> {
        auto image = fetch(ctx, address);
        if (!image) return Fail(logoFault(image.error()));
        // The clock is read after the fetch, so the time recorded is that of the finished
        // download.
        return fetchedLogo(std::move(*image), address, now->Now());
      };
}

std::array<std::uint8_t, 32> logoDigest(std::string_view contentType, std::string_view body) {
  std::array<std::uint8_t, 32> digest{};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const unsigned char zero = 0;
  unsigned int n = 0;
  const bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(md, contentType.data(), contentType.size()) == 1 &&
                  EVP_DigestUpdate(md, &zero, 1) == 1 && EVP_DigestUpdate(md, body.data(), body.size()) == 1 &&
                  EVP_DigestFinal_ex(md, digest.data(), &n) == 1;
  // Runs on failure as well, before the throw; freeing a null context does nothing.
  EVP_MD_CTX_free(md);
  if (!ok) throw Panic("app: SHA-256 is not available");
  return digest;
}

// PNG is decoded directly, JPEG is first converted to PNG by the sanitiser. Any other type gives a
// null image without an error, so LabelLogo treats it as no logo and logs no warning.
Result<std::shared_ptr<const documents::pngdecode::Image>> drawable(const Logo& logo) {
  if (logo.ContentType == "image/png") return decoded(logo.Body);
  if (logo.ContentType == "image/jpeg") {
    stringReader body(logo.Body);
    auto png = imagesanitize::Sanitise(body, static_cast<std::int64_t>(logo.Body.size()));
    if (!png) return Fail(png.error());
    return decoded(png->Body);
  }
  return std::shared_ptr<const documents::pngdecode::Image>();
}

pharmacyLogos::pharmacyLogos(std::shared_ptr<logoStore> store, std::shared_ptr<logoAddressSource> urls,
                             logoFetcher fetch, std::shared_ptr<time::Clock> now)
    : store(std::move(store)), urls(std::move(urls)), fetch(std::move(fetch)), now(std::move(now)) {
  // The parameters have the members' names and have already been moved from, so without this-> the
  // check would look at emptied pointers.
  if (!this->store || !this->urls || !this->fetch || !this->now) throw Panic("app: the pharmacy logos need all parts");
}

Result<Logo> pharmacyLogos::Refresh(const Context& ctx, const tenant::ID& pharmacy) {
  std::lock_guard lock(refreshMu);
  // refresh takes no lock itself, which lets EnsureCurrent call it while already holding
  // refreshMu.
  return refresh(ctx, pharmacy);
}

Result<std::optional<Logo>> pharmacyLogos::Current(const Context& ctx, const tenant::ID& pharmacy) {
  // Does not take refreshMu, so a reader need not wait for a running fetch and sees the logo
  // stored so far.
  return store->Logo(ctx, pharmacy);
}

Result<Logo> pharmacyLogos::refresh(const Context& ctx, const tenant::ID& pharmacy) {
  auto stored = store->Logo(ctx, pharmacy);
  if (!stored) return Fail(stored.error());
  // Checked before the address, so a pharmacy with an uploaded logo succeeds even without one and
  // nothing is fetched.
  if (stored->has_value() && (*stored)->Uploaded()) return **stored;
  auto url = urls->LogoURL(ctx, pharmacy);
  if (!url) return Fail(url.error());
  const std::string address(text::TrimSpace(*url));
  if (address.empty()) {
    return Fail(
        apperr::New("validation.required").WithParams(apperr::FieldParam(apperr::MustField(kLogoAddressField))));
  }
  auto image = fetch(ctx, address);
  // Returning here leaves the stored logo as it was.
  if (!image) return Fail(image.error());
  // An upload made while the image was on its way stays.
  return store->SaveFetchedLogo(ctx, pharmacy, fetchedLogo(std::move(*image), address, now->Now()));
}

Error pharmacyLogos::EnsureCurrent(const Context& ctx, const tenant::ID& pharmacy) {
  std::lock_guard lock(refreshMu);
  auto url = urls->LogoURL(ctx, pharmacy);
  if (!url) return url.error();
  const std::string_view address = text::TrimSpace(*url);
  // No address means nothing to keep current, so the cycle succeeds; refresh reports the same
  // state as a validation error.
  if (address.empty()) return Error();
  auto stored = store->Logo(ctx, pharmacy);
  if (!stored) return stored.error();
  // Only a changed address or an empty body leads to a fetch. The age of the logo is not
  // considered, so a new image behind the same address needs an explicit Refresh. An uploaded logo
  // that fails this test is still returned untouched by refresh.
  if (stored->has_value() && (*stored)->SourceURL == address && !(*stored)->Body.empty()) return Error();
  auto refreshed = refresh(ctx, pharmacy);
  if (!refreshed) return refreshed.error();
  return Error();
}

// Null covers a failed read, no stored logo and an unusable one alike, so a label can be printed
// in each case.
std::shared_ptr<const documents::pngdecode::Image> pharmacyLogos::LabelLogo(const Context& ctx,
                                                                            const tenant::ID& pharmacy) {
  auto stored = store->Logo(ctx, pharmacy);
  if (!stored) {
    log::Default().Error("app: the pharmacy logo could not be read", log::String("tenant", pharmacy.String()),
                         log::Err(stored.error()));
    return nullptr;
  }
  if (!stored->has_value()) return nullptr;
  const Logo& logo = **stored;
  const auto digest = logoDigest(logo.ContentType, logo.Body);
  // Held while decoding, so simultaneous labels of one logo decode it once; labels of other
  // pharmacies wait meanwhile.
  std::lock_guard lock(drawnMu);
  // A hit may be a cached null: an unusable logo is decoded and warned about once, not for every
  // label.
  if (auto it = drawn.find(pharmacy); it != drawn.end() && it->second.digest == digest) return it->second.image;
  auto image = drawable(logo);
  std::shared_ptr<const documents::pngdecode::Image> got;
  if (image) {
    got = std::move(*image);
  } else {
    log::Default().Warn("app: the stored pharmacy logo is not usable on labels; they print the wordmark",
                        log::String("tenant", pharmacy.String()), log::String("source", logo.SourceURL),
                        log::String("type", logo.ContentType), log::Err(image.error()));
  }
  // Replaces the pharmacy's earlier entry, so at most one decoded image is kept for each.
  drawn[pharmacy] = drawnLogo{.digest = digest, .image = got};
  return got;
}

httpapi::StoredLogo storedLogoOf(const Logo& logo) {
  return httpapi::StoredLogo{
      .ContentType = logo.ContentType, .Body = logo.Body, .SourceURL = logo.SourceURL, .FetchedAt = logo.FetchedAt};
}

Result<std::pair<httpapi::StoredLogo, bool>> logoSurface::Current(const Context& ctx, const tenant::ID& pharmacy) {
  auto stored = logos_->Current(ctx, pharmacy);
  if (!stored) return Fail(stored.error());
  // The flag tells a missing logo from a stored one; absence is not an error.
  if (!stored->has_value()) return std::pair{httpapi::StoredLogo{}, false};
  return std::pair{storedLogoOf(**stored), true};
}

Result<httpapi::StoredLogo> logoSurface::Refresh(const Context& ctx, const tenant::ID& pharmacy) {
  auto logo = logos_->Refresh(ctx, pharmacy);
  // Faults are mapped here because Refresh passes the fetcher's errors on unchanged.
  if (!logo) return Fail(logoFault(logo.error()));
  return storedLogoOf(*logo);
}

Error logoSurface::EnsureCurrent(const Context& ctx, const tenant::ID& pharmacy) {
  return logos_->EnsureCurrent(ctx, pharmacy);
}

}  // namespace veltrano::app
