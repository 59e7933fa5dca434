// The dashboard session of one pharmacy: its host, cookies, login state and login breaker, and the few
// request operations every exchange with the partner's dashboard goes through. Package-internal.
//
// The request and login operations run only while the caller holds the session's connection, so the
// jar, the breaker, the login fields and probeRenewedAt need no lock of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/integrations/telemedicine/crawl.h"
#include "server/internal/integrations/telemedicine/credentials.h"
#include "server/internal/integrations/telemedicine/dashboard_session.h"
#include "server/internal/integrations/telemedicine/gate.h"
#include "server/internal/integrations/telemedicine/mail.h"
#include "server/internal/integrations/telemedicine/pacing/pacing.h"
#include "server/internal/integrations/telemedicine/rows.h"
#include "server/internal/integrations/telemedicine/status.h"
#include "server/internal/integrations/telemedicine/upstream.h"
#include "server/internal/integrations/telemedicine/zerediva.h"
#include "server/internal/platform/contextlock/contextlock.h"
#include "server/internal/platform/sourceid/sourceid.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::telemedicine {

// Answer size limits: longer answers are cut there.
inline constexpr std::int64_t kJSONAnswerLimit = 4 << 20;
inline constexpr std::int64_t kLoginAnswerLimit = 256 << 10;
inline constexpr std::int64_t kStartPageLimit = 2 << 20;

// An expired login is renewed for probes at most this often.
inline constexpr time::Duration kProbeRenewalInterval = std::chrono::seconds(600);
// How long a refusal by address blocks every login.
inline constexpr time::Duration kLoginLockout = std::chrono::minutes(15);

// The current dashboard host; every request reads it here.
class hostRef {
 public:
  std::string get() const;
  void set(std::string host);

 private:
  mutable std::mutex mu_;
  std::string host_;
};

// A cookie name without the prefixes "__Secure-", "__Host-", "next-auth." and "authjs." (each at most
// once, in that order) and without the number of a split cookie (".0").
std::string sessionCookieName(std::string_view name);

// The cookies as the dashboard set them, by name: "name=value" without attributes.
class cookieJar {
 public:
  // Takes an answer's Set-Cookie headers; a header without a name before "=" is skipped.
  void merge(const http::Header& answer);
  // The Cookie line: the cookies ordered by name, joined with "; ".
  std::string header() const;
  void clear() { values.clear(); }
  bool empty() const { return values.empty(); }
  // Whether a cookie other than the CSRF token and the callback URL is present.
  bool authenticated() const;

  std::map<std::string, std::string> values;
};

// The keyed digest of the credentials the breaker compares, as 64 hexadecimal digits. Its key is made
// for the process and never leaves memory.
std::string fingerprint(const Credentials& c);

// Refused credentials are never sent again until they change; a refusal by address blocks every login
// for kLoginLockout. It lives as long as the session.
struct loginBreaker {
  std::string refused;
  time::Time lockedOutUntil;

  Error blockedBy(const Credentials& c, time::Time now) const;
  void record(const Credentials& c, const Error& result, time::Time now);
};

// The labels of the stored snapshots' source digests.
inline constexpr std::string_view kPrescriptionLabel = "telemedicine";
inline constexpr std::string_view kCatalogueLabel = "telemedicine-catalogue-v2";

// Store errors reach callers as "internal.error"; an ended context passes unchanged.
Error snapshotFailure(const Error& err);

struct zeredivaSession {
  tenant::ID tenant;
  // Guarded by state.
  Credentials creds;
  hostRef address;
  std::shared_ptr<http::Client> client;
  // The time of the breaker and of the renewal rule; the system time when empty.
  std::function<time::Time()> now;
  // The adapter's options, defaults applied.
  ZeredivaOptions opts;
  // Paces the scheduled requests; none runs them at once.
  std::shared_ptr<pacing::Coordinator> coordinator;
  std::shared_ptr<pacing::WarmSet> warm;
  connGate conn;
  cookieJar jar;
  loginBreaker breaker;
  bool loggedIn = false;
  std::string pharmacyID;
  // The quiet time before a preempted background run resumes; zero or less means 20 s.
  time::Duration resumeAfter{};
  time::Time probeRenewedAt;
  // Serialises loading, publishing and dropping held data and credential changes; taken after conn and
  // before state.
  contextlock::Mutex commit;
  std::mutex state;
  // Guarded by state: the held prescriptions and catalogue with the start times of their crawls (zero:
  // nothing held), and the count of credential changes.
  std::shared_ptr<const std::vector<prescriptions::Prescription>> cachedRows;
  time::Time cachedRowsAt;
  std::int64_t openRefreshes = 0;
  std::int64_t sourceEpoch = 0;
  std::shared_ptr<const std::vector<prescriptions::CatalogProduct>> cachedCatalogue;
  time::Time cachedCatAt;
  // The crawls interrupted with progress, for the next run.
  crawlResume resume;

