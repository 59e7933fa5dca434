/*
 * Opens, configures and closes serial lines and TCP connections, and lists the serial devices
 * found in sysfs. An opener checks its settings when it is built and makes the system calls in
 * Open, which hands back a Transport that owns the descriptor through a Handle. Read and Write
 * borrow that descriptor by way of Using, so Close may run in another thread while a read still
 * waits. The descriptors are non-blocking and the waiting is done in poll. Both transports share
 * WriteAll, but their reads differ: a quiet serial line gives zero bytes without an error, while a
 * TCP read waits on until its deadline, if one is set.
 */
#include "devices/scale/port.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "base/format.h"
#include "base/net/ip.h"
#include "base/text.h"
#include "devices/scale/weight.h"

namespace veltrano::devices::scale {

namespace {

using std::chrono::milliseconds;

// The allowance for one whole WriteAll call, not for each chunk, because the deadline is computed
// once before the loop.
constexpr auto kWriteGiveUp = std::chrono::seconds(1);

// Converts a duration to the int that poll takes. Rounding up turns 0.2 ms into 1, where
// truncation would give 0 and a busy loop; a spent or negative duration gives 0. The cap of one
// minute keeps the cast in range, so a caller that must wait longer has to poll again, as
// tcpConn::Read does.
int PollMillis(Clock::duration d) {
  const auto ms = std::chrono::ceil<milliseconds>(d).count();
  if (ms <= 0) return 0;
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

// A descriptor shared by the reading caller and Close: the descriptor is closed by whoever lets go of
// it last, so a read in flight never polls a number that has been handed to another file.
class Handle {
 public:
  explicit Handle(int fd) : fd_(fd) {}
  ~Handle() {
    // Still open here only when Close was never called; whoever did the final close left -1 in
    // fd_.
    if (fd_ >= 0) ::close(fd_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // The descriptor for one call; -1 when closed. Every successful Use is followed by Done.
  int Use() {
    std::lock_guard lock(mu_);
    // No user is counted on this path, so a caller that receives -1 must not call Done.
    if (closed_) return -1;
    ++users_;
    return fd_;
  }
  void Done() {
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      // The last user to leave after a Close takes over the closing. The swap leaves -1 in fd_, so
      // the destructor cannot close the same number again, and the system call itself runs outside
      // the lock.
      if (--users_ == 0 && closed_) std::swap(fd, fd_);
    }
    if (fd >= 0) ::close(fd);
  }
  // Marks the handle closed; before is run on the descriptor first (under the lock, so it runs once).
  // Gives the error of the final close when it happened here.
  Error Close(const std::function<void(int)>& before) {
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      // Closing again is allowed: it reports success and does not run before a second time.
      if (closed_) return Error();
      closed_ = true;
      // A concurrent Done needs the same lock, so the descriptor cannot be closed while before is
      // working on it.
      if (before) before(fd_);
      // With a read in flight users_ is above 0; the descriptor then stays open and that read's
      // Done closes it.
      if (users_ == 0) std::swap(fd, fd_);
    }
    if (fd >= 0 && ::close(fd) != 0) return errors::FromErrno(errno);
    return Error();
  }

 private:
  std::mutex mu_;
  int fd_;
  bool closed_ = false;
  int users_ = 0;
};

// Ties Use to Done by scope, so that the many early returns in Read and Write all give the count
// back. When fd is -1 nothing was counted, and the destructor leaves Done out.
struct Using {
  Handle& h;
  int fd;
  explicit Using(Handle& handle) : h(handle), fd(handle.Use()) {}
  ~Using() {
    if (fd >= 0) h.Done();
  }
};

// Writes all of data within about a second; a stretch in which the peer takes nothing ends the call.
IOResult WriteAll(int fd, std::span<const char> data, std::string_view name) {
  std::size_t done = 0;
  auto deadline = Clock::now() + kWriteGiveUp;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a write to a vanished peer fail with EPIPE; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // send works on sockets only. A terminal answers ENOTSOCK, and the same bytes then go out
    // through write, which lets serial ports and TCP share this loop.
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
      if (w > 0) {
        done += static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) return {done, errors::FromErrno(errno)};
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return {done, errors::FromErrno(errno)};
    }
    // Reached when nothing was taken: the buffer is full, the call was interrupted or zero bytes
    // moved. Once the time is spent, poll is skipped and r stays 0, which ends the call as a
    // disconnect; done still tells the caller how much had gone out before.
    const auto left = deadline - Clock::now();
    pollfd p{fd, POLLOUT, 0};
    const int r = left > Clock::duration::zero() ? ::poll(&p, 1, PollMillis(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {done, errors::FromErrno(errno)};
    if (r == 0) return {done, errors::Errorf("%w: %s accepted no bytes", kErrDisconnected, name)};
  }
  return {done, Error()};
}

// ---------------------------------------------------------------------------------------------------

class serialPort final : public Transport {
 public:
  serialPort(int fd, std::string name, std::chrono::nanoseconds read_timeout)
      : h_(fd), name_(std::move(name)), read_timeout_(read_timeout) {}
  ~serialPort() override { (void)Close(); }

  Error Close() override {
    // The order matters: exclusive mode is dropped while the lock is still held. The other way
    // round, a root process could take the lock and set its own exclusive mode, only to have it
    // cleared by this ioctl.
    return h_.Close([](int fd) {
      // Exclusive mode outlives the descriptor on some ttys; give the port back explicitly.
      ::ioctl(fd, TIOCNXCL);
      ::flock(fd, LOCK_UN);
    });
  }

  IOResult Read(std::span<char> buf) override {
    Using u(h_);
    if (u.fd < 0) return {0, kErrClosed};
    pollfd p{u.fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, std::max(1, PollMillis(read_timeout_)));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return {0, errors::FromErrno(errno)};
    // Silence is not an error on a serial line; the caller sees zero bytes and decides whether to
    // read again.
    if (r == 0) return {0, Error()};
    const ssize_t n = ::read(u.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return {0, Error()};
      return {0, errors::FromErrno(errno)};
    }
    // poll had just reported the line ready, so zero bytes are taken as a hang-up and not as a
    // quiet line.
    if (n == 0) return {0, errors::kEOF};
    return {static_cast<std::size_t>(n), Error()};
  }

  IOResult Write(std::span<const char> data) override {
    Using u(h_);
    if (u.fd < 0) return {0, kErrClosed};
    return WriteAll(u.fd, data, name_);
  }

 private:
  Handle h_;
  std::string name_;
  std::chrono::nanoseconds read_timeout_;
};

// Maps a numeric rate to its termios constant. Its cases must match serialBaudRates: a rate listed
// there but absent here would pass Validate and then fail in Configure.
speed_t Speed(int baud) {
  switch (baud) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return 0;
  }
}

// Puts the line into raw mode with the given framing and raises its control lines. Nothing is
// applied until tcsetattr, so an unsupported rate leaves the port's settings as they were.
Error Configure(int fd, const SerialConfig& cfg) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return errors::FromErrno(errno);
  ::cfmakeraw(&t);
  // The old framing bits must go first, because the size is a bit field and not a set of flags:
  // OR-ing CS7 onto a leftover CS8 would still read as CS8.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  // CLOCAL ignores the carrier line, which a simple three-wire cable does not drive; CREAD
  // switches the receiver on.
  t.c_cflag |= CLOCAL | CREAD;
  switch (cfg.DataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    // Any other value also ends up as 8 bits. Ports opened through dialSerialPort get here without
    // Validate, so this is where an odd value lands.
    default: t.c_cflag |= CS8; break;
  }
  if (cfg.Parity == Parity::kEven) t.c_cflag |= PARENB;
  // PARODD only selects the kind of parity; PARENB has to be set as well for a parity bit to be
  // sent.
  if (cfg.Parity == Parity::kOdd) t.c_cflag |= PARENB | PARODD;
  if (cfg.StopBits == StopBits::kTwo) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With both at 0 a read returns at once with whatever is there. The waiting belongs to the poll
  // in serialPort::Read, which applies the read timeout.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  const speed_t speed = Speed(cfg.BaudRate);
  // Zero doubles as B0, which tells the driver to hang up, so it must not reach cfsetospeed.
  if (speed == 0) return errors::New("unsupported baud rate");
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return errors::FromErrno(errno);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return errors::FromErrno(errno);
  int lines = TIOCM_DTR | TIOCM_RTS;
  // A pseudo-terminal has no modem lines; that is no reason to refuse it.
  if (::ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) return errors::FromErrno(errno);
  return Error();
}

const Error kErrNotSerialLine = errors::New("not a serial line");

// Takes the port in a fixed order: check the path, open it, confirm a terminal, lock it, make it
// exclusive, then configure it. Each failure undoes the steps already taken. Failures up to
// exclusive mode are reported as kErrDisconnected, while a bad name or a failed Configure gives
// kErrInvalidConfig.
Result<std::shared_ptr<Transport>> OpenSerial(SerialConfig cfg) {
  cfg = withSerialDefaults(std::move(cfg));
  // c_str() would end at an embedded NUL, so a different path from the one named in cfg.Port would
  // be opened.
  if (cfg.Port.find('\0') != std::string::npos) {
    return Fail(errors::Errorf("%w: %q is not a usable port name", kErrInvalidConfig, cfg.Port));
  }
  const auto cannot_open = [&cfg](const Error& err) {
    return Fail(errors::Errorf("%w: cannot open %s: %w", kErrDisconnected, cfg.Port, err));
  };
  // Names come from requests and stored settings: only an existing character device is opened, never
  // created or truncated, and it must turn out to be a terminal before anything is written to it.
  struct stat st {};
  if (::stat(cfg.Port.c_str(), &st) != 0) return cannot_open(errors::FromErrno(errno));
  if (!S_ISCHR(st.st_mode)) return cannot_open(kErrNotSerialLine);
  // O_NOCTTY keeps the port from becoming the process's controlling terminal, O_NONBLOCK keeps
  // open from waiting for a carrier, and O_CLOEXEC keeps child programs from inheriting the port.
  const int fd = ::open(cfg.Port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return cannot_open(errors::FromErrno(errno));
  // Being a character device is not enough: /dev/null passes the stat test and is turned away
  // here.
  if (!::isatty(fd)) {
    ::close(fd);
    return cannot_open(kErrNotSerialLine);
  }
  // TIOCEXCL keeps other users out, but not root; the lock covers root too. A refused open closes
  // only its own descriptor and leaves the holder's exclusive mode alone.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A lock held elsewhere is reported as a busy device, the same error that exclusive mode gives
    // to an ordinary user. errno is saved before close can overwrite it.
    const int e = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    return cannot_open(errors::FromErrno(e));
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    const int e = errno;
    ::close(fd);
    return cannot_open(errors::FromErrno(e));
  }
  // From here on the port object owns fd. If Configure fails, its Close also gives back exclusive
  // mode and the lock, which a bare close of the descriptor might not do on some ttys.
  auto port = std::make_shared<serialPort>(fd, cfg.Port, cfg.ReadTimeout);
  if (Error err = Configure(fd, cfg)) {
    (void)port->Close();
    return Fail(errors::Errorf("%w: cannot configure %s: %w", kErrInvalidConfig, cfg.Port, err));
  }
  return std::shared_ptr<Transport>(std::move(port));
}

// ---------------------------------------------------------------------------------------------------

class tcpConn final : public Transport, public deadlineSetter {
 public:
  explicit tcpConn(int fd) : h_(fd) {}
  ~tcpConn() override { (void)Close(); }

