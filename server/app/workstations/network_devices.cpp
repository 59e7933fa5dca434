/*
 * Builds what a paired workstation needs to talk to the server: its accounts, the print
 * coordinator and its own API handler. An account factory turns a pharmacy and a device into an
 * accounts object, from the account service or, for a demonstration, from the setup records. The
 * device handler factory asks for those accounts, derives the release approver from them, adapts a
 * private copy of the server's options and wraps the resulting handler in the hardware gate and
 * the identity layer. The coordinator is wired separately, from the store and the domain's print
 * service, with functions for reprints and product documents. Failures are returned at the step
 * where they occur, so no partly built handler or coordinator is handed out.
 */
#include "server/app/workstations/network_devices.h"

#include <utility>

#include "base/json/record.h"
#include "base/secret.h"
#include "server/app/accounts/workstation_accounts.h"
#include "server/app/workstations/network_device_gate.h"
#include "server/internal/documents/documents.h"
#include "server/internal/domain/products/products.h"
#include "server/internal/httpapi/networkprint.h"
#include "server/internal/httpapi/producttypes.h"
#include "server/internal/setup/record_repository.h"

namespace veltrano::app {
namespace {

Error credentialsUnavailable() { return networkenrollment::kErrCredentialsUnavailable; }

// The enrollment's accounts as the device handler takes them.
class deviceAccounts : public httpapi::NetworkDeviceAccounts {
 public:
  explicit deviceAccounts(std::shared_ptr<networkenrollment::Accounts> a) : a_(std::move(a)) {}
  Result<signin::Result> SignIn(const Context& ctx, const accountservice::Credentials& c) override {
    return a_->SignIn(ctx, c);
  }
  Error ChangePassword(const Context& ctx, const accountservice::PasswordChange& c) override {
    return a_->ChangePassword(ctx, c);
  }
  Result<std::vector<accountwire::DirectoryAccount>> Directory(const Context& ctx, const tenant::ID& pharmacy,
                                                               std::string_view subject) override {
    return a_->Directory(ctx, pharmacy, subject);
  }
  Result<accountwire::User> ChangeProfile(const Context& ctx, const profileauth::Credential& cred,
                                          std::string_view display_name) override {
    return a_->ChangeProfile(ctx, cred, display_name);
  }
  Result<signin::Result> Probe(const Context& ctx, const setup::AccountInstance& instance,
                               const accountservice::Credentials& c) override {
    return a_->Probe(ctx, instance, c);
  }

 private:
  std::shared_ptr<networkenrollment::Accounts> a_;
};

// Whether PIN sign-in is offered is expressed by the type: a cast to PINSignInService succeeds for
// this class and fails for plain deviceAccounts. Both pointers refer to the same accounts object
// when built by deviceAccountsOf.
class pinDeviceAccounts final : public deviceAccounts, public httpapi::PINSignInService {
 public:
  pinDeviceAccounts(std::shared_ptr<networkenrollment::Accounts> a, std::shared_ptr<httpapi::PINSignInService> pin)
      : deviceAccounts(std::move(a)), pin_(std::move(pin)) {}
  Result<accountwire::PINAccountsResponse> PINAccounts(const Context& ctx) override { return pin_->PINAccounts(ctx); }
  Result<signin::Result> SignInWithPIN(const Context& ctx, std::string_view user_id, std::string_view pin) override {
    return pin_->SignInWithPIN(ctx, user_id, pin);
  }

