/*
 * Picks what a program does from its first argument alone, trimmed and compared case-sensitively.
 * Both Run functions ask AnswerVersion first, so a version word wins before any command or start
 * function is called. Words outside the known list end in the error from CheckCommandWord, and
 * nothing is started.
 */
#include "desktop/cmd/command_word.h"

#include <cstdio>

#include "base/format.h"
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
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: "-psn_0_12345" passes, "x-psn_0" does not.
  if (w.empty() || w.rfind("-psn_", 0) == 0) return {};
  for (const auto& k : known) {
    if (w == k) return {};
  }
  std::string joined;
  // Keeps the caller's order; {"a", "b"} becomes "a, b".
  for (const auto& k : known) joined += (joined.empty() ? "" : ", ") + k;
  return errors::Errorf("veltrano: unbekannter Befehl %q \u2014 bekannt sind %s", w, joined);
}

Result<std::size_t> StreamWriter::Write(std::span<const char> data) {
  if (data.empty()) return std::size_t{0};
  // Flushing at once reports a failure here that stdio's buffer would otherwise hold back until
  // later.
  if (std::fwrite(data.data(), 1, data.size(), stream_) != data.size() || std::fflush(stream_) != 0)
    return Fail(errors::New("cmd: the output is not writable"));
  return data.size();
}

std::pair<bool, Error> AnswerVersion(const std::vector<std::string>& args, io::Writer& output) {
  if (!IsVersionWord(args)) return {false, {}};
  const auto info = version::Current();
  const std::string line = Sprintf("Veltrano %s (gebaut %s)\n", info.Version, info.BuildDate);
  auto written = output.Write(line);
  // The answer stays true when the write fails, so the caller returns that error instead of going
  // on to start the program.
  return {true, written ? Error() : written.error()};
}

Error RunNativeServerCommand(const std::vector<std::string>& args, io::Writer& output,
                             const InstallCommand& installConfig, const InstallCommand& installDataDir,
                             const std::function<Error()>& run) {
  if (auto [answered, err] = AnswerVersion(args, output); answered) return err;
  if (Error err = CheckCommandWord(args, {"install-config", "install-datadir"})) return err;
  const std::string word = args.empty() ? "" : FirstWord(args);
  // After the check above, a word that is neither command can only be blank or begin with "-psn_",
  // so it means a normal start.
  if (word != "install-config" && word != "install-datadir") return run();
  auto answer = (word == "install-config" ? installConfig : installDataDir)("server");
  if (!answer) return answer.error();
  auto written = output.Write(*answer + "\n");
  return written ? Error() : written.error();
}

Error RunDesktopCommand(const std::vector<std::string>& args, io::Writer& output,
                        const std::function<Error()>& installDataDir, const std::function<Error()>& installConfig,
                        const std::function<Error()>& start) {
  if (auto [answered, err] = AnswerVersion(args, output); answered) return err;
  const std::string word = FirstWord(args);
  if (word == "install-datadir") return installDataDir();
  if (word == "install-config") return installConfig();
  // Both commands have already returned, so this check only separates a normal start from a
  // refusal.
  if (Error err = CheckCommandWord(args, {"install-datadir", "install-config"})) return err;
  return start();
}

}  // namespace veltrano::cmd
