/*
 * Finds out which balance, if any, is on a serial port. Detect opens the port once for each baud
 * rate; detectAt first listens without sending, then writes requests until the evidence suffices.
 * On the way listen collects the bytes and judgeAs grades the framed lines into one Detection per
 * attempt, of which Detect keeps the strongest. Resolve builds on this: it checks the configured
 * port first and sweeps the others only when nothing was proven there.
 */
#include "devices/scale/detect.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/text.h"

namespace veltrano::devices::scale {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t kListenCap = 2048;
constexpr auto kEmptyReadPause = milliseconds(10);

// Only a higher level replaces what is recorded, so at equal evidence the first line and the
// dialect tried first stay.
void Record(Detection& det, int level, const std::string& dialect, const std::string& line, const Reading& r) {
  if (level <= det.Evidence) return;
  det.Evidence = level;
  det.Dialect = dialect;
  det.Line = line;
  det.Reading = r;
}

// Without a dialect, or for one without RequestAck, a CR or LF ends the wait. With RequestAck an
// acknowledgement line comes before the reading, so the wait goes on until a reading, an error
// line or a refusal is there.
bool Terminated(const std::string& heard, const Dialect* d) {
  if (!d || !d->RequestAck) return heard.find_first_of("\r\n") != std::string::npos;
  for (const auto& line : frameAll(heard)) {
    if (Search(d->Line, line) || Search(d->ErrorLine, line) || Search(d->RequestNak, line)) return true;
  }
  return false;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool isNetworkAddress(std::string_view port) {
  return port.find('/') == port.npos && port.find('\\') == port.npos && port.find(':') != port.npos;
}

Result<Detector> NewDetector(SerialDialer dial, std::vector<Dialect> dialects, int baud_rate,
                             std::chrono::nanoseconds quiet_window, std::chrono::nanoseconds answer_window,
                             ClockFunc now, SleepFunc sleep) {
  if (!dial) return Fail(errors::Errorf("%w: a detector needs a way to open the port", kErrInvalidConfig));
  const auto& rates = serialBaudRates();
  if (baud_rate != 0 && std::find(rates.begin(), rates.end(), baud_rate) == rates.end()) {
    return Fail(errors::Errorf("%w: %d baud cannot be set on this platform", kErrInvalidConfig, baud_rate));
  }
  Detector d;
  d.dial_ = std::move(dial);
  if (dialects.empty()) {
    d.dialects_ = Dialects();
  } else {
    d.dialects_ = std::move(dialects);
  }
  d.baud_rate_ = baud_rate;
  d.quiet_ = quiet_window > std::chrono::nanoseconds::zero() ? quiet_window : milliseconds(300);
  d.answer_ = answer_window > std::chrono::nanoseconds::zero() ? answer_window : milliseconds(700);
  d.now_ = now ? std::move(now) : ClockFunc([] { return time::Now(); });
  d.sleep_ = sleep ? std::move(sleep) : SleepFunc(sleepCtx);
  return d;
}

Result<Detector> NewSerialDetector(SerialDialer dial, std::vector<Dialect> dialects, int baud_rate,
                                   std::chrono::nanoseconds quiet_window, std::chrono::nanoseconds answer_window,
                                   ClockFunc now, SleepFunc sleep) {
  if (!dial) dial = dialSerialPort;
  return NewDetector(std::move(dial), std::move(dialects), baud_rate, quiet_window, answer_window, std::move(now),
                     std::move(sleep));
}

// Groups the dialects by rate, in order of first appearance, so the port is opened once per rate
// and not once per dialect. A fixed rate puts them all into one attempt.
std::vector<Detector::Attempt> Detector::serialAttempts() const {
  if (baud_rate_ != 0) return {{baud_rate_, dialects_}};
  std::vector<Attempt> out;
  for (const auto& d : dialects_) {
    const int rate = d.DefaultBaudRate == 0 ? 9600 : d.DefaultBaudRate;
    auto it = std::find_if(out.begin(), out.end(), [rate](const Attempt& a) { return a.baud == rate; });
    if (it == out.end()) {
      out.push_back({rate, {d}});
    } else {
      it->dialects.push_back(d);
    }
  }
  return out;
}

Error Detector::listen(const Context& ctx, Transport& tr, std::chrono::nanoseconds window, const Dialect* dialect,
                       std::string& heard) const {
  const time::Time start = now_();
  std::array<char, 256> buf{};
  while (now_().Sub(start) < window) {
    if (ctx.Done()) return ctx.Err();
    const IOResult r = tr.Read(buf);
    heard.append(buf.data(), std::min(r.N, buf.size()));
    if (heard.size() >= kListenCap) {
      heard.resize(kListenCap);
      return r.Err;
    }
    // Checked after the append, so bytes that came before or with the error stay in heard for the
    // caller to judge.
    if (r.Err) return r.Err;
    if (Terminated(heard, dialect)) return Error();
    // Pausing only after an empty read keeps the loop from spinning without slowing down a line
    // that is still arriving.
    if (r.N == 0) {
      if (Error err = sleep_(ctx, kEmptyReadPause)) return err;
    }
  }
  return Error();
}

// Grades the lines for one dialect and stops at the first weight. A line with the dialect's frame
// but no readable value still proves the dialect; any other line counts as level 1 and names none.
void Detector::judgeAs(Detection& det, const Dialect& d, const std::vector<std::string>& lines, time::Time at) {
  const auto& frames = framePatterns();
  const auto frame = frames.find(d.Name);
  for (const auto& line : lines) {
    auto parsed = d.Parse(line, at);
    if (parsed && parsed->HasValue()) {
      Record(det, 3, d.Name, line, *parsed);
      return;
    }
    if (frame != frames.end() && Search(frame->second, line)) {
      Record(det, 2, d.Name, line, Reading());
    } else {
      Record(det, 1, "", line, Reading());
    }
  }
}

Error Detector::detectAt(const Context& ctx, const std::string& port, const Attempt& attempt, Detection& det) const {
  auto opened = dial_(ctx, SerialConfig{.Port = port, .BaudRate = attempt.baud});
  if (!opened) return opened.error();
  std::shared_ptr<Transport> tr = std::move(*opened);
  // Closes the port on every way out, early error returns included; the next attempt opens the
  // same port again at another rate.
  struct CloseOnExit {
    Transport& t;
    ~CloseOnExit() { (void)t.Close(); }
  } close_on_exit{*tr};

  std::string heard;
  Error err = listen(ctx, *tr, quiet_, nullptr, heard);
  det.Bytes += static_cast<std::int64_t>(heard.size());
  det.Unsolicited += static_cast<std::int64_t>(heard.size());
  const auto quiet_lines = frameAll(heard);
  // Nobody asked for these lines, so each dialect of the attempt judges them; an answer below is
  // judged only by the dialect whose request was sent.
  for (const auto& d : attempt.dialects) judgeAs(det, d, quiet_lines, now_());
  if (err) return err;

  for (const auto& d : probePlan(attempt.dialects)) {
    // Once a dialect is proven no further request goes out, so a balance recognised while
    // listening is sent nothing.
    if (det.Evidence >= 2 || ctx.Done()) break;
    const IOResult w = tr->Write(std::span<const char>(d.Request.data(), d.Request.size()));
    if (w.Err) return w.Err;
    std::string answer;
    err = listen(ctx, *tr, answer_, &d, answer);
    det.Bytes += static_cast<std::int64_t>(answer.size());
    judgeAs(det, d, frameAll(answer), now_());
    if (err) {
      // A cancelled context ends the probing but keeps the evidence so far; any other error fails
      // the whole detection.
      if (ctx.Done()) break;
      return err;
    }
  }
  det.Found = det.proven();
  return Error();
}

Result<Detection> Detector::Detect(const Context& ctx, std::string_view port_in) const {
  const std::string port(text::TrimSpace(port_in));
  if (port.empty()) return Fail(errors::Errorf("%w: a detection needs a port", kErrInvalidConfig));
  std::optional<Detection> kept;
  std::int64_t bytes = 0, unsolicited = 0;
  for (const auto& attempt : serialAttempts()) {
    if (ctx.Done()) return Fail(ctx.Err());
    Detection det;
    if (Error err = detectAt(ctx, port, attempt, det)) return Fail(err);
    bytes += det.Bytes;
    unsolicited += det.Unsolicited;
    // A tie keeps the earlier attempt, while the byte counts add up over all attempts made.
    if (!kept || det.Evidence > kept->Evidence) kept = std::move(det);
    if (kept->Found) break;
  }
  Detection out = kept.value_or(Detection());
  out.Port = port;
  out.Found = out.proven();
  out.Bytes = bytes;
  out.Unsolicited = unsolicited;
  return out;
}

Detector Detector::speaking(const Dialect& d) const {
  Detector limited = *this;
  limited.dialects_ = {d};
  return limited;
}

Result<Resolution> Detector::Resolve(const Context& ctx, std::string_view configured_port,
                                     std::string_view dialect_name, const std::vector<SerialPort>& ports) const {
  const std::string port(text::TrimSpace(configured_port));
  if (port.empty() || isNetworkAddress(port)) return Resolution();
  const Dialect* known = FindDialect(text::TrimSpace(dialect_name));
  const Detector first = known ? speaking(*known) : *this;
  auto det = first.Detect(ctx, port);
  if (det && det->Found) return Resolution{.Port = port, .Dialect = det->Dialect, .Confirmed = true};
  // An error on the configured port, such as a missing device, does not stop the search; only an
  // ended context does.
  if (!det && ctx.Done()) return Fail(det.error());

  std::vector<Detection> found;
  for (const auto& candidate : RankPorts(ports)) {
    // The configured port has just been tried, and ignoring case makes com3 and COM3 the same
    // port.
    if (!candidate.Usable || EqualFold(candidate.Device, port)) continue;
    if (ctx.Done()) return Fail(ctx.Err());
    auto d = Detect(ctx, candidate.Device);
    if (d && d->Found) found.push_back(std::move(*d));
  }
  if (found.size() == 1) return Resolution{.Port = found[0].Port, .Dialect = found[0].Dialect, .Moved = true};
  // With two proven balances nothing tells which is the configured one, so no port is named.
  if (found.size() > 1) return Resolution{.Ambiguous = true};
  return Resolution();
}

}  // namespace veltrano::devices::scale
