/*
 * Connects order handling to a pharmacy's dashboard, either through a transport built at once for
 * one fixed pharmacy or through one built on first use from the setup records. openInterim makes
 * that choice and hands out the seam, the canceller and the status writer. In the setup case calls
 * pass through setupInterim::forTenant, which checks the pharmacy and caches one transport under a
 * mutex. Both kinds of transport talk to the dashboard through dashboardSession, which asks its
 * adapter for a session on each call. Failures travel back as Result or Error values.
 */
#include "server/app/orders/interim_session.h"

#include <utility>

#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {

namespace {

// The answer bytes of a dashboard exchange.
telemedicine::jsonTarget keep(std::string& out) {
  // The callback holds a reference to the caller's string, so it must not be used after that
  // string is gone. Each call replaces the earlier content, so the last answer wins.
  return [&out](std::string_view bytes) -> Error {
    out.assign(bytes);
    return {};
  };
}

// The order documents of a setup-owned session: the transport is found on each call.
class lazyOrderDocuments final : public httpapi::OrderDocumentSource {
 public:
  // Holding the interim by shared pointer keeps it alive for as long as a document source is in
  // use.
  explicit lazyOrderDocuments(std::shared_ptr<setupInterim> interim) : interim_(std::move(interim)) {}

  Result<std::string> Invoice(const Context& ctx, const tenant::ID& t, const orders::OrderNumber& number) override {
    // A failed lookup, such as an unknown pharmacy, comes back as this document's own error, and
    // no transport is touched.
    auto docs = documents(ctx, t);
    if (!docs) return Fail(docs.error());
    return (*docs)->Invoice(ctx, t, number);
  }
  Result<std::string> OrderConfirmation(const Context& ctx, const tenant::ID& t,
                                        const orders::OrderNumber& number) override {
    auto docs = documents(ctx, t);
    if (!docs) return Fail(docs.error());
    return (*docs)->OrderConfirmation(ctx, t, number);
  }
  Result<std::string> Prescription(const Context& ctx, const tenant::ID& t,
                                   const orders::OrderNumber& number) override {
    auto docs = documents(ctx, t);
    if (!docs) return Fail(docs.error());
    return (*docs)->Prescription(ctx, t, number);
  }
  Result<std::string> PrescriptionDocument(const Context& ctx, const tenant::ID& t, std::string_view key) override {
    auto docs = documents(ctx, t);
    if (!docs) return Fail(docs.error());
    return (*docs)->PrescriptionDocument(ctx, t, key);
  }

 private:
  // Goes through forTenant on every request, so the pharmacy checks there also apply to documents.
  // A source created before any transport exists therefore works once one can be built.
  Result<std::shared_ptr<interim::interimDocuments>> documents(const Context& ctx, const tenant::ID& t) {
    auto transport = interim_->forTenant(ctx, t);
    if (!transport) return Fail(transport.error());
    return (*transport)->Documents();
  }
  std::shared_ptr<setupInterim> interim_;
};

// The environment's transport of one fixed pharmacy as the integration set's seam.
class fixedInterim final : public dashboardInterim {
 public:
  explicit fixedInterim(std::shared_ptr<interim::Interim> transport) : transport_(std::move(transport)) {}
  Error CancelOrder(const Context& ctx, const tenant::ID& t, const orders::CancelTarget& target,
                    const orders::CancelOptions& options) override {
    return transport_->CancelOrder(ctx, t, target, options);
  }
  // Defined further down because it creates a fixedOrderDocuments, which is not yet declared here.
  std::shared_ptr<httpapi::OrderDocumentSource> Documents() override;
  bool DryRun() const override { return transport_->DryRun(); }
  Result<shop::Order> Order(const Context& ctx, const tenant::ID& t, std::string_view number) override {
    return transport_->Order(ctx, t, number);
  }
  // Lets fixedInterimTransport and interimNoteDashboard get back at the wrapped transport after a
  // downcast from the seam.
  const std::shared_ptr<interim::Interim>& transport() const { return transport_; }

