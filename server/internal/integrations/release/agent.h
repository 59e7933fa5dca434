// The client of the signature agent, the separate program that drives the pharmacist's eHBA card: sign
// a release payload, and name the holder of the card that is ready.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/http/client.h"
#include "server/internal/domain/batchproduction/releaser.h"

namespace veltrano::release {

inline const Error kErrNoCard = errors::New("release: no usable eHBA");
inline const Error kErrNoCardStack = errors::New("release: the signature agent has no usable card stack");
inline const Error kErrPINAborted = errors::New("release: the PIN entry was cancelled");
inline const Error kErrCardBlocked = errors::New("release: the eHBA is blocked and can only be unblocked with the PUK");
inline const Error kErrAgentRefused = errors::New("release: the signature agent refused to sign");
inline const Error kErrAgentSilent = errors::New("release: the signature agent did not answer");
inline const Error kErrAgentUnreadable =
    errors::New("release: the signature agent answered something this server cannot read");
inline const Error kErrNoSignature = errors::New("release: the signature agent returned no signature");
inline const Error kErrDifferentPayload = errors::New("release: the signature agent signed a different payload");
inline const Error kErrNoSigner = errors::New("release: the certificate names no signer");

inline constexpr std::size_t kMaxAgentAnswerBytes = 1 << 20;
inline constexpr std::chrono::seconds kDefaultAgentTimeout{120};
inline constexpr std::chrono::seconds kIdentifyTimeout{5};

// One HTTP exchange; any HTTP client serves.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual Result<http::ClientResponse> Do(const Context& ctx, http::ClientRequest req) = 0;
};

class Agent final : public batchproduction::QESSigner, public batchproduction::QESIdentifier {
 public:
  Result<batchproduction::QESResult> SignRelease(const Context& ctx, std::string_view payload) override;
  Result<std::string> SignerName(const Context& ctx) override;

  const std::string& SignAddress() const { return sign_; }
  const std::string& IdentifyAddress() const { return identify_; }

 private:
  friend Result<std::shared_ptr<Agent>> NewAgent(std::string_view base, std::string token, std::shared_ptr<Doer> doer,
                                                 std::chrono::nanoseconds timeout);
  struct Answer;
  Result<Answer> exchange(const Context& ctx, const std::string& method, const std::string& address, std::string body,
                          std::chrono::nanoseconds deadline);

  std::string sign_;
  std::string identify_;
  std::string token_;
  std::shared_ptr<Doer> doer_;
  std::chrono::nanoseconds timeout_{kDefaultAgentTimeout};
};

// http only to a literal loopback address, https to any host; a time-out of zero or less is 120 s;
// without a doer an HTTP client of its own that follows no redirect.
Result<std::shared_ptr<Agent>> NewAgent(std::string_view base, std::string token, std::shared_ptr<Doer> doer = nullptr,
                                        std::chrono::nanoseconds timeout = {});

// The first non-empty common name of a distinguished name (attributes split at unescaped "," and "+",
// a backslash taking the next character literally).
Result<std::string> CommonNameOf(std::string_view subject);
// CommonNameOf of the certificate's subject; kErrNoSigner without a certificate.
Result<std::string> QESSignerName(const signatures::Certificate* certificate);

}  // namespace veltrano::release
