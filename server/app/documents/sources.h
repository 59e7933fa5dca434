// What the document sources share: the reader interfaces through which they get the pharmacy's master
// data, wording, logo and patient-name corrections, and the helpers that several sources use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/documents/documents.h"
#include "server/internal/documents/label/label.h"
#include "server/internal/documents/page/page.h"
#include "server/internal/documents/pngdecode/pngdecode.h"
#include "server/internal/documents/protocol/protocol.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/printing/blank/blank.h"
#include "server/internal/domain/products/products.h"
#include "server/internal/domain/weighing/record.h"
#include "server/internal/httpapi/orderdetails.h"
#include "server/internal/protocoltemplates/protocoltemplates.h"
#include "server/internal/repository/settings/letterhead.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The pharmacy's letterhead; served by the settings repository.
class letterheadSource {
 public:
  virtual ~letterheadSource() = default;
  virtual Result<repository::settings::Letterhead> Letterhead(const Context& ctx, const tenant::ID& pharmacy) const = 0;
};

// The pharmacy's protocol wording; the answer beside an error is the defaults, never to be used.
class templateSource {
 public:
  virtual ~templateSource() = default;
  virtual std::pair<protocoltemplates::Templates, Error> ProtocolTemplates(const Context& ctx,
                                                                           const tenant::ID& pharmacy) const = 0;
};

class protocolDetailsSource {
 public:
  virtual ~protocolDetailsSource() = default;
  virtual std::pair<repository::settings::ProtocolDetails, Error> ProtocolDetails(const Context& ctx,
                                                                                  const tenant::ID& pharmacy) const = 0;
};

class productTypeSource {
 public:
  virtual ~productTypeSource() = default;
  virtual Result<std::vector<products::ProductType>> List(const Context& ctx, const tenant::ID& pharmacy) const = 0;
};

// Whether the installation is a demonstration.
using installationKind = std::function<Result<bool>(const Context& ctx)>;

class patientNameSource {
 public:
  virtual ~patientNameSource() = default;
  virtual Result<orders::PatientNameCorrection> Current(const Context& ctx, const tenant::ID& pharmacy,
                                                        const orders::OrderNumber& order) const = 0;
};

// The pharmacy's logo decoded for labels; none when there is none or it cannot be drawn. Never fails.
class labelLogoSource {
 public:
  virtual ~labelLogoSource() = default;
  virtual std::shared_ptr<const documents::pngdecode::Image> LabelLogo(const Context& ctx,
                                                                       const tenant::ID& pharmacy) = 0;
};

// The pharmacy lines of labels and imprints.
documents::label::Pharmacy labelPharmacy(const repository::settings::Letterhead& letterhead);

// The pharmacy block of protocols: name and address only.
documents::page::Pharmacy pharmacyPage(const repository::settings::Letterhead& letterhead);

inline constexpr std::string_view kUnnamedPharmacyMessage =
    "app: the pharmacy has no name in its master data; documents that must name it are refused";

// Warns once per pharmacy in the life of the process that it has no name; document names what was
// refused.
void noteUnnamedPharmacy(const Context& ctx, const tenant::ID& pharmacy, std::string_view document);

// Notes the pharmacy and answers "document.pharmacy_unnamed" for the type.
Error pharmacyUnnamed(const Context& ctx, const tenant::ID& pharmacy, documents::Type type);

std::string firstNonEmptyString(std::initializer_list<std::string_view> texts);

// The given zone, else the process's local one.
time::Zone zoneOrLocal(const std::optional<time::Zone>& zone);

// RFC 3339 in zone with whole seconds ("Z" at offset 0); "" for the zero time.
std::string filedInstantOf(time::Time t, const time::Zone& zone);

// The pharmacy's saved wording; the built-in defaults without a source or when it cannot be read.
protocoltemplates::Templates savedProtocolTemplates(
    const Context& ctx, const templateSource* source, const tenant::ID& pharmacy,
    std::string_view unreadMessage = "app: the pharmacy's protocol wording could not be read");

// The signature block a protocol prints for the release; none for an unreleased record.
std::optional<documents::protocol::Signature> filedSignatureOf(const weighing::Release& release,
                                                               const time::Zone& zone);

// The total of the lines in grams, summed in whole milligrams; none without lines.
std::optional<double> blankTotalGrams(std::span<const printing::blank::Line> lines);

// A positive finite factor written with a decimal point or comma; absent otherwise.
std::optional<double> correctionFactorOrNil(std::string_view text);

struct orderTotal {
  double Euros = 0;
  bool Known = false;
};

// The order's value in euros rounded to the cent; unknown unless every item has an amount above 0 and a
// price of at least 0.
orderTotal orderValue(std::span<const httpapi::OrderItemView> items);

}  // namespace veltrano::app