  // --- requests

  // One request to the current host; its answer is cut at limit. The context's error or the plain
  // no-answer error when sending or reading fails.
  Result<http::ClientResponse> doRequest(const Context& ctx, std::string_view method, std::string_view path,
                                         std::string_view contentType, std::optional<std::string> body,
                                         std::int64_t limit);
  // One exchange with every status handled; a probe's 401 does not log the session out.
  [[nodiscard]] Error call(const Context& ctx, std::string_view method, std::string_view path, std::int64_t limit,
                           bool probe, std::optional<std::string> body, const jsonTarget& target);
  // Paced, not a probe, 4 MiB; body is the encoded JSON, if any.
  [[nodiscard]] Error callJSONBody(const Context& ctx, std::string_view method, std::string_view path,
                                   std::optional<std::string> body, const jsonTarget& target);
  template <class B>
  [[nodiscard]] Error callJSON(const Context& ctx, std::string_view method, std::string_view path, const B& body,
                               const jsonTarget& target) {
    auto encoded = json::Marshal(body);
    if (!encoded) return errors::Errorf("%w: unencodable request", kErrNoAnswer);
    return callJSONBody(ctx, method, path, std::move(*encoded), target);
  }
  // A paced GET as a probe.
  [[nodiscard]] Error getJSONProbe(const Context& ctx, std::string_view path, std::int64_t limit,
                                   const jsonTarget& target);
  // A paced POST of encoded JSON as a probe, renewing an expired login once.
  [[nodiscard]] Error postEncodedProbe(const Context& ctx, std::string_view path, std::string body,
                                       const jsonTarget& target);
  template <class B>
  [[nodiscard]] Error postJSONProbe(const Context& ctx, std::string_view path, const B& body,
                                    const jsonTarget& target) {
    auto encoded = json::Marshal(body);
    if (!encoded) return errors::Errorf("%w: unencodable request", kErrNoAnswer);
    return postEncodedProbe(ctx, path, std::move(*encoded), target);
  }
  // getJSONProbe, renewing an expired login once.
  [[nodiscard]] Error getJSONRenewingProbe(const Context& ctx, std::string_view path, std::int64_t limit,
                                           const jsonTarget& target);
  // Runs fn; after a rejected session, at most once per kProbeRenewalInterval, logs in again and runs it
  // once more. A rejection that is not renewed ends as upstreamStatus 401.
  [[nodiscard]] Error renewingProbe(const Context& ctx, const std::function<Error()>& fn);
  // An unpaced GET whose 200 answer's bytes are returned.
  Result<std::string> getRaw(const Context& ctx, std::string_view path, std::int64_t limit);
  // Feeds the coordinator's throttle from a rate-limit answer (none when answer is null).
  void throttleFromAnswer(const http::ClientResponse* answer, std::string_view body);

  // --- the connection

  // Takes the connection with acquire (inside the request timing's wait), then logs in when needed; a
  // failed login releases the connection. The caller releases it with conn.unlock().
  [[nodiscard]] Error enter(const Context& ctx, const std::function<Error(const Context&)>& acquire);
  // The interactive gate entry and a login without the request timing; a failed login releases the
  // connection.
  [[nodiscard]] Error lockAndLogin(const Context& ctx);
  // path with every "{pharmacyId}" replaced by the pharmacy id as one path segment;
  // "partner.not_configured" when the placeholder is there and the id blank.
  Result<std::string> withPharmacy(std::string_view path) const;
  // Runs fn as a background run: preempted by an interactive caller, it waits for quiet and starts over;
  // it fails only when ctx ends, with the yield error and the wait's error both in the chain.
  [[nodiscard]] Error backgroundRun(const Context& ctx, const std::function<Error(const Context&)>& fn);

  // --- login