 private:
  std::shared_ptr<interim::Interim> transport_;
};

// Presents the transport's documents as the HTTP layer's document source. Unlike
// lazyOrderDocuments it resolves them once, when it is created, and then forwards each call with
// the caller's tenant unchanged.
class fixedOrderDocuments final : public httpapi::OrderDocumentSource {
 public:
  explicit fixedOrderDocuments(std::shared_ptr<interim::interimDocuments> docs) : docs_(std::move(docs)) {}
  Result<std::string> Invoice(const Context& ctx, const tenant::ID& t, const orders::OrderNumber& number) override {
    return docs_->Invoice(ctx, t, number);
  }
  Result<std::string> OrderConfirmation(const Context& ctx, const tenant::ID& t,
                                        const orders::OrderNumber& number) override {
    return docs_->OrderConfirmation(ctx, t, number);
  }
  Result<std::string> Prescription(const Context& ctx, const tenant::ID& t,
                                   const orders::OrderNumber& number) override {
    return docs_->Prescription(ctx, t, number);
  }
  Result<std::string> PrescriptionDocument(const Context& ctx, const tenant::ID& t, std::string_view key) override {
    return docs_->PrescriptionDocument(ctx, t, key);
  }

 private:
  std::shared_ptr<interim::interimDocuments> docs_;
};

std::shared_ptr<httpapi::OrderDocumentSource> fixedInterim::Documents() {
  return std::make_shared<fixedOrderDocuments>(transport_->Documents());
}

// Presents the telemedicine adapter as a dashboardSessions source, the form in which
// dashboardSession asks for sessions.
class adapterSessions final : public dashboardSessions {
 public:
  explicit adapterSessions(std::shared_ptr<telemedicine::Zerediva> adapter) : adapter_(std::move(adapter)) {}
  Result<telemedicine::DashboardSession> DashboardSession(const Context& ctx, const tenant::ID& pharmacy) override {
    return adapter_->DashboardSession(ctx, pharmacy);
  }

 private:
  std::shared_ptr<telemedicine::Zerediva> adapter_;
};

}  // namespace

std::shared_ptr<dashboardSessions> zeredivaDashboards(std::shared_ptr<telemedicine::Zerediva> adapter) {
  // A null adapter gives a null source instead of a wrapper that would dereference null on its
  // first call. openInterim reads a null dashboard as having no interim at all.
  if (!adapter) return nullptr;
  return std::make_shared<adapterSessions>(std::move(adapter));
}

// Surrounding space is dropped first, so " on " gives true. Empty text counts as off, and the
// words on and off must be lower case. Other text goes to ParseBool, and what that rejects is an
// error rather than a silent default.
Result<bool> interimDryRun(std::string_view text) {
  const std::string_view trimmed = text::TrimSpace(text);
  if (trimmed.empty() || trimmed == "off") return false;
  if (trimmed == "on") return true;
  if (auto b = strconv::ParseBool(trimmed)) return *b;
  return Fail(errors::Errorf("VELTRANO_INTERIM_DRY_RUN: %q is neither on nor off", trimmed));
}

// Shared path of View, Write and Create: get a session for the owner, let send run one encoded
// call, and return the bytes it delivered. The lambdas passed in capture their arguments by
// reference, which works because send runs before this method returns.
Result<json::RawMessage> dashboardSession::exchange(const Context& ctx, const exchangeFunc& send) {
  auto session = adapter_->DashboardSession(ctx, owner_);
  if (!session) return Fail(session.error());
  std::string out;
  if (Error err = send(*session, keep(out))) return Fail(err);
  // If the call succeeds without delivering bytes, the message text is empty.
  return json::RawMessage(std::move(out));
}

Result<json::RawMessage> dashboardSession::View(const Context& ctx, std::string_view view,
                                                const json::RawMessage& request) {
  return exchange(ctx, [&](telemedicine::DashboardSession& s, const telemedicine::jsonTarget& into) {
    return s.ViewEncoded(ctx, view, request.text, into);
  });
}

