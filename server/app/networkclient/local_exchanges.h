// The server exchanges of the workstation's local printing and weighing, each bound to the local actor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"

namespace veltrano::app::networkclient {

// The server's status and body, handed back for the local flow to read.
struct LocalPrintAnswer {
  // 401 when the server refused the session; 0 when no answer was accepted.
  int Status = 0;
  std::string Body{};
  // The request certainly never reached the network.
  bool Unsubmitted = false;
};
struct WeighingAnswer {
  int Status = 0;
  std::string Body{};
  bool Unsubmitted = false;
};

// A failed exchange: the cause (matchable through it) with the answer's Status (401 when the server
// refused the session, else 0) and whether the request certainly never reached the network.
class ExchangeFailure final : public ErrorNode {
 public:
  ExchangeFailure(Error cause, int status, bool unsubmitted)
      : Status(status), Unsubmitted(unsubmitted), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Text(); }
  std::string TypeName() const override { return "networkclient.ExchangeFailure"; }
  std::vector<Error> Causes() const override { return {cause_}; }

  int Status = 0;
  bool Unsubmitted = false;

 private:
  Error cause_;
};
// The Unsubmitted mark of a failed exchange; false for an error without one.
bool Unsubmitted(const Error& err);

inline constexpr std::int64_t kLocalRequestBytes = 1'048'576;
inline constexpr std::int64_t kWeighingAnswerBytes = 2'097'152;
inline constexpr std::int64_t kLocalReadBytes = 65'536;
inline constexpr std::int64_t kLocalDocumentCeiling = 52'428'800;

// Room for a document of documentBytes (clamped to 1..52,428,800) in base64, plus 2 MiB.
std::int64_t localPrintResponseLimit(std::int64_t documentBytes);

}  // namespace veltrano::app::networkclient