  // Nothing when logged in; otherwise the breaker, the login steps and the breaker's record.
  [[nodiscard]] Error login(const Context& ctx);
  [[nodiscard]] Error performLogin(const Context& ctx);
  Result<std::string> csrfToken(const Context& ctx);
  [[nodiscard]] Error postCredentials(const Context& ctx, const std::string& token);
  [[nodiscard]] Error confirmSession(const Context& ctx);
  [[nodiscard]] Error discoverPharmacy(const Context& ctx);
  // Marks the session logged out.
  void invalidate();

  // --- credentials

  // Applies changed credentials: the connection and commit are taken, the held data dropped, the
  // cookies cleared and the session logged out. Equal credentials take no lock.
  [[nodiscard]] Error reconfigure(const Context& ctx, const Credentials& next);

  // --- held data

  std::pair<std::shared_ptr<const std::vector<prescriptions::Prescription>>, time::Time> heldPrescriptionRows();
  std::pair<std::shared_ptr<const std::vector<prescriptions::CatalogProduct>>, time::Time> heldCatalogue();
  // Replace the held copy; true when the rows differ (a new fetch time alone is no change).
  bool holdPrescriptions(std::vector<prescriptions::Prescription> rows, time::Time fetched);
  bool holdCatalogue(std::vector<prescriptions::CatalogProduct> rows, time::Time fetched);
  // Hold and announce a change.
  void commitPrescriptions(std::vector<prescriptions::Prescription> rows, time::Time fetched);
  void commitCatalogue(std::vector<prescriptions::CatalogProduct> rows, time::Time fetched);
  // Store, then hold; a failed store changes nothing.
  [[nodiscard]] Error publishPrescriptions(const Context& ctx, const std::vector<prescriptions::Prescription>& rows,
                                           time::Time fetched);
  // For callers that hold commit.
  [[nodiscard]] Error publishPrescriptionsLocked(const Context& ctx,
                                                 const std::vector<prescriptions::Prescription>& rows,
                                                 time::Time fetched);
  [[nodiscard]] Error publishCatalogueLocked(const Context& ctx, const std::vector<prescriptions::CatalogProduct>& rows,
                                             time::Time fetched);
  // The held prescriptions, loaded from the store when nothing is held; shared, never to be changed.
  Result<std::shared_ptr<const std::vector<prescriptions::Prescription>>> snapshotRows(const Context& ctx);
  Result<std::vector<prescriptions::Prescription>> prescriptions(const Context& ctx);
  // The rows of one page among those of status (all for an empty status) and the page count.
  Result<std::pair<std::vector<prescriptions::Prescription>, int>> prescriptionPage(const Context& ctx,
                                                                                    std::string_view status, int page,
                                                                                    int size);
  Result<RowSnapshot<prescriptions::CatalogProduct>> catalogueSnapshot(const Context& ctx);
  // Nothing held and nothing stored.
  bool prescriptionsCold(const Context& ctx);
  [[nodiscard]] Error dropPrescriptions(const Context& ctx);
  [[nodiscard]] Error dropCatalogue(const Context& ctx);
  // The digest the current credentials' snapshots of the kind label are stored under.
  Result<sourceid::Digest> sourceDigest(const Context& ctx, std::string_view label);

  // --- customer mails (the caller holds the connection and is logged in, unless said otherwise)

  // The catalogue's template rows and the pharmacy object, checked to belong to this pharmacy.
  Result<std::pair<std::vector<mailTemplateRow>, json::Value>> mailCatalogue(const Context& ctx);
  // The reservation templates (and the prescription ones when asked) and the letterhead.
  Result<customermail::Catalogue> mailTemplateCatalogue(const Context& ctx, bool withPrescriptions);
  // Renders subject and text for a free JSON row; acquire runs before the one pay-link request, which
  // only a pay placeholder needs.
  Result<customermail::Content> renderMailRow(const Context& ctx, const json::Value& row, std::string_view subject,
                                              std::string_view text, const mailValueMap* extra,
                                              const customermail::Pharmacy& letterhead,
                                              const std::function<Error(const Context&)>& acquire);
  Result<customermail::Content> renderPrescriptionMail(const Context& ctx, std::string_view number, std::string_view id,
                                                       std::string_view templateID,
                                                       const std::optional<std::string>& subject,
                                                       const std::optional<std::string>& text);

  // --- prescription status writes

