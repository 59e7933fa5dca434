// The scale routes of the API: the balance's status, a settled weight, tare and zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/net/url.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/scalecontrol/scalecontrol.h"

namespace veltrano::httpapi {

struct scaleStatusView {
  std::optional<std::vector<std::string>> commands;
  bool ok = true;
  bool connected = false;
  bool simulated = false;
  static void JsonFields(json::Fields<scaleStatusView>& f);
};

struct scaleWeightView {
  std::vector<std::string> commands;
  bool ok = true;
  bool connected = false;
  bool simulated = false;
  std::optional<double> grams;
  bool stable = false;
  std::string stability;
  bool ready = false;
  std::string advice;
  std::int64_t heldMs = 0;
  int polls = 0;
  bool timedOut = false;
  bool printed = false;
  static void JsonFields(json::Fields<scaleWeightView>& f);
};

struct scaleFaultView {
  bool ok = false;
  std::string code;
  bool connected = false;
  bool simulated = false;
  static void JsonFields(json::Fields<scaleFaultView>& f);
};

// The wait of the weight route in milliseconds: 0, or 3400 to 15000; "request.invalid_parameter" naming
// "wait" for a negative value or one that is not a number.
Result<std::int64_t> scaleWait(const net::Values& query);

// Writes the answer of a scale route for QueryScale's result.
void answerScale(http::ResponseWriter& w, std::string_view action, const Result<scalecontrol::Snapshot>& result);

}  // namespace veltrano::httpapi