Result<json::RawMessage> dashboardSession::Write(const Context& ctx, std::string_view path,
                                                 const json::RawMessage& body) {
  return exchange(ctx, [&](telemedicine::DashboardSession& s, const telemedicine::jsonTarget& into) {
    return s.WriteEncoded(ctx, path, body.text, into);
  });
}

Result<json::RawMessage> dashboardSession::Create(const Context& ctx, std::string_view path,
                                                  const json::RawMessage& body) {
  return exchange(ctx, [&](telemedicine::DashboardSession& s, const telemedicine::jsonTarget& into) {
    return s.CreateEncoded(ctx, path, body.text, into);
  });
}

// Returns the session's string directly instead of going through exchange, which wraps its answer
// as raw JSON.
Result<std::string> dashboardSession::Document(const Context& ctx, std::string_view path) {
  auto session = adapter_->DashboardSession(ctx, owner_);
  if (!session) return Fail(session.error());
  return session->Document(ctx, path);
}

Result<std::string> dashboardSession::ExpressLabel(const Context& ctx, std::string_view number) {
  auto session = adapter_->DashboardSession(ctx, owner_);
  if (!session) return Fail(session.error());
  return session->ExpressLabel(ctx, number);
}

Result<interim::OrderMail> dashboardSession::RenderOrderMail(
    const Context& ctx, const interim::RawRow& row, const std::string& templateID,
    const std::optional<std::string>& subject, const std::optional<std::string>& text,
    const std::optional<std::map<std::string, std::string>>& values) {
  auto session = adapter_->DashboardSession(ctx, owner_);
  if (!session) return Fail(session.error());
  // Kept in a local for the whole method because the renderer receives a pointer into it.
  std::optional<customermail::Catalogue> held;
  if (held_) {
    // The catalogue is used only when the lookup flags it as held. With no lookup function or an
    // unset flag, the renderer gets a null pointer.
    if (auto [catalogue, isHeld] = held_(ctx, owner_); isHeld) held = std::move(catalogue);
  }
  json::Value order = json::Value::Object();
  // The row's columns become members of one JSON object, which is the order form the renderer
  // takes.
  for (const auto& [name, value] : row) order.Set(name, value);
  // Subject and text are passed on as optionals, so an absent one stays distinct from an empty
  // one. Absent values become an empty map, which loses that distinction.
  auto content = session->RenderReservationMail(ctx, order, held ? &*held : nullptr, templateID, subject, text,
                                                values.value_or(std::map<std::string, std::string>{}));
  if (!content) return Fail(content.error());
  return interim::OrderMail{std::move(content->Subject), std::move(content->Text)};
}

// Returns the transport for this pharmacy, building it on first use. Say A asks first: A becomes
// the owner, and later calls for A reuse its transport. A call for B then fails with
// internal.unavailable, unless A is the staging pharmacy, in which case a transport for B replaces
// A's and B becomes the owner.
Result<std::shared_ptr<interim::Interim>> setupInterim::forTenant(const Context& ctx, const tenant::ID& pharmacy) {
  if (Error invalid = pharmacy.Validate()) return Fail(apperr::New("tenant.unknown").Wrap(invalid));
  // The native server's record is read before the lock: it also authorises the partner site.
  if (connection_->native()) {
    // This runs on every call, even when a transport is cached, so a record that no longer loads
    // stops access at once.
    if (auto record = connection_->load(ctx, pharmacy); !record) return Fail(record.error());
  }
  // Held through the load and the build, so two simultaneous first calls cannot create two
  // transports or leave owner_ and transport_ out of step.
  std::lock_guard lock(mu_);
  if (!owner_.IsZero() && owner_ != pharmacy && !owner_.IsZeredivaStaging()) {
    return Fail(
        apperr::New("internal.unavailable")
            .Wrap(errors::Errorf("app: this installation has no dashboard for pharmacy %s", pharmacy.String())));
  }
  // The owner is compared again because a staging owner passes the check above even when another
  // pharmacy is asking.
  if (transport_ && owner_ == pharmacy) return transport_;
  auto record = connection_->load(ctx, pharmacy);
  if (!record) return Fail(record.error());
  // Refused before owner_ is set, so a demonstration does not claim the installation.
  if (record->Demo) {
    return Fail(
        apperr::New("internal.unavailable").Wrap(errors::New("app: a demonstration has no Zerediva dashboard")));
  }
  auto session = std::make_shared<dashboardSession>(dashboard_, pharmacy, held_);
  auto built = interim::NewInterim(pharmacy, session, now_, dryRun_, rehearsing_, history_);
  if (!built) return Fail(built.error());
  // Owner and transport change together and only after a successful build. A failed attempt leaves
  // the previous state, and the next call can try again. Callers that still hold a replaced
  // transport keep it alive through their shared pointer.
  owner_ = pharmacy;
  transport_ = *built;
  return transport_;
}

