// The carrier clients: PartnerShipments books DHL parcels through the partner platform's shipment
// endpoint, Simulator invents visibly simulated labels, ClientFor chooses one by connection kind and
// LabelFetcher downloads label documents over the secured transport. One request gives one Label or
// one error; an ambiguous answer is an unconfirmed label, never an error, so that it can be recovered.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/shipping/coordinator.h"
#include "server/internal/domain/shipping/recovery.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/platform/transport/transport.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::carrier {

inline const Error kErrShopRefused = errors::New("carrier: the shop refused the request; nothing was created");
inline const Error kErrActiveShipment =
    errors::New("carrier: the order already has an active shipment, or one is being created");
inline const Error kErrCarrierDeclined = errors::New("carrier: the carrier declined the shipment");
inline const Error kErrDryRun = errors::New("carrier: dry run — the shipment request was built and not sent");
inline const Error kErrNoOrder = errors::New("carrier: the request names no order");
inline const Error kErrNoService = errors::New("carrier: nobody decided which service to create");
inline const Error kErrWeight = errors::New("carrier: the parcel weight is not one a carrier prices");
inline const Error kErrLabelNotServed = errors::New("carrier: the label document was not served");

// Parcel weights a carrier prices, in grams.
inline constexpr std::int64_t kMinWeightGrams = 1;
inline constexpr std::int64_t kMaxWeightGrams = 70000;
// One label download: its time limit, largest size and redirects.
inline constexpr auto kLabelFetchTimeout = std::chrono::seconds(15);
inline constexpr std::int64_t kMaxLabelBytes = 10 << 20;
inline constexpr int kLabelRedirects = 5;
// The longest logged refusal reason and details, in characters.
inline constexpr std::size_t kMaxReasonRunes = 300;
inline constexpr std::size_t kMaxDetailsRunes = 1500;

enum class Kind : std::uint8_t { kSimulated = 1, kPartnerAPI = 2 };
// "simulated", "partner-api"; empty for other values.
std::string String(Kind k);

// What the simulator acts out for an order.
enum class Fault : std::uint8_t {
  kNone = 0,
  kRefused = 1,
  kAnswerLost = 2,
  kNoDocument = 3,
  kUnprintableDocument = 4,
  kDocumentElsewhere = 5,
};
// "none", "refused", "answer_lost", "no_document", "unprintable_document", "document_elsewhere".
std::string String(Fault f);

// The shop's shipment request: every answer status comes back with its body; an error either carries
// the not-sent mark (the request certainly did not leave) or means it may have left.
class ShipmentEndpoint {
 public:
  virtual ~ShipmentEndpoint() = default;
  virtual Result<shop::ShipmentAnswer> CreateShipment(const Context& ctx, const tenant::ID& pharmacy,
                                                      std::string_view number, std::string body) const = 0;
};

// True when err certainly never left this server.
bool NotSent(const Error& err);

using Clock = std::function<time::Time()>;
using FaultFunc = std::function<Fault(std::string_view order)>;
using SerialFunc = std::function<std::uint64_t()>;

// The checks both clients make before anything else; answers whether the service is express.
Result<bool> classifyRequest(const Context& ctx, const tenant::ID& pharmacy, const shipping::CarrierRequest& req);

// The shipment request body.
Result<std::string> shipmentBody(const shipping::CarrierRequest& req, bool express);

// The logged texts of a refusal answer.
std::string refusalReason(std::string_view answer);
// The answer's member names in their order (never their values), when it holds one besides "error",
// "message" and "statusCode".
std::string refusalDetails(std::string_view answer);
// White space and control runs as one space, trimmed, cut to limit characters followed by "…".
std::string oneLogLine(std::string_view text, std::size_t limit);

// Label documents from the address a shipment answer names.
class LabelFetcher final : public shipping::LabelFetcher {
 public:
  explicit LabelFetcher(std::shared_ptr<transport::Transport> client) : client(std::move(client)) {}
  Result<std::string> FetchLabel(const Context& ctx, const std::string& address) override;

  std::shared_ptr<transport::Transport> client;
};

class PartnerShipments final : public shipping::CarrierClient {
 public:
  PartnerShipments(std::shared_ptr<ShipmentEndpoint> endpoint, std::shared_ptr<shipping::LabelFetcher> documents,
                   Clock now, bool dryRun)
      : endpoint(std::move(endpoint)), documents(std::move(documents)), now(std::move(now)), dryRun(dryRun) {}

  Result<shipping::Label> CreateLabel(const Context& ctx, const tenant::ID& pharmacy,
                                      const shipping::CarrierRequest& request) override;
  bool DryRun() const { return dryRun; }

  std::shared_ptr<ShipmentEndpoint> endpoint;
  std::shared_ptr<shipping::LabelFetcher> documents;  // may be absent
  Clock now;
  bool dryRun = false;

 private:
  shipping::Label readAnswer(const Context& ctx, const std::string& order, std::string_view body) const;
};

class Simulator final : public shipping::CarrierClient {
 public:
  Result<shipping::Label> CreateLabel(const Context& ctx, const tenant::ID& pharmacy,
                                      const shipping::CarrierRequest& request) override;

  Clock now;
  SerialFunc serial;
  FaultFunc fault;
};

// Without serial a counter from 1; without fault every order gets "none".
Result<std::shared_ptr<Simulator>> NewSimulator(Clock clock, SerialFunc serial, FaultFunc fault);

// The simulated label page of one request and tracking number.
std::string simulatedLabel(const shipping::CarrierRequest& req, const std::string& tracking, bool express);

// The client for a connection kind; none and no error for a blank kind.
Result<std::shared_ptr<shipping::CarrierClient>> ClientFor(std::string_view kind,
                                                           std::shared_ptr<ShipmentEndpoint> endpoint, bool dryRun,
                                                           std::shared_ptr<shipping::LabelFetcher> documents,
                                                           Clock clock, FaultFunc fault);

}  // namespace veltrano::carrier
