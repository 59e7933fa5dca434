// The pharmacy's settings and stored product types as the document sources read them.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "server/app/documents/orderdocs.h"
#include "server/app/documents/sources.h"
#include "server/internal/domain/products/service.h"
#include "server/internal/repository/products/products.h"
#include "server/internal/repository/settings/settings.h"

namespace veltrano::app {

// Lets the document sources and the product gate read the settings through one object, each by its
// own narrow interface. It holds nothing but the repository and asks it anew on each call, so it
// has no copy of a setting that could grow old.
class settingsDocumentSources final : public letterheadSource,
                                      public templateSource,
                                      public protocolDetailsSource,
                                      public prescriptionMarkSource,
                                      public products::DocumentRequirement {
 public:
  // The repository must not be null, since the methods use it unchecked; openProductTypes makes
  // this object only when it has settings.
  explicit settingsDocumentSources(std::shared_ptr<repository::settings::Repository> settings)
      : settings_(std::move(settings)) {}
  Result<repository::settings::Letterhead> Letterhead(const Context& ctx, const tenant::ID& pharmacy) const override {
    return settings_->Letterhead(ctx, pharmacy);
  }
  // Value and error come back side by side, unlike in a Result, so a caller has to look at the
  // error itself.
  std::pair<protocoltemplates::Templates, Error> ProtocolTemplates(const Context& ctx,
                                                                   const tenant::ID& pharmacy) const override {
    return settings_->ProtocolTemplates(ctx, pharmacy);
  }
  std::pair<repository::settings::ProtocolDetails, Error> ProtocolDetails(const Context& ctx,
                                                                          const tenant::ID& pharmacy) const override {
    return settings_->ProtocolDetails(ctx, pharmacy);
  }
  Result<std::string> PrescriptionWatermark(const Context& ctx, const tenant::ID& pharmacy) override {
    return settings_->PrescriptionWatermark(ctx, pharmacy);
  }
  Result<bool> RequireReleasedProductTypes(const Context& ctx, const tenant::ID& pharmacy) override {
    // The repository answers with a pair, the gate expects a Result. The error is tested first: a
    // pair of false and an error becomes a failure, not the answer that no release is required.
    auto [required, err] = settings_->RequireReleasedProductTypes(ctx, pharmacy);
    if (err) return Fail(err);
    return required;
  }

 private:
  std::shared_ptr<repository::settings::Repository> settings_;
};

// Shows the documents only the listing of the product type repository, so they cannot change a
// type through it.
class productTypeRecords final : public productTypeSource {
 public:
  explicit productTypeRecords(std::shared_ptr<repository::products::ProductTypeRepository> repo)
      : repo_(std::move(repo)) {}
  Result<std::vector<products::ProductType>> List(const Context& ctx, const tenant::ID& pharmacy) const override {
    return repo_->List(ctx, pharmacy);
  }

 private:
  std::shared_ptr<repository::products::ProductTypeRepository> repo_;
};

}  // namespace veltrano::app
