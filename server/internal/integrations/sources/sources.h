// The start-up rule that refuses an installation whose shop and prescription sources mix fabricated
// and live data.
#pragma once

#include <string>

#include "base/errors.h"
#include "server/internal/integrations/shop/mode.h"

namespace veltrano::sources {

inline const Error kErrNoSource = errors::New("sources: the installation named no source");
inline const Error kErrFabricatedBesideLive = errors::New("sources: fabricated data beside a live source");

// The shop's mode and the prescription source's provider word.
struct Selection {
  shop::Mode Shop = shop::Mode::kNone;
  std::string Prescriptions;

  // Nothing, or the refusal: a side naming no source, or fabricated data beside live data.
  [[nodiscard]] Error Check() const;
};

}  // namespace veltrano::sources
