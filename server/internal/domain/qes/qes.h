// The qualified signature flow: the card signs at the workstation, so a release takes two requests.
// Prepare fixes the moment, builds the bytes to sign and hands out a ticket binding record, signer and
// moment; finish checks ticket, age, the signer's identity and that the payload is exactly the one the
// server builds again, and only then commits the signature to the record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/signatures/signatures.h"

namespace veltrano::qes {

inline constexpr std::string_view kCodeSubjectInvalid = "qes.subject_invalid";
inline constexpr std::string_view kCodeSignerRequired = "qes.signer_required";
inline constexpr std::string_view kCodeTicketInvalid = "qes.ticket_invalid";
inline constexpr std::string_view kCodeFailed = "qes.failed";
inline constexpr std::string_view kCodeIdentityMismatch = "qes.identity_mismatch";
inline constexpr std::string_view kCodePayloadMismatch = "qes.payload_mismatch";
inline constexpr std::string_view kCodeInternal = "internal.error";

inline constexpr std::string_view kSignatureType = "qes-hba";
inline constexpr std::string_view kDefaultAlgorithm = "RSA-SHA256";
inline constexpr std::string_view kTicketTag = "VTQES1";

// A ticket is good from 2 s before its moment until its lifetime after it.
inline constexpr time::Duration kTicketTTL = std::chrono::seconds(600);
inline constexpr time::Duration kTicketLeeway = std::chrono::seconds(2);

// What a ticket binds.
struct Claims {
  std::string Subject;  // kind ":" identifier
  std::string SignedBy;
  time::Time SignedAt;  // UTC, whole milliseconds
};

// A qualified signature as the flow hands it to a record.
struct Signature {
  std::string SignedBy;
  time::Time SignedAt;
  std::string Algorithm;
  std::string Type;
  std::string Value;
  std::optional<signatures::Certificate> Certificate;

  // The signer's name read from the certificate's subject; empty when it names nobody.
  std::string CertificateName() const;
};

// The flow's error; its text serves logs, callers act on Code.
class Error final : public ErrorNode {
 public:
  std::string Code;
  std::string Subject;
  std::string CertificateName;
  std::string AccountName;
  veltrano::Error Cause;

  Error() = default;
  explicit Error(std::string_view code, std::string_view subject = {}, veltrano::Error cause = {})
      : Code(code), Subject(subject), Cause(std::move(cause)) {}

  std::string Message() const override;
  std::string TypeName() const override { return "*qes.Error"; }
  std::vector<veltrano::Error> Causes() const override;

  operator veltrano::Error() const { return MakeError<Error>(*this); }  // NOLINT: implicit on purpose
};

// The installation's release signer: a ticket made for a message verifies for exactly that message.
// An error means the signer failed; false means the ticket is not genuine.
class TicketSigner {
 public:
  virtual ~TicketSigner() = default;
  virtual Result<std::string> SignTicket(std::string_view message) = 0;
  virtual Result<bool> VerifyTicket(std::string_view message, std::string_view ticket) = 0;
};

// One implementation per kind of record. Payload builds the canonical release payload for a signature
// carrying signer and moment; Commit stores the finished signature as the record's qualified release.
class Records {
 public:
  virtual ~Records() = default;
  virtual Result<std::string> Payload(const Context& ctx, std::string_view identifier, const Signature& sig) = 0;
  [[nodiscard]] virtual veltrano::Error Commit(const Context& ctx, std::string_view identifier,
                                               const Signature& sig) = 0;
};

class Handshake;
using HandshakeOption = std::function<veltrano::Error(Handshake&)>;
HandshakeOption WithClock(std::shared_ptr<time::Clock> clock);

// Issues and checks tickets. Read-only after construction.
class Handshake {
 public:
  time::Duration TTL() const { return ttl_; }
  Result<std::string> Issue(const Claims& claims) const;
  [[nodiscard]] veltrano::Error Verify(std::string_view ticket, const Claims& claims) const;

 private:
  Handshake() = default;
  friend Result<std::shared_ptr<const Handshake>> NewHandshake(std::shared_ptr<TicketSigner>,
                                                               const std::vector<HandshakeOption>&);
  friend HandshakeOption WithClock(std::shared_ptr<time::Clock>);

  std::shared_ptr<TicketSigner> signer_;
  std::shared_ptr<time::Clock> now_;
  time::Duration ttl_ = kTicketTTL;
};

Result<std::shared_ptr<const Handshake>> NewHandshake(std::shared_ptr<TicketSigner> signer,
                                                      const std::vector<HandshakeOption>& options = {});

// The result of prepare: what the card must sign and the ticket that comes back with it.
struct Prepared {
  std::string Subject;
  time::Time SignedAt;
  std::string Payload;
  std::string Ticket;
};

// What finish receives: the prepared values as the client returns them and the card's answer.
struct Submission {
  std::string Identifier;   // without kind
  std::string SignedBy;     // the signing pharmacist
  std::string AccountName;  // the signed-in pharmacist
  time::Time SignedAt;
  std::string Payload;
  std::string Ticket;
  std::string Value;
  std::string Algorithm;
  std::optional<signatures::Certificate> Certificate;
};

class Flow;
using FlowOption = std::function<veltrano::Error(Flow&)>;
FlowOption WithFlowClock(std::shared_ptr<time::Clock> clock);

// The flow for one kind of record. Read-only after construction.
class Flow {
 public:
  const std::string& Kind() const { return kind_; }
  Result<Prepared> Prepare(const Context& ctx, std::string_view identifier, std::string_view signed_by) const;
  Result<Signature> Finish(const Context& ctx, const Submission& sub) const;

 private:
  Flow() = default;
  friend Result<std::shared_ptr<const Flow>> NewFlow(std::string_view, std::shared_ptr<const Handshake>,
                                                     std::shared_ptr<Records>, const std::vector<FlowOption>&);
  friend FlowOption WithFlowClock(std::shared_ptr<time::Clock>);

  std::string kind_;
  std::shared_ptr<const Handshake> handshake_;
  std::shared_ptr<Records> records_;
  std::shared_ptr<time::Clock> now_;
};

Result<std::shared_ptr<const Flow>> NewFlow(std::string_view kind, std::shared_ptr<const Handshake> handshake,
                                            std::shared_ptr<Records> records,
                                            const std::vector<FlowOption>& options = {});

// Kind and identifier, each trimmed, joined by ":".
std::string Subject(std::string_view kind, std::string_view identifier);
// UTC with exactly three fraction digits and "Z": 2025-03-07T14:05:09.120Z.
std::string FormatMoment(time::Time t);
// The card's answer as a signature: a blank value fails with "qes.failed"; the value is kept as given.
Result<Signature> SignatureFrom(std::string_view value, std::string_view algorithm,
                                const std::optional<signatures::Certificate>& certificate, std::string_view signed_by,
                                time::Time signed_at);
// Names without titles compared; an empty name on either side does not contradict.
bool SameSigner(std::string_view a, std::string_view b);

}  // namespace veltrano::qes