  Error Close() override {
    // Shutting the socket down wakes a read that waits on it.
    return h_.Close([](int fd) { ::shutdown(fd, SHUT_RDWR); });
  }

  // The deadline stays in force for later reads until another is set. Read copies it once at its
  // start, so a change made during a pending read counts from the next one.
  Error SetReadDeadline(Clock::time_point deadline) override {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
    return Error();
  }

  IOResult Read(std::span<char> buf) override {
    Using u(h_);
    if (u.fd < 0) return {0, kErrClosed};
    std::optional<Clock::time_point> deadline;
    {
      std::lock_guard lock(mu_);
      deadline = deadline_;
    }
    for (;;) {
      // Without a deadline poll waits indefinitely; data, an error or the shutdown in Close ends
      // it.
      int wait = -1;
      if (deadline) {
        const auto left = *deadline - Clock::now();
        // Checked before polling, so a deadline already past gives a timeout even when bytes are
        // waiting.
        if (left <= Clock::duration::zero()) return {0, kErrReadTimeout};
        wait = std::max(1, PollMillis(left));
      }
      pollfd p{u.fd, POLLIN, 0};
      const int r = ::poll(&p, 1, wait);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return {0, errors::FromErrno(errno)};
      // Not yet a timeout: PollMillis may have capped the wait, so the loop looks at the deadline
      // again.
      if (r == 0) continue;
      const ssize_t n = ::recv(u.fd, buf.data(), buf.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return {0, errors::FromErrno(errno)};
      if (n == 0) return {0, errors::kEOF};
      return {static_cast<std::size_t>(n), Error()};
    }
  }

  IOResult Write(std::span<const char> data) override {
    Using u(h_);
    if (u.fd < 0) return {0, kErrClosed};
    return WriteAll(u.fd, data, "the connection");
  }

 private:
  Handle h_;
  std::mutex mu_;
  std::optional<Clock::time_point> deadline_;
};

// Connects within the deadline; the last address's error when none answers.
Result<int> Dial(const std::string& host, const std::string& port, Clock::time_point deadline, const Context& ctx) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Fail(errors::New(::gai_strerror(rc)));
  }
  // Frees the address list on all the return paths below; the loop only borrows it through list.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
  Error last = errors::New("no address");
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = errors::FromErrno(errno);
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = errors::FromErrno(errno);
      ::close(fd);
      continue;
    }
    for (;;) {
      if (ctx.Done()) {
        ::close(fd);
        return Fail(ctx.Err());
      }
      const auto left = deadline - Clock::now();
      // The deadline is shared by all addresses, so when it passes the whole dial ends instead of
      // moving on to the next one.
      if (left <= Clock::duration::zero()) {
        ::close(fd);
        return Fail(errors::New("i/o timeout"));
      }
      pollfd p{fd, POLLOUT, 0};
      // Short slices, so that a cancelled context is noticed soon.
      const int r = ::poll(&p, 1, std::min(50, std::max(1, PollMillis(left))));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) continue;
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // A writable socket only means that the attempt has finished; SO_ERROR tells how. Zero is a
      // connection, while a value such as ECONNREFUSED sends the loop on to the next address.
      if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      if (soerr == 0) return fd;
      last = errors::FromErrno(soerr);
      ::close(fd);
      break;
    }
  }
  return Fail(last);
}

