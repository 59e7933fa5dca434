// Collaborators of the print service in memory for its tests: they record what they were asked and
// fail on request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/time/time.h"
#include "server/internal/domain/printing/service.h"

namespace veltrano::printing::fakes {

inline const tenant::ID kPharmacy = tenant::MustParse("apotheke");

inline stations::StationID Station(std::string_view s) { return *stations::ParseStationID(s); }

class Profiles final : public printing::Profiles {
 public:
  stations::PrintProfile Profile;
  veltrano::Error Fail;
  int Calls = 0;

  Result<stations::PrintProfile> PrintProfile(const Context&, const tenant::ID&, const stations::StationID&) override {
    ++Calls;
    if (Fail) return veltrano::Fail(Fail);
    return Profile;
  }
};

class Renderer final : public printing::Renderer {
 public:
  std::vector<Request> Rendered;
  std::map<std::uint8_t, veltrano::Error> FailFor;  // by document type
  std::function<void(const Request&)> OnRender;

  Result<Document> Render(const Context&, const tenant::ID&, const Request& request) override {
    Rendered.push_back(request);
    if (OnRender) OnRender(request);
    if (auto it = FailFor.find(request.Doc.Number()); it != FailFor.end()) return veltrano::Fail(it->second);
    Document d;
    d.Name = Sprintf("%s-%s.pdf", request.Order, request.Doc.String());
    d.Format = "application/pdf";
    const std::string body = "%PDF " + d.Name;
    d.Bytes.assign(body.begin(), body.end());
    return d;
  }
};

// A device that only sends.
class Device : public virtual printing::Device {
 public:
  std::vector<DeviceJob> Jobs;
  veltrano::Error Fail;
  std::function<void()> AfterSend;  // runs once the printer has answered

  veltrano::Error Send(const Context&, const DeviceJob& job) override {
    Jobs.push_back(job);
    if (auto after = AfterSend) after();
    return Fail;
  }
};

// A device that reports what became of each job.
class Dispatcher final : public Device, public printing::Dispatcher {
 public:
  printing::Dispatch Report;

  Result<printing::Dispatch> Dispatch(const Context&, const DeviceJob& job) override {
    Jobs.push_back(job);
    if (auto after = AfterSend) after();
    if (Fail) return veltrano::Fail(Fail);
    return Report;
  }
};

// Leases by order: a live lease refuses every other claim; lapsed leases can be neither renewed nor
// released.
class Locks final : public printing::Locks {
 public:
  struct Release {
    std::string Order;
    bool Cancellable = false;  // the release context could still end
    bool CallerDone = false;   // the release ran while its context had ended
  };
  std::vector<std::string> Claims;  // orders, refused claims included
  std::vector<stations::Holder> Holders;
  std::vector<Release> Releases;
  std::vector<std::string> Renewals;
  bool FailRelease = false;

  Result<stations::Lease> ClaimLease(const Context&, const tenant::ID&, const std::string& order,
                                     const stations::Holder& holder, time::Time) override {
    Claims.push_back(order);
    if (live_.contains(order)) return veltrano::Fail(errors::New("lease held"));
    live_[order] = holder.Station;
    Holders.push_back(holder);
    stations::Lease l;
    l.Order = order;
    l.Station = holder.Station;
    return l;
  }
  veltrano::Error ReleaseLease(const Context& ctx, const tenant::ID&, const stations::Lease& lease,
                               time::Time) override {
    Releases.push_back({lease.Order, ctx.CanEnd(), ctx.Done()});
    if (FailRelease || !live_.contains(lease.Order)) return errors::New("resource.locked: lease lapsed");
    live_.erase(lease.Order);
    return {};
  }
  veltrano::Error RenewLease(const Context&, const tenant::ID&, const stations::Lease& lease, time::Time) override {
    Renewals.push_back(lease.Order);
    if (!live_.contains(lease.Order)) return errors::New("lease lost");
    return {};
  }

  // The lease runs out as if its holder had stopped renewing it.
  void Lapse(const std::string& order) { live_.erase(order); }
  bool Held(const std::string& order) const { return live_.contains(order); }

 private:
  std::map<std::string, stations::StationID> live_;
};

// Entries newest first, paged by cursor; may page in a circle and refuse entries.
class Log : public printing::Log {
 public:
  std::vector<printing::Record> Entries;  // oldest first
  veltrano::Error FailRecord;
  bool Circular = false;      // every page names the first page's cursor again
  std::int64_t PageSize = 0;  // 0: the query's limit
  std::vector<LogQuery> Queries;
  std::vector<bool> RecordCtxDone;  // whether each Record call saw an ended context

