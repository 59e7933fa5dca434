// Small edits of single orders: the internal note written back to the partner platform, the local
// correction of the patient's name, the split of an order line into packages, and the order in which a
// selection of orders is best filled.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/domain/weighing/split.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/order_details.h"
#include "server/internal/httpapi/orderdetails.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::httpapi {

inline constexpr std::size_t kMaxInternalNoteRunes = 2000;
inline constexpr std::size_t kMaxFillingOrderNumbers = 500;

struct internalNoteRequest {
  std::optional<std::string> internalNotes;
  static void JsonFields(json::Fields<internalNoteRequest>& f);
};

struct internalNoteAnswer {
  std::string orderNumber, internalNotes;
  bool queued = false;
  std::string jobId;
  static void JsonFields(json::Fields<internalNoteAnswer>& f);
};

struct patientNameRequest {
  std::optional<std::string> firstName, lastName;
  static void JsonFields(json::Fields<patientNameRequest>& f);
};

struct patientNameView {
  std::string firstName, lastName;
  static void JsonFields(json::Fields<patientNameView>& f);
};

struct patientNameAnswer {
  std::string orderNumber;
  patientNameView customer;
  std::optional<PatientNameCorrectionView> patientNameCorrection;
  static void JsonFields(json::Fields<patientNameAnswer>& f);
};

struct packageSplitRequest {
  std::optional<int> itemIndex;
  std::optional<std::vector<double>> packagesGrams;
  static void JsonFields(json::Fields<packageSplitRequest>& f);
};

struct packageSplitPositionView {
  int itemIndex = 0;
  std::optional<std::vector<double>> packagesGrams;  // null for a position without packages
  static void JsonFields(json::Fields<packageSplitPositionView>& f);
};

struct packageSplitAnswer {
  std::string orderNumber;
  std::vector<packageSplitPositionView> positions;
  std::string changedByName;
  std::optional<response::Instant> changedAt;
  static void JsonFields(json::Fields<packageSplitAnswer>& f);
};

struct fillingSequenceRequest {
  std::string mode;
  std::vector<std::string> orderNumbers;
  static void JsonFields(json::Fields<fillingSequenceRequest>& f);
};

struct fillingSequenceAnswer {
  std::vector<std::string> orderNumbers;
  static void JsonFields(json::Fields<fillingSequenceAnswer>& f);
};

void handleOrderInternalNote(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);
void handleOrderPatientName(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);
void handleOrderPatientNameReset(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);
void handleOrderPackageSplit(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);
void handleOrderFillingSequence(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);

// Whether err is the orders domain's "not found".
bool isOrderNotFound(const Error& err);
// "order.not_found" naming the number, with the service's error kept as the cause.
Error orderNotFound(std::string_view number, const Error& cause);

// The editor of the request: the session's subject and the lock identity's user name.
OrderEditor orderEditor(const OrdersDeps& deps, const http::Request& r, const tenant::ID& pharmacy);

// The normalised name, or the field errors as "validation.failed".
Result<orders::PatientName> patientNameOf(const patientNameRequest& body);
patientNameAnswer patientNameAnswerOf(const orders::OrderNumber& number, const orders::PatientNameState& state);
Error patientNameFault(const orders::OrderNumber& number, const Error& err);

// The requested split in milligrams, or the field errors as "validation.failed".
Result<weighing::RequestedSplit> requestedSplitOf(const packageSplitRequest& body);
packageSplitAnswer packageSplitAnswerOf(const weighing::OrderNumber& number, const weighing::PackageSplit& split);
Error packageSplitFault(const weighing::OrderNumber& number, const Error& err);

}  // namespace veltrano::httpapi
