// The context labels that frame every MAC of this package. Issued tokens and derived device keys depend
// on these bytes: changing one ends every session and every paired workstation's key.
#pragma once

#include <string_view>

namespace veltrano::auth::detail {

inline constexpr std::string_view kSessionLabel = "veltrano-session-v1";
inline constexpr std::string_view kDeviceSessionLabel = "veltrano-device-session-v1";
// Followed by one zero byte in the derivation.
inline constexpr std::string_view kDeviceKeyLabel = "veltrano-device-session-key-derivation";
inline constexpr std::string_view kEnrollmentMarker = "|enrollment|";
// Frames the activity key of a session token; stored ended sessions are keyed by it.
inline constexpr std::string_view kActivityLabel = "veltrano-session-activity-v1";
// The envelope of staff check-in tokens, and the PIN digest bound into them.
inline constexpr std::string_view kStaffLabel = "veltrano-staff-v2";
inline constexpr std::string_view kStaffPINLabel = "veltrano-staff-pin-v2";

static_assert(kSessionLabel.size() == 19);
static_assert(kDeviceSessionLabel.size() == 26);
static_assert(kDeviceKeyLabel.size() == 38);
static_assert(kEnrollmentMarker.size() == 12);
static_assert(kActivityLabel.size() == 28);
static_assert(kStaffLabel.size() == 17);
static_assert(kStaffPINLabel.size() == 21);

}  // namespace veltrano::auth::detail
