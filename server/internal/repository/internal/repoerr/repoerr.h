// How the repositories answer store failures: the application error the API sends, and the error for a
// required field that is missing.
#pragma once

#include "base/errors.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::repository::repoerr {

// None for none; "tenant.unknown" (caused by err) when the store refused the pharmacy; err unchanged when
// it already carries an application error; "internal.error" caused by err otherwise. A store "not found"
// is internal here: a repository that means "absent" tests for it before calling Fault.
Error Fault(const Error& err);

// "validation.required" with {"field": the field's name}.
Error MissingField(const apperr::Field& field);

}  // namespace veltrano::repository::repoerr
