// A database of its own on the cluster that a run script started, migrated by the owner login, and a
// store on it as the application role.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/internal/store/postgres/store.h"
#include "server/internal/store/storetest/storetest.h"

namespace veltrano::bench {

struct MigratedStore {
  std::unique_ptr<store::storetest::TempDatabase> db;  // dropped when this goes
  std::shared_ptr<store::Store> store;
};

inline Result<MigratedStore> OpenMigratedStore(const store::storetest::Server& server,
                                               const std::shared_ptr<store::Cipher>& cipher, std::string_view prefix) {
  auto db = store::storetest::TempDatabase::Create(server, prefix);
  if (!db) return Fail(db.error());
  const std::string& name = (*db)->name();
  if (Error err =
          store::storetest::AdminExec(server, name, "ALTER SCHEMA public OWNER TO \"" + server.owner.user + "\"")) {
    return Fail(err);
  }
  auto owner = store::postgres::Open(Context(), server.KeyValue(server.owner, name), cipher,
                                     {store::postgres::WithAppRole(server.app.user)});
  if (!owner) return Fail(owner.error());
  Error migrated = (*owner)->Migrate(Context());
  (void)(*owner)->Close();
  if (migrated) return Fail(migrated);
  auto app = store::postgres::Open(Context(), server.KeyValue(server.app, name), cipher);
  if (!app) return Fail(app.error());
  return MigratedStore{std::move(*db), *app};
}

}  // namespace veltrano::bench
