#include "server/app/areas/product_types.h"

#include <utility>

#include "server/app/documents/producttypedocs.h"
#include "server/internal/httpapi/producttypes.h"
#include "server/internal/integrations/release/signer.h"
#include "server/internal/repository/products/products.h"

namespace veltrano::app {
namespace {

// The settings as the product-type documents and the gate read them.
class settingsTypeSources final : public letterheadSource, public templateSource, public products::DocumentRequirement {
 public:
  explicit settingsTypeSources(std::shared_ptr<repository::settings::Repository> settings)
      : settings_(std::move(settings)) {}
  Result<repository::settings::Letterhead> Letterhead(const Context& ctx, const tenant::ID& pharmacy) const override {
    return settings_->Letterhead(ctx, pharmacy);
  }
  std::pair<protocoltemplates::Templates, Error> ProtocolTemplates(const Context& ctx,
                                                                   const tenant::ID& pharmacy) const override {
    return settings_->ProtocolTemplates(ctx, pharmacy);
  }
  Result<bool> RequireReleasedProductTypes(const Context& ctx, const tenant::ID& pharmacy) override {
    auto [required, err] = settings_->RequireReleasedProductTypes(ctx, pharmacy);
    if (err) return Fail(err);
    return required;
  }

 private:
  std::shared_ptr<repository::settings::Repository> settings_;
};

}  // namespace

products::Verifiers productTypeVerifiers(const integrations& rec) {
  products::Verifiers v;
  if (!rec.release || !rec.release->Signer) return v;
  auto internal = release::NewProductTypeVerifier(rec.release->Signer);
  if (!internal) return v;
  v.Internal = *internal;
  if (auto qes = release::NewProductTypeQESVerifier(rec.release->Signer)) v.QES = *qes;
  return v;
}

Result<productTypeArea> openProductTypes(std::shared_ptr<store::Store> store, const integrations& rec,
                                         std::shared_ptr<repository::settings::Repository> settings,
                                         std::shared_ptr<httpapi::ProductTypeDocumentSender> printer,
                                         std::shared_ptr<time::Clock> clock, std::optional<time::Zone> zone) {
  auto repo = std::make_shared<repository::products::ProductTypeRepository>(store);
  const products::Verifiers verifiers = productTypeVerifiers(rec);
  std::shared_ptr<release::Signer> signer = rec.release ? rec.release->Signer : nullptr;
  auto types = products::NewTypeService(repo, signer, verifiers, zone);
  if (!types) return Fail(types.error());
  std::shared_ptr<settingsTypeSources> sources;
  if (settings) sources = std::make_shared<settingsTypeSources>(settings);

  productTypeArea out;
  if (signer && sources) {
    auto gate = products::NewGate(*types, sources);
    if (!gate) return Fail(gate.error());
    out.gate = *gate;
  }
  auto domain = std::make_shared<httpapi::productTypeDomain>(*types);
  out.deps.Types = domain;
  out.deps.QES = domain;
  if (rec.approves && rec.release) {
    out.deps.Approvals = rec.release->Approver;
    out.deps.Throttle = rec.release->Throttle;
  }
  auto documents = std::make_shared<productTypeDocuments>();
  documents->letterhead = sources;
  documents->templates = sources;
  documents->verify = verifiers;
  documents->loc = zone;
  out.deps.Documents = documents;
  out.deps.Printer = std::move(printer);
  out.deps.Now = std::move(clock);
  return out;
}

}  // namespace veltrano::app
