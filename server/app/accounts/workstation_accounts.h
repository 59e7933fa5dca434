// The account-service access of the paired workstations: one access per paired, unrevoked workstation of
// the bound pharmacy, and the two ways of asking through them, first accepted workstation wins.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/text.h"
#include "server/app/common/identity.h"
#include "server/internal/accountservice/accountservice.h"
#include "server/internal/accountservice/accountwire/accountwire.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/settings/service.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/networkenrollment/networkenrollment.h"
#include "server/internal/signin/signin.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The installation identity of a background cycle: on the set-up server the options' reader when it is a
// native server's identity source (else none), elsewhere a source over the store's setup record.
std::shared_ptr<installationIdentitySource> cycleIdentitySource(const httpapi::Options& options,
                                                                const std::shared_ptr<store::Store>& store);
// The bound pharmacy alone; none before binding and on a demonstration installation.
Result<std::vector<tenant::ID>> boundPharmacies(const Context& ctx, installationIdentitySource* identity);

// Makes an account-service client; accountservice::New when none is given.
using workstationClientBuilder =
    std::function<Result<std::shared_ptr<accountservice::Client>>(const accountservice::Config& config)>;

using workstationAccount = std::shared_ptr<networkenrollment::Accounts>;

// A workstation access that can hand log lines to the account service.
class logShareAccount {
 public:
  virtual ~logShareAccount() = default;
  virtual Result<std::int64_t> ShareLogs(const Context& ctx, const tenant::ID& pharmacy,
                                         const std::vector<accountwire::LogLine>& lines) = 0;
};

// A workstation access that can carry the server report.
class serverReportAccount {
 public:
  virtual ~serverReportAccount() = default;
  virtual Result<accountwire::SignedServerReportResponse> ReportServer(const Context& ctx,
                                                                       const accountservice::ServerReport& report) = 0;
};

// One paired workstation's access over its sign-in service bound to the pharmacy: sign-in (PIN sign-in
// too), the directory and profiles, log sharing and the server report.
workstationAccount boundWorkstationAccount(std::shared_ptr<signin::Bound> bound);

struct pairedAccounts {
  std::vector<workstationAccount> accounts;  // in registry order
  std::vector<Error> failures;               // one per workstation whose access could not be built
};

// The accesses of the pharmacy's paired, unrevoked workstations. "networkenrollment: credentials unavailable"
// when the installation names no identity, another pharmacy or is a demonstration installation.
Result<pairedAccounts> pairedWorkstationAccounts(const Context& ctx, std::shared_ptr<store::Store> store,
                                                 installationIdentitySource* identity, workstationClientBuilder build,
                                                 const tenant::ID& pharmacy);

// The accounts when there are any, else the workstations' failures joined (none without workstations).
Result<std::vector<workstationAccount>> accountsOrFailures(Result<pairedAccounts> paired);

// One question through the first workstation account that accepts it: accounts without the operation are
// passed over; "authz.forbidden" moves on, any other failure ends the whole; nobody asked is
// "internal.unavailable", everybody refusing their refusals joined.
template <class Op>
Error askEachWorkstation(const Context& ctx, const std::vector<workstationAccount>& accounts,
                         const std::function<Error(Op& op)>& ask) {
  std::vector<Error> refused;
  bool asked = false;
  for (const auto& account : accounts) {
    auto* op = dynamic_cast<Op*>(account.get());
    if (op == nullptr) continue;
    if (Error err = ctx.Err()) return err;
    asked = true;
    Error err = ask(*op);
    if (!err) return Error();
    if (!apperr::HasCode(err, accountservice::kCodeForbidden)) return err;
    refused.push_back(std::move(err));
  }
  if (!asked) return apperr::New("internal.unavailable");
  return errors::Join(std::move(refused));
}

// One question through the first directory and roster account that is accepted: active entries first,
// blank ids skipped; "authz.forbidden" moves to the next entry, then to the next directory; any other
// failure ends the whole. Nothing asked is success.
template <class D>
Error askAccepted(const Context& ctx, const std::vector<D>& directories, std::vector<settings::RosterEntry> roster,
                  const std::function<Error(const D& directory, const std::string& account)>& ask) {
  std::stable_sort(roster.begin(), roster.end(), [](const settings::RosterEntry& a, const settings::RosterEntry& b) {
    return a.Active && !b.Active;
  });
  std::vector<Error> refused;
  for (const auto& directory : directories) {
    for (const auto& entry : roster) {
      if (text::TrimSpace(entry.ID).empty()) continue;
      if (Error err = ctx.Err()) return err;
      Error err = ask(directory, entry.ID);
      if (!err) return Error();
      if (!apperr::HasCode(err, accountservice::kCodeForbidden)) return err;
      refused.push_back(std::move(err));
    }
  }
  return errors::Join(std::move(refused));
}

}  // namespace veltrano::app
