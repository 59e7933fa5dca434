// The weighing area of the API: how the weighing domain's errors reach the client.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/weighing/record.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/domain/weighing/weighing.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::httpapi {

// Masses are shown in decimal grams; members that may be null are optionals written as null, members
// that may be left out carry kOmitEmpty.

struct weighingCustomerView {
  std::string firstName;
  std::string lastName;
  static void JsonFields(json::Fields<weighingCustomerView>& f);
};

struct weighingPatientNameCorrectionView {
  std::string zeredivaFirstName;
  std::string zeredivaLastName;
  std::string correctedByName;
  std::optional<response::Instant> correctedAt;
  static void JsonFields(json::Fields<weighingPatientNameCorrectionView>& f);
};

struct weighingOrderItemView {
  std::string name;
  std::string pzn;
  std::string kind;
  std::optional<double> targetGrams;
  std::optional<double> toleranceGrams;
  std::string batchNumber;
  std::vector<double> packagesGrams;
  static void JsonFields(json::Fields<weighingOrderItemView>& f);
};

struct weighingTargetView {
  std::optional<double> totalGrams;
  bool complete = false;
  int lines = 0;
  static void JsonFields(json::Fields<weighingTargetView>& f);
};

struct weighingComparisonView {
  std::string status;
  std::optional<double> targetGrams;
  std::optional<double> measuredGrams;
  std::optional<double> deviationGrams;
  double toleranceGrams = 0;
  std::optional<double> tolerancePercent;
  std::optional<double> tolerancePerPositionGrams;
  static void JsonFields(json::Fields<weighingComparisonView>& f);
};

struct weighingRecordPackageView {
  double targetGrams = 0;
  std::optional<double> measuredGrams;
  std::string packagingMaterial;
  std::string boveda;
  static void JsonFields(json::Fields<weighingRecordPackageView>& f);
};

struct weighingRecordItemView {
  std::string name;
  std::optional<double> targetGrams;
  std::optional<double> measuredGrams;
  std::string batchNumber;
  std::string batchProposed;
  bool batchDeviates = false;
  std::string packagingMaterial;
  std::string boveda;
  std::optional<std::string> status;
  std::optional<double> toleranceGrams;
  std::vector<weighingRecordPackageView> packages;
  static void JsonFields(json::Fields<weighingRecordItemView>& f);
};

struct weighingCertificateView {
  std::string subject;
  std::string serial;
  static void JsonFields(json::Fields<weighingCertificateView>& f);
};

struct weighingReleaseView {
  std::string signatureImage;
  std::string type;
  std::string algorithm;
  std::string value;
  std::string signedBy;
  response::Instant signedAt;
  std::string container;
  std::optional<weighingCertificateView> certificate;
  static void JsonFields(json::Fields<weighingReleaseView>& f);
};

struct weighingRecordView {
  std::string orderNumber;
  int revision = 0;
  response::Instant recordedAt;
  std::string op;  // "operator"
  std::string source;
  std::string kind;
  weighingCustomerView customer;
  std::optional<double> measuredGrams;
  weighingComparisonView comparison;
  std::string packagingMaterial;
  std::string boveda;
  int packageCount = 0;
  std::string productName;
  std::vector<weighingRecordItemView> items;
  std::optional<weighingReleaseView> release;
  static void JsonFields(json::Fields<weighingRecordView>& f);
};

struct weighingScanView {
  std::string orderNumber;
  weighingCustomerView customer;
  std::optional<weighingPatientNameCorrectionView> patientNameCorrection;
  std::string customerMessage;
  std::string internalNotes;
  std::string deliveryValue;
  std::string kind;
  std::vector<weighingOrderItemView> items;
  weighingTargetView target;
  std::optional<double> toleranceGrams;
  std::optional<double> tolerancePercent;
  bool alreadyRecorded = false;
  std::optional<weighingRecordView> record;
  static void JsonFields(json::Fields<weighingScanView>& f);
};

struct weighingStatusQueuedView {
  std::string jobId;
  static void JsonFields(json::Fields<weighingStatusQueuedView>& f);
};

