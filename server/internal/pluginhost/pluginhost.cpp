// The plug-in host: the registry checks, the switch records, the settling of what is effective, the
// admission and the switch.
#include <algorithm>

#include "base/format.h"
#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/pluginhost/service.h"
#include "server/internal/store/collection.h"

namespace veltrano::pluginhost {
namespace {

// The stored switch of one plug-in for one pharmacy; members missing from a stored payload read as
// false, the zero time and empty text.
struct switchRecord {
  bool Enabled = false;
  time::Time ChangedAt;
  std::string ChangedBy;

  // These names are the stored form: renaming one makes records already written lose that member
  // on reading.
  static void JsonFields(json::Fields<switchRecord>& f) {
    f.Field("enabled", &switchRecord::Enabled);
    f.Field("changedAt", &switchRecord::ChangedAt);
    f.Field("changedBy", &switchRecord::ChangedBy);
  }
};

std::vector<std::string> requirementsOf(const plugin::Plugin& p) {
  return p.Requires.value_or(std::vector<std::string>{});
}

// none is unvisited, inProgress lies on the path being walked, done has been walked to the end
// without meeting a cycle.
enum class mark { none, inProgress, done };

// The id at which a depth-first walk from id meets an id still in progress; empty when none.
std::string cycleFrom(const std::string& id,
                      const std::map<std::string, std::shared_ptr<const plugin::Plugin>, std::less<>>& byID,
                      std::map<std::string, mark>& marks) {
  mark& m = marks[id];
  if (m == mark::done) return {};
  // The walk has come back to its own path: with x requiring y and y requiring x, starting at x
  // marks both and returns "x" on the second visit.
  if (m == mark::inProgress) return id;
  m = mark::inProgress;
  // The lookup is dereferenced unchecked, so New must have established that all requirements are
  // registered before it walks.
  for (const std::string& r : requirementsOf(*byID.find(id)->second)) {
    if (std::string found = cycleFrom(r, byID, marks); !found.empty()) return found;
  }
  marks[id] = mark::done;
  return {};
}

// Settles every status: effective exactly when it and, transitively, its requirements are switched on.
void settle(std::vector<Status>& statuses) {
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < statuses.size(); ++i) index.emplace(statuses[i].ID, i);
  std::vector<bool> settled(statuses.size(), false);
  std::function<void(std::size_t)> one = [&](std::size_t i) {
    // A requirement shared by several plug-ins is settled once, and the recursion ends because New
    // admits no cycle.
    if (settled[i]) return;
    Status& s = statuses[i];
    // A plug-in's own switch is judged first: one that is off reports plugin.disabled even when
    // its requirements are inactive too.
    if (!s.Enabled) {
      s.Blocked = "plugin.disabled";
    } else {
      for (const std::string& r : s.Requires) {
        const std::size_t j = index.at(r);
        one(j);
        if (!statuses[j].Effective) {
          s.Blocked = "plugin.requirement_inactive";
          break;
        }
      }
    }
    // Relies on Blocked arriving empty, as load leaves it; a leftover code would keep the plug-in
    // ineffective.
    s.Effective = s.Blocked.empty();
    settled[i] = true;
  };
  for (std::size_t i = 0; i < statuses.size(); ++i) one(i);
}

const Status* find(const std::vector<Status>& statuses, std::string_view id) {
  auto it = std::ranges::find(statuses, id, &Status::ID);
  return it == statuses.end() ? nullptr : &*it;
}

}  // namespace

Result<std::shared_ptr<Service>> New(std::shared_ptr<store::Store> st,
                                     std::vector<std::shared_ptr<const plugin::Plugin>> plugins,
                                     std::shared_ptr<time::Clock> now) {
  if (!st || !now) return Fail(errors::New("pluginhost: the store and the clock are required"));
  std::map<std::string, std::shared_ptr<const plugin::Plugin>, std::less<>> byID;
  for (const auto& p : plugins) {
    if (!p) return Fail(errors::New("pluginhost: the registry lists a nil plugin"));
    if (!byID.emplace(p->ID, p).second) return Fail(errors::Errorf("pluginhost: %s is listed twice", p->ID));
  }
  // A pass of its own after byID is full, so a plug-in may be listed before the one it requires.
  for (const auto& p : plugins) {
    for (const std::string& r : requirementsOf(*p)) {
      if (!byID.contains(r)) {
        return Fail(errors::Errorf("pluginhost: %s requires %s, which is not in this build", p->ID, r));
      }
    }
  }
  // The marks are shared by all walks, so a plug-in found done by one is not walked again by the
  // next.
  std::map<std::string, mark> marks;
  for (const auto& p : plugins) {
    if (std::string at = cycleFrom(p->ID, byID, marks); !at.empty()) {
      return Fail(errors::Errorf("pluginhost: the requirements of %s form a cycle", at));
    }
  }
  std::shared_ptr<Service> s(new Service());
  s->st_ = std::move(st);
  s->plugins_ = std::move(plugins);
  s->byID_ = std::move(byID);
  s->now_ = std::move(now);
  return s;
}

