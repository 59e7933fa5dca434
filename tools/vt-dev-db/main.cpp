// vt-dev-db prepare: brings the development database's schema to the current version as its owner
// login and grants the runtime login what it needs, as the installation's separate-owner preparation
// does. The runtime login, the master key and the rest come from the server's own environment; the
// owner's password from a file, so that no secret is ever on a command line.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/secret.h"
#include "base/text.h"
#include "server/app/installation/native_database.h"
#include "server/internal/config/config.h"

namespace {

using namespace veltrano;

constexpr std::chrono::minutes kPrepareLimit{5};

int usage() {
  std::fputs(
      "usage: vt-dev-db prepare\n"
      "  with the server's environment (VELTRANO_DB_DSN of the runtime login, VELTRANO_MASTER_KEY_FILE, ...),\n"
      "  VT_DEV_DB_OWNER (the schema owner's login) and VT_DEV_DB_OWNER_PASSWORD_FILE (its password)\n",
      stderr);
  return 2;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "vt-dev-db: %s\n", what.c_str());
  return 1;
}

std::string setting(const config::Lookup& env, const std::string& key) {
  return std::string(text::TrimSpace(config::Ask(env, key).value_or("")));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "prepare") return usage();
  const config::Lookup env = config::EnvironmentLookup();
  auto loaded = config::Load(env);
  if (!loaded) return fail(loaded.error().Text());
  config::Config& c = *loaded;
  secret::WipeOnExit wipeKey(c.MasterKey);
  secret::WipeOnExit wipeDSN(c.Database.DSN);
  if (c.MasterKeyEphemeral) return fail("VELTRANO_MASTER_KEY_FILE must name the run's master key");

  app::nativeSchemaOwner owner;
  secret::WipeOnExit wipePassword(owner.password);
  owner.user = setting(env, "VT_DEV_DB_OWNER");
  const std::string passwordFile = setting(env, "VT_DEV_DB_OWNER_PASSWORD_FILE");
  if (owner.user.empty() || passwordFile.empty()) return usage();
  {
    std::ifstream in(passwordFile, std::ios::binary);
    if (!in) return fail("the owner's password file cannot be read: " + passwordFile);
    std::ostringstream text;
    text << in.rdbuf();
    std::string read = text.str();
    secret::WipeOnExit wipeRead(read);
    owner.password = std::string(text::TrimSpace(read));
  }
  if (owner.password.empty()) return fail("the owner's password file is empty: " + passwordFile);

  auto [ctx, cancel] = WithTimeout(Context(), kPrepareLimit);
  const Error err = app::prepareNativeServerSchema(ctx, c.Database.DSN, c.MasterKey, owner, true);
  cancel();
  if (err) return fail("the schema could not be prepared: " + err.Text());
  std::printf("vt-dev-db: the schema is prepared for %s\n", config::RedactDSN(c.Database.DSN).c_str());
  return 0;
}
