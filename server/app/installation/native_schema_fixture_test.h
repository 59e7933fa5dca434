// Test support: a login of the test's own owning a database of its own that holds the native server's
// schema, and an owner-only temporary directory, for tests that open the server over its own database.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/context.h"
#include "server/app/installation/native_database.h"
#include "server/internal/store/postgres/runtime_fixture.h"

namespace veltrano::app {

class NativeSchemaTest : public store::postgres::fixture::RuntimeTest {
 protected:
  // Call after RuntimeTest::SetUp; check HasFatalFailure afterwards. The directory is made by mkdtemp,
  // so only its owner can enter it.
  void PrepareNativeSchema(std::string_view key, std::string_view dirPrefix) {
    login_ = MakeRole("NOINHERIT");
    db_ = MakeDatabase(login_.user);
    Admin("ALTER SCHEMA public OWNER TO " + login_.user, db_);
    dsn_ = server().URL(login_, db_);
    ASSERT_FALSE(prepareNativeServerSelfSchema(Context(), dsn_, key, true));
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(dirPrefix) + "-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }

  store::storetest::Login login_;
  std::string db_, dsn_, dir_;
};

}  // namespace veltrano::app