// Gives the first line without surrounding blanks, or an empty string when the file cannot be
// read.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return std::string(text::TrimSpace(s));
}

}  // namespace

std::string ToString(Parity p) {
  switch (p) {
    case Parity::kNone: return "none";
    case Parity::kEven: return "even";
    case Parity::kOdd: return "odd";
  }
  return "invalid";
}
// An enum can hold numbers that have no enumerator, such as one cast from a stored setting, so the
// range is checked on the integer. A new enumerator needs this bound raised too.
bool Valid(Parity p) { return static_cast<int>(p) >= 0 && static_cast<int>(p) <= 2; }

std::string ToString(StopBits s) {
  switch (s) {
    case StopBits::kOne: return "1";
    case StopBits::kTwo: return "2";
  }
  return "invalid";
}
bool Valid(StopBits s) { return static_cast<int>(s) == 0 || static_cast<int>(s) == 1; }

const std::vector<int>& serialBaudRates() {
  static const std::vector<int> rates{300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  return rates;
}

Error SerialConfig::Validate() const {
  if (Port.empty()) return errors::Errorf("%w: no serial port named", kErrInvalidConfig);
  const auto& rates = serialBaudRates();
  if (std::find(rates.begin(), rates.end(), BaudRate) == rates.end()) {
    return errors::Errorf("%w: baud rate %d cannot be set; use one of %v", kErrInvalidConfig, BaudRate, rates);
  }
  if (DataBits < 5 || DataBits > 8) return errors::Errorf("%w: %d data bits", kErrInvalidConfig, DataBits);
  // Parity and StopBits name the fields here, since inside the struct they hide the enum types.
  if (!scale::Valid(Parity)) return errors::Errorf("%w: parity %d", kErrInvalidConfig, static_cast<int>(Parity));
  if (!scale::Valid(StopBits)) {
    return errors::Errorf("%w: stop bits %d", kErrInvalidConfig, static_cast<int>(StopBits));
  }
  return Error();
}

// Fills only what counts as unset, so applying it twice changes nothing; that matters because
// NewSerialOpener and OpenSerial both call it. A negative rate is kept and refused later.
SerialConfig withSerialDefaults(SerialConfig cfg) {
  if (cfg.BaudRate == 0) cfg.BaudRate = 9600;
  if (cfg.DataBits == 0) cfg.DataBits = 8;
  if (cfg.ReadTimeout <= std::chrono::nanoseconds::zero()) cfg.ReadTimeout = milliseconds(100);
  return cfg;
}

Result<std::shared_ptr<SerialOpener>> NewSerialOpener(SerialConfig cfg) {
  cfg = withSerialDefaults(std::move(cfg));
  if (Error err = cfg.Validate()) return Fail(err);
  return std::shared_ptr<SerialOpener>(new SerialOpener(std::move(cfg)));
}

// The context is looked at once, before the port is touched; the opening itself cannot be
// cancelled.
Result<std::shared_ptr<Transport>> SerialOpener::Open(const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  return OpenSerial(cfg_);
}

Result<std::shared_ptr<Transport>> dialSerialPort(const Context&, SerialConfig cfg) {
  return OpenSerial(std::move(cfg));
}

Result<std::vector<SerialPort>> ListSerialPorts() { return listSerialPortsAt("/sys"); }

Result<std::vector<SerialPort>> listSerialPortsAt(const std::string& sysfs) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(sysfs) / "class" / "tty";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(errors::Errorf("cannot enumerate serial ports: %w", errors::FromErrno(ec.value())));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(errors::Errorf("cannot enumerate serial ports: %w", errors::FromErrno(ec.value())));
    names.push_back(it->path().filename().string());
  }
  // Directory order is arbitrary. The sort compares characters, so ttyUSB10 comes before ttyUSB2.
  std::sort(names.begin(), names.end());
  std::vector<SerialPort> out;
  for (const auto& name : names) {
    const fs::path entry = dir / name;
    // Virtual terminals and pseudo-terminals have no device behind them.
    if (!fs::exists(entry / "device", ec)) continue;
    if (name.starts_with("ttyS")) {
      // The kernel keeps ttyS entries for UARTs that are not there; type 0 means none was found.
      const std::string type = Slurp(entry / "type");
      if (type.empty() || type == "0") continue;
    }
    std::string driver;
    // The link is read and not followed; its last component is the driver's name, so a target
    // ending in drivers/ftdi_sio gives ftdi_sio. Without a link the description is just "serial
    // port".
    const fs::path link = fs::read_symlink(entry / "device" / "driver", ec);
    if (!ec) driver = link.filename().string();
    ec.clear();
    out.push_back({"/dev/" + name, driver.empty() ? "serial port" : "serial port " + driver});
  }
  return out;
}

