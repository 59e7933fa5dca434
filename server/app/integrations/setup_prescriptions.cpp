/*
 * Picks the backend for a call and forwards the call to it. SelectedSource reads the demonstration
 * flag and returns the live connector or the simulator; selectedAs narrows that choice to the
 * interface an operation needs. Errors from the flag or the selection reach the caller unchanged,
 * and a missing backend or interface becomes "internal.unavailable". Assignments skip the
 * selection and go straight to the live connector, and zeredivaBehind reaches that connector
 * through the wrapper without asking the flag.
 */
#include "server/app/integrations/setup_prescriptions.h"

#include "server/internal/apperr/apperr.h"

namespace veltrano::app {

namespace {

// The selected backend as one of the interfaces both backends offer.
template <class Port>
Result<Port*> selectedAs(setupPrescriptionSource& source, const Context& ctx, const tenant::ID& pharmacy,
                         std::shared_ptr<prescriptions::Source>& held) {
  auto selected = source.SelectedSource(ctx, pharmacy);
  if (!selected) return Fail(selected.error());
  // Ownership passes to the caller before the raw port is taken, so the port stays valid as long
  // as the caller keeps held, whatever the source itself still owns.
  held = std::move(*selected);
  // Port may be an interface beside Source, such as InboxSource, so only a runtime cast can find
  // it. Null means that the chosen backend does not offer it.
  auto* port = dynamic_cast<Port*>(held.get());
  if (port == nullptr) return Fail(apperr::New("internal.unavailable"));
  return port;
}

}  // namespace

// A success never holds a null pointer, because each backend is checked before it is returned.
// Callers rely on this and test only the Result.
Result<std::shared_ptr<prescriptions::Source>> setupPrescriptionSource::SelectedSource(const Context& ctx,
                                                                                       const tenant::ID& pharmacy) {
  if (!demo_) return Fail(apperr::New("internal.unavailable"));
  auto demo = demo_(ctx);
  if (!demo) return Fail(demo.error());
  // Outside a demonstration the pharmacy is not looked at: even the demo pharmacy goes to the live
  // connector.
  if (!*demo) {
    if (!live_) return Fail(apperr::New("internal.unavailable"));
    return std::shared_ptr<prescriptions::Source>(live_);
  }
  // Checked before the simulator, so another pharmacy gets "authz.forbidden" even when no
  // simulator is set.
  if (!pharmacy.IsDemo()) return Fail(apperr::New("authz.forbidden"));
  if (!simulator_) return Fail(apperr::New("internal.unavailable"));
  return std::shared_ptr<prescriptions::Source>(simulator_);
}

// There is no Result to carry an error, so a missing or unreadable flag turns into the mode
// "other" with false. No pharmacy is given either, so a demonstration answers with the simulator's
// capabilities for every caller.
prescriptions::Capabilities setupPrescriptionSource::Capabilities() {
  auto demo = demo_ ? demo_(Context::Background()) : Result<bool>(Fail(apperr::New("internal.unavailable")));
  if (!demo) return {prescriptions::SourceMode("other"), false};
  if (!*demo)
    return live_ ? std::as_const(*live_).Capabilities()
                 : prescriptions::Capabilities{prescriptions::kModeInterim, false};
  return simulator_ ? simulator_->Capabilities()
                    : prescriptions::Capabilities{prescriptions::SourceMode("other"), false};
}

Error setupPrescriptionSource::InvalidateOrders(const Context& ctx, const tenant::ID& pharmacy) {
  // Has to outlive the use of port, which is a plain pointer into the object held here. The other
  // forwarding methods follow the same pattern.
  std::shared_ptr<prescriptions::Source> held;
  auto port = selectedAs<prescriptions::Source>(*this, ctx, pharmacy, held);
  if (!port) return port.error();
  return (*port)->InvalidateOrders(ctx, pharmacy);
}

Result<std::vector<customermail::Template>> setupPrescriptionSource::MailTemplates(const Context& ctx,
                                                                                   const tenant::ID& pharmacy,
                                                                                   httpapi::MailTemplateKind kind) {
  auto selected = SelectedSource(ctx, pharmacy);
  if (!selected) return Fail(selected.error());
  auto mail = mailTemplatesOf(*selected);
  if (!mail) return Fail(apperr::New("internal.unavailable"));
  return mail->MailTemplates(ctx, pharmacy, kind);
}

Result<customermail::Catalogue> setupPrescriptionSource::MailCatalogue(const Context& ctx, const tenant::ID& pharmacy) {
  auto selected = SelectedSource(ctx, pharmacy);
  if (!selected) return Fail(selected.error());
  auto mail = mailTemplatesOf(*selected);
  // This class's own offersCatalogue says true whichever backend is selected, so a backend without
  // a catalogue is noticed only here, at the call.
  if (!mail || !mail->offersCatalogue()) return Fail(apperr::New("internal.unavailable"));
  return mail->MailCatalogue(ctx, pharmacy);
}

Result<prescriptions::CatalogPage> setupPrescriptionSource::ListInventoryProducts(
    const Context& ctx, const tenant::ID& pharmacy, const prescriptions::PageRequest& page) {
  std::shared_ptr<prescriptions::Source> held;
  auto port = selectedAs<prescriptions::Source>(*this, ctx, pharmacy, held);
  if (!port) return Fail(port.error());
  return (*port)->ListInventoryProducts(ctx, pharmacy, page);
}

Result<prescriptions::PrescriptionPage> setupPrescriptionSource::ListPrescriptions(
    const Context& ctx, const tenant::ID& pharmacy, const prescriptions::PageRequest& page) {
  std::shared_ptr<prescriptions::Source> held;
  auto port = selectedAs<prescriptions::Source>(*this, ctx, pharmacy, held);
  if (!port) return Fail(port.error());
  return (*port)->ListPrescriptions(ctx, pharmacy, page);
}

Result<prescriptions::PrescriptionPage> setupPrescriptionSource::ListPrescriptionInbox(
    const Context& ctx, const tenant::ID& pharmacy, const prescriptions::PageRequest& page) {
  std::shared_ptr<prescriptions::Source> held;
  // A backend without an inbox is refused; there is no fallback to the plain prescription list.
  auto port = selectedAs<prescriptions::InboxSource>(*this, ctx, pharmacy, held);
  if (!port) return Fail(port.error());
  return (*port)->ListPrescriptionInbox(ctx, pharmacy, page);
}

Result<prescriptions::StatusUpdateResult> setupPrescriptionSource::UpdatePrescriptionStatus(
    const Context& ctx, const tenant::ID& pharmacy, const prescriptions::StatusUpdate& update) {
  std::shared_ptr<prescriptions::Source> held;
  // The flag is read for this very update. If it cannot be read, the error returns before either
  // backend has been asked to change anything.
  auto port = selectedAs<prescriptions::Source>(*this, ctx, pharmacy, held);
  if (!port) return Fail(port.error());
  return (*port)->UpdatePrescriptionStatus(ctx, pharmacy, update);
}

Error setupPrescriptionSource::RefreshPrescriptions(const Context& ctx, const tenant::ID& pharmacy) {
  std::shared_ptr<prescriptions::Source> held;
  auto port = selectedAs<prescriptions::AuthoritativeAcceptanceRefresher>(*this, ctx, pharmacy, held);
  if (!port) return port.error();
  return (*port)->RefreshPrescriptions(ctx, pharmacy);
}

Error setupPrescriptionSource::RefreshOpenPrescriptions(const Context& ctx, const tenant::ID& pharmacy) {
  std::shared_ptr<prescriptions::Source> held;
  auto port = selectedAs<prescriptions::AuthoritativeAcceptanceRefresher>(*this, ctx, pharmacy, held);
  if (!port) return port.error();
  // Looks at the object already held instead of selecting again, so both paths use one backend
  // even if the flag changes meanwhile. The full-refresh interface was required first, so a
  // backend offering only the open refresh would be refused.
  if (auto* open = dynamic_cast<prescriptions::OpenPrescriptionRefresher*>(held.get()))
    return open->RefreshOpenPrescriptions(ctx, pharmacy);
  return (*port)->RefreshPrescriptions(ctx, pharmacy);
}

Error setupPrescriptionSource::RefreshCatalogue(const Context& ctx, const tenant::ID& pharmacy) {
  std::shared_ptr<prescriptions::Source> held;
  auto port = selectedAs<prescriptions::AuthoritativeAcceptanceRefresher>(*this, ctx, pharmacy, held);
  if (!port) return port.error();
  return (*port)->RefreshCatalogue(ctx, pharmacy);
}

Result<prescriptions::AssignmentState> setupPrescriptionSource::ReadAssignment(
    const Context& ctx, const tenant::ID& pharmacy, const prescriptions::AssignmentSelection& selection) {
  // Neither the flag nor the pharmacy is checked here, so an unreadable flag does not stop an
  // assignment from being read.
  if (!live_) return Fail(apperr::New("internal.unavailable"));
  return live_->ReadAssignment(ctx, pharmacy, selection);
}

Error setupPrescriptionSource::WriteAssignment(const Context& ctx, const tenant::ID& pharmacy,
                                               const prescriptions::AssignmentState& state) {
  if (!live_) return apperr::New("internal.unavailable");
  return live_->WriteAssignment(ctx, pharmacy, state);
}

// Tries the source itself first, then the setup wrapper around it. The result is null for any
// other source, for a null source, and for a wrapper built without a live connector. A caller must
// test it, but then shares ownership.
std::shared_ptr<telemedicine::Zerediva> zeredivaBehind(const std::shared_ptr<prescriptions::Source>& source) {
  if (auto z = std::dynamic_pointer_cast<telemedicine::Zerediva>(source)) return z;
  if (auto* setup = dynamic_cast<const setupPrescriptionSource*>(source.get())) return setup->Zerediva();
  return nullptr;
}

telemedicine::Zerediva* zeredivaBehind(prescriptions::Source* source) {
  if (auto* z = dynamic_cast<telemedicine::Zerediva*>(source)) return z;
  // Zerediva() returns a reference to the wrapper's own member, so the raw pointer does not hang
  // on a temporary. It is valid only while the source lives.
  if (auto* setup = dynamic_cast<const setupPrescriptionSource*>(source)) return setup->Zerediva().get();
  return nullptr;
}

}  // namespace veltrano::app
