// veltrano-desktop: a paired workstation.
#include <string>
#include <vector>

#include "desktop/cmd/command_word.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return veltrano::cmd::RunProgram("veltrano-desktop", args);
}
