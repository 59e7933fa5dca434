// The room configuration write: the body read into a partial draft, member by member in a fixed order,
// and handed to the room configuration service, which merges, checks and stores it.
#pragma once

#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "server/internal/domain/stations/room_config.h"
#include "server/internal/httpapi/domaindeps.h"

namespace veltrano::httpapi {

// The members are kept raw: for most of them a null is present and refused, not absent.
struct roomConfigBody {
  json::RawMessage requireIntakeApproval, documents, statuses, completionStatuses, mailDefaults, labelPrint,
      skipConfirmation;
  static void JsonFields(json::Fields<roomConfigBody>& f);
};

// The draft of the body; the first refused member ends the reading.
Result<stations::SavedRoomConfig> roomConfigDraftOf(const roomConfigBody& body);

void handleRoomConfigSave(http::ResponseWriter& w, http::Request& r, const StationsDeps& deps);

}  // namespace veltrano::httpapi
