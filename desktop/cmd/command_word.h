// The first command-line word of both programs.
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"

namespace veltrano::cmd {

// True for "--version", "-version", "version" and "-v" (after trimming).
bool IsVersionWord(const std::vector<std::string>& args);

// No error when there is no first word, when it is blank, when it begins with "-psn_", or when it is
// one of known.
[[nodiscard]] Error CheckCommandWord(const std::vector<std::string>& args, const std::vector<std::string>& known);

// Answers the version word; other words are refused until the program's start-up is built.
int RunProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace veltrano::cmd