Result<std::shared_ptr<TCPOpener>> NewTCPOpener(std::string_view address, const std::vector<TCPOption>& options) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(errors::Errorf("%w: %q is not host:port: %w", kErrInvalidConfig, address, hp.error()));
  if (hp->host.empty()) return Fail(errors::Errorf("%w: %q has no host", kErrInvalidConfig, address));
  int port = 0;
  const auto& p = hp->port;
  const bool digits = !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  const auto [end, rc] = std::from_chars(p.data(), p.data() + p.size(), port);
  // Demands a plain number from 1 to 65535. 65536 parses but is out of range, 99999999999
  // overflows int and shows up in rc, and a service name such as ftp is refused although
  // getaddrinfo could resolve it.
  if (!digits || rc != std::errc() || end != p.data() + p.size() || port < 1 || port > 65535) {
    return Fail(errors::Errorf("%w: %q has no usable port", kErrInvalidConfig, address));
  }
  auto opener = std::shared_ptr<TCPOpener>(new TCPOpener(std::string(address)));
  // Options run after the address has been accepted and may change the opener; an empty function
  // is skipped.
  for (const auto& option : options) {
    if (option) option(*opener);
  }
  return opener;
}

Result<std::shared_ptr<Transport>> TCPOpener::Open(const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  auto hp = net::SplitHostPort(addr_);
  if (!hp) return Fail(hp.error());
  auto deadline = Clock::now() + dial_timeout_;
  // The earlier limit wins: with a dial timeout of 2 s and a context that ends in 500 ms, the dial
  // gets 500 ms.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto fd = Dial(hp->host, hp->port, deadline, ctx);
  if (!fd) return Fail(errors::Errorf("dial tcp %s: %w", addr_, fd.error()));
  // Sends short commands at once, where Nagle's algorithm could hold one back until earlier data
  // is acknowledged. The result is ignored because the connection works without the option.
  int one = 1;
  ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::shared_ptr<Transport>(std::make_shared<tcpConn>(*fd));
}

}  // namespace veltrano::devices::scale
