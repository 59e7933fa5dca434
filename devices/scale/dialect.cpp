/*
 * Holds four balance protocols as data in one table, built on first use, and parses received text
 * without code for a particular protocol. Bytes go through framer, which cuts them into lines;
 * Dialect::Parse matches a line against the dialect's grammar and translates the captured tokens
 * through its status, quantity and unit maps. The render functions go the other way and produce
 * the text a balance would send. Compiled grammars are shared through Pattern pointers, with their
 * group numbers kept beside the dialects.
 */
#include "devices/scale/dialect.h"

#include <array>

#include <re2/re2.h>

#include "base/format.h"
#include "base/panic.h"

namespace veltrano::devices::scale {

namespace {

// Panics on a bad expression, so a Pattern returned from here is usable; RE2's own logging is off
// because the panic carries its error text.
Pattern Compile(std::string_view expr) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(expr.data(), expr.size()), options);
  if (!re->ok()) Panicf("scale: pattern %q: %s", expr, re->error());
  return re;
}

// The groups of a line grammar, read by name; -1 where the grammar has no such group.
struct Groups {
  int status = -1, quantity = -1, sign = -1, value = -1, unverified = -1, unit = -1;
  int count = 0;
};

Groups GroupsOf(const RE2& re) {
  Groups g;
  g.count = re.NumberOfCapturingGroups() + 1;
  const auto& named = re.NamedCapturingGroups();
  const auto index = [&named](const char* name) {
    const auto it = named.find(name);
    return it == named.end() ? -1 : it->second;
  };
  g.status = index("status");
  g.quantity = index("quantity");
  g.sign = index("sign");
  g.value = index("value");
  g.unverified = index("unverified");
  g.unit = index("unit");
  return g;
}

// The digits of a value without its sign (the most negative mantissa included).
std::string Magnitude(const Weight& w) {
  std::string s = formatDecimal(w.Mantissa(), w.Decimals());
  if (!s.empty() && s.front() == '-') s.erase(0, 1);
  return s;
}

// A condition other than OK replaces the whole line, weight or not. The number is padded to ten
// characters but never cut, and unknown stability is sent as D, like unstable.
std::string RenderSICS(const Reading& r) {
  switch (r.Condition) {
    case Condition::kOverload: return "S +";
    case Condition::kUnderload: return "S -";
    case Condition::kBusy: return "S I";
    default: break;
  }
  return Sprintf("S %s %10s %s", r.Stability == Stability::kStable ? "S" : "D",
                 formatDecimal(r.Value.Mantissa(), r.Value.Decimals()), r.Value.Unit());
}

std::string RenderSBI(const Reading& r) {
  switch (r.Condition) {
    case Condition::kOverload: return "H";
    case Condition::kUnderload: return "L";
    case Condition::kBusy: return "";
    default: break;
  }
  std::string prefix;
  switch (r.Quantity) {
    case Quantity::kGross: prefix = "G  "; break;
    case Quantity::kNet: prefix = "N  "; break;
    case Quantity::kTare: prefix = "T  "; break;
    default: break;
  }
  // A weight that is not stable gets "!" in place of its unit, which Parse reads back as unstable
  // and without a value.
  const std::string unit = r.Stability == Stability::kStable ? ToString(r.Value.Unit()) : "!";
  return Sprintf("%s%s%9s %-3s", prefix, r.Value.Negative() ? "-" : "+", Magnitude(r.Value), unit);
}

std::string RenderPNJ(const Reading& r) {
  // This text ends in E, so the pnj ErrorLine matches it and Parse reports invalid data; overload,
  // underload and busy cannot be told apart in it.
  if (r.Condition != Condition::kOK || !r.HasValue()) return "+0000.000 g E";
  const char* status = r.Stability == Stability::kStable ? "S" : (r.Stability == Stability::kUnstable ? "U" : " ");
  // Fixed columns: sign, eight for digits, two for the unit, a blank, one for status. The grammar
  // needs exactly two unit characters, so g goes out as " g".
  return Sprintf("%s%8s%2s %s", r.Value.Negative() ? "-" : "+", Magnitude(r.Value), r.Value.Unit(), status);
}

