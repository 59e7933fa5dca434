// The PC/SC fixture: the virtual reader of vsmartcard behind pcscd, and a test card program that sits
// in it for the length of a test. One fixture at a time holds the reader, across test processes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/errors.h"

namespace veltrano::devicetest {

inline constexpr const char* kVirtualReader = "Virtual PCD 00 00";

// Why PC/SC tests cannot run in this process (not root), or empty.
std::string PcscSkipReason();

class VirtualCard {
 public:
  // Waits (up to 5 s) until pcscd lists the virtual reader. A missing pcscd or vpcd driver fails,
  // naming the Debian package.
  static Result<std::unique_ptr<VirtualCard>> Start();
  ~VirtualCard();
  VirtualCard(const VirtualCard&) = delete;
  VirtualCard& operator=(const VirtualCard&) = delete;

  // Puts the test card in the reader; extra are the card program's options (--slow MS).
  [[nodiscard]] Error Insert(const std::vector<std::string>& extra = {});
  // Takes it out.
  void Remove();
  // The card's certificate (DER) and the signatures it handed out (hex, one a line).
  std::string CertificateDER() const;
  std::vector<std::string> Signatures() const;

 private:
  VirtualCard() = default;
  int lock_fd_ = -1;
  std::string dir_;
  pid_t card_ = -1;
};

}  // namespace veltrano::devicetest
