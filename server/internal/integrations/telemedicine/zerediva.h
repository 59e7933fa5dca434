// The client of the Zerediva partner's web dashboard: one dashboard session per pharmacy, found or made
// on every call with the pharmacy's current login, whose held prescriptions and catalogue answer the
// reads of the rest of the server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/time/time.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/domain/customermail/customermail.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/domain/prescriptions/service.h"
#include "server/internal/integrations/telemedicine/credentials.h"
#include "server/internal/integrations/telemedicine/dashboard_session.h"
#include "server/internal/integrations/telemedicine/pacing/pacing.h"
#include "server/internal/integrations/telemedicine/snapshots.h"
#include "server/internal/platform/transport/transport.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::telemedicine {

// Announces changed data to the pharmacy's subscribers ("prescriptions", "inventory").
class ChangePublisher {
 public:
  virtual ~ChangePublisher() = default;
  virtual void Publish(const tenant::ID& tenant, const std::vector<std::string>& topics) = 0;
};

// The key of the pharmacy's stored source digests.
using SourceKeyFunc = std::function<Result<crypto::DerivedKey>(const Context& ctx, const tenant::ID& tenant)>;

// The hosts of the carrier tracking pages customer mails link to. APOMAP has no public site to default
// to: without its host the mail leaves the APOMAP sentence out.
struct MailHosts {
  std::string DHLTracking = "www.dhl.de";
  std::string GOTracking = "www.general-overnight.com";
  std::string APOMAPTracking;
};

struct ZeredivaOptions {
  // Required.
  std::shared_ptr<CredentialSource> Credentials;
  // NewDashboardClient() when absent.
  std::shared_ptr<http::Client> HTTPClient;
  // The clock of the login breaker, the renewal rule and the crawls. Required.
  std::function<time::Time()> Now;
  bool TestMode = false;
  // The clock of the coordinators, the warm sets and the egress; the system clock when absent.
  std::shared_ptr<pacing::Clock> Clock;
  // A new egress on Clock when absent.
  std::shared_ptr<pacing::Egress> Egress;
  // Stored snapshots of the crawls; may be absent.
  std::shared_ptr<SnapshotStore> Snapshots;
  // The days of prescription history the crawls keep; may be absent.
  std::function<Result<int>(const Context& ctx, const tenant::ID& tenant)> PrescriptionHistory;
  // May be absent.
  std::shared_ptr<ChangePublisher> Changes;
  // Freshness of the prescription rows (120 s when zero) and of the catalogue (300 s when zero).
  time::Duration OrderCacheTTL{};
  time::Duration CatalogueCacheTTL{};
  // The key of the stored snapshots' source digests; required with Snapshots.
  SourceKeyFunc SourceKey;
  // The guarded transport documents are downloaded through; without it no document is fetched.
  std::shared_ptr<transport::Transport> DocumentTransport;
  telemedicine::MailHosts MailHosts;
};

inline const Error kErrNoCredentialSource = errors::New("telemedicine: the Zerediva adapter needs a credential source");
inline const Error kErrNoClock = errors::New("telemedicine: the Zerediva adapter needs a clock");
inline const Error kErrNoSourceKey =
    errors::New("telemedicine: the Zerediva adapter needs a source key for its snapshot store");

struct zeredivaSession;