// groups is keyed by the address of the compiled grammar, which stays valid because the dialects
// here own the patterns and the table is never freed.
struct Table {
  std::vector<Dialect> dialects;
  std::map<const RE2*, Groups> groups;
  std::map<std::string, Pattern, std::less<>> frames;
};

Dialect SICS(std::string name, std::string vendor, const Pattern& line, const Command& tare, const Command& zero) {
  Dialect d;
  d.Name = std::move(name);
  d.Vendor = std::move(vendor);
  d.Line = line;
  d.Status = {{"S", {.Stability = Stability::kStable}},
              {"D", {.Stability = Stability::kUnstable}},
              {"I", {.Condition = Condition::kBusy}},
              {"+", {.Condition = Condition::kOverload}},
              {"-", {.Condition = Condition::kUnderload}}};
  d.Request = "SI\r\n";
  d.Tare = tare;
  d.Zero = zero;
  d.Render = RenderSICS;
  return d;
}

const Table& TheTable() {
  static const Table* table = [] {
    auto* t = new Table;
    // The value part is optional as a whole, because "S +", "S -" and "S I" carry none; "S S"
    // therefore matches too and is refused later in Parse.
    const Pattern sics_line = Compile(
        R"(^S\s+(?P<status>[SDI+-])(?:\s+(?P<sign>[+-])?\s*(?P<value>[0-9][0-9.]*)(?:\s+(?P<unit>[A-Za-z]+))?)?\s*$)");
    const Command sics_tare{"T\r\n", Compile(R"(^T\s+S(\s|$))"), Compile(R"(^T\s+[I+-](\s|$))"), [](const Reading& r) {
                              return Sprintf("T S %10s %s", formatDecimal(r.Value.Mantissa(), r.Value.Decimals()),
                                             r.Value.Unit());
                            }};
    const Command sics_zero{"Z\r\n", Compile(R"(^Z\s+A(\s|$))"), Compile(R"(^Z\s+[I+-](\s|$))"),
                            [](const Reading&) { return std::string("Z A"); }};
    t->dialects.push_back(SICS("mtsics", "Mettler-Toledo (MT-SICS)", sics_line, sics_tare, sics_zero));
    t->dialects.push_back(SICS("kcp", "Kern (KCP)", sics_line, sics_tare, sics_zero));

    Dialect sbi;
    sbi.Name = "sbi";
    sbi.Vendor = "Sartorius (SBI)";
    // After an optional quantity comes either a status word or a weight. Three blanks count as a
    // unit: in "N  -    0.500    " the first of the four trailing blanks separates and the other
    // three are captured.
    sbi.Line = Compile(
        R"(^(?:Stat\s+)?(?:(?P<quantity>[A-Za-z]{1,2})\s+)?(?:(?P<status>Low|High|Cal\.Run\.|Cal\.End|Stat|[HL])\s*|(?P<sign>[+-])?\s*(?P<value>[0-9][0-9.]*)(?:\s+(?P<unit>[A-Za-z]+|!| {3}))?\s*)$)");
    const LineStatus busy{.Condition = Condition::kBusy};
    sbi.Status = {{"Low", {.Condition = Condition::kUnderload}},
                  {"L", {.Condition = Condition::kUnderload}},
                  {"High", {.Condition = Condition::kOverload}},
                  {"H", {.Condition = Condition::kOverload}},
                  {"Cal.Run.", busy},
                  {"Cal.End", busy},
                  {"Stat", busy}};
    sbi.Quantity = {{"N", Quantity::kNet},
                    {"G", Quantity::kGross},
                    {"B", Quantity::kGross},
                    {"T", Quantity::kTare},
                    {"PT", Quantity::kTare}};
    const LineStatus unstable{.Stability = Stability::kUnstable};
    const LineStatus stable{.Stability = Stability::kStable};
    // The unit column doubles as the stability flag: a printed metric unit means settled, "!" or
    // blanks mean still moving.
    sbi.UnitStatus = {{"!", unstable}, {"   ", unstable}, {"g", stable}, {"mg", stable}, {"kg", stable}};
    sbi.Request = "\x1bP\r\n";
    sbi.Measured = true;
    // With no Ack pattern there is nothing to wait for, so the driver reports success once the
    // bytes are written.
    sbi.Tare = Command{"T\r\n", nullptr, nullptr, nullptr};
    sbi.Render = RenderSBI;
    t->dialects.push_back(std::move(sbi));

    Dialect pnj;
    pnj.Name = "pnj";
    pnj.Vendor = "KERN PNJ";
    pnj.DefaultBaudRate = 1200;
    pnj.BaudRates = {1200, 2400, 4800, 9600, 19200};
    pnj.ProbeDwell = std::chrono::milliseconds(700);
    // The digit after the slash is captured apart, so that "12.34/5" can be joined to 12.345.
    // Blanks count here: the unit takes exactly two characters and the status column may itself be
    // a blank.
    pnj.Line = Compile(
        R"(^(?P<sign>[+-]) *(?P<value>[0-9]+(?:\.[0-9]+)?)(?:/(?P<unverified>[0-9]))?(?P<unit>[ A-Za-z%]{2})[LGH ](?P<status>[SU ])$)");
    pnj.Status = {{"S", stable}, {"U", unstable}, {" ", {}}};
    pnj.Request = "O8\r\n";
    const Pattern ack = Compile(R"(^A00$)");
    const Pattern nak = Compile(R"(^E0[124]$)");
    pnj.RequestAck = ack;
    pnj.RequestNak = nak;
    pnj.RequestReply = "A00";
    pnj.ErrorLine = Compile(R"(^[ -~]{11,13}E$)");
    pnj.Measured = true;
    pnj.Tare = Command{"TT\r\n", ack, nak, [](const Reading&) { return std::string("A00"); }};
    pnj.Render = RenderPNJ;
    t->dialects.push_back(std::move(pnj));

    // mtsics and kcp share one compiled grammar, so the second emplace finds the key taken and
    // changes nothing.
    for (const auto& d : t->dialects) t->groups.emplace(d.Line.get(), GroupsOf(*d.Line));
    const Pattern sics_frame = Compile(R"(^(?:S|ES|ET|EL)(?:\s|$))");
    t->frames = {{"sbi", Compile(R"(^[A-Za-z][ -~]{19}$)")}, {"mtsics", sics_frame}, {"kcp", sics_frame}};
    return t;
  }();
  return *table;
}

}  // namespace

