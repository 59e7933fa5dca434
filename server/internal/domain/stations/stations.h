// Rooms, their fixed profiles and the closed vocabularies of the pharmacy's work areas; stations (the
// workstations the server knows) with their identifiers, labels and registration; and the error records
// of the package. Pure code apart from the repositories that callers hand in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::stations {

// ---- Closed vocabularies ----

// Wrapped by every parser of a room, document, channel or other closed vocabulary of the package.
inline const Error kErrOutsideVocabulary = errors::New("stations: value outside the closed vocabulary");

// A work area of the pharmacy; 0 is no room, values above 6 are not rooms.
enum class Room : std::uint8_t {
  kNone = 0,
  kOffice = 1,
  kQuickPrint = 2,
  kBatchPrint = 3,
  kFilling = 4,
  kShipping = 5,
  kPickup = 6,
};

// A document printed for an order; 6 is not used.
enum class Document : std::uint8_t {
  kLabel = 1,
  kProtocol = 2,
  kPrescription = 3,
  kInvoice = 4,
  kDHL = 5,
  kOrderConfirmation = 7,
  kOrderDetailsLabel = 8,
};

// How an order of a room inbox reaches the customer (numbered unlike orders::Channel).
enum class Channel : std::uint8_t {
  kUnknown = 0,
  kPickup = 1,
  kShipping = 2,
};

// When the filling room prints an order's labels.
class LabelPrint {
 public:
  LabelPrint() = default;
  explicit LabelPrint(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  bool IsZero() const { return text_.empty(); }

  friend bool operator==(const LabelPrint&, const LabelPrint&) = default;

 private:
  std::string text_;
};

inline const LabelPrint kLabelPrintOff{"off"};
inline const LabelPrint kLabelPrintAfter{"after"};
inline const LabelPrint kLabelPrintBefore{"before"};
inline const LabelPrint kLabelPrintPerItem{"per-item"};

// The names; empty for a value outside the table.
std::string String(Room r);
std::string String(Document d);
std::string String(Channel c);

// Exact, case-sensitive matches of a name; failures wrap kErrOutsideVocabulary.
Result<Room> ParseRoom(std::string_view name);
Result<Document> ParseDocument(std::string_view name);
Result<Channel> ParseChannel(std::string_view name);
// One of the four moments; a plain error otherwise.
Result<LabelPrint> ParseLabelPrint(std::string_view text);

// The six rooms in order.
std::vector<Room> Rooms();
// The seven documents in the order rooms and print policies present them.
std::vector<Document> Documents();

// ---- Mail step settings ----

struct DeliveryTemplate {
  std::string Delivery;  // the delivery method as the order names it
  std::string TemplateID;

  friend bool operator==(const DeliveryTemplate&, const DeliveryTemplate&) = default;
};

struct MailTemplates {
  std::string Default;  // for every delivery without a template of its own
  std::vector<DeliveryTemplate> ByDelivery;

  // The template of the first entry whose delivery has the key of delivery; Default when none has or
  // the delivery has no key.
  std::string For(std::string_view delivery) const;

  friend bool operator==(const MailTemplates&, const MailTemplates&) = default;
};

struct MailDefault {
  bool SendMail = false;
  bool SendBcc = false;
  std::optional<MailTemplates> Templates;  // absent when none is chosen

  friend bool operator==(const MailDefault&, const MailDefault&) = default;
};

// For of templates that may be absent; absent ones choose no template.
std::string TemplateFor(const std::optional<MailTemplates>& templates, std::string_view delivery);

// ---- Room queries (0 and values outside the table answer as an empty profile) ----

// Statuses whose orders the room's inbox lists.
std::vector<orders::Status> InboxStatuses(Room r);
bool HandlesOrders(Room r);
// The production status the room's work brings an order to, when it has one.
std::optional<orders::Status> TargetStatus(Room r);
// Every room may print every document.
bool OffersDocument(Room r, Document d);
bool OffersStatus(Room r, orders::Status s);
bool OffersIntakeApproval(Room r);
std::vector<std::string> CompletionActions(Room r);
// The statuses an action may set, ascending; absent (unlike an empty list) for an action the room lacks.
std::optional<std::vector<orders::Status>> CompletionTargets(Room r, std::string_view action);
std::vector<std::string> MailSteps(Room r);
bool MailStepChoosesTemplate(Room r, std::string_view step);
bool MailStepByDelivery(Room r, std::string_view step);
bool OffersLabelPrint(Room r);
bool OffersPluginDocuments(Room r);
bool OffersSkipConfirmation(Room r);
bool OffersBulkSkipConfirmation(Room r);

// ---- Station identifiers ----

inline constexpr std::size_t kMaxStationIDBytes = 128;
inline constexpr std::size_t kMaxLabelBytes = 240;

class StationID;
Result<StationID> ParseStationID(std::string_view text);

// A station identifier: 1 to 128 bytes of a-z, 0-9, "-" and "_", not starting with "-" or "_". The
// zero value means no station.
class StationID {
 public:
  StationID() = default;

  const std::string& String() const { return v_; }
  bool IsZero() const { return v_.empty(); }

  friend bool operator==(const StationID&, const StationID&) = default;
  friend auto operator<=>(const StationID&, const StationID&) = default;

 private:
  explicit StationID(std::string v) : v_(std::move(v)) {}
  friend Result<StationID> ParseStationID(std::string_view text);

