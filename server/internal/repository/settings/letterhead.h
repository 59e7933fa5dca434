// The pharmacy's letterhead (from the settings document) and its logo (a document of its own), as the
// printed documents show them.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/time/time.h"

namespace veltrano::repository::settings {

// The "pharmacy" section of the settings document, each text trimmed.
struct Letterhead {
  std::string Name;
  std::string OfficialName;
  std::string Street;
  std::string ZIP;
  std::string City;
  std::string Phone;
  std::string Email;
  std::string LogoText;

  bool Named() const { return !Name.empty(); }
  // Postal code and city: "12345 Berlin"; either alone when the other is empty, and the city alone when
  // it already begins with the code.
  std::string Place() const;

  friend bool operator==(const Letterhead&, const Letterhead&) = default;
};

inline constexpr std::string_view kUploadSource = "upload";

// The logo image: uploaded by the server administrator, or fetched from the configured logo address.
struct Logo {
  std::string ContentType;
  std::string Body;       // the image bytes
  std::string SourceURL;  // where it was fetched from; "" for an upload
  time::Time FetchedAt;
  std::string Source;  // "upload" for an uploaded image, "" for a fetched one

  bool Uploaded() const { return Source == kUploadSource; }
  // Whether this logo still answers for the configured address: never without an image, always when
  // uploaded, else only for the very address it was fetched from.
  bool CurrentFor(std::string_view url) const;

  friend bool operator==(const Logo&, const Logo&) = default;
};

// Whether a stored logo payload is an upload; "internal.error" when it cannot be read or its "source" is
// no string.
Result<bool> UploadedLogoPayload(std::string_view payload);

}  // namespace veltrano::repository::settings
