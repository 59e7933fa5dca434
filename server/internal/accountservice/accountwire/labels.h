// The context labels that open each canonical form. Both ends of the protocol (this server and the
// account service, and the test service that stands in for it) must use these exact bytes; changing one
// breaks every MAC and signature of that kind.
#pragma once

#include <string_view>

namespace veltrano::accountwire::labels {

inline constexpr std::string_view kRequest = "veltrano-account/v1/roster-request";
inline constexpr std::string_view kPINSignInRequest = "veltrano-account/v1/pin-sign-in-request";
inline constexpr std::string_view kPINAccountsRequest = "veltrano-account/v1/pin-accounts-request";
inline constexpr std::string_view kServerReportRequest = "veltrano-account/v1/server-report-request";
inline constexpr std::string_view kServerLogsRequest = "veltrano-account/v1/server-logs-request";
inline constexpr std::string_view kDirectoryResponse = "veltrano-account/v1/directory-response";
inline constexpr std::string_view kServerReportResponse = "veltrano-account/v1/server-report-response";
inline constexpr std::string_view kProfileToken = "veltrano-account/v1/profile-token";
inline constexpr std::string_view kAccountSessionRequest = "veltrano-account/v1/account-session-request";

}  // namespace veltrano::accountwire::labels
