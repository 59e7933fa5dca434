/*
 * Ranks serial ports by how likely a balance hangs on them, cuts heard bytes into lines, and
 * orders the requests to try during detection. Scoring works on trimmed, lower-cased copies, so
 * RankPorts can hand back names and descriptions as they came. The functions keep no state between
 * calls.
 */
#include "devices/scale/probe.h"

#include <algorithm>

#include "base/text.h"

namespace veltrano::devices::scale {

namespace {

std::string Lower(std::string_view s) {
  std::string out(text::TrimSpace(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ContainsAny(std::string_view hay, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [hay](std::string_view w) { return hay.find(w) != hay.npos; });
}

}  // namespace

bool isPseudoPort(std::string_view leaf) {
  // Prefixes are compared in lower case and without a folder, so callers must strip both first, as
  // PortScore does.
  for (std::string_view p : {"bluetooth", "debug-console", "wlan-debug", "irda", "modem-port", "serial1"}) {
    if (leaf.starts_with(p)) return true;
  }
  return false;
}

int PortScore(std::string_view device, std::string_view description) {
  const std::string name = Lower(device);
  // On macOS a serial device appears as both tty. and cu.; only the cu. one is offered. The dot
  // matters: /dev/ttyUSB0 on Linux passes.
  if (name.starts_with("/dev/tty.")) return 0;
  std::string_view leaf = name;
  if (const auto slash = leaf.rfind('/'); slash != leaf.npos) leaf.remove_prefix(slash + 1);
  if (leaf.starts_with("cu.")) {
    leaf.remove_prefix(3);
  } else if (leaf.starts_with("tty.")) {
    leaf.remove_prefix(4);
  }
  if (isPseudoPort(leaf)) return 0;
  const std::string hay = name + " " + Lower(description);
  int score = 10;
  // A group counts once however many of its words match. "Kern balance on a Prolific adapter"
  // gives 10 + 100 + 40 = 150.
  if (ContainsAny(hay, {"sartorius", "entris", "kern", "mettler", "toledo", "ohaus", "precisa", "radwag", "shimadzu",
                        "aczet"})) {
    score += 100;
  }
  if (ContainsAny(hay, {"usbmodem", "usbser", "usbtoserial", "ftdi", "ft232", "prolific", "pl2303", "ch340", "ch341",
                        "cp210", "cdc_acm", "cdc-acm", "acm", "usb serial", "usb-serial"})) {
    score += 40;
  }
  return score;
}

std::vector<RankedPort> RankPorts(const std::vector<SerialPort>& ports) {
  std::vector<RankedPort> out;
  out.reserve(ports.size());
  for (const auto& p : ports) {
    const int score = PortScore(p.Device, p.Description);
    out.push_back({p.Device, p.Description, score > 10, score, score > 0});
  }
  std::stable_sort(out.begin(), out.end(), [](const RankedPort& a, const RankedPort& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Device < b.Device;
  });
  return out;
}

std::vector<std::string> frameAll(std::string_view bytes) {
  framer fr(512);
  // The framer lives for this call only, so an unfinished tail is not carried into the next one.
  auto [lines, err] = fr.push(bytes);
  return std::move(lines);
}

std::vector<Dialect> probePlan(const std::vector<Dialect>& dialects) {
  std::vector<Dialect> plan;
  const auto add = [&plan](const Dialect& d) {
    if (d.Request.empty()) return;
    // Measured dialects are added first, so they win when two dialects share a request.
    for (const auto& p : plan) {
      if (p.Request == d.Request) return;
    }
    plan.push_back(d);
  };
  for (const auto& d : dialects) {
    if (d.Measured) add(d);
  }
  for (const auto& d : dialects) {
    if (!d.Measured) add(d);
  }
  return plan;
}

std::string spacedHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a byte of 0x80 or more could otherwise give a negative index into kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace veltrano::devices::scale