Result<shop::Order> setupInterim::Order(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) {
  auto t = forTenant(ctx, pharmacy);
  if (!t) return Fail(t.error());
  return (*t)->Order(ctx, pharmacy, number);
}

Error setupInterim::InvalidateOffice(const Context& ctx, const tenant::ID& pharmacy) {
  auto t = forTenant(ctx, pharmacy);
  if (!t) return t.error();
  return (*t)->InvalidateOffice(ctx, pharmacy);
}

Error setupInterim::CancelOrder(const Context& ctx, const tenant::ID& pharmacy, const orders::CancelTarget& target,
                                const orders::CancelOptions& options) {
  auto t = forTenant(ctx, pharmacy);
  if (!t) return t.error();
  return (*t)->CancelOrder(ctx, pharmacy, target, options);
}

Error setupInterim::PrepareOrderMail(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) {
  auto t = forTenant(ctx, pharmacy);
  if (!t) return t.error();
  return (*t)->PrepareOrderMail(ctx, pharmacy, number);
}

Error setupInterim::SetInternalNote(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                    const std::string& note) {
  auto t = forTenant(ctx, pharmacy);
  if (!t) return t.error();
  return (*t)->SetInternalNote(ctx, pharmacy, number, note);
}

Result<orders::StatusResult> setupInterim::SetStatus(const Context& ctx, const tenant::ID& pharmacy,
                                                     const orders::OrderNumber& number, orders::Status target,
                                                     const orders::WriteOptions& options) {
  auto t = forTenant(ctx, pharmacy);
  if (!t) return Fail(t.error());
  // Status changes go through the transport's writer, the same object that openInterim hands out
  // directly for a fixed pharmacy.
  return (*t)->Writer()->SetStatus(ctx, pharmacy, number, target, options);
}

Result<std::vector<shop::Lot>> setupInterim::Lots(const Context& ctx, const tenant::ID& pharmacy,
                                                  const std::string& productID, inventory::Kind kind) {
  auto t = forTenant(ctx, pharmacy);
  if (!t) return Fail(t.error());
  return (*t)->Lots(ctx, pharmacy, productID, kind);
}

Result<std::vector<shop::Lot>> setupInterim::VariantLots(const Context& ctx, const tenant::ID& pharmacy,
                                                         const std::string& variantID, inventory::Kind kind) {
  auto t = forTenant(ctx, pharmacy);
  if (!t) return Fail(t.error());
  return (*t)->VariantLots(ctx, pharmacy, variantID, kind);
}

std::shared_ptr<httpapi::OrderDocumentSource> setupInterim::Documents() {
  // shared_from_this requires that this object is already owned by a shared pointer, as it is when
  // openInterim creates it. No transport is built here, so this cannot report a pharmacy error;
  // that surfaces on the first document request.
  return std::make_shared<lazyOrderDocuments>(shared_from_this());
}

