/*
 * Identifies the balance behind a serial port by trying baud rates one after another, listening or
 * sending short requests, and letting the known dialects parse what comes back. Sniff calls pass,
 * which selects rates and probes; sweepRate opens the port for one rate, and runProbe and listen
 * collect and interpret the bytes. Results gather in one SniffReport handed down by reference,
 * from which VerdictOf draws the verdict. The first readable result ends the sweep. Probes marked
 * LastResort run in a second pass, only when the first found no match.
 */
#include "devices/scale/sniffer.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/text.h"

namespace veltrano::devices::scale {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t kTextClip = 600;
constexpr std::size_t kHexClip = 150;
constexpr std::size_t kKeptLines = 10;
constexpr std::size_t kMostMatches = 10;
constexpr auto kEmptyReadPause = milliseconds(20);

bool Contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Offers each line to every dialect, so one line can yield several matches, in dialect order. The
// cap is tested after a whole line: with 9 matches and a line that two dialects read, 11 come
// back.
std::vector<SniffMatch> ReadLines(const std::vector<Dialect>& dialects, const std::vector<std::string>& lines,
                                  time::Time at) {
  std::vector<SniffMatch> out;
  for (const auto& line : lines) {
    for (const auto& d : dialects) {
      auto r = d.Parse(line, at);
      if (r && r->HasValue()) out.push_back({d.Name, line, *r});
    }
    if (out.size() >= kMostMatches) break;
  }
  return out;
}

// The first readable result decides, in recorded order. Matches.front() needs no check because
// runProbe sets Readable only when Matches holds something. Without a match, a single byte at any
// rate is enough for noise.
SniffVerdict VerdictOf(const std::vector<SniffResult>& results) {
  bool heard = false;
  for (const auto& r : results) {
    if (r.Readable) return {SniffOutcome::kMatched, r.BaudRate, r.Matches.front().Dialect, r.Probe};
    heard = heard || r.Bytes > 0;
  }
  return {heard ? SniffOutcome::kNoise : SniffOutcome::kSilent, 0, "", ""};
}

bool AnyReadable(const SniffReport& report) {
  return std::any_of(report.Results.begin(), report.Results.end(), [](const SniffResult& r) { return r.Readable; });
}

}  // namespace

std::string ToString(SniffOutcome o) {
  switch (o) {
    case SniffOutcome::kNoise: return "noise";
    case SniffOutcome::kMatched: return "matched";
    default: return "silent";
  }
}

const std::vector<int>& defaultSniffRates() {
  static const std::vector<int> rates{9600, 19200, 38400, 4800, 57600, 115200};
  return rates;
}

std::vector<SniffProbe> defaultSniffProbes() {
  std::vector<SniffProbe> probes{{.Key = "listen"}};
  for (const auto& d : probePlan(Dialects())) {
    probes.push_back({.Key = d.Name, .Send = d.Request, .BaudRates = d.BaudRates, .Dwell = d.ProbeDwell});
  }
  for (const auto& [key, send] : std::initializer_list<std::pair<const char*, const char*>>{
           {"stable", "S\r\n"}, {"print", "P\r\n"}, {"exotic", "w\r\n"}}) {
    // Compares the bytes sent, not the key: were a planned dialect to request "P\r\n" already, the
    // print probe would be dropped rather than run twice.
    const bool sent = std::any_of(probes.begin(), probes.end(), [send](const SniffProbe& p) { return p.Send == send; });
    if (!sent) probes.push_back({.Key = key, .Send = send, .LastResort = true});
  }
  return probes;
}

std::string quoteText(std::string_view bytes) {
  std::string out(bytes.substr(0, kTextClip));
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || c == '\n' || c == '\r' || (u >= 0x20 && u <= 0x7e))) c = '.';
  }
  return out;
}

