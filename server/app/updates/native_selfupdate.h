// The server replaces its own program file with a released one and restarts into it: the new
// program is put in place next to the running one, started as a detached successor, and the
// window is closed; the successor first waits for its predecessor to end.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/errors.h"
#include "base/time/time.h"

namespace veltrano::app {

inline constexpr std::string_view kUpdatedFromPidKey = "VELTRANO_UPDATED_FROM_PID";
inline constexpr time::Duration kPredecessorWait = std::chrono::seconds(90);

// The window's quit function (closes the window without asking); replaces an earlier one, an
// empty function clears the slot.
void OnNativeQuit(std::function<void()> quit);
bool requestNativeQuitAvailable();
// Starts the registered function in a task of its own; false when none is registered.
bool requestNativeQuit();

// Called first thing at program start: waits up to 90 s for the predecessor named in the
// environment, and removes the key from the environment.
void AwaitUpdatedPredecessor();

// The file-system steps of a replacement; tests replace single steps to make them fail.
struct programFiles {
  std::function<Error(const std::string& path)> removeAll;
  std::function<Error(const std::string& from, const std::string& to)> rename;
  std::function<Error(const std::string& source, const std::string& target)> copyTree;
};
programFiles realProgramFiles();

// The running program's path with links resolved (unresolved when resolving fails).
Result<std::string> installedProgram();
Error replaceProgram(const std::string& source, const std::string& target,
                     const programFiles& files = realProgramFiles());
Error copyTree(const std::string& source, const std::string& target);
Error copyFile(const std::string& source, const std::string& target, mode_t permission);
Error rollbackProgram(const std::string& target, const programFiles& files = realProgramFiles());
Error startSuccessor(const std::string& target);
// Waits until the process ends or the limit passes; returns at once when it cannot be opened.
void waitForExit(pid_t pid, time::Duration limit);

// installAndRelaunch with the program path and the steps given.
Error installAndRelaunchAt(const std::string& source, const std::string& target, const programFiles& files,
                           const std::function<Error(const std::string&)>& start);

}  // namespace veltrano::app
