/*
 * Builds the readable text of the station, room and validation errors, choosing the wording by the
 * error's code and filling in its fields.
 */
#include "server/internal/domain/stations/stations.h"

namespace veltrano::stations {

std::string ValidationError::Message() const {
  if (Code == kCodeRequired) return Sprintf("%s is required", Field);
  if (Code == kCodeTooLong) return Sprintf("%s is longer than %d characters", Field, Limit);
  if (Code == kCodeOutOfRange) return Sprintf("%s is outside %d..%d", Field, Min, Max);
  // Codes not matched above end here; the refused value is quoted so that stray blanks show.
  return Sprintf("%s is malformed: %q", Field, Value);
}

std::string StationError::Message() const {
  if (Code == kCodePrintSettingEnforced) {
    return Sprintf("document %q fixes paper and scaling for every workstation", String(Doc));
  }
  return Sprintf("workstation %q is not in the station table", Station.String());
}

std::string RoomError::Message() const {
  if (Code == kCodeRoomHasNoInbox) return Sprintf("room %q has no order inbox", String(Room));
  if (Code == kCodeRoomOffersNoSuchDocument) return Sprintf("room %q offers no such document", String(Room));
  if (Code == kCodeRoomOffersNoSuchStatus) return Sprintf("room %q offers no such status", String(Room));
  // A code without wording of its own is printed as it stands.
  return Sprintf("room %q: %s", String(Room), Code);
}

}  // namespace veltrano::stations
