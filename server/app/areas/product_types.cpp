/*
 * Puts together the product-type area from the store, the settings and the release integration.
 * The verifiers are made first, because the type service and the type documents both use them. The
 * type service follows, then the gate over it, and last the dependencies of the HTTP routes. A
 * missing signer or missing settings only leaves parts out, while a type service or gate that
 * cannot be made fails the whole area.
 */
#include "server/app/areas/product_types.h"

#include <utility>

#include "server/app/areas/settings_sources.h"
#include "server/app/documents/producttypedocs.h"
#include "server/internal/httpapi/producttypes.h"
#include "server/internal/integrations/release/signer.h"
#include "server/internal/repository/products/products.h"
#include "server/internal/repository/restoredreleases/restoredreleases.h"

namespace veltrano::app {

products::Verifiers productTypeVerifiers(const integrations& rec, const std::shared_ptr<store::Store>& store) {
  products::Verifiers v;
  if (!rec.release || !rec.release->Signer) return v;
  auto internal = release::NewProductTypeVerifier(rec.release->Signer);
  // Returns before Restored is set, so restored attestations never stand without an internal
  // verifier.
  if (!internal) return v;
  v.Internal = *internal;
  if (auto qes = release::NewProductTypeQESVerifier(rec.release->Signer)) v.QES = *qes;
  // The one table of this store, which the batch releases and the restore share.
  v.Restored = repository::restoredreleases::For(store);
  return v;
}

Result<productTypeArea> openProductTypes(std::shared_ptr<store::Store> store, const integrations& rec,
                                         std::shared_ptr<repository::settings::Repository> settings,
                                         std::shared_ptr<httpapi::ProductTypeDocumentSender> printer,
                                         std::shared_ptr<time::Clock> clock, std::optional<time::Zone> zone) {
  auto repo = std::make_shared<repository::products::ProductTypeRepository>(store);
  const products::Verifiers verifiers = productTypeVerifiers(rec, store);
  // May be null; the type service is made all the same, and only the gate below depends on the
  // signer.
  std::shared_ptr<release::Signer> signer = rec.release ? rec.release->Signer : nullptr;
  auto types = products::NewTypeService(repo, signer, verifiers, zone);
  if (!types) return Fail(types.error());
  std::shared_ptr<settingsDocumentSources> sources;
  // Stays null without settings, and the documents then get neither a letterhead nor a template
  // source.
  if (settings) sources = std::make_shared<settingsDocumentSources>(settings);

  productTypeArea out;
  if (signer && sources) {
    auto gate = products::NewGate(*types, sources);
    if (!gate) return Fail(gate.error());
    out.gate = *gate;
  }
  // One object serves both the type routes and the qualified signature routes, so both work on the
  // same type service.
  auto domain = std::make_shared<httpapi::productTypeDomain>(*types);
  out.deps.Types = domain;
  out.deps.QES = domain;
  // An open release is not enough: unless rec.approves is set, both the approver and its throttle
  // stay empty.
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
