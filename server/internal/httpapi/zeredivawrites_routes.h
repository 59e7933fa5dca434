// The partner write queue routes: the pharmacy's open jobs with the queue's allowance, and the two
// decisions a person takes on a job (run it again, drop it). The administration surface builds its
// answers with the same views.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "server/internal/domain/zeredivawrites/job.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

struct zeredivaWriteActorView {
  std::string userName, workstation, deviceId, source;
  static void JsonFields(json::Fields<zeredivaWriteActorView>& f);
};

struct zeredivaWriteChange {
  std::string field;
  std::optional<std::string> before;
  std::string after;
  friend bool operator==(const zeredivaWriteChange&, const zeredivaWriteChange&) = default;
  static void JsonFields(json::Fields<zeredivaWriteChange>& f);
};

struct zeredivaWriteProblemView {
  std::string code;
  json::RawMessage params;
  response::Instant at;
  static void JsonFields(json::Fields<zeredivaWriteProblemView>& f);
};

struct zeredivaWriteView {
  std::string id, kind, subject, state;
  std::int64_t attempts = 0;
  std::string target;
  std::optional<zeredivaWriteChange> change;
  std::optional<zeredivaWriteProblemView> problem;
  zeredivaWriteActorView actor;
  std::optional<zeredivaWriteActorView> resolver;
  response::Instant acceptedAt;
  std::optional<response::Instant> startedAt, finishedAt;
  bool simulated = false;
  bool mine = false;
  static void JsonFields(json::Fields<zeredivaWriteView>& f);
};

struct zeredivaWriteLimitView {
  std::optional<response::Instant> heldUntil;
  std::int64_t used = 0;
  std::int64_t size = 0;
  std::int64_t intervalSeconds = 0;
  std::optional<response::Instant> nextFreeAt;
  static void JsonFields(json::Fields<zeredivaWriteLimitView>& f);
};

struct zeredivaWritesAnswer {
  std::vector<zeredivaWriteView> jobs;
  zeredivaWriteLimitView limit;
  std::optional<std::int64_t> pending;
  static void JsonFields(json::Fields<zeredivaWritesAnswer>& f);
};

using zeredivaWriteDecision =
    std::function<Result<zeredivawrites::Job>(ZeredivaWriteQueue& queue, const Context& ctx, const tenant::ID& tenant,
                                              std::string_view job_id, const zeredivawrites::Actor& actor)>;

// The queue's two decisions on a held job.
const zeredivaWriteDecision& zeredivaWriteRetryDecision();
const zeredivaWriteDecision& zeredivaWriteDiscardDecision();

// Pharmacy session, then "internal.unavailable" without a queue; a refusal is answered when false.
std::pair<tenant::ID, bool> beginZeredivaWrites(http::ResponseWriter& w, const http::Request& r,
                                                const ZeredivaWriteQueue* queue);
zeredivaWritesAnswer zeredivaWritesAnswerOf(const Context& ctx, ZeredivaWriteQueue& queue, const tenant::ID& tenant,
                                            const std::vector<zeredivawrites::Job>& jobs,
                                            std::optional<std::int64_t> pending);
void answerZeredivaWriteDecision(http::ResponseWriter& w, http::Request& r, ZeredivaWriteQueue& queue,
                                 const tenant::ID& tenant, const zeredivaWriteDecision& decide,
                                 const zeredivawrites::Actor& actor);
zeredivaWriteView zeredivaWriteViewOf(const Context& ctx, const zeredivawrites::Job& job);
std::optional<zeredivaWriteChange> zeredivaWriteChangeOf(const zeredivawrites::Job& job);
// The status the job is to set; empty for internal notes and when the expected value does not decode.
std::string zeredivaWriteTarget(const zeredivawrites::Job& job);

}  // namespace veltrano::httpapi
