/*
 * Translates the station enums to and from their text names. One table per enum serves both
 * directions, so String and the matching Parse function cannot drift apart, and the lists from
 * Rooms and Documents follow the table order. A new value needs a row here to be printed, parsed
 * or listed.
 */
#include <array>
#include <utility>

#include "server/internal/domain/stations/stations.h"

namespace veltrano::stations {
namespace {

// Room::kNone has no row: it prints as an empty string, ParseRoom refuses the empty string, and
// Rooms leaves it out.
constexpr std::array<std::pair<Room, std::string_view>, 6> kRoomNames = {{
    {Room::kOffice, "office"},
    {Room::kQuickPrint, "quick-print"},
    {Room::kBatchPrint, "batch-print"},
    {Room::kFilling, "filling"},
    {Room::kShipping, "shipping"},
    {Room::kPickup, "pickup"},
}};

// In presentation order.
constexpr std::array<std::pair<Document, std::string_view>, 7> kDocumentNames = {{
    {Document::kLabel, "label"},
    {Document::kOrderDetailsLabel, "order-details-label"},
    {Document::kProtocol, "protocol"},
    {Document::kPrescription, "prescription"},
    {Document::kInvoice, "invoice"},
    {Document::kOrderConfirmation, "order-confirmation"},
    {Document::kDHL, "dhl"},
}};

// The unknown channel has a name of its own, so it survives being printed and parsed again.
constexpr std::array<std::pair<Channel, std::string_view>, 3> kChannelNames = {{
    {Channel::kUnknown, "unbekannt"},
    {Channel::kPickup, "abholung"},
    {Channel::kShipping, "versand"},
}};

constexpr std::array<std::string_view, 4> kLabelPrints = {"off", "after", "before", "per-item"};

// A value without a row gives an empty string, not an error.
template <class T, std::size_t N>
std::string nameOf(const std::array<std::pair<T, std::string_view>, N>& table, T v) {
  for (const auto& [value, name] : table) {
    if (value == v) return std::string(name);
  }
  return {};
}

// Names must match exactly: "office" is found, while "Office" or "office " gives nullopt.
template <class T, std::size_t N>
std::optional<T> valueOf(const std::array<std::pair<T, std::string_view>, N>& table, std::string_view name) {
  for (const auto& [value, n] : table) {
    if (n == name) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string String(Room r) { return nameOf(kRoomNames, r); }
std::string String(Document d) { return nameOf(kDocumentNames, d); }
std::string String(Channel c) { return nameOf(kChannelNames, c); }

// The error wraps kErrOutsideVocabulary, so callers can test for it with errors::Is while the text
// still quotes the refused name.
Result<Room> ParseRoom(std::string_view name) {
  if (auto v = valueOf(kRoomNames, name)) return *v;
  return Fail(errors::Errorf("%w: room %q", kErrOutsideVocabulary, name));
}

Result<Document> ParseDocument(std::string_view name) {
  if (auto v = valueOf(kDocumentNames, name)) return *v;
  return Fail(errors::Errorf("%w: document %q", kErrOutsideVocabulary, name));
}

Result<Channel> ParseChannel(std::string_view name) {
  if (auto v = valueOf(kChannelNames, name)) return *v;
  return Fail(errors::Errorf("%w: channel %q", kErrOutsideVocabulary, name));
}

// LabelPrint is built from the text itself, so there is no table of values. The error here is a
// new one that does not wrap kErrOutsideVocabulary.
Result<LabelPrint> ParseLabelPrint(std::string_view text) {
  for (std::string_view moment : kLabelPrints) {
    if (moment == text) return LabelPrint(std::string(text));
  }
  return Fail(errors::New(Sprintf("stations: unknown label print moment %q", text)));
}

std::vector<Room> Rooms() {
  std::vector<Room> out;
  for (const auto& entry : kRoomNames) out.push_back(entry.first);
  return out;
}

// Returns the documents in presentation order, label first and dhl last, so moving a row in the
// table changes what callers see.
std::vector<Document> Documents() {
  std::vector<Document> out;
  for (const auto& entry : kDocumentNames) out.push_back(entry.first);
  return out;
}

}  // namespace veltrano::stations
