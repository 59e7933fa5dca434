/*
 * Carries a card signature across two requests without keeping anything on the server between
 * them. Flow::Prepare fixes the moment, has the records build the payload and lets the Handshake
 * sign a ticket over subject, signer and moment. Flow::Finish gets all of this back from the
 * client, has the ticket verified, assembles the signature, compares the names, rebuilds the
 * payload and commits last. Both halves must trim, format and build in the same way, or an honest
 * submission no longer matches its own ticket or payload.
 */
#include "server/internal/domain/qes/qes.h"

#include <array>

#include "base/format.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace veltrano::qes {

namespace {

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Shared by Issue and Verify, so a ticket cannot be issued for claims that Verify would reject as
// incomplete. An empty error means the claims are complete.
veltrano::Error ValidateClaims(const Claims& c) {
  if (text::TrimSpace(c.Subject).empty()) return Error(kCodeSubjectInvalid);
  if (text::TrimSpace(c.SignedBy).empty()) return Error(kCodeSignerRequired, c.Subject);
  if (c.SignedAt.IsZero()) return Error(kCodeTicketInvalid, c.Subject);
  return {};
}

// The text the ticket signs: a JSON array of tag, subject, signer and moment. Quoting keeps the
// fields apart whatever characters they contain. Changing the order, the tag or the moment's
// format invalidates every ticket still in circulation.
Result<std::string> TicketMessage(const Claims& c) {
  json::Writer w;
  w.BeginArray();
  w.String(kTicketTag);
  w.String(c.Subject);
  w.String(c.SignedBy);
  w.String(FormatMoment(c.SignedAt));
  w.EndArray();
  if (w.Failed()) return Fail(w.Err());
  return w.Take();
}

// Lower-cased runs of letters and digits, without the titles and the honorary doctorate.
std::string normaliseName(std::string_view name) {
  // Example: "Dr. h.c. Anna Muster-Beispiel" splits into dr, h, c, anna, muster, beispiel and
  // comes out as "anna muster beispiel".
  const std::string lower = text::ToLower(name);
  std::vector<std::string> tokens;
  std::string cur;
  for (std::size_t i = 0; i < lower.size();) {
    // Decoding whole runes keeps umlauts inside their word; going byte by byte would split it
    // there.
    const text::DecodedRune r = text::DecodeRune(lower, i);
    if (text::IsLetter(r.rune) || text::IsDigit(r.rune)) {
      cur.append(lower, i, static_cast<std::size_t>(r.size));
    } else if (!cur.empty()) {
      tokens.push_back(std::move(cur));
      // A moved-from string has no guaranteed content, so it is cleared before the next token.
      cur.clear();
    }
    i += static_cast<std::size_t>(r.size);
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));

  static constexpr std::array<std::string_view, 7> kTitles = {"dr", "prof", "med", "dent", "rer", "nat", "hc"};
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Only "h" directly followed by "c" is dropped as a pair; a lone "h" may be an initial and
    // stays.
    if (tokens[i] == "h" && i + 1 < tokens.size() && tokens[i + 1] == "c") {
      ++i;
      continue;
    }
    bool title = false;
    for (auto t : kTitles) title = title || tokens[i] == t;
    if (title) continue;
    if (!out.empty()) out.push_back(' ');
    out += tokens[i];
  }
  return out;
}

}  // namespace

// Leaves out the cause and the two compared names; these are reached through Causes and the
// fields.
std::string Error::Message() const {
  if (Subject.empty()) return "qes: " + Code;
  return Sprintf("qes: %s (%s)", Code, Subject);
}

std::vector<veltrano::Error> Error::Causes() const {
  if (!Cause) return {};
  return {Cause};
}

// Takes the first CN in any letter case: "O=Apotheke, CN=Anna Muster" gives "Anna Muster". A
// subject without any "=" is taken whole as the name, while one with pairs but no CN gives an
// empty name.
std::string Signature::CertificateName() const {
  if (!Certificate || text::TrimSpace(Certificate->Subject).empty()) return "";
  const std::string_view subject = Certificate->Subject;
  bool any_pair = false;
  std::size_t start = 0;
  // A trailing comma leaves start equal to the size, which substr still accepts and which yields
  // an empty part. The next step moves start past the size and ends the loop.
  while (start <= subject.size()) {
    std::size_t end = subject.find(',', start);
    if (end == std::string_view::npos) end = subject.size();
    const std::string_view part = subject.substr(start, end - start);
    if (const std::size_t eq = part.find('='); eq != std::string_view::npos) {
      any_pair = true;
      if (text::EqualFold(text::TrimSpace(part.substr(0, eq)), "cn")) return Trimmed(part.substr(eq + 1));
    }
    start = end + 1;
  }
  if (!any_pair) return Trimmed(subject);
  return "";
}