 private:
  std::shared_ptr<httpapi::PINSignInService> pin_;
};

std::shared_ptr<httpapi::NetworkDeviceAccounts> deviceAccountsOf(std::shared_ptr<networkenrollment::Accounts> a) {
  // The cast shares ownership with a instead of taking it over, so a is still valid in both
  // branches and can be moved afterwards.
  if (auto pin = std::dynamic_pointer_cast<httpapi::PINSignInService>(a))
    return std::make_shared<pinDeviceAccounts>(std::move(a), std::move(pin));
  return std::make_shared<deviceAccounts>(std::move(a));
}

// The two members a product print payload may have; networkProduct decodes strictly, so a member
// not listed here makes the request invalid.
struct productPayload {
  std::string key;
  std::string document;
  static void JsonFields(json::Fields<productPayload>& f) {
    f.Field("key", &productPayload::key);
    f.Field("document", &productPayload::document);
  }
};

}  // namespace

networkenrollment::Factory networkAccountFactory(accountClientBuilder build, networkAccountAuthority authority) {
  return [build = std::move(build), authority = std::move(authority)](
             const tenant::ID& pharmacy, const networkpairing::Device& device,
             std::string secret) -> Result<std::shared_ptr<networkenrollment::Accounts>> {
    // Clears this call's copy of the secret on every return, including the refusals below. It is
    // declared first so that no path can leave before it is armed.
    secret::WipeOnExit wipe(secret);
    // All of these refusals happen before build is called, so no client exists for an unusable
    // binding. The reserved id is the server's own: a device carrying it would act as the server.
    // Validate returns an error, so a true value means an invalid pharmacy. The platform and demo
    // scopes have no workstation accounts here.
    if (!build || authority.Origin.empty() || device.InstanceID.empty() ||
        device.InstanceID == authority.ReservedInstanceID || pharmacy.Validate() || pharmacy.IsPlatform() ||
        pharmacy.IsDemo()) {
      return Fail(credentialsUnavailable());
    }
    accountservice::Config config;
    config.BaseURL = authority.Origin;
    config.InstanceID = device.InstanceID;
    config.Secret = accountservice::Secret(secret);
    config.Hostname = device.Name;
    auto client = build(config);
    // The builder's own error is replaced by the common one, and a null client counts as a failure
    // too, because it is dereferenced as a usable client from here on.
    if (!client.has_value() || !*client) return Fail(credentialsUnavailable());
    auto bound = signin::NewBound(*client, pharmacy);
    // Unlike a builder failure, an error from binding the client to the pharmacy is passed on as
    // it is.
    if (!bound.has_value()) return Fail(bound.error());
    return boundWorkstationAccount(*bound);
  };
}

networkenrollment::Factory demoNetworkAccounts(tenant::ID bound, std::shared_ptr<store::Store> store) {
  return [bound = std::move(bound), store = std::move(store)](
             const tenant::ID& pharmacy, const networkpairing::Device&,
             std::string) -> Result<std::shared_ptr<networkenrollment::Accounts>> {
    // Both conditions are needed. With bound set to an ordinary pharmacy the factory refuses every
    // request: that pharmacy is not the demo, and the demo is not the bound one.
    if (!pharmacy.IsDemo() || pharmacy != bound) return Fail(credentialsUnavailable());
    // The client builder given to the sign-in service always fails, so a demonstration can sign in
    // from its setup records but can never obtain an account-service client.
    auto service = signin::New(signin::SetupRecordsOf(setup::NewRepository(store)),
                               [](const setup::AccountInstance&) -> Result<std::shared_ptr<signin::AccountClient>> {
                                 return Fail(credentialsUnavailable());
                               });
    return std::shared_ptr<networkenrollment::Accounts>(
        std::make_shared<networkenrollment::AccountsOver<signin::Service>>(service));
  };
}

networkenrollment::Factory networkRuntimeAccounts(bool demo, const tenant::ID& bound,
                                                  std::shared_ptr<store::Store> store, accountClientBuilder build,
                                                  networkAccountAuthority authority) {
  // Each branch uses only its own arguments: the demo needs bound and store, the other build and
  // authority. The rest may be null or empty.
  if (demo) return demoNetworkAccounts(bound, std::move(store));
  return networkAccountFactory(std::move(build), std::move(authority));
}

Result<printing::Outcome> domainPrintService::Do(const Context& ctx, const tenant::ID& pharmacy,
                                                 const printing::Request& request, const printing::Intent& intent) {
  return service_.Do(ctx, pharmacy, request, intent);
}

Result<printing::Document> domainPrintService::Specimen(const Context& ctx, const tenant::ID& pharmacy,
                                                        const std::string& key, const printing::Intent& intent) {
  return service_.Specimen(ctx, pharmacy, key, intent);
}

Result<printing::BatchRun> domainPrintService::Batch(const Context& ctx, const tenant::ID& pharmacy,
                                                     const printing::BatchRequest& request,
                                                     const printing::Intent& intent) {
  return service_.Batch(ctx, pharmacy, request, intent);
}

std::pair<printing::RunProgress, bool> domainPrintService::BatchProgress(const tenant::ID& pharmacy,
                                                                         const std::string& run) {
  return service_.BatchProgress(pharmacy, run);
}

Result<printing::Outcome> domainPrintService::Reprint(const Context& ctx, const tenant::ID& pharmacy,
                                                      const std::string& entry, const printing::Intent& intent) {
  return service_.Reprint(ctx, pharmacy, entry, intent);
}

networkprinting::ReprintFunc networkReprint(std::shared_ptr<repository::printing::Repository> log) {
  // The lookup is made within the given pharmacy, and its error is returned unchanged. The
  // document type is stored as text and parsed again, so an entry whose type is not recognised
  // cannot be reprinted.
  return [log](const Context& ctx, const tenant::ID& pharmacy, const std::string& id) -> Result<printing::Request> {
    auto entry = log->Get(ctx, pharmacy, id);
    if (!entry.has_value()) return Fail(entry.error());
    auto doc = documents::Parse(entry->DocType);
    if (!doc.has_value()) return Fail(doc.error());
    printing::Request request;
    request.Order = entry->OrderNumber;
    request.Doc = *doc;
    request.Copies = entry->Copies;
    request.ItemIndex = entry->ItemIndex;
    request.Charges = entry->Charges;
    // A label entry without a production time takes the time of the log entry: recorded at 09:30
    // with a zero LabelProducedAt, it is reprinted as produced at 09:30. For other documents the
    // request's time stays zero, even if the entry has one.
    if (*doc == documents::kLabel)
      request.LabelProducedAt = entry->LabelProducedAt.IsZero() ? entry->At : entry->LabelProducedAt;
    return request;
  };
}

networkprinting::ProductFunc networkProduct(httpapi::ProductTypeDeps deps) {
  return [deps = std::move(deps)](const Context& ctx, const tenant::ID& pharmacy,
                                  const json::RawMessage& payload) -> Result<networkprinting::ProductDocument> {
    productPayload p;
    // Strict decoding limits the size and rejects unknown members, repeated members and data after
    // the object. A non-empty error is true here, and the caller gets the common invalid-request
    // error without the decoder's detail.
    if (json::Unmarshal(payload.text, p, json::DecodeOptions::Strict(networkprinting::kMaxProductBytes, true)))
      return Fail(networkprinting::errInvalidBoundedRequest);
    auto key = products::ParseKey(p.key);
    auto kind = httpapi::ParseProductTypeDocument(p.document);
    // Key and kind are both checked before rendering, so the renderer never sees an unparsed
    // value.
    if (!key.has_value() || !kind) return Fail(networkprinting::errInvalidBoundedRequest);
    auto rendered = httpapi::RenderLocalProduct(ctx, deps, pharmacy, key->String(), *kind);
    if (!rendered.has_value()) return Fail(rendered.error());
    networkprinting::ProductDocument out;
    // Only the document kind is set in the request; a product document belongs to no order, so
    // Order stays empty.
    out.Request.Doc = documents::kProductTypeDocument;
    out.Document.Name = std::move(rendered->Name);
    out.Document.Format = std::move(rendered->ContentType);
    out.Document.Bytes.assign(rendered->Bytes.begin(), rendered->Bytes.end());
    return out;
  };
}

Result<std::shared_ptr<networkprinting::Coordinator>> newNetworkPrintCoordinator(std::shared_ptr<store::Store> store,
                                                                                 const httpapi::Options& options) {
  // The coordinator needs the domain service itself and not just the API's interface, so the
  // printer must be a domainPrintService. A null printer or another implementation makes the cast
  // null and ends in the refusal below.
  auto* domain = dynamic_cast<domainPrintService*>(options.Domains.Print.Printer.get());
  if (!domain || !store) return Fail(networkprinting::errCoordinatorUnavailable);
  networkprinting::Options o;
  o.Store = store;
  o.Service = domain->service();
  // Receipts and reprints use separate repository objects over the same store, so both work on the
  // same print log.
  o.Receipts = networkprinting::ReceiptsOf(repository::printing::New(store));
  o.Actor = httpapi::NetworkPrintActor;
  o.Reprint = networkReprint(repository::printing::New(store));
  o.Product = networkProduct(options.Domains.ProductTypes);
  o.Clock = [] { return time::Now(); };
  return networkprinting::Coordinator::New(std::move(o));
}

networkserver::HandlerFunc networkDeviceHandlers(networkDeviceParts parts) {
  // The returned function may be copied and is called once per device; the copies share one set of
  // parts, held const so that building one device's handler cannot change the next one's.
  auto shared = std::make_shared<const networkDeviceParts>(std::move(parts));
  return [shared](const Context& ctx, const networkpairing::Device& device) -> Result<std::shared_ptr<http::Handler>> {
    const networkDeviceParts& p = *shared;
    if (!p.accountsFor) return Fail(credentialsUnavailable());
    auto accounts = p.accountsFor(ctx, p.pharmacy, device);
    if (!accounts.has_value()) return Fail(accounts.error());
    // Without a registry function the authenticator is given null and reports an error, so a
    // device that could not approve releases gets no handler at all.
    auto approver = release::NewAuthenticator(p.accountRegistry ? p.accountRegistry(*accounts) : nullptr);
    if (!approver.has_value()) return Fail(approver.error());

    // The changes below are made to this copy. Members that are pointers still refer to the
    // server's objects, which is why they are reset or replaced here and not modified in place.
    httpapi::Options options = p.base;
    options.DeviceAssignment.reset();
    options.Domains.Scale = httpapi::ScaleDeps{};
    options.Domains.Analytics.ManagementRefreshOnly = true;
    // The gate lets scan weighing through, so the weighing service is exchanged for one that works
    // with local capture receipts. A server without weighing keeps its empty service.
    if (options.Domains.Weighing.Service) {
      auto capturing = options.Domains.Weighing.Service->WithLocalCaptureReceipts();
      if (!capturing.has_value()) return Fail(capturing.error());
      options.Domains.Weighing.Service = *capturing;
    }

    httpapi::NetworkDeviceOptions d;
    d.LocalPrinting = p.printing;
    d.LocalPrintMaxDocumentBytes = httpapi::kMaxLocalPrintDocumentBytes;
    d.Tenant = p.pharmacy;
    d.ID = device.ID;
    d.Name = device.Name;
    d.EnrollmentGeneration = device.EnrollmentGeneration;
    d.Workstations = p.workstations;
    d.Accounts = deviceAccountsOf(*accounts);
    d.Approver = *approver;
    // options and d are moved away here, so the identity layer below is given p.base, the server's
    // unmodified options.
    auto handler = httpapi::NewNetworkDeviceHandler(std::move(options), std::move(d));
    if (!handler.has_value()) return Fail(handler.error());
    // The identity layer is outermost, then the gate, then the API handler. The gate gets true
    // because this handler has local printing: a document request that does not ask to print must
    // still reach the API.
    return httpapi::WithNetworkDeviceIdentity(networkHardwareGate(*handler, true), p.pharmacy, p.base, device);
  };
}

}  // namespace veltrano::app
