// The first command-line word of both programs.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/io.h"

namespace veltrano::cmd {

// True for "--version", "-version", "version" and "-v" (after trimming).
bool IsVersionWord(const std::vector<std::string>& args);

// No error when there is no first word, when it is blank, when it begins with "-psn_", or when it is
// one of known.
[[nodiscard]] Error CheckCommandWord(const std::vector<std::string>& args, const std::vector<std::string>& known);

// A writer over a C stream (standard output, standard error).
class StreamWriter final : public io::Writer {
 public:
  explicit StreamWriter(std::FILE* stream) : stream_(stream) {}
  Result<std::size_t> Write(std::span<const char> data) override;

 private:
  std::FILE* stream_;
};

// When the first word is a version word: writes "Veltrano <version> (gebaut <build time>)" and a line
// break to output and answers true with the write error.
std::pair<bool, Error> AnswerVersion(const std::vector<std::string>& args, io::Writer& output);

// The server program's words: the version word, "install-config" and "install-datadir" (each given
// the role "server", their answer printed on a line of output); no word, a blank one or one that
// begins with "-psn_" runs the server. Anything else is refused.
using InstallCommand = std::function<Result<std::string>(std::string_view role)>;
[[nodiscard]] Error RunNativeServerCommand(const std::vector<std::string>& args, io::Writer& output,
                                           const InstallCommand& installConfig, const InstallCommand& installDataDir,
                                           const std::function<Error()>& run);

// The workstation program's words: the version word, "install-datadir" and "install-config" (each
// command prints its own answer); no word, a blank one or one that begins with "-psn_" starts the
// program. Anything else is refused with the known words "install-datadir, install-config".
[[nodiscard]] Error RunDesktopCommand(const std::vector<std::string>& args, io::Writer& output,
                                      const std::function<Error()>& installDataDir,
                                      const std::function<Error()>& installConfig, const std::function<Error()>& start);

}  // namespace veltrano::cmd
