// Schema migration. Until it is built Migrate reports that it is not available.
#include "server/internal/store/postgres/store.h"

namespace veltrano::store::postgres {

Error Store::Migrate(const Context&) { return errors::New("postgres: schema migration is not available yet"); }

}  // namespace veltrano::store::postgres
