/*
 * Plays a balance behind the Transport interface. Sessions pass reads and writes on to one shared
 * Simulator, which compares the written bytes with its dialect's commands, appends answers to out_
 * and lets reads drain it in small pieces. Loads are kept in whole micrograms and rounded to the
 * display step only when shown. The entry points take mu_ themselves, while sample, reading, queue
 * and tareLike expect it to be held already; locking in them again would deadlock.
 */
#include "devices/scale/simulator.h"

#include <cmath>
#include <limits>

#include "base/format.h"

namespace veltrano::devices::scale {

namespace {

// Returns the number of steps, not the rounded value; halves go away from zero. With res 1000,
// 1500 gives 2 and -1500 gives -2. Multiply by res to get micrograms back.
std::int64_t RoundTo(std::int64_t v, std::int64_t res) {
  std::int64_t q = v / res;
  const std::int64_t r = v % res;
  // |r| * 2 >= res without overflow.
  if ((r < 0 ? -r : r) >= res - (r < 0 ? -r : r)) q += v < 0 ? -1 : 1;
  return q;
}

}  // namespace

// One connection: its own closed flag, never held together with the simulator's lock.
class simSession final : public Transport {
 public:
  explicit simSession(std::shared_ptr<Simulator> sim) : sim_(std::move(sim)) {}
  Error Close() override {
    std::lock_guard lock(mu_);
    // Closes this session only; the simulator keeps its load, tare and queued output.
    closed_ = true;
    return Error();
  }
  IOResult Read(std::span<char> buf) override {
    if (IsClosed()) return {0, kErrClosed};
    return sim_->read(buf);
  }
  IOResult Write(std::span<const char> data) override {
    if (IsClosed()) return {0, kErrClosed};
    return sim_->write(data);
  }