Result<Sniffer> NewSniffer(SerialDialer dial, std::vector<int> rates, std::vector<SniffProbe> probes,
                           std::vector<Dialect> dialects, std::chrono::nanoseconds dwell, int max_bytes, ClockFunc now,
                           SleepFunc sleep) {
  if (!dial) return Fail(errors::Errorf("%w: a sniffer needs a way to open the port", kErrInvalidConfig));
  // Taken before either list is filled in, since only a sniffer given neither rates nor probes has
  // its plan adjusted below.
  const bool defaults = rates.empty() && probes.empty();
  Sniffer s;
  s.dial_ = std::move(dial);
  if (rates.empty()) {
    s.rates_ = defaultSniffRates();
  } else {
    s.rates_ = std::move(rates);
  }
  for (int rate : s.rates_) {
    if (!Contains(serialBaudRates(), rate)) {
      return Fail(errors::Errorf("%w: %d baud cannot be set on this platform", kErrInvalidConfig, rate));
    }
  }
  if (probes.empty()) {
    s.probes_ = defaultSniffProbes();
  } else {
    s.probes_ = std::move(probes);
  }
  if (defaults) {
    // The copy keeps the starting rates while rates_ grows. Probes without rates of their own are
    // pinned to it, so adding 1200 and 2400 for pnj does not make the listen and last resort
    // probes run there too.
    const std::vector<int> base = s.rates_;
    for (auto& p : s.probes_) {
      if (p.BaudRates.empty()) {
        p.BaudRates = base;
        continue;
      }
      for (int rate : p.BaudRates) {
        if (!Contains(s.rates_, rate)) s.rates_.push_back(rate);
      }
    }
  }
  if (dialects.empty()) {
    s.dialects_ = Dialects();
  } else {
    s.dialects_ = std::move(dialects);
  }
  s.dwell_ = dwell > std::chrono::nanoseconds::zero() ? dwell : std::chrono::seconds(3);
  s.max_bytes_ = max_bytes > 0 ? static_cast<std::size_t>(max_bytes) : 2048;
  s.now_ = now ? std::move(now) : ClockFunc([] { return time::Now(); });
  s.sleep_ = sleep ? std::move(sleep) : SleepFunc(sleepCtx);
  return s;
}

Result<Sniffer> NewSerialSniffer(SerialDialer dial, std::vector<int> rates, std::vector<SniffProbe> probes,
                                 std::vector<Dialect> dialects, std::chrono::nanoseconds dwell, int max_bytes,
                                 ClockFunc now, SleepFunc sleep) {
  if (!dial) dial = dialSerialPort;
  return NewSniffer(std::move(dial), std::move(rates), std::move(probes), std::move(dialects), dwell, max_bytes,
                    std::move(now), std::move(sleep));
}

Result<SniffReport> Sniffer::Sniff(const Context& ctx, std::string_view port_in) const {
  const std::string port(text::TrimSpace(port_in));
  if (port.empty()) return Fail(errors::Errorf("%w: a sniff needs a port", kErrInvalidConfig));
  SniffReport report;
  report.Port = port;
  if (Error err = pass(ctx, port, false, report)) return Fail(err);
  report.Verdict = VerdictOf(report.Results);
  const bool has_last_resort =
      std::any_of(probes_.begin(), probes_.end(), [](const SniffProbe& p) { return p.LastResort; });
  if (report.Verdict.Outcome != SniffOutcome::kMatched && has_last_resort) {
    if (Error err = pass(ctx, port, true, report)) return Fail(err);
    // Recomputed over both passes, so bytes heard in the first still count as noise when the last
    // resorts stay silent.
    report.Verdict = VerdictOf(report.Results);
  }
  return report;
}

