// The fixed profile of each room as the package's own room configuration reads it: defaults that a
// pharmacy may override, the mail steps with their default settings, and names retired from older
// stored configurations. Every function returns a new list.
#pragma once

#include <string>
#include <vector>

#include "server/internal/domain/stations/stations.h"

namespace veltrano::stations::detail {

struct CompletionDefault {
  std::string action;
  orders::Status status = orders::Status::kNone;  // set when the action completes; kNone: no change
  std::vector<orders::Status> targets;            // empty: any status the room offers
};

struct MailStep {
  std::string step;
  MailDefault value;
  bool prescription = false;  // about a prescription decision
  bool anyStatus = false;     // stands for every status change the room makes
};

std::vector<Document> DefaultDocuments(Room r);
std::vector<orders::Status> OfferedStatuses(Room r);
std::vector<orders::Status> DefaultStatuses(Room r);
std::vector<CompletionDefault> Completion(Room r);
std::vector<MailStep> RoomMailSteps(Room r);
// Completion actions and mail steps that older configurations may carry and that are dropped quietly.
std::vector<std::string> RetiredKeys(Room r);

}  // namespace veltrano::stations::detail
