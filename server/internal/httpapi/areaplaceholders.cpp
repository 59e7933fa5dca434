// The areas whose handlers are not built yet: each registers its group's routes, and every route
// answers "internal.unavailable" until the area's own handlers take its place.
#include "server/internal/httpapi/domainroutes.h"

namespace veltrano::httpapi {}  // namespace veltrano::httpapi
