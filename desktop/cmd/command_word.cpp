#include "desktop/cmd/command_word.h"

#include <cstdio>

#include "base/text.h"
#include "server/internal/version/version.h"

namespace veltrano::cmd {

namespace {

std::string FirstWord(const std::vector<std::string>& args) {
  if (args.empty()) return "";
  return std::string(text::TrimSpace(args[0]));
}

}  // namespace

bool IsVersionWord(const std::vector<std::string>& args) {
  const std::string w = FirstWord(args);
  return w == "--version" || w == "-version" || w == "version" || w == "-v";
}

Error CheckCommandWord(const std::vector<std::string>& args, const std::vector<std::string>& known) {
  const std::string w = FirstWord(args);
  if (w.empty() || w.rfind("-psn_", 0) == 0) return {};
  for (const auto& k : known) {
    if (w == k) return {};
  }
  std::string joined;
  for (const auto& k : known) joined += (joined.empty() ? "" : ", ") + k;
  return errors::Errorf("veltrano: unbekannter Befehl %q \u2014 bekannt sind %s", w, joined);
}

int RunProgram(const std::string& program, const std::vector<std::string>& args) {
  if (IsVersionWord(args)) {
    const std::string line = version::Current().String() + "\n";
    return std::fputs(line.c_str(), stdout) < 0 ? 1 : 0;
  }
  if (Error err = CheckCommandWord(args, {"install-config", "install-datadir"})) {
    // The exit status reports the failure even when stderr is gone.
    (void)std::fprintf(stderr, "%s: %s\n", program.c_str(), err.Text().c_str());
    return 1;
  }
  (void)std::fprintf(stderr, "%s: starting the program is not part of this build yet; try \"%s version\"\n",
                     program.c_str(), program.c_str());
  return 1;
}

}  // namespace veltrano::cmd
