/*
 * Exercises the openers, transports and port listing against real system calls, with no balance
 * attached. The TCP tests talk to a loopback Peer in the same process, the serial tests use
 * ordinary files, /dev/null and a pseudo-terminal, and the listing runs on a made-up sysfs tree.
 * Configuration tests compare error texts as well as error kinds, so rewording a message in the
 * port code shows up here.
 */
#include "devices/scale/port.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devices/devicetest/pty.h"
#include "devices/scale/weight.h"

namespace veltrano::devices::scale {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(SerialConfig, DefaultsAndValidation) {
  // Building an opener only fills and checks the settings, so the device need not exist.
  auto opener = NewSerialOpener({.Port = "/dev/ttyUSB0"});
  ASSERT_TRUE(opener) << opener.error().Text();
  const SerialConfig cfg = (*opener)->Config();
  EXPECT_EQ(cfg.BaudRate, 9600);
  EXPECT_EQ(cfg.DataBits, 8);
  EXPECT_EQ(cfg.Parity, Parity::kNone);
  EXPECT_EQ(cfg.StopBits, StopBits::kOne);
  EXPECT_EQ(cfg.ReadTimeout, milliseconds(100));
  EXPECT_EQ((*opener)->Address(), "/dev/ttyUSB0");

  struct Case {
    SerialConfig cfg;
    std::string text;
  };
  // Each case spoils one field and leaves the others to the defaults or to good values, so the
  // text shows which check refused it.
  const Case cases[] = {
      {{.Port = "COM3", .BaudRate = 14400},
       "scale: invalid configuration: baud rate 14400 cannot be set; use one of [300 600 1200 2400 4800 9600 19200 "
       "38400 57600 115200 230400]"},
      {{.Port = "COM3", .DataBits = 9}, "scale: invalid configuration: 9 data bits"},
      {{.Port = ""}, "scale: invalid configuration: no serial port named"},
      {{.Port = "COM3", .Parity = static_cast<Parity>(3)}, "scale: invalid configuration: parity 3"},
      {{.Port = "COM3", .StopBits = static_cast<StopBits>(2)}, "scale: invalid configuration: stop bits 2"},
  };
  for (const auto& c : cases) {
    auto got = NewSerialOpener(c.cfg);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(errors::Is(got.error(), kErrInvalidConfig));
    EXPECT_EQ(got.error().Text(), c.text);
  }
  // Validate fills nothing in.
  Error err = (SerialConfig{.Port = "COM3", .DataBits = 8}.Validate());
  EXPECT_TRUE(errors::Is(err, kErrInvalidConfig)) << err.Text();
  EXPECT_TRUE((SerialConfig{.Port = "COM3", .BaudRate = 9600, .DataBits = 8}.Validate().ok()));

  EXPECT_EQ(ToString(Parity::kEven), "even");
  EXPECT_EQ(ToString(Parity::kOdd), "odd");
  EXPECT_EQ(ToString(static_cast<Parity>(7)), "invalid");
  EXPECT_EQ(ToString(StopBits::kTwo), "2");
  EXPECT_EQ(ToString(static_cast<StopBits>(-1)), "invalid");
}

TEST(TCPOpener, Addresses) {
  struct Case {
    std::string addr;
    std::string error;  // empty: accepted
  };
  // Nothing is dialled here, as NewTCPOpener only parses. An error entry is a fragment to be found
  // in the message, not the whole text.
  const Case cases[] = {
      {"192.0.2.10:4001", ""},
      {"[2001:db8::1]:4001", ""},
      {"192.0.2.10", "is not host:port"},
      {":4001", "has no host"},
      {"host:0", "has no usable port"},
      {"host:65536", "has no usable port"},
      {"host:ftp", "has no usable port"},
      {"host:+80", "has no usable port"},
  };
  for (const auto& c : cases) {
    auto got = NewTCPOpener(c.addr);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.addr << ": " << got.error().Text();
      EXPECT_EQ((*got)->Address(), c.addr);
      EXPECT_EQ((*got)->dialTimeout(), std::chrono::seconds(2));
      continue;
    }
    ASSERT_FALSE(got) << c.addr;
    EXPECT_TRUE(errors::Is(got.error(), kErrInvalidConfig));
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
  }
}