  veltrano::Error Record(const Context& ctx, const tenant::ID&, const LogEntry& entry, time::Time at) override {
    RecordCtxDone.push_back(ctx.Done());
    if (FailRecord) return FailRecord;
    Add(entry, at);
    return {};
  }
  Result<printing::Record> Get(const Context&, const tenant::ID&, const std::string& id) override {
    for (const auto& r : Entries) {
      if (r.ID == id) return r;
    }
    return veltrano::Fail(errors::New("print log: no such entry"));
  }
  Result<LogPage> List(const Context&, const tenant::ID&, const LogQuery& q) override {
    Queries.push_back(q);
    const std::int64_t size = PageSize > 0 ? PageSize : q.Limit;
    const std::size_t start = q.After.empty() ? 0 : std::stoul(q.After);
    LogPage page;
    std::size_t i = start;
    for (; i < Entries.size() && static_cast<std::int64_t>(i - start) < size; ++i) {
      page.Records.push_back(Entries[Entries.size() - 1 - i]);
    }
    if (i < Entries.size()) page.NextCursor = Circular ? std::to_string(size) : std::to_string(i);
    return page;
  }

  printing::Record& Add(const LogEntry& entry, time::Time at) {
    printing::Record r;
    static_cast<LogEntry&>(r) = entry;
    r.ID = Sprintf("e%d", static_cast<int>(Entries.size()) + 1);
    r.At = at;
    Entries.push_back(r);
    return Entries.back();
  }
};

// A log that also keeps each order's first label.
class BasisLog final : public Log, public OriginalLabelBasisReader {
 public:
  LabelBasis Basis;
  Result<LabelBasis> OriginalLabelBasis(const Context&, const tenant::ID&, const std::string&) override {
    return Basis;
  }
};

class Orders final : public printing::Orders {
 public:
  std::map<std::string, veltrano::Error> Fail;  // by order
  std::map<std::string, std::string> Renamed;   // the number the shop answers with

  Result<printing::BatchOrder> BatchOrder(const Context&, const tenant::ID&, const std::string& order) override {
    if (auto it = Fail.find(order); it != Fail.end()) return veltrano::Fail(it->second);
    printing::BatchOrder o;
    o.Number = Renamed.contains(order) ? Renamed[order] : order;
    return o;
  }
};

// A whole set of collaborators and a service over them.
struct Rig {
  std::shared_ptr<Profiles> profiles = std::make_shared<Profiles>();
  std::shared_ptr<Renderer> renderer = std::make_shared<Renderer>();
  std::shared_ptr<Renderer> preview = std::make_shared<Renderer>();
  std::shared_ptr<Device> device = std::make_shared<Device>();
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<Locks> locks = std::make_shared<Locks>();
  std::shared_ptr<Orders> orders = std::make_shared<Orders>();
  std::shared_ptr<RunBoard> runs = NewRunBoard();
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(time::Date(2026, 3, 20, 9, 0, 0));
  bool rehearsal = false;
  std::optional<shelflife::Period> shelfLife;  // none: no shelf-life function
  std::optional<bool> labelsPrinted;

  Dependencies deps() {
    Dependencies d;
    d.Profiles = profiles;
    d.Renderer = renderer;
    d.PreviewRenderer = preview;
    d.Device = device;
    d.Log = log;
    d.Locks = locks;
    d.Runs = runs;
    d.Orders = orders;
    d.Clock = [c = clock] { return c->Now(); };
    d.TestMode = [this](const Context&, const tenant::ID&) -> Result<bool> { return rehearsal; };
    if (shelfLife) {
      d.LabelShelfLife = [this](const Context&, const tenant::ID&) -> Result<shelflife::Period> { return *shelfLife; };
    }
    if (labelsPrinted) {
      d.LabelsPrinted = [this](const Context&, const tenant::ID&) -> Result<bool> { return *labelsPrinted; };
    }
    return d;
  }
  Service service() { return *Service::New(deps()); }
};

inline Request LabelRequest(std::string order, documents::Type doc = documents::kLabel) {
  Request r;
  r.Order = std::move(order);
  r.Doc = doc;
  r.Station = Station("s1");
  return r;
}

inline const Intent kPrint{"", false, true};
inline const Intent kDownload{"", true, false};

inline std::string CodeOf(const veltrano::Error& err) {
  const auto* e = errors::As<Error>(err);
  return e ? e->Code : "";
}

}  // namespace veltrano::printing::fakes