// Reads through the documents it is handed: Switch passes its transaction's, List and Admit the
// store's own. The statuses come in registry order.
Result<std::vector<Status>> Service::load(const Context& ctx, store::Documents& docs,
                                          const tenant::ID& pharmacy) const {
  if (Error err = store::RequireTenant(pharmacy)) return Fail(err);
  std::vector<Status> out;
  out.reserve(plugins_.size());
  for (const auto& p : plugins_) {
    Status s;
    s.ID = p->ID;
    s.Requires = requirementsOf(*p);
    // No record is the normal state of a plug-in never switched: the defaults stay, off at
    // revision 0. Another read error, or a payload that does not decode, fails the whole list.
    auto got = docs.Get(ctx, pharmacy, store::kPluginActivation, p->ID);
    if (got) {
      switchRecord rec;
      if (Error err = json::Unmarshal(got->Payload, rec)) return Fail(apperr::Internal(err));
      s.Enabled = rec.Enabled;
      s.ChangedAt = rec.ChangedAt;
      s.ChangedBy = std::move(rec.ChangedBy);
      s.Revision = got->Version;
    } else if (!errors::Is(got.error(), store::kErrNotFound)) {
      return Fail(got.error());
    }
    out.push_back(std::move(s));
  }
  // Comes after the loop because a requirement may stand later in the list than its dependant.
  settle(out);
  return out;
}

Result<std::vector<Status>> Service::List(const Context& ctx, const tenant::ID& pharmacy) const {
  return load(ctx, st_->Documents(), pharmacy);
}

Result<Context> Service::Admit(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) const {
  if (!byID_.contains(id)) return Fail(apperr::NotFound("resource.not_found"));
  auto statuses = load(ctx, st_->Documents(), pharmacy);
  if (!statuses) return Fail(statuses.error());
  // Not null: the id passed the registry check, and load yields a status per registered plug-in.
  const Status* s = find(*statuses, id);
  if (!s->Effective) return Fail(apperr::New(s->Blocked));
  return plugin::WithPharmacy(ctx, pharmacy);
}

Result<Status> Service::Switch(const Context& ctx, const tenant::ID& pharmacy, std::string_view id, bool enable,
                               std::int64_t revision, std::string_view by) const {
  if (!byID_.contains(id)) return Fail(apperr::NotFound("resource.not_found"));
  Status result;
  Error err = st_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto statuses = load(ctx, tx.Documents(), pharmacy);
    if (!statuses) return statuses.error();
    const Status& current = *find(*statuses, id);
    // A caller holding an old revision gets the conflict before the requirement rules are judged.
    if (current.Revision != revision) return apperr::Conflict("resource.conflict");
    if (enable) {
      // Direct requirements suffice, since Effective already covers theirs.
      for (const std::string& r : current.Requires) {
        if (!find(*statuses, r)->Effective) return apperr::Conflict("plugin.requirement_inactive");
      }
    } else {
      for (const Status& other : *statuses) {
        // Dependants that are enabled but blocked do not hold this plug-in on; effective ones do.
        if (other.Effective && std::ranges::find(other.Requires, id) != other.Requires.end()) {
          return apperr::Conflict("plugin.required_by_active");
        }
      }
    }
    auto payload = json::Marshal(switchRecord{enable, now_->Now().UTC(), std::string(by)});
    if (!payload) return apperr::Internal(payload.error());
    // The revision is handed to the store as well, because another transaction may write between
    // the load above and this Put; the loser then ends in the same resource.conflict as a stale
    // caller.
    auto put = tx.Documents().Put(
        ctx, pharmacy, store::kPluginActivation,
        store::PutRequest{
            .ID = std::string(id), .Payload = std::move(*payload), .Indexes = {}, .ExpectedVersion = revision});
    if (!put) {
      const Error& e = put.error();
      if (errors::Is(e, store::kErrVersionConflict) || errors::Is(e, store::kErrAlreadyExists) ||
          errors::Is(e, store::kErrNotFound)) {
        return apperr::Conflict("resource.conflict").Wrap(e);
      }
      return e;
    }
    // Reloaded inside the transaction, so the answer carries the new revision and the settled
    // state.
    auto after = load(ctx, tx.Documents(), pharmacy);
    if (!after) return after.error();
    result = *find(*after, id);
    return {};
  });
  if (err) return Fail(err);
  return result;
}

// shared_from_this needs a service owned by a shared_ptr, as New returns it; the runner keeps a
// share for its workers.
std::shared_ptr<JobRunner> Service::Jobs(std::vector<PluginJob> jobs, PharmacyFunc pharmacy,
                                         std::optional<log::Logger> logger) const {
  return std::make_shared<JobRunner>(shared_from_this(), std::move(jobs), std::move(pharmacy),
                                     logger ? *logger : log::Default());
}

}  // namespace veltrano::pluginhost