  // The whole write under the interactive gate: mail, claim, write, settlement.
  Result<prescriptions::StatusUpdateResult> writeStatus(const Context& ctx, const std::string& id,
                                                        const prescriptions::StatusUpdate& update);
  // The rows to publish: marked rows whose change the crawl does not show stay marked.
  Result<std::vector<prescriptions::Prescription>> recoverPendingPrescriptionStatuses(
      const Context& ctx, std::vector<prescriptions::Prescription> fresh);
  Result<std::pair<std::string, std::string>> prepareStatusMail(const Context& ctx, const std::string& id,
                                                                bool takeOver,
                                                                const prescriptions::StatusUpdate& update);
  Result<std::optional<prescriptions::Prescription>> claimStatusWrite(const Context& ctx, const std::string& id,
                                                                      bool takeOver,
                                                                      const prescriptions::StatusUpdate& update);
  Result<std::optional<prescriptions::Prescription>> beginPrescriptionStatus(const Context& ctx, const std::string& id,
                                                                             bool takeOver, bool persist);
  [[nodiscard]] Error requireCurrentStatus(const Context& ctx, const std::optional<prescriptions::Prescription>& claim,
                                           const prescriptions::Status& required);
  [[nodiscard]] Error putViewsPrescriptionStatus(const Context& ctx,
                                                 const std::optional<prescriptions::Prescription>& claim,
                                                 prescriptionWriteAnswer& answer, const statusWriteValues& first);
  Result<prescriptions::StatusUpdateResult> settleStatusWrite(const Context& ctx,
                                                              const std::optional<prescriptions::Prescription>& claim,
                                                              const prescriptionWriteAnswer& answer,
                                                              const prescriptions::StatusUpdate& update,
                                                              const Error& writeErr);
  // (settled, cache pending).
  std::pair<bool, bool> reconcilePrescriptionStatus(const Context& ctx, const prescriptions::Status& requested,
                                                    const prescriptions::Prescription& claim);
  // Clears the claim's mark (or replaces the row by current) on a detached context of 10 s.
  void releasePrescriptionStatus(const Context& ctx, const std::optional<prescriptions::Prescription>& claim,
                                 const std::optional<prescriptions::Prescription>& current);
  std::optional<prescriptions::Prescription> readPrescriptionStatus(const Context& ctx,
                                                                    const prescriptions::Prescription& row);
  // The caller holds commit.
  [[nodiscard]] Error savePrescriptionStatusRows(const Context& ctx,
                                                 const std::vector<prescriptions::Prescription>& rows,
                                                 time::Time fetched);

  // --- crawls (the steps run inside a background run; running one again continues where it stopped)

  [[nodiscard]] Error refreshPrescriptions(const Context& ctx);
  [[nodiscard]] Error refreshCatalogue(const Context& ctx);
  [[nodiscard]] Error refreshPrescriptionsStep(const Context& ctx, prescriptionCrawlState& st);
  [[nodiscard]] Error refreshCatalogueStep(const Context& ctx, catalogueCrawlState& st);
  // Only "new" without a history function; the history error leaves the state unplanned.
  [[nodiscard]] Error planPrescriptionCrawl(const Context& ctx, prescriptionCrawlState& st,
                                            const std::vector<prescriptions::Status>& statuses, bool takeHeld);
  // The held prescriptions by id; none when nothing is held or stored, or the read fails.
  std::optional<std::unordered_map<std::string, prescriptions::Prescription>> heldPrescriptions(const Context& ctx);

  // --- the open refresh and the inbox

  [[nodiscard]] Error refreshOpenPrescriptions(const Context& ctx);
  [[nodiscard]] Error publishOpenPrescriptions(const Context& ctx,
                                               const std::vector<prescriptions::Prescription>& fresh,
                                               time::Time startedAt, int days);
  // (openRefreshes, sourceEpoch).
  std::pair<std::int64_t, std::int64_t> openRefreshState();
  // Back to the first status once when an open refresh was published since the crawl read its open lists.
  void restartStaleOpenLists(prescriptionCrawlState& st);
  [[nodiscard]] Error publishFullPrescriptions(const Context& ctx, const std::vector<prescriptions::Prescription>& rows,
                                               const prescriptionCrawlState& st);
  // One page of every held prescription and the page count.
  Result<std::pair<std::vector<prescriptions::Prescription>, int>> inboxPage(const Context& ctx, int page, int size);

  // Replaces the held and stored row of the raw row's id with its mapping, under commit.
  [[nodiscard]] Error patchAssignedPrescription(const Context& ctx, const rawPrescription& row);

  Credentials currentCredentials();
  time::Time nowTime() const;

 private:
  [[nodiscard]] Error schedule(const Context& ctx, const std::function<Error(const Context&)>& fn);
};

}  // namespace veltrano::telemedicine
