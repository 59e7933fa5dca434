// The pharmacy logo: kept current from the configured address without ever replacing an upload, served
// to the logo routes, and decoded once per change for labels and documents.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/documents/sources.h"
#include "server/internal/documents/pngdecode/pngdecode.h"
#include "server/internal/httpapi/logo.h"
#include "server/internal/platform/imagefetch/imagefetch.h"
#include "server/internal/repository/settings/letterhead.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/servermanagement/pharmacy.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// Where the logo is stored. SaveFetchedLogo keeps an upload that arrived meanwhile and answers what is
// stored afterwards.
class logoStore {
 public:
  virtual ~logoStore() = default;
  virtual Result<std::optional<repository::settings::Logo>> Logo(const Context& ctx, const tenant::ID& pharmacy) = 0;
  virtual Result<repository::settings::Logo> SaveFetchedLogo(const Context& ctx, const tenant::ID& pharmacy,
                                                             const repository::settings::Logo& logo) = 0;
};

// The setting "pharmacy.logoUrl".
class logoAddressSource {
 public:
  virtual ~logoAddressSource() = default;
  virtual Result<std::string> LogoURL(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// The settings repository as logo store and address source.
std::shared_ptr<logoStore> settingsLogoStore(std::shared_ptr<repository::settings::Repository> repo);
std::shared_ptr<logoAddressSource> settingsLogoAddresses(std::shared_ptr<repository::settings::Repository> repo);

using logoFetcher = std::function<Result<imagefetch::Image>(const Context& ctx, std::string_view address)>;

// The image fetcher over a new guarded transport with default settings.
Result<imagefetch::Image> productionLogoFetcher(const Context& ctx, std::string_view address);

inline constexpr std::string_view kLogoAddressField = "pharmacy.logoUrl";

// The API error of a logo fetch failure; none for none.
Error logoFault(const Error& err);

// The server administration's logo fetch over fetch: the image as served with its address and the
// clock's time, a failure as logoFault gives it; none without fetch.
servermanagement::PharmacyLogoFetch pharmacyLogoFetchOf(logoFetcher fetch, std::shared_ptr<time::Clock> now);

// A stored logo decoded for labels: PNG decoded, JPEG sanitised first, any other type none without error.
Result<std::shared_ptr<const documents::pngdecode::Image>> drawable(const repository::settings::Logo& logo);

// The stored logo's digest and its decoded image (none when it cannot be drawn).
struct drawnLogo {
  std::array<std::uint8_t, 32> digest{};
  std::shared_ptr<const documents::pngdecode::Image> image;
};

std::array<std::uint8_t, 32> logoDigest(std::string_view contentType, std::string_view body);

class pharmacyLogos final : public labelLogoSource {
 public:
  pharmacyLogos(std::shared_ptr<logoStore> store, std::shared_ptr<logoAddressSource> urls, logoFetcher fetch,
                std::shared_ptr<time::Clock> now);

  // Fetches the logo from the configured address, unless an upload is stored.
  Result<repository::settings::Logo> Refresh(const Context& ctx, const tenant::ID& pharmacy);
  Result<std::optional<repository::settings::Logo>> Current(const Context& ctx, const tenant::ID& pharmacy);
  // Fetches only when the stored logo is not the one of the configured address.
  [[nodiscard]] Error EnsureCurrent(const Context& ctx, const tenant::ID& pharmacy);
  std::shared_ptr<const documents::pngdecode::Image> LabelLogo(const Context& ctx, const tenant::ID& pharmacy) override;

 private:
  Result<repository::settings::Logo> refresh(const Context& ctx, const tenant::ID& pharmacy);

  std::mutex refreshMu;
  std::mutex drawnMu;
  std::map<tenant::ID, drawnLogo> drawn;
  std::shared_ptr<logoStore> store;
  std::shared_ptr<logoAddressSource> urls;
  logoFetcher fetch;
  std::shared_ptr<time::Clock> now;
};

// The logo routes' service over one pharmacyLogos.
class logoSurface final : public httpapi::LogoService {
 public:
  explicit logoSurface(std::shared_ptr<pharmacyLogos> logos) : logos_(std::move(logos)) {}

  Result<std::pair<httpapi::StoredLogo, bool>> Current(const Context& ctx, const tenant::ID& pharmacy) override;
  Result<httpapi::StoredLogo> Refresh(const Context& ctx, const tenant::ID& pharmacy) override;
  [[nodiscard]] Error EnsureCurrent(const Context& ctx, const tenant::ID& pharmacy);

 private:
  std::shared_ptr<pharmacyLogos> logos_;
};

httpapi::StoredLogo storedLogoOf(const repository::settings::Logo& logo);

}  // namespace veltrano::app
