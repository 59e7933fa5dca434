// The workstation's journal of local printing, kept in the sealed local-hardware record: the print flow
// it runs with the server and the state of the single print handed to a printer, with the rules every
// journaled entry must pass before it is written or believed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "base/time/time.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/networkprinting/networkprinting.h"

namespace veltrano::app {

// Generation of an actor whose workstation the server has not admitted yet.
inline constexpr std::string_view kNotYetAdmittedGeneration = "not-yet-admitted";
inline constexpr std::size_t kMaxLocalPrintBeginBytes = 65536;
inline constexpr std::size_t kMaxLocalPrintPlans = 5100;

// One plan of a flow with the outcome it got.
struct localPrintFlowResult {
  printing::Plan Plan;
  networkprinting::Result Result;
  bool Simulated = false;

  friend bool operator==(const localPrintFlowResult&, const localPrintFlowResult&) = default;
  static void JsonFields(json::Fields<localPrintFlowResult>& f);
};

// The last print flow: the begin call as sent, its digests, the plans and the results so far.
struct localPrintFlow {
  std::string ID;
  networkprinting::Actor Actor;
  std::string Begin;
  std::string Fingerprint;  // digest of the begin call with its id emptied
  std::string Digest;       // digest of the begin call
  std::vector<printing::Plan> Plans;
  std::vector<localPrintFlowResult> Results;
  time::Time FinishedAt;  // zero while the flow runs
  std::string TerminalCode;

  friend bool operator==(const localPrintFlow&, const localPrintFlow&) = default;
  static void JsonFields(json::Fields<localPrintFlow>& f);
};

// Who printed what, for one local print.
struct localPrintIdentity {
  std::string ID;
  std::string Tenant;
  std::string DeviceID;
  std::string UserID;
  std::string Generation;
  std::string Workstation;
  std::string RequestDigest;
  std::string DocumentDigest;

  bool valid() const;
  friend bool operator==(const localPrintIdentity&, const localPrintIdentity&) = default;
  static void JsonFields(json::Fields<localPrintIdentity>& f);
};

// The outcome of one print; the same fields as the wire result.
struct localPrintResult {
  std::string State;
  std::string Code;
  std::string Message;
  std::string Reason;
  std::optional<printing::PaperMismatch> PaperMismatch;
  std::optional<printing::MediaSelection> MediaSelection;

  bool valid() const;
  friend bool operator==(const localPrintResult&, const localPrintResult&) = default;
  static void JsonFields(json::Fields<localPrintResult>& f);
};

// The last print handed to a printer.
struct localPrintState {
  localPrintIdentity Identity;
  std::string JobDigest;
  std::optional<localPrintResult> Result;
  bool Acknowledged = false;

  friend bool operator==(const localPrintState&, const localPrintState&) = default;
  static void JsonFields(json::Fields<localPrintState>& f);
};

// An absent flow or print state is valid.
bool validLocalPrintFlow(const std::optional<localPrintFlow>& flow);
bool validLocalPrint(const std::optional<localPrintState>& state);
bool sameLocalPrint(const std::optional<localPrintState>& a, const std::optional<localPrintState>& b);

// The flow's digests are those of the parsed begin call, with and without its id.
bool currentBeginDigests(const localPrintFlow& flow, const networkprinting::Call& call);
// The flow's digests are the SHA-256 of the begin text as stored, and of the same text with its one
// compact "id" member emptied.
bool storedBeginDigests(const localPrintFlow& flow);

// Exactly length characters, each a lower-case hex digit.
bool localPrintHex(std::string_view text, std::size_t length);
// At most limit bytes of UTF-8 without characters below 32 or 127.
bool localPrintText(std::string_view text, std::size_t limit);

// The longest plan with its longest result, as the record's size limit measures them: every text at its
// bound in characters the writer escapes to six bytes.
localPrintFlowResult longestPrintFlowResult();

}  // namespace veltrano::app
