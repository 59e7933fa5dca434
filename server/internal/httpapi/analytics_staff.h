// The staff analytics behind a password of their own: the status, the password (first set or changed)
// and the report, with the failure throttle shared with the release passwords, and one-shot objects
// that bind one throttle reservation to exactly one attempt for callers other than the routes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/domain/analytics/staff.h"
#include "server/internal/httpapi/domaindeps.h"

namespace veltrano::httpapi {

// The fewest code points a staff analytics password has.
inline constexpr std::size_t kStaffPasswordMinLength = 12;

struct staffStatusView {
  bool configured = false;
  bool operatorAnalyticsEnabled = false;
  static void JsonFields(json::Fields<staffStatusView>& f);
};

struct staffPasswordView {
  bool created = false;
  static void JsonFields(json::Fields<staffPasswordView>& f);
};

struct staffPharmacistView {
  std::string name;
  std::int64_t signatures = 0;
  std::string lastAt;
  static void JsonFields(json::Fields<staffPharmacistView>& f);
};

struct staffOperatorView {
  std::string name;
  std::int64_t fillings = 0, flowers = 0;
  double grams = 0;
  std::int64_t weighed = 0;
  std::string lastAt;
  static void JsonFields(json::Fields<staffOperatorView>& f);
};

struct staffShippingView {
  std::string name;
  std::int64_t shipments = 0;
  std::string lastAt;
  static void JsonFields(json::Fields<staffShippingView>& f);
};

struct staffSampleView {
  std::int64_t limit = 0, records = 0;
  bool complete = false;
  static void JsonFields(json::Fields<staffSampleView>& f);
};

struct staffReportView {
  std::int64_t fillings = 0, flowers = 0;
  double grams = 0;
  std::int64_t weighed = 0, signatures = 0;
  staffSampleView sample;
  std::vector<staffPharmacistView> pharmacists;
  std::vector<staffOperatorView> operators;
  std::vector<staffShippingView> shipping;
  std::int64_t shippingTotal = 0, operatorsSkipped = 0;
  bool operatorsIncluded = false;
  static void JsonFields(json::Fields<staffReportView>& f);
};
staffReportView staffReportViewOf(const analytics::StaffReport& report);

// Empty: "validation.required"; fewer than 12 code points (nothing trimmed): "validation.too_short".
veltrano::Error analyticsPasswordPolicy(std::string_view password);

// A reservation of the password throttle for the request's client address.
Result<auth::Reservation> reserve(const AnalyticsDeps& deps, const http::Request& r);
// Sets the first password (the current one is not looked at) or changes it after checking the current
// one; true when it was the first. The new hash is stored only while the hash read first still stands.
Result<bool> changeStaffPassword(const AnalyticsDeps& deps, const Context& ctx, const tenant::ID& pharmacy,
                                 std::string_view next, std::string_view current, const auth::Reservation& reservation);
// The report behind the password; only a wrong password counts against the throttle.
Result<staffReportView> staffReportSnapshot(const AnalyticsDeps& deps, const Context& ctx, const tenant::ID& pharmacy,
                                            std::string_view password,
                                            const std::optional<auth::Reservation>& reservation);

struct StaffStatus {
  bool Configured = false;
  bool OperatorAnalyticsEnabled = false;
};
Result<StaffStatus> StaffStatusSnapshot(const AnalyticsDeps& deps, const Context& ctx, const tenant::ID& pharmacy);

// One attempt at changing the password, for a client key.
class StaffPasswordChanger {
 public:
  StaffPasswordChanger(AnalyticsDeps deps, tenant::ID pharmacy, auth::Reservation reservation)
      : deps_(std::move(deps)), pharmacy_(std::move(pharmacy)), reservation_(std::move(reservation)) {}
  // Once only; later calls answer "internal.unavailable".
  Result<bool> Change(const Context& ctx, std::string_view current, std::string_view next);
  // Gives an unsettled reservation back; call it when done, also after Change.
  void Release();

 private:
  std::mutex mu_;
  bool used_ = false;
  AnalyticsDeps deps_;
  tenant::ID pharmacy_;
  auth::Reservation reservation_;
};

// One attempt at reading the report, for a client key.
class StaffReportReader {
 public:
  StaffReportReader(AnalyticsDeps deps, tenant::ID pharmacy, auth::Reservation reservation)
      : deps_(std::move(deps)), pharmacy_(std::move(pharmacy)), reservation_(std::move(reservation)) {}
  Result<staffReportView> Read(const Context& ctx, std::string_view password);
  void Release();

 private:
  std::mutex mu_;
  bool used_ = false;
  AnalyticsDeps deps_;
  tenant::ID pharmacy_;
  auth::Reservation reservation_;
};

Result<std::shared_ptr<StaffPasswordChanger>> NewStaffPasswordChanger(const AnalyticsDeps& deps, const Context& ctx,
                                                                      const tenant::ID& pharmacy,
                                                                      std::string_view client_key);
Result<std::shared_ptr<StaffReportReader>> NewStaffReportReader(const AnalyticsDeps& deps, const Context& ctx,
                                                                const tenant::ID& pharmacy,
                                                                std::string_view client_key);
// A reader made, read once and released.
Result<staffReportView> ReadStaffReport(const AnalyticsDeps& deps, const Context& ctx, const tenant::ID& pharmacy,
                                        std::string_view password, std::string_view client_key);

// The three staff routes.
void handleStaffStatus(http::ResponseWriter& w, http::Request& r, const AnalyticsDeps& deps);
void handleStaffPassword(http::ResponseWriter& w, http::Request& r, const AnalyticsDeps& deps);
void handleStaffReport(http::ResponseWriter& w, http::Request& r, const AnalyticsDeps& deps);

}  // namespace veltrano::httpapi
