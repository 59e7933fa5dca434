/*
 * Hands partner writes to the write service under the requesting actor, and builds the results
 * that executors return. The failure helpers stack: undecodable wraps its error as internal and
 * passes it to failedUnsent, which marks a Failed result as Unsent.
 */
#include "server/app/writes/writes_queue.h"

#include "server/internal/httpapi/sessions.h"

namespace veltrano::app {

Result<zeredivawrites::Job> submitWrite(const Context& ctx, zeredivawrites::Service& writes, const tenant::ID& pharmacy,
                                        zeredivawrites::Spec spec) {
  spec.Actor = httpapi::WriteActor(ctx);
  auto [job, err] = writes.Write(ctx, pharmacy, spec);
  if (err) return Fail(std::move(err));
  // Neither job nor error also ends as an internal error, so the dereference below has a job.
  if (!job) return Fail(apperr::Internal());
  return std::move(*job);
}

zeredivawrites::Result writeResult(zeredivawrites::Outcome outcome, Error err) {
  zeredivawrites::Result r;
  r.Outcome = outcome;
  r.Err = std::move(err);
  return r;
}

zeredivawrites::Result failedUnsent(Error err) {
  zeredivawrites::Result r = writeResult(zeredivawrites::Outcome::Failed, std::move(err));
  r.Unsent = true;
  return r;
}

zeredivawrites::Result undecodable(const Error& err) { return failedUnsent(apperr::Internal(err)); }

}  // namespace veltrano::app
