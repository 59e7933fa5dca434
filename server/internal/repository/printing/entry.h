// Print attempts and print log entries: the values and the entry document's stored form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/shelflife/shelflife.h"

namespace veltrano::repository::printing {

inline constexpr std::string_view kEntryPrefix = "pl-";
inline constexpr std::string_view kCounterID = "counter";
inline constexpr std::string_view kLabelDateRefPrefix = "patient-label-date:";
// The log keeps this many entries; a recording beyond it drops the oldest.
inline constexpr std::size_t kMaxEntries = 500;

// A stored label-date row that does not belong to the order it was read for, or is incomplete.
inline const Error kErrInvalidLabelDate = errors::New("printing: invalid original label date");

using Charges = std::map<std::string, std::string>;

// One print attempt as the caller describes it.
struct Attempt {
  std::string OrderNumber;  // may be empty for documents without an order
  std::string DocType;      // wire key of the document type; required
  std::string Printer;
  std::string AgentLabel;
  std::string AgentURL;
  std::string StationID;
  std::int64_t Copies = 0;
  std::optional<std::int64_t> ItemIndex;  // absent when the document concerns the whole order
  std::optional<printing::Charges> Charges;
  time::Time LabelProducedAt;  // zero when none
  shelflife::Period LabelShelfLife;
  bool OK = false;
  std::string Error;

  friend bool operator==(const Attempt&, const Attempt&) = default;
};

// One recorded attempt: its ID ("pl-17") and time (UTC).
struct Entry : Attempt {
  std::string ID;
  time::Time At;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The number of a valid entry ID ("pl-" and a decimal number above zero); nullopt for any other text.
std::optional<std::int64_t> parseEntryID(std::string_view id);
std::string entryID(std::int64_t n);

// The entry document's payload and its reading; the document ID is the entry's ID.
Result<std::string> encodeEntry(const Entry& e);
Result<Entry> decodeEntry(std::string_view id, std::string_view payload);

}  // namespace veltrano::repository::printing