  std::string v_;
};

// ---- Errors ----

inline constexpr std::string_view kCodeRequired = "validation.required";
inline constexpr std::string_view kCodeTooLong = "validation.too_long";
inline constexpr std::string_view kCodeOutOfRange = "validation.out_of_range";
inline constexpr std::string_view kCodeMalformed = "validation.malformed";
inline constexpr std::string_view kCodePrintSettingEnforced = "station.print_setting_enforced";
inline constexpr std::string_view kCodeStationUnknown = "print.station_unknown";
inline constexpr std::string_view kCodeRoomHasNoInbox = "station.room_has_no_inbox";
inline constexpr std::string_view kCodeRoomOffersNoSuchDocument = "station.room_offers_no_such_document";
inline constexpr std::string_view kCodeRoomOffersNoSuchStatus = "station.room_offers_no_such_status";

// A refused input; Code is the contract, the message is for logs.
class ValidationError final : public ErrorNode {
 public:
  std::string Code;
  std::string Field;  // the wire name of the field
  std::string Value;  // the offending input, where one is given
  std::int64_t Limit = 0;
  std::int64_t Min = 0;
  std::int64_t Max = 0;

  ValidationError() = default;
  ValidationError(std::string_view code, std::string_view field) : Code(code), Field(field) {}

  std::string Message() const override;
  std::string TypeName() const override { return "*stations.ValidationError"; }

  operator veltrano::Error() const { return MakeError<ValidationError>(*this); }  // NOLINT: implicit on purpose
};

class StationError final : public ErrorNode {
 public:
  std::string Code;
  StationID Station;
  stations::Document Doc = stations::Document::kLabel;

  std::string Message() const override;
  std::string TypeName() const override { return "*stations.StationError"; }

  operator veltrano::Error() const { return MakeError<StationError>(*this); }  // NOLINT: implicit on purpose
};

class RoomError final : public ErrorNode {
 public:
  std::string Code;
  stations::Room Room = stations::Room::kNone;

  std::string Message() const override;
  std::string TypeName() const override { return "*stations.RoomError"; }

  operator veltrano::Error() const { return MakeError<RoomError>(*this); }  // NOLINT: implicit on purpose
};

// ---- Stations ----

// For identifiers checked before (stored or derived ones); stops the program on any other.
StationID MustStationID(std::string_view text);

// The identifier a label suggests; empty for a label without a usable letter or digit.
std::string SlugifyStationID(std::string_view label);

struct Station {
  StationID ID;
  std::string Label;  // trimmed, 1-240 bytes, no control characters
  stations::Room Room = stations::Room::kNone;

  friend bool operator==(const Station&, const Station&) = default;
};

// A station as submitted: an empty ID asks for a generated one.
struct Draft {
  std::string ID;
  std::string Label;
  stations::Room Room = stations::Room::kNone;
};

// Checks and names every draft; equal labels or identifiers become "x", "x-2", ... The first problem
// ends the resolution.
Result<std::vector<Station>> ResolveStations(const std::vector<Draft>& drafts);
// Resolves one draft against the registered table: an explicit identifier is taken as it is (it names
// the station to replace); a generated one is made unique against the table.
Result<Station> ResolveOne(const std::vector<Station>& registered, const Draft& draft);

// The stored station table of each pharmacy.
class Repository {
 public:
  virtual ~Repository() = default;
  // The stations in table order.
  virtual Result<std::vector<Station>> List(const Context& ctx, const tenant::ID& pharmacy) = 0;
  // In one transaction: reads the table, resolves the draft with ResolveOne, replaces the station of
  // the same identifier in place or appends it, and writes. A resolution error writes nothing.
  virtual Result<Station> Register(const Context& ctx, const tenant::ID& pharmacy, const Draft& draft) = 0;
  // Makes the table exactly the given stations in the given order.
  [[nodiscard]] virtual Error Replace(const Context& ctx, const tenant::ID& pharmacy,
                                      const std::vector<Station>& stations) = 0;
};

// The station service over the repository; it keeps no state of its own.
class Manager {
 public:
  explicit Manager(std::shared_ptr<Repository> repo);

  Result<std::vector<Station>> List(const Context& ctx, const tenant::ID& pharmacy) const;
  Result<Station> Register(const Context& ctx, const tenant::ID& pharmacy, const Draft& draft) const;
  // Resolves the whole list and replaces the table with it; no drafts empty the table.
  Result<std::vector<Station>> SaveAll(const Context& ctx, const tenant::ID& pharmacy,
                                       const std::vector<Draft>& drafts) const;

 private:
  std::shared_ptr<Repository> repo_;
};

// Who this program is at run time.
struct WorkstationIdentity {
  StationID ID;
  std::string Label;
};

struct WorkstationState {
  stations::Station Station;
};

class WorkstationRepository {
 public:
  virtual ~WorkstationRepository() = default;
  // The state bound to the identity; the binding and its station are created on first use.
  virtual Result<WorkstationState> CurrentWorkstation(const Context& ctx, const tenant::ID& pharmacy,
                                                      const WorkstationIdentity& identity) = 0;
};

// The workstation the program runs on, fixed at start-up.
class Workstation {
 public:
  Result<WorkstationState> Current(const Context& ctx, const tenant::ID& pharmacy) const;

 private:
  Workstation(std::shared_ptr<WorkstationRepository> repo, WorkstationIdentity identity)
      : repo_(std::move(repo)), identity_(std::move(identity)) {}
  friend Workstation NewWorkstation(std::shared_ptr<WorkstationRepository> repo, WorkstationIdentity identity);

  std::shared_ptr<WorkstationRepository> repo_;
  WorkstationIdentity identity_;
};

// Stops the program without a repository or an identity.
Workstation NewWorkstation(std::shared_ptr<WorkstationRepository> repo, WorkstationIdentity identity);

}  // namespace veltrano::stations