class Zerediva final : public prescriptions::Source,
                       public prescriptions::AssignmentSource,
                       public prescriptions::InboxSource,
                       public prescriptions::SelectingSource,
                       public prescriptions::AuthoritativeAcceptanceRefresher,
                       public prescriptions::OpenPrescriptionRefresher,
                       public std::enable_shared_from_this<Zerediva> {
 public:
  // Mode "interim" and the TestMode option; needs no pharmacy.
  prescriptions::Capabilities Capabilities() const;
  prescriptions::Capabilities Capabilities() override { return std::as_const(*this).Capabilities(); }
  // Makes sure a dashboard session can be established; a logged-in session answers at once.
  [[nodiscard]] Error Probe(const Context& ctx, const tenant::ID& tenant);
  // The pharmacy's pass-through session; no request is made.
  Result<telemedicine::DashboardSession> DashboardSession(const Context& ctx, const tenant::ID& tenant);
  // Both sides of a prescription-to-order link as the dashboard shows them; a link complete on both
  // sides patches the held and stored prescriptions with the fresh row.
  Result<prescriptions::AssignmentState> ReadAssignment(const Context& ctx, const tenant::ID& tenant,
                                                        const prescriptions::AssignmentSelection& selection) override;
  [[nodiscard]] Error WriteAssignment(const Context& ctx, const tenant::ID& tenant,
                                      const prescriptions::AssignmentState& state) override;
  // The pharmacy's customer mail templates of a kind ("reservation", "partnerprescription"), in the
  // dashboard's order.
  Result<std::vector<customermail::Template>> MailTemplates(const Context& ctx, const tenant::ID& tenant,
                                                            std::string_view kind);
  // Both kinds and the letterhead from one catalogue read.
  Result<customermail::Catalogue> MailCatalogue(const Context& ctx, const tenant::ID& tenant);
  // One page of the held prescriptions (only "new" ones when PrescriptionHistory is set).
  Result<prescriptions::PrescriptionPage> ListPrescriptions(const Context& ctx, const tenant::ID& tenant,
                                                            const prescriptions::PageRequest& page) override;
  // One page of every held prescription, whatever its status.
  Result<prescriptions::PrescriptionPage> ListPrescriptionInbox(const Context& ctx, const tenant::ID& tenant,
                                                                const prescriptions::PageRequest& page) override;
  // The source bound to the pharmacy's session for the inbox; never fails (without a session every call
  // of the source meets the session's error).
  Result<std::shared_ptr<prescriptions::Source>> SelectedSource(const Context& ctx, const tenant::ID& tenant) override;
  // A full prescription crawl, errors through the fault mapping.
  [[nodiscard]] Error RefreshPrescriptions(const Context& ctx, const tenant::ID& tenant) override;
  // A catalogue crawl, errors as they come.
  [[nodiscard]] Error RefreshCatalogue(const Context& ctx, const tenant::ID& tenant) override;
  // A crawl of the open statuses published beside the held closed rows.
  [[nodiscard]] Error RefreshOpenPrescriptions(const Context& ctx, const tenant::ID& tenant) override;
  // The checks, then the write under the gate with claim and settlement.
  Result<prescriptions::StatusUpdateResult> UpdatePrescriptionStatus(
      const Context& ctx, const tenant::ID& tenant, const prescriptions::StatusUpdate& update) override;
  // One page of the held catalogue with its fetch time.
  Result<prescriptions::CatalogPage> ListInventoryProducts(const Context& ctx, const tenant::ID& tenant,
                                                           const prescriptions::PageRequest& page) override;
  // Drop the held and stored prescriptions, or catalogue.
  [[nodiscard]] Error InvalidateOrders(const Context& ctx, const tenant::ID& tenant) override;
  [[nodiscard]] Error InvalidateCatalogue(const Context& ctx, const tenant::ID& tenant);
  // Reads the pharmacy's login again and applies it.
  [[nodiscard]] Error Reconfigure(const Context& ctx, const tenant::ID& tenant);
  Result<std::shared_ptr<pacing::WarmSet>> WarmSet(const Context& ctx, const tenant::ID& tenant);

  // The freshness windows of the prescriptions and the catalogue.
  time::Duration CacheWindow() const { return opts_.OrderCacheTTL; }
  time::Duration CatalogueCacheWindow() const { return opts_.CatalogueCacheTTL; }
  // The fetch time of the pharmacy's data (at most one; none when nothing was fetched): the stored
  // snapshot's with a store, else the held copy of a session that already exists.
  Result<std::vector<time::Time>> PrescriptionFetchTimes(const Context& ctx, const tenant::ID& tenant);
  Result<std::vector<time::Time>> CatalogueFetchTimes(const Context& ctx, const tenant::ID& tenant);
  // PrescriptionFetchTimes on a background context, failures as none.
  std::vector<time::Time> FetchTimes(const tenant::ID& tenant);

  // Package-internal: the pharmacy's session with its current credentials, made on first use.
  Result<std::shared_ptr<zeredivaSession>> session(const Context& ctx, const tenant::ID& tenant);

 private:
  friend Result<std::shared_ptr<Zerediva>> NewZerediva(ZeredivaOptions options);
  explicit Zerediva(ZeredivaOptions options) : opts_(std::move(options)) {}
  template <class T>
  Result<T> withMailCatalogue(const Context& ctx, const tenant::ID& tenant,
                              const std::function<Result<T>(zeredivaSession&)>& read);
  template <class Row>
  Result<std::vector<time::Time>> fetchTimes(
      const Context& ctx, const tenant::ID& tenant, std::string_view label,
      const std::function<Result<RowSnapshot<Row>>(const sourceid::Digest&)>& load,
      const std::function<time::Time(zeredivaSession&)>& held);
  Result<Credentials> credentials(const Context& ctx, const tenant::ID& tenant) const;
  Result<std::shared_ptr<zeredivaSession>> create(const tenant::ID& tenant, const Credentials& creds);

  ZeredivaOptions opts_;
  std::mutex mu_;
  std::map<tenant::ID, std::shared_ptr<zeredivaSession>> sessions_;
};

