// The update schedule from the account service's signed report answers, one stored record per
// pharmacy with the schedule's progress ("pending", "installing", "installed", "failed").
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/accountservice/accountwire/accountwire.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::updateschedule {

inline const Error kErrNoLongerHeld = errors::New("updateschedule: the schedule is no longer held");
inline const Error kErrUnknownKey = errors::New("updateschedule: the report answer is signed with an unknown key");
inline const Error kErrOtherPharmacy = errors::New("updateschedule: the report answer names another pharmacy");

inline constexpr std::size_t kMaxMessageBytes = 512;

// The stored document "schedule" of the collection "server-update-schedule".
struct record {
  accountwire::SignedServerReportResponse signed_answer;
  std::string phase;
  std::string message;
  static void JsonFields(json::Fields<record>& f);
};

struct Held {
  accountwire::UpdateSchedule Schedule;
  std::string Phase;
  std::string Message;
  // The given time, in whole seconds, is not before NotBefore.
  bool Due(const time::Time& now) const;
};

// At most kMaxMessageBytes, cut at a character boundary.
std::string cutMessage(std::string_view message);

class Store {
 public:
  // keys: the account service's signing keys by key id.
  Store(std::shared_ptr<store::Store> st, std::map<std::string, std::string> keys);

  // Stores a verified report answer's schedule, unless the stored one is newer or installing.
  Error Receive(const Context& ctx, const tenant::ID& tenant, const accountwire::SignedServerReportResponse& answer);
  // The schedule of a stored record that verifies; nullopt when none is held.
  Result<std::optional<updateschedule::Held>> Held(const Context& ctx, const tenant::ID& tenant);
  Result<accountwire::ServerUpdateState> State(const Context& ctx, const tenant::ID& tenant);
  Error Advance(const Context& ctx, const tenant::ID& tenant, std::string_view id, std::string_view phase,
                std::string_view message);
  // "pending" becomes "installing" for the held schedule with this id, else kErrNoLongerHeld.
  Error Start(const Context& ctx, const tenant::ID& tenant, std::string_view id);

 private:
  struct stored {
    bool exists = false;
    std::int64_t version = 0;
    record rec;
  };
  Result<stored> read(const Context& ctx, store::Store& st, const tenant::ID& tenant) const;
  Error write(const Context& ctx, store::Store& st, const tenant::ID& tenant, const stored& s) const;
  Error verify(const accountwire::SignedServerReportResponse& answer, const tenant::ID& tenant) const;

  std::shared_ptr<store::Store> st_;
  std::map<std::string, std::string> keys_;
};

}  // namespace veltrano::updateschedule
