#include "server/internal/repository/internal/repoerr/repoerr.h"

#include "server/internal/store/store.h"

namespace veltrano::repository::repoerr {

Error Fault(const Error& err) {
  if (!err) return Error();
  // The store joins the missing scope with the identifier's own validation error; Is finds it in either.
  if (errors::Is(err, store::kErrMissingTenantScope)) return apperr::Forbidden("tenant.unknown").Wrap(err);
  if (apperr::From(err)) return err;
  return apperr::Internal(err);
}

Error MissingField(const apperr::Field& field) {
  return apperr::Invalid("validation.required").WithParams(apperr::FieldParam(field));
}

}  // namespace veltrano::repository::repoerr