Result<std::shared_ptr<Zerediva>> NewZerediva(ZeredivaOptions options);

// Every operation of a source, the inbox included, as the adapter answers it.
class adapterSource : public prescriptions::Source, public prescriptions::InboxSource {
 public:
  explicit adapterSource(std::shared_ptr<Zerediva> adapter) : adapter_(std::move(adapter)) {}
  prescriptions::Capabilities Capabilities() override;
  [[nodiscard]] Error InvalidateOrders(const Context& ctx, const tenant::ID& tenant) override;
  Result<prescriptions::CatalogPage> ListInventoryProducts(const Context& ctx, const tenant::ID& tenant,
                                                           const prescriptions::PageRequest& page) override;
  Result<prescriptions::PrescriptionPage> ListPrescriptions(const Context& ctx, const tenant::ID& tenant,
                                                            const prescriptions::PageRequest& page) override;
  Result<prescriptions::StatusUpdateResult> UpdatePrescriptionStatus(
      const Context& ctx, const tenant::ID& tenant, const prescriptions::StatusUpdate& update) override;
  Result<prescriptions::PrescriptionPage> ListPrescriptionInbox(const Context& ctx, const tenant::ID& tenant,
                                                                const prescriptions::PageRequest& page) override;

 protected:
  std::shared_ptr<Zerediva> adapter_;
};

// The adapter with its inbox pages read from one pharmacy's session; the tenant of an inbox call is not
// looked at.
class sessionInbox final : public adapterSource {
 public:
  sessionInbox(std::shared_ptr<Zerediva> adapter, std::shared_ptr<zeredivaSession> session)
      : adapterSource(std::move(adapter)), session_(std::move(session)) {}
  Result<prescriptions::PrescriptionPage> ListPrescriptionInbox(const Context& ctx, const tenant::ID& tenant,
                                                                const prescriptions::PageRequest& page) override;

 private:
  std::shared_ptr<zeredivaSession> session_;
};

// The adapter as it is, for a pharmacy whose session could not be had: each call meets the session's
// error.
class unboundInbox final : public adapterSource {
 public:
  using adapterSource::adapterSource;
};

// The bare host of a dashboard address ("host" or "https://host/", a port kept); every refusal wraps
// kErrBadAddress.
Result<std::string> requireHost(std::string_view address);

// The rows of one page: a size below 1 as 50, a page below 1 as 1; the page count is at least 1.
struct pageCut {
  std::size_t begin = 0, end = 0;
  int count = 1;
};
pageCut cutPage(std::size_t total, int page, int size);

}  // namespace veltrano::telemedicine
