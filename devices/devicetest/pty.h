// A pseudo-serial line for device tests: a socat pty pair, DIR/scale for the driver and DIR/balance for
// a scripted responder, both ended by their process ids when the fixture goes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/errors.h"

namespace veltrano::devicetest {

// Why pty tests cannot run in this process (not root), or empty.
std::string PtySkipReason();

class PtyPair {
 public:
  // Starts socat and waits until both links exist. A missing socat fails, naming its Debian package.
  static Result<std::unique_ptr<PtyPair>> Start();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string ScalePath() const { return dir_ + "/scale"; }
  std::string BalancePath() const { return dir_ + "/balance"; }

  // Runs the responder on DIR/balance with the transcript (see transcript.h); one at a time.
  [[nodiscard]] Error StartResponder(std::string_view transcript);
  // Every byte the responder has read, once there are at least n (or after 5 s).
  std::string WaitRead(std::size_t n);
  // Ends the responder and gives every byte it read.
  std::string StopResponder();
  // Pulls the cable: socat ends and both ends of the line hang up.
  void KillSocat();

 private:
  PtyPair() = default;
  std::string dir_;
  pid_t socat_ = -1;
  pid_t responder_ = -1;
};

// Starts a program with its output to log_path; -1 and an error when it cannot be started.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log_path);
// Kills and reaps a child started by Spawn.
void KillChild(pid_t& pid);
// The executable on PATH, or empty.
std::string FindProgram(std::string_view name);

}  // namespace veltrano::devicetest