 private:
  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::shared_ptr<Simulator> sim_;
  std::mutex mu_;
  bool closed_ = false;
};

SimulatorOption WithSimulatorClock(ClockFunc now) {
  return [now = std::move(now)](Simulator& s) {
    // An empty function leaves the default clock in place.
    if (now) s.now_ = now;
  };
}

std::shared_ptr<Simulator> NewSimulator(const Dialect& dialect, const std::vector<SimulatorOption>& options) {
  // The constructor is private, which make_shared can't reach. The object must be owned by a
  // shared_ptr because Open calls shared_from_this.
  auto s = std::shared_ptr<Simulator>(new Simulator());
  s->dialect_ = dialect;
  s->now_ = [] { return time::Now(); };
  // A fixed seed: every simulator makes the same noise sequence.
  s->rnd_ = 0x0000000100000002ULL;
  // Options run after the defaults are set, so they can replace them.
  for (const auto& option : options) {
    if (option) option(*s);
  }
  return s;
}

Result<std::shared_ptr<Driver>> NewSimulatedScale(std::string id, std::string name, std::shared_ptr<Simulator> sim,
                                                  const Dialect& dialect, const std::vector<Option>& options) {
  if (!sim) return Fail(errors::Errorf("%w: no simulator", kErrInvalidConfig));
  Descriptor desc;
  desc.ID = std::move(id);
  desc.Kind = Kind::kScale;
  desc.Mode = Mode::kSimulator;
  desc.Name = std::move(name);
  // Read before sim is moved into the driver below.
  desc.Address = sim->Address();
  desc.Model = dialect.Vendor + " (Simulator)";
  desc.Capabilities = {"read", "stream", "tare", "zero"};
  return New(std::move(desc), dialect, std::move(sim), options);
}

// splitmix64: small, seedable and the same everywhere.
std::uint64_t Simulator::next() {
  std::uint64_t z = (rnd_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::int64_t Simulator::resolution() const {
  std::int64_t r = 1;
  // With 3 decimals this is 10^3 micrograms, a step of 0.001 g; with 6 it is 1.
  for (int i = 0; i < 6 - decimals_; ++i) r *= 10;
  return r;
}

// The step count serves as the mantissa: 12,500,000 ug at 3 decimals is 12500 steps, so 12.500 g.
Weight Simulator::grams(std::int64_t ug) const { return Weight::Of(RoundTo(ug, resolution()), decimals_, Unit::kGram); }

Simulator::Sample Simulator::sample(time::Time t) {
  const std::int64_t target = pan_ug_ - tare_ug_;
  const std::int64_t res = resolution();
  // Without a change so far the display is stable at once. While settling, it moves in a straight
  // line from start_ug_ to the target, and the noise shrinks to nothing along the way. For 12.5 g
  // on an empty pan, halfway through, that is 6.25 g give or take 0.5 g.
  if (changed_at_ && settle_ > std::chrono::nanoseconds::zero() && t.Sub(*changed_at_) < settle_) {
    const double step = static_cast<double>(target) - static_cast<double>(start_ug_);
    // At least two display steps, so that even a tiny or zero change looks unsettled.
    const double amplitude = std::max(0.08 * std::abs(step), 2.0 * static_cast<double>(res));
    // A clock set back before the change counts as no time elapsed, which keeps f from going
    // negative.
    const auto elapsed = std::max(t.Sub(*changed_at_), std::chrono::nanoseconds::zero());
    const double f = static_cast<double>(elapsed.count()) / static_cast<double>(settle_.count());
    const double u = static_cast<double>(next() >> 11) / 9007199254740992.0;  // 53 bits in [0, 1)
    const double noise = 2 * u - 1;
    const double v = static_cast<double>(start_ug_) + f * step + (1 - f) * amplitude * noise;
    const auto cut = static_cast<std::int64_t>(std::trunc(v));
    return {RoundTo(cut, res) * res, false};
  }
  return {RoundTo(target, res) * res, true};
}

Reading Simulator::reading(time::Time t) {
  Reading r;
  r.At = t;
  // A forced condition hides even an overload, and neither carries a weight.
  if (forced_ != Condition::kOK) {
    r.Condition = forced_;
    return r;
  }
  // Compares the whole load, not the net, so taring does not extend the range. Exactly 220 g still
  // weighs.
  if (pan_ug_ > capacity_ug_) {
    r.Condition = Condition::kOverload;
    return r;
  }
  const Sample s = sample(t);
  r.Value = grams(s.ug);
  r.Stability = s.stable ? Stability::kStable : Stability::kUnstable;
  r.Quantity = tare_ug_ != 0 ? Quantity::kNet : Quantity::kGross;
  return r;
}

void Simulator::queue(time::Time t) {
  if (!dialect_.Render) return;
  const Reading r = reading(t);
  std::string line = dialect_.Render(r);
  if (line.empty()) return;  // a busy SBI balance stays silent
  if (!unit_token_.empty() && r.HasValue()) {
    // Searching from the end finds the printed unit, not the same letter earlier in the line.
    const std::string unit = ToString(r.Value.Unit());
    if (const auto at = line.rfind(unit); at != std::string::npos) line.replace(at, unit.size(), unit_token_);
  }
  out_ += line + "\r\n";
}

Error Simulator::Place(const Weight& w) {
  auto mg = w.In(Unit::kMilligram);
  if (!mg) return mg.error();
  // Trailing zeros say nothing about fineness: 1.0000 mg is a whole microgram.
  std::int64_t m = mg->Mantissa();
  int decimals = mg->Decimals();
  // 1.0000 mg arrives as 10000 with 4 decimals and becomes 1000 with 3, which is 1000 ug.
  while (decimals > 3 && m % 10 == 0) {
    m /= 10;
    --decimals;
  }
  if (decimals > 3) return errors::Errorf("%w: %v is finer than a microgram", kErrOutOfRange, w);
  // Milligrams with 3 decimals are micrograms: 2.5 mg goes from 25 to 2500. The range is checked
  // before each multiplication, since signed overflow is undefined.
  for (int i = decimals; i < 3; ++i) {
    if (m > std::numeric_limits<std::int64_t>::max() / 10 || m < std::numeric_limits<std::int64_t>::min() / 10) {
      return errors::Errorf("%w: %v", kErrOutOfRange, w);
    }
    m *= 10;
  }
  std::lock_guard lock(mu_);
  const time::Time t = now_();
  // Must come before pan_ug_ and changed_at_ change, so that settling starts from what the display
  // shows now, even in the middle of an earlier change.
  start_ug_ = sample(t).ug;
  pan_ug_ = m;
  changed_at_ = t;
  return Error();
}

void Simulator::Unplug() {
  std::lock_guard lock(mu_);
  // Open fails and existing sessions read and write end of file until Plug; load and tare survive.
  unplugged_ = true;
}
void Simulator::Plug() {
  std::lock_guard lock(mu_);
  unplugged_ = false;
}
void Simulator::ForceCondition(Condition c) {
  std::lock_guard lock(mu_);
  forced_ = c;
}
void Simulator::SetUnitToken(std::string token) {
  std::lock_guard lock(mu_);
  unit_token_ = std::move(token);
}

Result<std::shared_ptr<Transport>> Simulator::Open(const Context&) {
  std::lock_guard lock(mu_);
  if (unplugged_) return Fail(errors::Errorf("%w: the cable is unplugged", kErrDisconnected));
  // Drops answers an earlier connection left unread, which would otherwise be taken for the reply
  // to a new request. The buffer is shared by all sessions.
  out_.clear();
  return std::shared_ptr<Transport>(std::make_shared<simSession>(shared_from_this()));
}

void Simulator::tareLike(time::Time t, const Command& cmd, bool zero) {
  // Sampled before the tare changes, so the display runs from the old value down to zero.
  start_ug_ = sample(t).ug;
  tare_ug_ = pan_ug_;
  changed_at_ = t;
  // A command without a reply still takes effect, silently.
  if (!cmd.Reply) return;
  Reading r;
  // Tare reports the load it took, zero reports 0; the flag changes nothing else.
  r.Value = zero ? Weight::Of(0, decimals_, Unit::kGram) : grams(pan_ug_);
  r.At = t;
  const std::string line = cmd.Reply(r);
  if (!line.empty()) out_ += line + "\r\n";
}

IOResult Simulator::write(std::span<const char> data) {
  std::lock_guard lock(mu_);
  if (unplugged_) return {0, errors::kEOF};
  const std::string_view bytes(data.data(), data.size());
  const time::Time t = now_();
  // A write must carry one whole command, since nothing is collected across calls. Other bytes are
  // accepted and get no answer.
  if (!dialect_.Request.empty() && bytes == dialect_.Request) {
    // The acknowledgement goes out ahead of the weight line.
    if (!dialect_.RequestReply.empty()) out_ += dialect_.RequestReply + "\r\n";
    queue(t);
  } else if (dialect_.Tare && !dialect_.Tare->Send.empty() && bytes == dialect_.Tare->Send) {
    tareLike(t, *dialect_.Tare, false);
  } else if (dialect_.Zero && !dialect_.Zero->Send.empty() && bytes == dialect_.Zero->Send) {
    tareLike(t, *dialect_.Zero, true);
  }
  return {data.size(), Error()};
}

IOResult Simulator::read(std::span<char> buf) {
  std::lock_guard lock(mu_);
  if (unplugged_) return {0, errors::kEOF};
  // A dialect without a request talks on its own. A new line is made only once the last is
  // drained, so a slow reader builds up no backlog.
  if (out_.empty() && dialect_.Request.empty()) {
    const time::Time t = now_();
    if (!last_emit_ || t.Sub(*last_emit_) >= emit_interval_) {
      queue(t);
      last_emit_ = t;
    }
  }
  if (out_.empty()) return {0, Error()};
  std::size_t n = std::min(buf.size(), out_.size());
  // Small pieces make the reader join lines itself: the 18 bytes of "S S      0.000 g" with CR LF
  // arrive as 8, 8 and 2.
  if (chunk_ > 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(chunk_));
  std::copy_n(out_.data(), n, buf.data());
  out_.erase(0, n);
  return {n, Error()};
}

}  // namespace veltrano::devices::scale
