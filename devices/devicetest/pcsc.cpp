/*
 * Puts a test card into a virtual PC/SC reader by running a separate card program. Start takes a
 * lock shared between test processes and waits for pcscd to list the reader. Insert spawns the
 * program and waits until the reader reports a card; Remove kills it and waits for the card to be
 * gone. The certificate and signatures are read back from files in the fixture's directory, whose
 * paths the program is given.
 */
#include "devices/devicetest/pcsc.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <PCSC/winscard.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/format.h"
#include "devices/devicetest/pty.h"

namespace veltrano::devicetest {

namespace {

constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
constexpr int kVirtualReaderPort = 35963;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ReaderListed() {
  SCARDCONTEXT ctx = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return false;
  DWORD len = 0;
  bool found = false;
  // The call with a null buffer asks only for the length and the next one fills the buffer. The
  // names are separated by NUL bytes, so the search runs over the whole string rather than
  // stopping at the first name.
  if (SCardListReaders(ctx, nullptr, nullptr, &len) == SCARD_S_SUCCESS && len > 0) {
    std::string multi(len, '\0');
    if (SCardListReaders(ctx, nullptr, multi.data(), &len) == SCARD_S_SUCCESS) {
      found = multi.find(kVirtualReader) != std::string::npos;
    }
  }
  SCardReleaseContext(ctx);
  return found;
}

// Waits until the reader reports a card (present true) or none.
bool WaitCard(bool present, std::chrono::milliseconds limit) {
  SCARDCONTEXT ctx = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return false;
  SCARD_READERSTATE state{};
  state.szReader = kVirtualReader;
  // UNAWARE makes the first call report the present state at once. Later calls get the last
  // reported state back, so they block until it changes or 100 ms pass.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  const auto end = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  while (std::chrono::steady_clock::now() < end) {
    if (SCardGetStatusChange(ctx, 100, &state, 1) == SCARD_S_SUCCESS) {
      state.dwCurrentState = state.dwEventState;
    }
    const bool has = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    if (has == present) {
      ok = true;
      break;
    }
  }
  SCardReleaseContext(ctx);
  return ok;
}

}  // namespace

std::string PcscSkipReason() {
  if (::geteuid() != 0) return "PC/SC fixture: needs root (pcscd and /run/pcscd)";
  return "";
}

Result<std::unique_ptr<VirtualCard>> VirtualCard::Start() {
  if (FindProgram("pcscd").empty()) return Fail(errors::New("PC/SC fixture: pcscd is missing (Debian package pcscd)"));
  if (::access(kVpcdDriver, R_OK) != 0) {
    return Fail(errors::New("PC/SC fixture: the vpcd driver is missing (Debian package vsmartcard-vpcd)"));
  }
  std::unique_ptr<VirtualCard> v(new VirtualCard());
  // One virtual reader for every test process: hold it for the fixture's life.
  v->lock_fd_ = ::open("/tmp/veltrano-vpcd.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Waits without a time limit while another process holds the reader. The lock goes when the
  // descriptor is closed, and O_CLOEXEC keeps the card program from inheriting it.
  if (v->lock_fd_ < 0 || ::flock(v->lock_fd_, LOCK_EX) != 0) {
    return Fail(errors::Errorf("PC/SC fixture: lock: %w", errors::FromErrno(errno)));
  }
  // Counted from when the lock is held, so waiting for another process does not use up the five
  // seconds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ReaderListed()) {
    if (std::chrono::steady_clock::now() > end) {
      return Fail(errors::Errorf("PC/SC fixture: pcscd lists no %q (scripts/test starts pcscd)", kVirtualReader));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  char tmpl[] = "/tmp/vt-card.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail(errors::FromErrno(errno));
  v->dir_ = tmpl;
  return v;
}

VirtualCard::~VirtualCard() {
  // The card leaves first and the lock is released last, so the next holder does not meet this
  // fixture's card.
  Remove();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Error VirtualCard::Insert(const std::vector<std::string>& extra) {
  // A card from an earlier Insert would otherwise satisfy the wait below before the new one
  // arrives.
  Remove();
  std::vector<std::string> argv{VT_VPCD_CARD, std::to_string(kVirtualReaderPort), dir_ + "/cert.der",
                                dir_ + "/signatures"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto pid = Spawn(argv, dir_ + "/card.log");
  if (!pid) return pid.error();
  // Stored before the wait, so Remove or the destructor still ends the program if the card never
  // shows up.
  card_ = *pid;
  if (!WaitCard(true, std::chrono::seconds(5))) {
    return errors::Errorf("PC/SC fixture: the test card did not reach the reader: %s", ReadFile(dir_ + "/card.log"));
  }
  return Error();
}

void VirtualCard::Remove() {
  if (card_ <= 0) return;
  KillChild(card_);
  WaitCard(false, std::chrono::seconds(5));
}

std::string VirtualCard::CertificateDER() const { return ReadFile(dir_ + "/cert.der"); }

std::vector<std::string> VirtualCard::Signatures() const {
  std::vector<std::string> out;
  std::stringstream s(ReadFile(dir_ + "/signatures"));
  std::string line;
  while (std::getline(s, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace veltrano::devicetest
