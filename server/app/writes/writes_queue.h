// What the queued partner writes share: submitting a job and waiting for it, and the results an
// executor gives for its own rules.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/zeredivawrites/service.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// Submits spec with the request's actor and waits: the job when it ended done, else the error its caller
// answers (the job's problem, "resource.conflict" when discarded, Queued while it waits).
Result<zeredivawrites::Job> submitWrite(const Context& ctx, zeredivawrites::Service& writes, const tenant::ID& pharmacy,
                                        zeredivawrites::Spec spec);

zeredivawrites::Result writeResult(zeredivawrites::Outcome outcome, Error err = {});
// Done with v as the result data; an encoding failure ends failed with "internal.error".
template <class T>
zeredivawrites::Result doneWith(const T& v) {
  auto data = json::Marshal(v);
  if (!data) return writeResult(zeredivawrites::Outcome::Failed, apperr::Internal(data.error()));
  zeredivawrites::Result r = writeResult(zeredivawrites::Outcome::Done);
  r.Data = json::RawMessage(std::move(*data));
  return r;
}
// Failed, and certainly never sent.
zeredivawrites::Result failedUnsent(Error err);
// A request that does not decode: failed with "internal.error", nothing sent.
zeredivawrites::Result undecodable(const Error& err);

}  // namespace veltrano::app