// A null clock is reported when the option is applied, so the error comes out of NewHandshake.
HandshakeOption WithClock(std::shared_ptr<time::Clock> clock) {
  return [clock = std::move(clock)](Handshake& h) -> veltrano::Error {
    if (!clock) return errors::New("qes: nil clock");
    h.now_ = clock;
    return {};
  };
}

Result<std::shared_ptr<const Handshake>> NewHandshake(std::shared_ptr<TicketSigner> signer,
                                                      const std::vector<HandshakeOption>& options) {
  if (!signer) return Fail(errors::New("qes: a handshake needs a signer"));
  // The constructor is private and open to this friend only, which rules out make_shared.
  std::shared_ptr<Handshake> h(new Handshake());
  h->signer_ = std::move(signer);
  // Set before the options run, so that WithClock can replace it.
  h->now_ = time::SystemClock();
  for (const auto& opt : options) {
    if (auto err = opt(*h)) return Fail(err);
  }
  return std::shared_ptr<const Handshake>(std::move(h));
}

Result<std::string> Handshake::Issue(const Claims& claims) const {
  if (auto err = ValidateClaims(claims)) return Fail(err);
  auto message = TicketMessage(claims);
  if (!message) return Fail(Error(kCodeInternal, claims.Subject, message.error()));
  auto ticket = signer_->SignTicket(*message);
  if (!ticket) return Fail(Error(kCodeInternal, claims.Subject, ticket.error()));
  return ticket;
}

veltrano::Error Handshake::Verify(std::string_view ticket, const Claims& claims) const {
  if (text::TrimSpace(ticket).empty()) return Error(kCodeTicketInvalid, claims.Subject);
  if (auto err = ValidateClaims(claims)) return err;
  // Both limits are inclusive: for a moment of 12:00:00 a ticket passes from 11:59:58 to 12:10:00.
  // The small allowance ahead covers clocks that differ slightly.
  const time::Duration age = now_->Now() - claims.SignedAt;
  if (age > ttl_ || age < -kTicketLeeway) return Error(kCodeTicketInvalid, claims.Subject);
  auto message = TicketMessage(claims);
  if (!message) return Error(kCodeInternal, claims.Subject, message.error());
  // The message is rebuilt from the returned claims, so a changed subject, signer or moment no
  // longer fits the ticket. A signer that breaks down gives the internal code, kept apart from a
  // ticket that is not genuine.
  auto valid = signer_->VerifyTicket(*message, ticket);
  if (!valid) return Error(kCodeInternal, claims.Subject, valid.error());
  if (!*valid) return Error(kCodeTicketInvalid, claims.Subject);
  return {};
}

// This clock sets the moment, while the handshake's own clock measures its age. If the two differ
// by more than the ticket's limits, fresh tickets are refused.
FlowOption WithFlowClock(std::shared_ptr<time::Clock> clock) {
  return [clock = std::move(clock)](Flow& f) -> veltrano::Error {
    if (!clock) return errors::New("qes: nil clock");
    f.now_ = clock;
    return {};
  };
}

Result<std::shared_ptr<const Flow>> NewFlow(std::string_view kind, std::shared_ptr<const Handshake> handshake,
                                            std::shared_ptr<Records> records, const std::vector<FlowOption>& options) {
  if (text::TrimSpace(kind).empty()) return Fail(errors::New("qes: a flow needs the kind of record it signs"));
  if (!handshake) return Fail(errors::New("qes: a flow needs a handshake, or the client chooses the moment"));
  if (!records) return Fail(errors::New("qes: a flow needs the records it signs"));
  std::shared_ptr<Flow> f(new Flow());
  f->kind_ = std::string(kind);
  f->handshake_ = std::move(handshake);
  f->records_ = std::move(records);
  f->now_ = time::SystemClock();
  for (const auto& opt : options) {
    if (auto err = opt(*f)) return Fail(err);
  }
  return std::shared_ptr<const Flow>(std::move(f));
}