// The answer to a filed or rehearsed record; the refusals are embedded problems (code, params, number).
struct weighingRecordAnswer {
  weighingRecordView record;
  bool recorded = false;
  bool simulated = false;
  bool releasePermitted = false;
  bool statusChangePermitted = false;
  json::RawMessage releaseRefusal;
  json::RawMessage statusRefusal;
  std::optional<weighingStatusQueuedView> statusQueued;
  bool defekturAlreadyBooked = false;
  static void JsonFields(json::Fields<weighingRecordAnswer>& f);
};

// A filing under a capture identifier: the record answer's members, then the capture's own.
struct weighingCaptureAnswer {
  weighingRecordAnswer answer;
  std::string captureId;
  std::string requestDigest;
  bool committed = false;
  static void JsonFields(json::Fields<weighingCaptureAnswer>& f);
};

// A cancelled capture receipt.
struct weighingCancelledReceiptAnswer {
  std::string captureId;
  std::string requestDigest;
  bool committed = false;
  bool cancelled = true;
  static void JsonFields(json::Fields<weighingCancelledReceiptAnswer>& f);
};

// How the order's status change after a weighing ended: nothing (the status is set), a queued partner
// write, or a refusal that the answer carries.
struct weighingStatusOutcome {
  std::string QueuedJob;
  Error Refusal;
};

struct weighingProtocolReleaseView {
  std::string type;
  std::string signedBy;
  response::Instant signedAt;
  static void JsonFields(json::Fields<weighingProtocolReleaseView>& f);
};

struct weighingProtocolRow {
  int revisionCount = 0;
  std::string orderNumber;
  int revision = 0;
  bool isLatest = false;
  std::string customer;
  std::optional<double> measuredGrams;
  std::optional<double> targetGrams;
  std::string status;
  std::string batchNumber;
  std::string boveda;
  response::Instant recordedAt;
  bool released = false;
  std::optional<weighingProtocolReleaseView> release;
  static void JsonFields(json::Fields<weighingProtocolRow>& f);
};

// The words of the views.
std::string weighingSourceWord(weighing::Source s);
std::string weighingKindWord(weighing::Kind k);
std::string weighingStatusWord(weighing::ToleranceStatus s);

weighingScanView weighingScanViewOf(const std::optional<weighing::Tolerance>& tolerance,
                                    const weighing::ScanResult& scan);
weighingRecordView weighingRecordViewOf(const weighing::Record& record);
weighingComparisonView weighingComparisonViewOf(const weighing::Record& record);
std::optional<weighingReleaseView> weighingReleaseViewOf(const weighing::Release& release);
std::vector<weighingRecordPackageView> weighingRecordPackagesOf(const std::vector<weighing::RecordPackage>& packages);
weighingRecordAnswer weighingRecordAnswerOf(bool rehearsal, const weighing::Record& record);
weighingProtocolRow weighingProtocolRowOf(const weighing::Summary& summary);
// The record answer, or the capture answer when a capture request is given.
std::variant<weighingRecordAnswer, weighingCaptureAnswer> weighingCaptureAnswerOf(
    bool rehearsal, const std::optional<weighing::CaptureRequest>& capture, bool deviation_permitted,
    const weighingStatusOutcome& status, bool already_booked, const weighing::Record& record);
// The capture answer of a stored receipt, or the cancelled receipt answer.
std::variant<weighingCaptureAnswer, weighingCancelledReceiptAnswer> weighingReceiptAnswerOf(
    const weighing::CaptureReceipt& receipt);

// The embedded form of err as weighingFault maps it: {"code", "params", "number"}, no request id.
json::RawMessage weighingProblemOf(const Error& err);

// The API error for an error of the weighing service, or the error itself when it is none of the
// weighing area's (the error writer answers that as "internal.error"). A mapped error stays the cause.
Error weighingFault(const Error& err);

// The parameters a client needs to explain a weighing error: "orderNumber" when it names one, then
// those of its code.
apperr::ParamMap weighingParams(const weighing::Error& e);

// Body of POST "/api/v1/scan".
struct weighingScanRequest {
  std::string qr;
  std::string room;
  static void JsonFields(json::Fields<weighingScanRequest>& f);
};

// Mounts the weighing area; routes whose handlers are not built yet answer "internal.unavailable".
void RegisterWeighing(recordingMux& mux, std::shared_ptr<const WeighingDeps> deps);

}  // namespace veltrano::httpapi