bool Search(const Pattern& pattern, std::string_view line) {
  return pattern && RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *pattern);
}

const std::vector<Dialect>& Dialects() { return TheTable().dialects; }

const Dialect* FindDialect(std::string_view name) {
  for (const auto& d : Dialects()) {
    if (d.Name == name) return &d;
  }
  return nullptr;
}

const std::map<std::string, Pattern, std::less<>>& framePatterns() { return TheTable().frames; }

// Tokens are applied in the order status, quantity, unit, and a later one may override an earlier
// one. For sbi, "N  +   12.345 g  " gives N for net, g for stable, and then the weight 12.345 g.
Result<Reading> Dialect::Parse(std::string_view line, time::Time at) const {
  // Checked before the grammar so that such a line carries kErrInvalidData as well, instead of
  // only being unreadable.
  if (Search(ErrorLine, line)) {
    return Fail(errors::Errorf("%w: %w: %s reported invalid data %q", kErrMalformedLine, kErrInvalidData, Name, line));
  }
  const auto cannot_read = [&] { return Fail(errors::Errorf("%w: %s cannot read %q", kErrMalformedLine, Name, line)); };
  if (!Line) return cannot_read();
  // A dialect copied from the table shares its compiled grammar; another grammar is read on the spot.
  const auto& table = TheTable().groups;
  const auto found = table.find(Line.get());
  const Groups g = found != table.end() ? found->second : GroupsOf(*Line);
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(g.count));
  if (!Line->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_BOTH, sub.data(), g.count)) {
    return cannot_read();
  }
  const auto group = [&sub](int i) -> std::string {
    // A group the grammar lacks and one that took no part in the match both read as empty text.
    if (i < 0 || sub[static_cast<std::size_t>(i)].data() == nullptr) return {};
    return std::string(sub[static_cast<std::size_t>(i)]);
  };

  Reading r;
  r.At = at;
  r.Raw = std::string(line);
  r.Stability = Default.Stability;
  r.Quantity = Default.Quantity;
  r.Condition = Default.Condition;

  if (const std::string status = group(g.status); !status.empty()) {
    const auto it = Status.find(status);
    if (it == Status.end()) {
      return Fail(errors::Errorf("%w: %s: unknown status %q in %q", kErrMalformedLine, Name, status, line));
    }
    // Stability and condition replace the defaults even when the entry says nothing about them;
    // quantity is replaced only by a known one.
    r.Stability = it->second.Stability;
    r.Condition = it->second.Condition;
    if (it->second.Quantity != scale::Quantity::kUnknown) r.Quantity = it->second.Quantity;
  }
  if (const std::string quantity = group(g.quantity); !quantity.empty()) {
    const auto it = Quantity.find(quantity);
    if (it == Quantity.end()) {
      return Fail(errors::Errorf("%w: %s: unknown quantity %q in %q", kErrMalformedLine, Name, quantity, line));
    }
    r.Quantity = it->second;
  }
  const std::string number = group(g.value) + group(g.unverified);
  if (number.empty()) {
    // Overload, underload and busy are complete readings without a number; with condition OK a
    // missing number is an error.
    if (r.Condition != Condition::kOK) return r;
    return Fail(errors::Errorf("%w: %s: no weight in %q", kErrMalformedLine, Name, line));
  }
  const std::string unit_text = group(g.unit);
  if (!unit_text.empty()) {
    if (const auto it = UnitStatus.find(unit_text); it != UnitStatus.end()) {
      if (it->second.Stability != scale::Stability::kUnknown) r.Stability = it->second.Stability;
      if (it->second.Quantity != scale::Quantity::kUnknown) r.Quantity = it->second.Quantity;
      if (it->second.Condition != scale::Condition::kOK) r.Condition = it->second.Condition;
      // A marker such as "!" names no unit, so the reading goes back with its state but without a
      // weight.
      if (!isMetricUnit(unit_text)) return r;
    }
  }
  auto unit = ParseUnit(unit_text);
  if (!unit) return Fail(errors::Errorf("%s: %w (line %q)", Name, unit.error(), line));
  auto value = ParseWeight(group(g.sign) + number, *unit);
  if (!value) return Fail(errors::Errorf("%s: %w (line %q)", Name, value.error(), line));
  r.Value = *value;
  return r;
}

std::pair<std::vector<std::string>, Error> framer::push(std::string_view bytes) {
  std::vector<std::string> lines;
  for (const char c : bytes) {
    // Set by a CR only; a following LF, even one in a later call, belongs to the same terminator.
    if (skip_lf_) {
      skip_lf_ = false;
      if (c == '\n') continue;
    }
    if (c == '\n' || c == '\r') {
      if (!buf_.empty()) {
        lines.push_back(std::move(buf_));
        buf_.clear();
      }
      skip_lf_ = c == '\r';
      continue;
    }
    // Tested after the terminator and before the append: with max 512, a line of 512 bytes
    // followed by CR is accepted and a 513th content byte fails.
    if (buf_.size() >= max_) {
      buf_.clear();
      return {std::move(lines),
              errors::Errorf("%w: no terminator within %d bytes \u2014 wrong baud rate?", kErrLineTooLong, max_)};
    }
    buf_ += c;
  }
  return {std::move(lines), Error()};
}

}  // namespace veltrano::devices::scale
