#include "server/app/accounts/shared_logs.h"

#include <filesystem>
#include <map>
#include <string_view>

#include "base/json/record.h"
#include "base/json/value.h"
#include "server/app/common/tables.h"
#include "server/app/updates/update_service.h"
#include "server/internal/accountservice/accountservice.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/repository/settings/settings.h"

namespace veltrano::app {

namespace {

constexpr std::string_view kRefusedWarning = "shared logs: My Veltrano refused a batch; it is left out";

std::int64_t textBytes(const std::vector<logshipping::Line>& lines) {
  std::int64_t n = 0;
  for (const auto& l : lines) n += static_cast<std::int64_t>(l.Text.size());
  return n;
}

// An uploaded line as the workstation sends it; the time is read leniently.
struct uploadedLine {
  std::string client;
  std::string source;
  json::Value at;
  std::string text;

  static void JsonFields(json::Fields<uploadedLine>& f) {
    f.Field("client", &uploadedLine::client);
    f.Field("source", &uploadedLine::source);
    f.Field("at", &uploadedLine::at);
    f.Field("text", &uploadedLine::text);
  }
};

// The line's own time when it is one between the years 2000 and 9999, else the receipt time.
time::Time lineTime(const json::Value& at, time::Time received) {
  if (!at.IsString()) return received;
  auto t = time::ParseRFC3339(at.Text());
  if (!t || t->IsZero()) return received;
  const time::Time utc = t->UTC();
  if (utc < time::Date(2000, 1, 1) || !(utc < time::Date(10000, 1, 1))) return received;
  return *t;
}

}  // namespace

std::vector<accountwire::LogLine> wireLines(const std::vector<logshipping::Line>& lines) {
  std::vector<accountwire::LogLine> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back({l.Client, l.Source, accountwire::NewTime(l.At), l.Text});
  return out;
}

bool refusedBatch(const Error& err) {
  if (errors::Is(err, accountwire::kErrInvalidMessage)) return true;
  const auto* refusal = errors::As<accountservice::AccountFault>(err);
  return refusal != nullptr && (refusal->Status == 400 || refusal->Status == 413 || refusal->Status == 422);
}

std::shared_ptr<logshipping::Tailer> sharedLogTailer(const std::string& logDir) {
  std::map<std::string, std::string> files;
  for (const auto& [source, file] : sharedLogFiles) files.emplace(source, file);
  return logshipping::NewTailer(logDir, (std::filesystem::path(logDir) / kSharedLogCursorFile).string(),
                                std::move(files));
}

Error logSharing::run(const Context& ctx, const tenant::ID& pharmacy) const {
  if (pharmacy.IsDemo()) return Error();
  auto [on, err] = sharing(ctx, pharmacy);
  if (err) return err;
  if (!on) return errors::Join({own->Skip(), spool->Clear()});
  for (int turn = 0; turn < kSharedLogTurns; ++turn) {
    auto next = own->Next();
    if (!next) return next.error();
    const auto n = static_cast<int>(next->Lines.size());
    const std::int64_t b = textBytes(next->Lines);
    auto taken = spool->Take(logshipping::kMaxBatchLines - n, logshipping::kMaxBatchBytes - b);
    if (!taken) return taken.error();
    if (next->Lines.empty() && taken->Lines.empty()) return own->Commit(next->Cursors);
    const completion complete = [&](bool ownPart) -> Error {
      if (ownPart) return own->Commit(next->Cursors);
      for (const auto& name : taken->Names) {
        if (Error removed = spool->Remove(name)) return removed;
      }
      return Error();
    };
    if (Error shared = shareApart(ctx, pharmacy, next->Lines, complete, taken->Lines)) return shared;
  }
  return Error();
}

Error logSharing::shareApart(const Context& ctx, const tenant::ID& pharmacy,
                             const std::vector<logshipping::Line>& ownLines, const completion& complete,
                             const std::vector<logshipping::Line>& spoolLines) const {
  std::vector<logshipping::Line> batch = ownLines;
  batch.insert(batch.end(), spoolLines.begin(), spoolLines.end());
  Error err = share(ctx, pharmacy, batch);
  if (err && !refusedBatch(err)) return err;
  if (err && !ownLines.empty() && !spoolLines.empty()) {
    for (const bool ownPart : {true, false}) {
      const auto& part = ownPart ? ownLines : spoolLines;
      if (Error again = share(ctx, pharmacy, part)) {
        if (!refusedBatch(again)) return again;
        log.Warn(kRefusedWarning, log::Int("lines", static_cast<std::int64_t>(part.size())), log::Err(again));
      }
      if (Error done = complete(ownPart)) return done;
    }
    return Error();
  }
  if (err) log.Warn(kRefusedWarning, log::Int("lines", static_cast<std::int64_t>(batch.size())), log::Err(err));
  return errors::Join({complete(true), complete(false)});
}

Error logSharing::share(const Context& ctx, const tenant::ID& pharmacy,
                        const std::vector<logshipping::Line>& lines) const {
  auto list = accounts(ctx, pharmacy);
  if (!list) return list.error();
  const auto wire = wireLines(lines);
  return askEachWorkstation<logShareAccount>(ctx, *list, [&](logShareAccount& account) -> Error {
    auto taken = account.ShareLogs(ctx, pharmacy, wire);
    return taken ? Error() : taken.error();
  });
}

void logSharing::ServeLogs(http::ResponseWriter& w, http::Request& r, const networkpairing::Device& device) {
  const Context& ctx = r.Context();
  auto bound = scope ? scope(ctx) : Result<std::optional<tenant::ID>>(std::nullopt);
  if (!bound || !*bound) {
    response::Error(
        w, bound ? apperr::New("internal.unavailable") : apperr::New("internal.unavailable").Wrap(bound.error()));
    return;
  }
  const tenant::ID& pharmacy = **bound;
  auto [on, err] = sharing(ctx, pharmacy);
  if (err) {
    response::Error(w, apperr::New("internal.error").Wrap(err));
    return;
  }
  if (!on) {
    response::Error(w, apperr::New("resource.conflict"));
    return;
  }
  auto body = r.ReadAll(kLogIntakeMaxBody);
  std::vector<uploadedLine> uploaded;
  Error decoded = body ? json::Unmarshal(*body, uploaded) : body.error();
  if (decoded) {
    response::Error(w, apperr::New("request.malformed_json").Wrap(decoded));
    return;
  }
  const time::Time received = now->Now();
  std::vector<logshipping::Line> kept;
  std::int64_t bytes = 0;
  for (const auto& u : uploaded) {
    if ((u.source != "veltrano" && u.source != "activity") || u.text.empty()) continue;
    std::string text = logshipping::Clip(u.text);
    if (static_cast<int>(kept.size()) >= logshipping::kMaxBatchLines ||
        bytes + static_cast<std::int64_t>(text.size()) > logshipping::kMaxBatchBytes) {
      break;
    }
    bytes += static_cast<std::int64_t>(text.size());
    kept.push_back({device.InstanceID, u.source, lineTime(u.at, received), std::move(text)});
  }
  if (!kept.empty()) {
    if (Error put = spool->Put(kept)) {
      response::Error(w, apperr::New("internal.error").Wrap(put));
      return;
    }
  }
  response::NoContent(w);
}

periodicOptions sharedLogCycleOptions(std::shared_ptr<logSharing> sharing,
                                      std::shared_ptr<installationIdentitySource> identity,
                                      std::optional<log::Logger> logger) {
  periodicOptions o;
  o.Task = "shared logs";
  o.Interval = std::chrono::seconds(60);
  o.Timeout = std::chrono::seconds(60);
  o.Pharmacies = [identity](const Context& ctx) { return boundPharmacies(ctx, identity.get()); };
  o.Refresh = [sharing](const Context& ctx, const tenant::ID& pharmacy) { return sharing->run(ctx, pharmacy); };
  o.Log = std::move(logger);
  return o;
}

nativeLogSharing buildNativeLogSharing(std::shared_ptr<store::Store> store, const httpapi::Options& options,
                                       workstationClientBuilder build, const std::shared_ptr<updateService>& updates,
                                       const config::Config& config) {
  if (!updates || !store) return {};
  auto identity = cycleIdentitySource(options, store);
  if (!identity || config.LogDir.empty() || config.DataDir.empty()) return {};
  if (!build) build = accountservice::New;
  auto settings = repository::settings::New(store);
  auto sharing = std::make_shared<logSharing>();
  sharing->sharing = [settings](const Context& ctx, const tenant::ID& pharmacy) {
    return settings->LogSharing(ctx, pharmacy);
  };
  sharing->scope = [identity](const Context& ctx) -> Result<std::optional<tenant::ID>> {
    auto pharmacies = boundPharmacies(ctx, identity.get());
    if (!pharmacies) return Fail(pharmacies.error());
    if (pharmacies->empty()) return std::optional<tenant::ID>();
    return std::optional<tenant::ID>(pharmacies->front());
  };
  sharing->own = sharedLogTailer(config.LogDir);
  sharing->spool = logshipping::NewSpool((std::filesystem::path(config.DataDir) / kSharedLogSpoolDir).string());
  sharing->accounts = [store, identity, build](const Context& ctx, const tenant::ID& pharmacy) {
    return accountsOrFailures(pairedWorkstationAccounts(ctx, store, identity.get(), build, pharmacy));
  };
  if (options.Logger) sharing->log = *options.Logger;
  auto cycle = newPeriodicCycle(sharedLogCycleOptions(sharing, identity, options.Logger));
  return {std::move(sharing), std::move(cycle)};
}

}  // namespace veltrano::app