Result<std::pair<shipping::Label, bool>> setupInterim::ExternalLabel(const Context& ctx, const tenant::ID& pharmacy,
                                                                     const orders::OrderNumber& number,
                                                                     bool withDocument) {
  // The login is checked before forTenant, so a pharmacy without one neither builds a transport
  // nor becomes the owner.
  auto login = connection_->TelemedicineCredentials(ctx, pharmacy);
  if (!login) return Fail(login.error());
  // All three fields must be empty to count as no login, which gives an empty label with false and
  // no error. With a host but no password, the call still goes on to the transport.
  if (login->Host.empty() && login->Email.empty() && login->Password.empty()) {
    return std::pair<shipping::Label, bool>{shipping::Label{}, false};
  }
  auto t = forTenant(ctx, pharmacy);
  if (!t) return Fail(t.error());
  return (*t)->ExternalLabel(ctx, pharmacy, number, withDocument);
}

// Yields an error for a bad setting or a failed build, an empty optional when there is no
// dashboard or pool, and otherwise the opened parts.
Result<std::optional<interimOpening>> openInterim(const interimInputs& in) {
  // Parsed before the check for a dashboard, so an invalid dry-run setting is reported even where
  // no interim would be opened.
  auto dryRun = interimDryRun(in.settings.DashboardDryRun);
  if (!dryRun) return Fail(dryRun.error());
  if (!in.dashboard || !in.pool) return std::optional<interimOpening>{};

  interimOpening opened;
  opened.dryRun = *dryRun;
  // A native setup always owns the session. Otherwise the setup needs both existing records and
  // setupOwnsTelemedicine; records alone lead to the fixed pharmacy below.
  const bool setupOwned =
      in.setup && (in.setup->native() || in.setup->hasRecords()) && (in.setup->native() || in.setupOwnsTelemedicine);
  if (setupOwned) {
    // One object fills all three roles, so cancelling, status changes and the seam share one owner
    // and one cached transport. Nothing is built yet, and problems with a pharmacy appear on its
    // first call.
    auto lazy =
        std::make_shared<setupInterim>(in.setup, in.dashboard, in.rehearsing, in.history, *dryRun, in.now, in.held);
    opened.seam = lazy;
    opened.canceller = lazy;
    opened.statusWriter = lazy;
    return opened;
  }
  auto session = std::make_shared<dashboardSession>(in.dashboard, in.pharmacy, in.held);
  // The fixed transport is built now, so a failure here makes the whole opening fail.
  auto transport = interim::NewInterim(in.pharmacy, session, in.now, *dryRun, in.rehearsing, in.history);
  if (!transport) return Fail(transport.error());
  opened.seam = interimSeamOf(*transport);
  opened.canceller = *transport;
  opened.statusWriter = (*transport)->Writer();
  return opened;
}

std::shared_ptr<dashboardInterim> interimSeamOf(std::shared_ptr<interim::Interim> transport) {
  return std::make_shared<fixedInterim>(std::move(transport));
}

std::shared_ptr<interim::Interim> fixedInterimTransport(const std::shared_ptr<dashboardInterim>& seam) {
  // A setup-owned or null seam gives null, since no fixed transport stands behind it. The returned
  // shared pointer stays valid after the seam is gone.
  if (auto* fixed = dynamic_cast<fixedInterim*>(seam.get())) return fixed->transport();
  return nullptr;
}

// Picks the note dashboard by the seam's concrete type. The setup case wraps the setupInterim
// itself, so the pharmacy is still checked on each call, while the fixed case wraps the transport.
// Null or another implementation gives null.
std::shared_ptr<internalNoteDashboard> interimNoteDashboard(const std::shared_ptr<dashboardInterim>& seam) {
  if (auto lazy = std::dynamic_pointer_cast<setupInterim>(seam)) {
    return std::make_shared<transportNoteDashboard<setupInterim>>(std::move(lazy));
  }
  if (auto* fixed = dynamic_cast<fixedInterim*>(seam.get())) {
    return std::make_shared<transportNoteDashboard<interim::Interim>>(fixed->transport());
  }
  return nullptr;
}

}  // namespace veltrano::app
