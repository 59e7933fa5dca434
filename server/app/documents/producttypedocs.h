// The one-time documents of a Defektur product type (plausibility check, production instruction,
// inspection instruction) from the stored type, the pharmacy's letterhead and its saved wording, printed
// only while the type is open or its release verifies.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/documents/sources.h"
#include "server/internal/documents/extract/extract.h"
#include "server/internal/documents/producttype/producttype.h"
#include "server/internal/domain/products/products.h"
#include "server/internal/domain/products/release.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/protocoltemplates/protocoltemplates.h"
#include "server/internal/repository/settings/letterhead.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

inline constexpr std::string_view kProductTypeWordingUnread = "app: the pharmacy's § 7/§ 8 wording could not be read";

// The generators, replaceable so that a test sees what they are handed.
struct productTypeGenerators {
  std::function<std::string(const documents::producttype::Options&)> Plausibility =
      documents::producttype::PlausibilityCheck;
  std::function<std::string(const documents::producttype::Options&)> Production =
      documents::producttype::ProductionInstruction;
  std::function<std::string(const documents::producttype::Options&)> Inspection =
      documents::producttype::InspectionInstruction;
  std::function<std::string(const documents::extract::Run&, const documents::extract::Options&)> ExtractProduction =
      documents::extract::ProductionInstruction;
};

// The file name of a kind ("pruefanweisung"); empty for a kind without document.
std::string_view productTypeDocumentName(products::DocumentKind kind);

// Immutable after construction; templates and loc may be absent (no zone means UTC here).
class productTypeDocuments final : public httpapi::ProductTypeDocumentRenderer {
 public:
  std::shared_ptr<const letterheadSource> letterhead;
  std::shared_ptr<const templateSource> templates;
  products::Verifiers verify;
  std::optional<time::Zone> loc;
  productTypeGenerators generators;

  Result<httpapi::ProductTypeDocument> Document(const Context& ctx, const tenant::ID& pharmacy,
                                                const products::ProductType& type,
                                                products::DocumentKind kind) override;

  protocoltemplates::Templates wording(const Context& ctx, const tenant::ID& pharmacy) const;
  documents::extract::Run runOf(const products::ProductType& type) const;
  documents::extract::Options extractOptionsOf(const products::ProductType& type,
                                               const repository::settings::Letterhead& head,
                                               const protocoltemplates::Templates& texts,
                                               std::string_view documentNumber) const;
  documents::producttype::Options optionsOf(const products::ProductType& type,
                                            const repository::settings::Letterhead& head,
                                            const protocoltemplates::InspectionTemplate& group,
                                            std::string_view documentNumber) const;
  std::optional<documents::producttype::Approval> productTypeApprovalOf(const products::ProductType& type) const;
  std::optional<documents::extract::Release> extractReleaseOf(const products::ProductType& type) const;
  // "05.03.2025" in the zone; "" for the zero time.
  std::string productTypeDateOf(time::Time t) const;
  time::Zone zone() const { return loc.value_or(time::Zone::UTC()); }
};

}  // namespace veltrano::app
