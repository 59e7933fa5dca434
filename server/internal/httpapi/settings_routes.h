// The pharmacy's settings document over HTTP: the public view, merge patches, the pharmacist of the day,
// the tests of the stored partner credentials and the adoption of the partner's master data. No answer
// carries a stored secret.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "server/internal/domain/settings/public/public.h"
#include "server/internal/httpapi/domaindeps.h"

namespace veltrano::httpapi {

// API errors unchanged; anything else "internal.error" with the error as cause.
veltrano::Error settingsFault(const veltrano::Error& err);
// A spent deadline "internal.timeout"; an API error its code alone, without parameters or cause; anything
// else "internal.error" without cause.
veltrano::Error settingsPartnerTestFault(const veltrano::Error& err);
// Whether the body, read as an object, has the top-level member block; false for a body that is none.
bool containsSettingsBlock(std::string_view body, std::string_view block);
// The staff stations of the records, keyed by account id.
std::map<std::string, settings::publicview::StaffStation> staffStationsOf(const std::vector<StaffEntry>& entries);

}  // namespace veltrano::httpapi