// A loopback peer that accepts one connection.
struct Peer {
  // -1 marks a connection not yet accepted or already closed by the test, which the destructor
  // then leaves alone.
  int listener = -1;
  int port = 0;
  int conn = -1;
  Peer() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address asks for port 0, so the kernel picks a free port and parallel runs do not
    // collide; getsockname reads the choice back.
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(listener, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // The kernel completes a connection from the listen queue before accept is called. That is why a
  // test can run Open first and Accept afterwards on one thread without a deadlock.
  void Accept() { conn = ::accept(listener, nullptr, nullptr); }
  ~Peer() {
    if (conn >= 0) ::close(conn);
    ::close(listener);
  }
};

TEST(TCPOpener, LoopbackConnection) {
  Peer peer;
  auto opener = NewTCPOpener("127.0.0.1:" + std::to_string(peer.port));
  ASSERT_TRUE(opener);
  auto tr = (*opener)->Open(Context());
  ASSERT_TRUE(tr) << tr.error().Text();
  peer.Accept();
  // The read deadline is an optional capability outside Transport, so it is reached by a cast, and
  // the test insists that TCP connections have it.
  auto* ds = dynamic_cast<deadlineSetter*>(tr->get());
  ASSERT_NE(ds, nullptr);

  const std::string request = "SI\r\n";
  EXPECT_EQ((*tr)->Write(request).N, 4u);
  char got[8] = {};
  EXPECT_EQ(::read(peer.conn, got, sizeof got), 4);
  EXPECT_EQ(std::string(got, 4), request);

  char buf[16];
  // The peer has sent nothing yet, so the 20 ms must run out and give kErrReadTimeout, unlike a
  // serial read, which reports silence without an error.
  ASSERT_TRUE(ds->SetReadDeadline(Clock::now() + milliseconds(20)).ok());
  auto r = (*tr)->Read(buf);
  EXPECT_EQ(r.N, 0u);
  EXPECT_TRUE(errors::Is(r.Err, kErrReadTimeout)) << r.Err.Text();

  ASSERT_EQ(::write(peer.conn, "S S 1 g\r\n", 9), 9);
  // The deadline from the previous step has passed and would fail this read at once, so a new one
  // is set before reading the nine bytes.
  ASSERT_TRUE(ds->SetReadDeadline(Clock::now() + std::chrono::seconds(5)).ok());
  r = (*tr)->Read(buf);
  EXPECT_EQ(std::string(buf, r.N), "S S 1 g\r\n");

  ::close(peer.conn);
  // Keeps Peer's destructor from closing the same descriptor number again.
  peer.conn = -1;
  r = (*tr)->Read(buf);
  EXPECT_TRUE(errors::Is(r.Err, errors::kEOF)) << r.Err.Text();
  // The second Close must succeed too, and a read afterwards must report kErrClosed without
  // touching the old descriptor.
  EXPECT_TRUE((*tr)->Close().ok());
  EXPECT_TRUE((*tr)->Close().ok());
  EXPECT_TRUE(errors::Is((*tr)->Read(buf).Err, kErrClosed));
}

TEST(TCPOpener, CloseWakesAPendingRead) {
  Peer peer;
  auto opener = NewTCPOpener("127.0.0.1:" + std::to_string(peer.port));
  auto tr = (*opener)->Open(Context());
  ASSERT_TRUE(tr);
  peer.Accept();
  // The lambda copies the shared pointer, so the transport outlives the pending read whatever the
  // main thread does.
  std::thread reader([t = *tr] {
    char buf[8];
    auto r = t->Read(buf);  // no deadline: only Close ends it
    EXPECT_TRUE(r.Err);
  });
  // Gives the reader time to enter poll. If it is slower than that, Read finds the handle closed
  // and still returns an error, so the test does not fail by chance.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE((*tr)->Close().ok());
  reader.join();
}

TEST(TCPOpener, RefusedConnection) {
  int port;
  {
    // The inner scope closes the listener, leaving a port number on which nothing listens any
    // more.
    Peer gone;
    port = gone.port;
  }
  auto opener = NewTCPOpener("127.0.0.1:" + std::to_string(port));
  auto tr = (*opener)->Open(Context());
  ASSERT_FALSE(tr);
  // The errno must survive the wrapping done by Dial and Open, so that callers can tell a refusal
  // from a timeout.
  EXPECT_EQ(errors::ErrnoOf(tr.error()), ECONNREFUSED) << tr.error().Text();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Port names come from requests and settings: nothing that is not a terminal is opened for writing.
TEST(SerialPort, RefusesWhatIsNotASerialLine) {
  const fs::path dir = fs::temp_directory_path() / ("vt-port-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "settings.json").string();
  // The temporary stream is flushed and closed at the end of this statement, so the content is on
  // disk before any port is tried.
  std::ofstream(file) << "{\"keep\":true}";
  const std::string missing = (dir / "ttyUSB9").string();

  using OpenFn = std::function<Result<std::shared_ptr<Transport>>(const std::string&)>;
  // Both ways to a port, with and without Validate, must refuse the same paths.
  const std::pair<const char*, OpenFn> roads[] = {
      {"opener",
       [](const std::string& port) -> Result<std::shared_ptr<Transport>> {
         auto o = NewSerialOpener({.Port = port});
         if (!o) return Fail(o.error());
         return (*o)->Open(Context());
       }},
      {"dial", [](const std::string& port) { return dialSerialPort(Context(), {.Port = port}); }},
  };
  for (const auto& [road, open] : roads) {
    // The four paths stop at different checks in OpenSerial: the file and the directory are no
    // character devices, /dev/null is one but no terminal, and the missing path fails in stat.
    for (const std::string& port : {file, std::string("/dev/null"), missing, dir.string()}) {
      auto got = open(port);
      ASSERT_FALSE(got) << road << " " << port;
      EXPECT_TRUE(errors::Is(got.error(), kErrDisconnected)) << got.error().Text();
      EXPECT_NE(got.error().Text().find("cannot open " + port), std::string::npos) << got.error().Text();
    }
    // The explicit length of 11 keeps the NUL and the S0 after it; built from the literal alone,
    // the string would end at /dev/tty. Validate accepts such a name, so on both roads the refusal
    // comes from OpenSerial.
    auto nul = open(std::string("/dev/tty\0S0", 11));
    ASSERT_FALSE(nul);
    EXPECT_TRUE(errors::Is(nul.error(), kErrInvalidConfig));
    EXPECT_NE(nul.error().Text().find("is not a usable port name"), std::string::npos);
  }
  // Refusal alone is not enough: the existing file must keep its content and the missing one must
  // not have been created.
  EXPECT_EQ(ReadAll(file), "{\"keep\":true}");
  EXPECT_FALSE(fs::exists(missing));
  auto refused = dialSerialPort(Context(), {.Port = file});
  EXPECT_NE(refused.error().Text().find("not a serial line"), std::string::npos) << refused.error().Text();
  fs::remove_all(dir);
}

TEST(SerialPort, PseudoTerminalIsHeldExclusively) {
  if (auto why = devicetest::PtySkipReason(); !why.empty()) GTEST_SKIP() << why;
  auto pty = devicetest::PtyPair::Start();
  ASSERT_TRUE(pty) << pty.error().Text();
  auto first = dialSerialPort(Context(), {.Port = (*pty)->ScalePath(), .ReadTimeout = milliseconds(10)});
  ASSERT_TRUE(first) << first.error().Text();
  // An ordinary user is stopped by exclusive mode when opening, and root by the lock; both surface
  // as kErrDisconnected, so the test holds for either.
  auto second = dialSerialPort(Context(), {.Port = (*pty)->ScalePath()});
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), kErrDisconnected)) << second.error().Text();

