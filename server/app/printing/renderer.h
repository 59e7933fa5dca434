// The print renderer: checks the pharmacy's document switches, gives plug-in labels their turn and hands
// each request to the source of its document type. It draws only the two order code sheets itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/documents/documents.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/printing/service.h"
#include "server/internal/domain/shelflife/shelflife.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

inline constexpr std::string_view kLabelSwitch = "cannabisEtikettEnabled";
inline constexpr std::string_view kProtocolSwitch = "protokollEnabled";

// A document made from the order alone: blank forms, prescriptions, invoices, confirmations and
// order-details labels.
class orderDocumentSource {
 public:
  virtual ~orderDocumentSource() = default;
  virtual Result<printing::Document> Document(const Context& ctx, const tenant::ID& pharmacy,
                                              std::string_view order) = 0;
};

class patientLabelSource {
 public:
  virtual ~patientLabelSource() = default;
  virtual Result<printing::Document> Document(const Context& ctx, const tenant::ID& pharmacy, std::string_view order,
                                              std::optional<std::int64_t> itemIndex, time::Time producedAt,
                                              const shelflife::Period& shelfLife) = 0;
};

class protocolDocumentSource {
 public:
  virtual ~protocolDocumentSource() = default;
  virtual Result<printing::Document> Document(const Context& ctx, const tenant::ID& pharmacy, std::string_view order,
                                              time::Time producedAt, const shelflife::Period& shelfLife) = 0;
};

// A document made from the whole request: carrier labels and plug-in labels.
class requestDocumentSource {
 public:
  virtual ~requestDocumentSource() = default;
  virtual Result<printing::Document> Document(const Context& ctx, const tenant::ID& pharmacy,
                                              const printing::Request& request) = 0;
};

class pluginLabelSource : public requestDocumentSource {
 public:
  // Whether a plug-in declares a label of this type.
  virtual bool Has(documents::Type type) const = 0;
};

using documentSwitches =
    std::function<Result<repository::settings::DocumentSwitches>(const Context& ctx, const tenant::ID& pharmacy)>;

// Every source may be absent; a request whose source is absent is "internal.not_implemented".
class printRenderer final : public printing::Renderer {
 public:
  std::shared_ptr<orderDocumentSource> blank;
  std::shared_ptr<orderDocumentSource> unweighed;
  std::shared_ptr<patientLabelSource> labels;
  std::shared_ptr<orderDocumentSource> prescriptions;
  std::shared_ptr<orderDocumentSource> invoices;
  std::shared_ptr<orderDocumentSource> confirmations;
  std::shared_ptr<orderDocumentSource> orderDetails;
  std::shared_ptr<protocolDocumentSource> filed;
  std::shared_ptr<requestDocumentSource> shipping;
  std::shared_ptr<pluginLabelSource> plugins;
  documentSwitches switches;

  Result<printing::Document> Render(const Context& ctx, const tenant::ID& pharmacy,
                                    const printing::Request& request) override;

  // "document.switched_off" when the pharmacy has switched labels (type 1) or protocols (type 2) off.
  [[nodiscard]] Error switchedOff(const Context& ctx, const tenant::ID& pharmacy, documents::Type type) const;

 private:
  Result<printing::Document> byType(const Context& ctx, const tenant::ID& pharmacy, const printing::Request& request);
  Result<printing::Document> protocol(const Context& ctx, const tenant::ID& pharmacy, const printing::Request& request);
};

// The one-page code sheets of an order: Code 128 of the order text, QR of "VELTRANO:ORDER:" and the
// order in upper case.
Result<printing::Document> orderBarcodeSheet(std::string_view order);
Result<printing::Document> orderQRSheet(std::string_view order);

}  // namespace veltrano::app
