// The declaration of a plug-in: the checks of Define, the registrations that follow them, and the
// checks of the routes and jobs its builders return.
#include <map>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/panic.h"
#include "base/text.h"
#include "server/internal/accountservice/accountwire/accountwire.h"
#include "server/internal/store/sqlbackup/rules.h"
#include "server/plugin/internal.h"
#include "server/plugin/plugin.h"

namespace veltrano::plugin {
namespace {

using detail::FullMatch;
using detail::Quiet;

// Takes two-slips and a2, and refuses Pinboard, 2a, a--b and a-: a letter starts the name, and a
// hyphen stands between letters or digits. The pattern admits ASCII alone, so the byte count of
// size() is the character count.
bool kebab(std::string_view name) {
  static const RE2 re("^[a-z][a-z0-9]*(-[a-z0-9]+)*$", Quiet());
  return name.size() <= kMaxNameLength && FullMatch(re, name);
}

// One or more segments, each with its leading slash: /notes/{id} passes, while an empty path, /,
// /notes/ and /{note_id} do not, as a wildcard takes letters alone.
bool routePath(std::string_view path) {
  static const RE2 re(R"(^(/([a-z0-9]+(-[a-z0-9]+)*|\{[a-zA-Z]+\}))+$)", Quiet());
  return FullMatch(re, path);
}

// The name check of collection names, document keys and job names; place says where the name stands.
Error checkName(std::string_view place, std::string_view name) {
  if (kebab(name)) return Error();
  return errors::Errorf("%s %q is not kebab-case of at most %d characters", place, name, kMaxNameLength);
}

// Gives plugin.registered.layouts for the id registered and the name layouts. Names hold no dot,
// so two different pairs cannot meet in one store name.
std::string storeName(std::string_view id, std::string_view name) {
  return std::string(store::kPluginPrefix) + std::string(id) + "." + std::string(name);
}

// The set of ids Define accepted, for the whole process.
struct Defined {
  std::mutex mu;
  std::set<std::string, std::less<>> ids;
};
Defined& defined() {
  // Made on first use and never deleted, so a Define during static initialisation finds it and no
  // destructor runs at exit.
  static auto* d = new Defined;
  return *d;
}

Error checkCollection(std::string_view id, const CollectionSpec& spec) {
  if (Error err = checkName("collection of " + std::string(id), spec.Name)) return err;
  const std::string name = storeName(id, spec.Name);
  // Undeclared fails here; Define later maps whatever is not Encrypted to Plain and relies on this
  // check.
  if (spec.Class != DataClass::Encrypted && spec.Class != DataClass::Plain) {
    return errors::Errorf("%s has no data class", name);
  }
  if (!spec.Backup.Decided()) return errors::Errorf("%s has no backup decision", name);
  if (spec.Backup.Why().empty()) return errors::Errorf("the backup decision for %s states no reason", name);
  switch (spec.Retention.Decision()) {
    case Retention::Kind::Undecided: return errors::Errorf("%s has no retention decision", name);
    case Retention::Kind::Forever:
      if (spec.Retention.Why().empty()) return errors::Errorf("%s is kept forever and nobody wrote down why", name);
      break;
    case Retention::Kind::Bounded: {
      const store::retention::Bound& b = spec.Retention.Bound();
      // Zero stands for a limit that is not set. MaxEntries(1) passes with age 0, while MaxAge(0s)
      // leaves both at zero and is refused; a negative value is refused even beside a good one.
      if (b.MaxAge < time::Duration(0) || b.MaxEntries < 0 || (b.MaxAge == time::Duration(0) && b.MaxEntries == 0)) {
        return errors::Errorf("%s has a retention bound of no length", name);
      }
      break;
    }
  }
  if (store::ParseCollection(name).has_value() || store::Dropped(name)) {
    return errors::Errorf("%s is declared already", name);
  }
  return Error();
}

Error checkDocuments(std::string_view id, const std::vector<Document>& docs) {
  std::set<std::string, std::less<>> keys;
  std::set<std::string, std::less<>> captions;
  std::set<unsigned> numbers;
  // Every document not registered yet is told the same next free number; registered in order, each
  // takes the one after the previous, so repeats of a number count up from it.
  std::map<unsigned, unsigned> told;
  for (const Document& doc : docs) {
    if (Error err = checkName("document of " + std::string(id), doc.Key)) return err;
    if (!doc.Label) return errors::Errorf("%s: document %s lays out no label", id, doc.Key);
    for (const std::string& channel : doc.Channels) {
      if (channel != "pickup" && channel != "shipping") {
        return errors::Errorf("%s: document %s names the unknown channel %q", id, doc.Key, channel);
      }
    }
    auto type = documents::CheckPlugin(id, doc.Key, doc.Caption);
    if (!type) return type.error();
    // If two new documents are both told 7, told[7] adds 0 for the first and 1 for the second,
    // giving 7 and 8, the numbers registration in this order will hand out.
    const unsigned number = type->Number() + told[type->Number()]++;
    const std::string caption(text::TrimSpace(doc.Caption));
    if (keys.contains(doc.Key) || captions.contains(caption) || numbers.contains(number)) {
      return errors::Errorf("%s declares the document %s twice, or two documents under one caption or number", id,
                            doc.Key);
    }
    keys.insert(doc.Key);
    captions.insert(caption);
    numbers.insert(number);
  }
  return Error();
}

// Looks without registering, so a refused declaration leaves nothing behind. The order fixes which
// of several faults is reported: id, requirements, documents, collections.
Error checkDeclaration(std::string_view id, const std::optional<std::vector<std::string>>& requirements,
                       const std::vector<CollectionSpec>& collections, const std::vector<Document>& docs) {
  if (Error err = accountwire::ValidatePluginID(id)) return err;
  {
    Defined& d = defined();
    std::lock_guard lock(d.mu);
    if (d.ids.contains(id)) return errors::Errorf("%s is defined twice", id);
  }
  if (requirements) {
    for (const std::string& r : *requirements) {
      if (Error err = accountwire::ValidatePluginID(r)) return errors::Errorf("requirement of %s: %w", id, err);
      if (r == id) return errors::Errorf("%s requires itself", id);
    }
    // A set keeps one of each: a, a gives 1 against 2 and reveals the repeat.
    const std::set<std::string> distinct(requirements->begin(), requirements->end());
    if (distinct.size() != requirements->size()) return errors::Errorf("%s names a requirement twice", id);
  }
  if (Error err = checkDocuments(id, docs)) return err;
  std::set<std::string, std::less<>> names;
  for (const CollectionSpec& spec : collections) {
    if (Error err = checkCollection(id, spec)) return err;
    // The store does not know the first of two equal names yet, so checkCollection lets both
    // through and the repeat has to be found here.
    if (!names.insert(spec.Name).second) return errors::Errorf("%s declares the collection %q twice", id, spec.Name);
  }
  return Error();
}

[[noreturn]] void fault(const Error& err) { throw Panic(errors::Errorf("plugin: %w", err)); }

}  // namespace

Backup CarryInBackups(std::string why) {
  Backup b;
  // Set so that a decision can be told from a default Backup, which checkCollection refuses; an
  // empty reason is refused there as well, not here.
  b.decided_ = true;
  b.carry_ = true;
  b.why_ = std::move(why);
  return b;
}

Backup OmitFromBackups(std::string why) {
  Backup b;
  b.decided_ = true;
  b.why_ = std::move(why);
  return b;
}

Retention KeepForever(std::string why) {
  Retention r;
  r.kind_ = Retention::Kind::Forever;
  r.why_ = std::move(why);
  return r;
}

Retention MaxAge(time::Duration age) {
  Retention r;
  r.kind_ = Retention::Kind::Bounded;
  // Not checked here: a length of zero or below is caught by checkCollection when the spec reaches
  // Define.
  r.bound_.MaxAge = age;
  return r;
}

Retention MaxEntries(int count) {
  Retention r;
  r.kind_ = Retention::Kind::Bounded;
  r.bound_.MaxEntries = count;
  return r;
}

// Needs the plug-in id and the administration flag, which routesOf sets; the path brings its own
// leading slash.
std::string Route::Pattern() const {
  return Method + " " + std::string(administration_ ? kAdministrationPrefix : kRoutePrefix) + plugin_ + Path;
}

store::Collection Plugin::Collection(std::string_view name) const {
  auto it = Collections.find(name);
  if (it == Collections.end()) Panicf("plugin %s declares no collection %q", ID, name);
  return it->second;
}

// Turns a builder's routes into a checked list, for the plain routes and the administration ones
// alike. No builder gives an empty list, and one bad route fails the whole call.
Result<std::vector<Route>> Plugin::routesOf(const RouteBuilder& builder, const Host& host, bool administration) const {
  std::vector<Route> out;
  if (!builder) return out;
  static const std::set<std::string, std::less<>> methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  std::set<std::string, std::less<>> patterns;
  for (Route route : builder(host)) {
    route.plugin_ = ID;
    route.administration_ = administration;
    if (!methods.contains(route.Method)) {
      return veltrano::Fail(errors::Errorf("plugin %s: %q is not a method a plugin route may use", ID, route.Method));
    }
    if (!routePath(route.Path)) {
      return veltrano::Fail(errors::Errorf(
          "plugin %s: route path %q must be lower-case segments or {wildcards} below the plugin's prefix", ID,
          route.Path));
    }
    const std::string pattern = route.Pattern();
    if (administration) {
      // routePath has ensured the leading slash that substr(1) drops. /enable and /enable/x both
      // have the first segment enable and are refused, while /notes/enable passes; without a
      // further slash find gives npos and the whole rest is taken.
      const std::string_view rest = std::string_view(route.Path).substr(1);
      const std::string_view first = rest.substr(0, rest.find('/'));
      if (first == "enable" || first == "disable") {
        return veltrano::Fail(errors::Errorf("plugin %s: %s is the address of the plugin's switch", ID, pattern));
      }
    }
    if (!route.Handler) return veltrano::Fail(errors::Errorf("plugin %s: %s has no handler", ID, pattern));
    // The method is part of the pattern, so GET and POST may share a path.
    if (!patterns.insert(pattern).second) {
      return veltrano::Fail(errors::Errorf("plugin %s: %s is registered twice", ID, pattern));
    }
    out.push_back(std::move(route));
  }
  return out;
}

Result<std::vector<Route>> Plugin::Routes(const Host& host) const { return routesOf(BuildRoutes, host, false); }

Result<std::vector<Route>> Plugin::Administration(const Host& host) const {
  return routesOf(BuildAdministration, host, true);
}

Result<std::vector<Job>> Plugin::Jobs(const Host& host) const {
  std::vector<Job> out;
  if (!BuildJobs) return out;
  // The builder runs once per call, and the list goes out whole or, on the first fault, not at
  // all.
  out = BuildJobs(host);
  std::set<std::string, std::less<>> names;
  for (const Job& job : out) {
    if (Error err = checkName("job of " + ID, job.Name)) return veltrano::Fail(err);
    if (!job.Run) return veltrano::Fail(errors::Errorf("plugin %s: job %s has nothing to run", ID, job.Name));
    if (!names.insert(job.Name).second) {
      return veltrano::Fail(errors::Errorf("plugin %s: job %s is declared twice", ID, job.Name));
    }
  }
  return out;
}

// For an id such as pickup-2go this gives PICKUP_2GO_: hyphens become underscores, letters
// capitals, digits stay. Ids contain no underscore, so two ids cannot give the same text.
std::string Plugin::PlaceholderPrefix() const {
  std::string out = ID;
  for (char& c : out) c = c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out + "_";
}

std::shared_ptr<const Plugin> Define(std::string id, std::optional<std::vector<std::string>> requirements,
                                     std::vector<CollectionSpec> collections, RouteBuilder routes,
                                     RouteBuilder administration, JobBuilder jobs, std::vector<Document> documents,
                                     LabelLayoutSource labelLayout) {
  // The whole declaration is checked before the first registration, as what is registered below is
  // not taken back when a later step faults.
  if (Error err = checkDeclaration(id, requirements, collections, documents)) fault(err);

  auto p = std::make_shared<Plugin>();
  p->ID = id;
  p->Requires = std::move(requirements);
  p->BuildRoutes = std::move(routes);
  p->BuildAdministration = std::move(administration);
  p->BuildJobs = std::move(jobs);
  p->LabelLayout = std::move(labelLayout);

  for (const CollectionSpec& spec : collections) {
    const std::string name = storeName(id, spec.Name);
    // Comes first because the retention decision needs the collection it returns.
    auto c = store::DeclarePlugin(
        name, spec.Class == DataClass::Encrypted ? store::DataClass::Encrypted : store::DataClass::Plain);
    if (!c) fault(c.error());
    if (Error err = store::sqlbackup::DecidePlugin(name, spec.Backup.Carried(), spec.Backup.Why())) fault(err);
    // A collection kept forever hands in the zero bound.
    if (Error err = store::retention::DecidePlugin(*c, spec.Retention.Bound())) fault(err);
    p->Collections.emplace(spec.Name, *c);
  }
  // Registered in the declared order, which the numbers foretold by checkDocuments depend on.
  for (Document& doc : documents) {
    auto type = documents::RegisterPlugin(id, doc.Key, doc.Caption);
    if (!type) fault(type.error());
    p->Documents.push_back(DeclaredDocument{*type, std::move(doc)});
  }

  // The id is taken last, so a panic further up leaves it free.
  Defined& d = defined();
  std::lock_guard lock(d.mu);
  d.ids.insert(id);
  return p;
}

}  // namespace veltrano::plugin