Error Sniffer::pass(const Context& ctx, const std::string& port, bool last_resort, SniffReport& report) const {
  std::vector<SniffProbe> mine;
  for (const auto& p : probes_) {
    if (p.LastResort == last_resort) mine.push_back(p);
  }
  if (mine.empty()) return Error();
  for (int rate : rates_) {
    if (ctx.Done()) return ctx.Err();
    std::vector<SniffProbe> here;
    for (const auto& p : mine) {
      if (p.BaudRates.empty() || Contains(p.BaudRates, rate)) here.push_back(p);
    }
    // Skipping here saves opening the port at a rate no probe of this pass wants.
    if (here.empty()) continue;
    sweepRate(ctx, port, rate, here, report);
    if (AnyReadable(report)) break;
  }
  return Error();
}

void Sniffer::sweepRate(const Context& ctx, const std::string& port, int rate, const std::vector<SniffProbe>& probes,
                        SniffReport& report) const {
  auto opened = dial_(ctx, SerialConfig{.Port = port, .BaudRate = rate});
  if (!opened) {
    report.Results.push_back({.BaudRate = rate, .Error = opened.error().Text()});
    return;
  }
  std::shared_ptr<Transport> tr = std::move(*opened);
  for (const auto& probe : probes) {
    if (ctx.Done()) break;
    report.Results.push_back(runProbe(ctx, *tr, rate, probe));
    if (report.Results.back().Readable) break;
  }
  (void)tr->Close();
}

SniffResult Sniffer::runProbe(const Context& ctx, Transport& tr, int rate, const SniffProbe& probe) const {
  SniffResult r{.BaudRate = rate, .Probe = probe.Key};
  if (!probe.Send.empty()) {
    r.CommandHex = spacedHex(probe.Send);
    const IOResult w = tr.Write(std::span<const char>(probe.Send.data(), probe.Send.size()));
    // A failed request ends the probe at once, since no answer can be expected.
    if (w.Err) {
      r.Error = w.Err.Text();
      return r;
    }
  }
  // A probe can shorten the wait but never lengthen it: 700 ms wins over the default 3 s, while a
  // sniffer set to 300 ms keeps its 300 ms.
  const auto dwell = probe.Dwell > std::chrono::nanoseconds::zero() && probe.Dwell < dwell_ ? probe.Dwell : dwell_;
  std::string heard;
  // The error is only recorded; bytes heard before it are still parsed, so a result can hold both
  // an error and matches.
  if (Error err = listen(ctx, tr, dwell, heard)) r.Error = err.Text();
  if (!heard.empty()) {
    r.Bytes = static_cast<std::int64_t>(heard.size());
    r.Text = quoteText(heard);
    r.Hex = spacedHex(std::string_view(heard).substr(0, kHexClip));
    auto lines = frameAll(heard);
    r.Matches = ReadLines(dialects_, lines, now_());
    r.Readable = !r.Matches.empty();
    // Trimmed only after ReadLines has had the full list, so a match beyond the tenth line still
    // counts.
    if (lines.size() > kKeptLines) lines.resize(kKeptLines);
    r.Lines = std::move(lines);
  }
  return r;
}

// Collects bytes until the dwell has run out, max_bytes_ is reached or something fails. Incoming
// data does not extend the dwell, so a balance that prints without pause cannot hold up the sweep.
Error Sniffer::listen(const Context& ctx, Transport& tr, std::chrono::nanoseconds dwell, std::string& heard) const {
  const time::Time start = now_();
  std::array<char, 512> buf{};
  while (now_().Sub(start) < dwell) {
    if (ctx.Done()) return ctx.Err();
    const IOResult r = tr.Read(buf);
    // Appended before r.Err is looked at, so data delivered together with an error is kept.
    heard.append(buf.data(), std::min(r.N, buf.size()));
    if (heard.size() >= max_bytes_) {
      heard.resize(max_bytes_);
      return Error();
    }
    if (r.Err) return r.Err;
    if (r.N == 0) {
      // Without this pause an idle port would be polled in a tight loop, and a clock that moves
      // only on sleep would never reach the dwell.
      if (Error err = sleep_(ctx, kEmptyReadPause)) return err;
    }
  }
  return Error();
}

}  // namespace veltrano::devices::scale
