// How old the pharmacy's prescriptions and catalogue are. No request is made.
#include "server/internal/integrations/telemedicine/session.h"
#include "server/internal/integrations/telemedicine/zerediva.h"

namespace veltrano::telemedicine {

template <class Row>
Result<std::vector<time::Time>> Zerediva::fetchTimes(
    const Context& ctx, const tenant::ID& tenant, std::string_view label,
    const std::function<Result<RowSnapshot<Row>>(const sourceid::Digest&)>& load,
    const std::function<time::Time(zeredivaSession&)>& held) {
  if (tenant.Validate()) return Fail(kErrPharmacyRequired);
  if (Error err = ctx.Err()) return Fail(err);
  std::vector<time::Time> out;
  if (!opts_.Snapshots) {
    std::shared_ptr<zeredivaSession> s;
    {
      std::lock_guard lock(mu_);
      if (auto it = sessions_.find(tenant); it != sessions_.end()) s = it->second;
    }
    if (s) {
      if (const time::Time at = held(*s); !at.IsZero()) out.push_back(at);
    }
    return out;
  }
  auto creds = credentials(ctx, tenant);
  if (!creds) return Fail(creds.error());
  auto key = opts_.SourceKey(ctx, tenant);
  if (!key) return Fail(snapshotFailure(key.error()));
  auto stored = load(sourceid::Sum(key->View(), label, {creds->Host, creds->Email, creds->Password}));
  if (!stored) return Fail(snapshotFailure(stored.error()));
  if (stored->Stored && !stored->FetchedAt.IsZero()) out.push_back(stored->FetchedAt);
  return out;
}

Result<std::vector<time::Time>> Zerediva::PrescriptionFetchTimes(const Context& ctx, const tenant::ID& tenant) {
  return fetchTimes<prescriptions::Prescription>(
      ctx, tenant, kPrescriptionLabel,
      [&](const sourceid::Digest& d) { return opts_.Snapshots->LoadPrescriptions(ctx, tenant, d); },
      [](zeredivaSession& s) { return s.heldPrescriptionRows().second; });
}

Result<std::vector<time::Time>> Zerediva::CatalogueFetchTimes(const Context& ctx, const tenant::ID& tenant) {
  return fetchTimes<prescriptions::CatalogProduct>(
      ctx, tenant, kCatalogueLabel,
      [&](const sourceid::Digest& d) { return opts_.Snapshots->LoadCatalogue(ctx, tenant, d); },
      [](zeredivaSession& s) { return s.heldCatalogue().second; });
}

std::vector<time::Time> Zerediva::FetchTimes(const tenant::ID& tenant) {
  auto times = PrescriptionFetchTimes(Context(), tenant);
  return times ? std::move(*times) : std::vector<time::Time>{};
}

}  // namespace veltrano::telemedicine
