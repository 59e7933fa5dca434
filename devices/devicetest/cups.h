// A private CUPS scheduler for printer tests: cupsd on a socket in a fresh directory, no TCP port, no
// browsing; CUPS_SERVER points this process (libcups) and the CUPS tools at it. Ended by its process id
// and its directory removed when the fixture goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/errors.h"

namespace veltrano::devicetest {

// Why the CUPS tests cannot run in this process (not root), or empty.
std::string CupsSkipReason();

class PrivateCups {
 public:
  // Starts cupsd and waits until lpstat says it runs. A missing cupsd or lpadmin fails, naming its
  // Debian package.
  static Result<std::unique_ptr<PrivateCups>> Start();
  ~PrivateCups();
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Socket() const { return dir_ + "/cups.sock"; }
  // A raw queue whose device appends each document to DIR/NAME.out.
  [[nodiscard]] Error AddRawQueue(const std::string& name);
  // A queue with the given PPD text, its device DIR/NAME.out as above.
  [[nodiscard]] Error AddPPDQueue(const std::string& name, const std::string& ppd);
  // A driverless queue (-m everywhere) of the IPP printer at uri, through the system's ipp backend.
  [[nodiscard]] Error AddIPPQueue(const std::string& name, const std::string& uri);
  std::string OutputOf(const std::string& name) const;
  // Runs a CUPS tool (lpadmin, cupsdisable, cupsreject, lpstat, cancel) against this scheduler.
  [[nodiscard]] Error Run(const std::vector<std::string>& argv) const;
  // Ends the scheduler while the directory stays (a CUPS that cannot be reached).
  void Stop();

 private:
  PrivateCups() = default;
  std::string dir_;
  pid_t cupsd_ = -1;
  std::string previousServer_;
  bool hadServer_ = false;
};

}  // namespace veltrano::devicetest