  // A quiet line gives nothing, without an error, within the read time-out.
  char buf[8];
  auto r = (*first)->Read(buf);
  EXPECT_EQ(r.N, 0u);
  EXPECT_TRUE(r.Err.ok()) << r.Err.Text();

  ASSERT_TRUE((*first)->Close().ok());
  // Succeeds only if Close gave back both exclusive mode and the lock.
  auto again = dialSerialPort(Context(), {.Port = (*pty)->ScalePath()});
  EXPECT_TRUE(again) << again.error().Text();
}

TEST(SerialPort, ListsDevicesOfAFakeSysfs) {
  const fs::path root = fs::temp_directory_path() / ("vt-sysfs-" + std::to_string(::getpid()));
  const fs::path tty = root / "class" / "tty";
  // Builds one entry as the kernel lays it out. The driver link may dangle, because only the last
  // part of its target is read.
  const auto port = [&](const std::string& name, const std::string& driver) {
    fs::create_directories(tty / name / "device");
    if (!driver.empty())
      fs::create_directory_symlink("../../../../bus/drivers/" + driver, tty / name / "device" / "driver");
  };
  port("ttyUSB0", "ftdi_sio");
  port("ttyACM0", "cdc_acm");
  port("ttyS0", "serial8250");
  std::ofstream(tty / "ttyS0" / "type") << "4\n";
  port("ttyS1", "serial8250");
  // Type 0 stands for a UART that was not found, so ttyS1 must be missing from the list, while
  // ttyS0 with type 4 stays. The USB and ACM entries need no type file.
  std::ofstream(tty / "ttyS1" / "type") << "0\n";
  fs::create_directories(tty / "tty1");  // a virtual console: no device
  fs::create_directories(tty / "ptmx");

  auto got = listSerialPortsAt(root.string());
  ASSERT_TRUE(got) << got.error().Text();
  // The order differs from the order of creation, which shows that the result is sorted by name.
  const std::vector<SerialPort> want{{"/dev/ttyACM0", "serial port cdc_acm"},
                                     {"/dev/ttyS0", "serial port serial8250"},
                                     {"/dev/ttyUSB0", "serial port ftdi_sio"}};
  EXPECT_EQ(*got, want);

  auto missing = listSerialPortsAt((root / "nothing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("cannot enumerate serial ports: ")) << missing.error().Text();
  fs::remove_all(root);

  // Only success is checked, since the ports found depend on the machine; an empty list would do.
  EXPECT_TRUE(ListSerialPorts()) << "the machine's own list";
}

}  // namespace
}  // namespace veltrano::devices::scale