Result<Prepared> Flow::Prepare(const Context& ctx, std::string_view identifier, std::string_view signed_by) const {
  const std::string id = Trimmed(identifier);
  const std::string signer = Trimmed(signed_by);
  if (id.empty()) return Fail(Error(kCodeSubjectInvalid));
  const std::string subject = Subject(kind_, id);
  if (signer.empty()) return Fail(Error(kCodeSignerRequired, subject));

  // The ticket's text holds three fraction digits, so finer ones are cut here: 09.1207 s becomes
  // 09.120 s. Otherwise the moment could come back different from the one used for the payload.
  const time::Time moment = now_->Now().UTC().Truncate(std::chrono::milliseconds(1));
  // Algorithm and value are empty because the card has not signed yet. Finish must pass a
  // signature of exactly this shape, or the payloads would differ.
  auto payload = records_->Payload(ctx, id, Signature{signer, moment, "", std::string(kSignatureType), "", {}});
  if (!payload) return Fail(payload.error());
  auto ticket = handshake_->Issue(Claims{subject, signer, moment});
  if (!ticket) return Fail(ticket.error());
  return Prepared{subject, moment, std::move(*payload), std::move(*ticket)};
}

Result<Signature> Flow::Finish(const Context& ctx, const Submission& sub) const {
  const std::string id = Trimmed(sub.Identifier);
  const std::string signer = Trimmed(sub.SignedBy);
  if (id.empty()) return Fail(Error(kCodeSubjectInvalid));
  const std::string subject = Subject(kind_, id);
  if (signer.empty()) return Fail(Error(kCodeSignerRequired, subject));

  // The moment is inside the ticket: a client can neither choose nor change it.
  if (auto err = handshake_->Verify(sub.Ticket, Claims{subject, signer, sub.SignedAt})) return Fail(err);

  // The helper does not know the record, so its error is replaced by one that names the subject.
  auto sig = SignatureFrom(sub.Value, sub.Algorithm, sub.Certificate, signer, sub.SignedAt);
  if (!sig) return Fail(Error(kCodeFailed, subject));

  const std::string account = Trimmed(sub.AccountName);
  // The certificate is compared with the signed-in account, not with the signer's name in the
  // submission.
  if (const std::string name = sig->CertificateName(); !SameSigner(name, account)) {
    Error e(kCodeIdentityMismatch, subject);
    e.CertificateName = name;
    e.AccountName = account;
    return Fail(e);
  }

  // Rebuilt from the record as it is now: a record changed since prepare cannot take the old signature.
  auto payload = records_->Payload(ctx, id, Signature{signer, sub.SignedAt, "", std::string(kSignatureType), "", {}});
  if (!payload) return Fail(payload.error());
  // Compared byte for byte, so any difference in the payload is refused before anything is stored.
  if (*payload != sub.Payload) return Fail(Error(kCodePayloadMismatch, subject));

  // A refusal by the record passes through unchanged, and the signature is returned only once it
  // is stored.
  if (auto err = records_->Commit(ctx, id, *sig)) return Fail(err);
  return sig;
}

// The kind keeps equal identifiers of different record kinds apart, so a ticket for one does not
// fit the other.
std::string Subject(std::string_view kind, std::string_view identifier) {
  return Trimmed(kind) + ":" + Trimmed(identifier);
}

std::string FormatMoment(time::Time t) { return t.UTC().FormatRFC3339Milli(); }

Result<Signature> SignatureFrom(std::string_view value, std::string_view algorithm,
                                const std::optional<signatures::Certificate>& certificate, std::string_view signed_by,
                                time::Time signed_at) {
  // Only the check trims; the value itself is stored untouched, since it is signature data.
  if (text::TrimSpace(value).empty()) return Fail(Error(kCodeFailed));
  Signature sig;
  sig.SignedBy = std::string(signed_by);
  sig.SignedAt = signed_at;
  sig.Algorithm = Trimmed(algorithm);
  if (sig.Algorithm.empty()) sig.Algorithm = std::string(kDefaultAlgorithm);
  sig.Type = std::string(kSignatureType);
  sig.Value = std::string(value);
  sig.Certificate = signatures::Clone(certificate);
  return sig;
}

// "Dr. Anna Muster" equals "anna muster", but word order counts: "Muster, Anna" is a different
// name.
bool SameSigner(std::string_view a, std::string_view b) {
  const std::string na = normaliseName(a);
  const std::string nb = normaliseName(b);
  if (na.empty() || nb.empty()) return true;
  return na == nb;
}

}  // namespace veltrano::qes
