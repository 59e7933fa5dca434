/*
 * Turns log calls into key=value lines and hands them to a sink. A Logger stamps a Record with the
 * time and passes it to its Handler; TextHandler formats the built-in attributes, then those fixed
 * earlier by WithAttrs, then the record's own, and writes the line under a lock. Handlers derived
 * from one another share the sink, lock and options but keep their own groups and preformatted
 * text. Values that compute themselves are resolved before anything looks at their kind. The
 * process-wide logger sits in one slot behind its own mutex and is handed out by copy.
 */
#include "base/log/log.h"

#include <cstdio>
#include <mutex>
#include <ostream>

#include "base/strconv.h"
#include "base/text.h"

namespace veltrano::log {

// ---------------------------------------------------------------------------------------------------
// Levels.

std::string ToString(Level l) {
  // The name is the highest one not above the level, and the rest becomes a signed offset: 2 gives
  // INFO+2, 5 gives WARN+1. Levels below Debug have no lower name, so -6 gives DEBUG-2.
  const int v = static_cast<int>(l);
  auto name = [](const char* base, int delta) {
    return delta == 0 ? std::string(base) : Sprintf("%s%+d", base, delta);
  };
  if (v < static_cast<int>(Level::Info)) return name("DEBUG", v - static_cast<int>(Level::Debug));
  if (v < static_cast<int>(Level::Warn)) return name("INFO", v - static_cast<int>(Level::Info));
  if (v < static_cast<int>(Level::Error)) return name("WARN", v - static_cast<int>(Level::Warn));
  return name("ERROR", v - static_cast<int>(Level::Error));
}

// Splits at the first sign and adds the offset to the named level. "ERROR-3" is 8-3 = 5, which
// ToString prints as WARN+1, so the level survives a round trip but the spelling may not.
Result<Level> ParseLevel(std::string_view s) {
  std::string_view name = s;
  int offset = 0;
  if (const auto i = s.find_first_of("+-"); i != std::string_view::npos) {
    name = s.substr(0, i);
    // The sign stays with the digits, so Atoi sees "+2" or "-3".
    auto n = strconv::Atoi(s.substr(i));
    if (!n) return Fail(errors::Errorf("log: level string %q: %w", s, n.error()));
    offset = *n;
  }
  const std::string upper = text::ToUpper(name);
  int base = 0;
  if (upper == "DEBUG") {
    base = static_cast<int>(Level::Debug);
  } else if (upper == "INFO") {
    base = static_cast<int>(Level::Info);
  } else if (upper == "WARN") {
    base = static_cast<int>(Level::Warn);
  } else if (upper == "ERROR") {
    base = static_cast<int>(Level::Error);
  } else {
    return Fail(errors::Errorf("log: level string %q: unknown name", s));
  }
  return static_cast<Level>(base + offset);
}

// ---------------------------------------------------------------------------------------------------
// Values.

Value Value::Group(std::vector<Attr> attrs) {
  // An Attr contains a Value, so the list is held through a pointer. Copies of the Value share the
  // one constant list.
  return Value(Rep(std::in_place_index<kGroup>, std::make_shared<const std::vector<Attr>>(std::move(attrs))));
}

// std::get throws when another kind is held, so check kind() first.
const std::vector<Attr>& Value::AsGroup() const { return *std::get<kGroup>(rep_); }

const AnyValue* Value::AsAny() const {
  const auto* p = std::get_if<kAny>(&rep_);
  return p ? p->get() : nullptr;
}

// The variant's order differs from that of Kind (a string is index 1 but Kind::String is 5), so
// the index cannot simply be cast. A new alternative needs a case here, or it is reported as Any.
Value::Kind Value::kind() const {
  switch (rep_.index()) {
    case kString: return Kind::String;
    case kInt64: return Kind::Int64;
    case kUint64: return Kind::Uint64;
    case kFloat64: return Kind::Float64;
    case kBool: return Kind::Bool;
    case kDuration: return Kind::Duration;
    case kTime: return Kind::Time;
    case kError: return Kind::Error;
    case kGroup: return Kind::Group;
    case kValuer: return Kind::LogValuer;
    default: return Kind::Any;
  }
}

// Only a null Any counts; an empty string or an empty group is still a value.
bool Value::IsEmpty() const { return rep_.index() == kAny && std::get<kAny>(rep_) == nullptr; }

// Resolves the outermost value only; members of a group stay as they are until LineWriter or Text
// reaches them. The result is never a LogValuer, and Text relies on that to end its recursion.
Value Value::Resolve() const {
  Value v = *this;
  for (int i = 0; i < 100; ++i) {
    if (v.kind() != Kind::LogValuer) return v;
    // A copy of the pointer, because the assignment to v below releases the one v holds while the
    // hook's object is still in use.
    const auto valuer = v.AsValuer();
    if (!valuer) return Value();
    // An exception becomes the logged value, so a failing hook does not cost the whole record.
    try {
      v = valuer->LogValue();
    } catch (const std::exception& e) {
      return Value::Error(errors::New(std::string("LogValue panicked: ") + e.what()));
    } catch (...) {
      return Value::Error(errors::New("LogValue panicked"));
    }
  }
  return Value::Error(errors::New("LogValue called too many times"));
}

std::string Value::Text() const {
  switch (kind()) {
    case Kind::String: return AsString();
    case Kind::Int64: return std::to_string(AsInt64());
    case Kind::Uint64: return std::to_string(AsUint64());
    case Kind::Float64: return Sprintf("%v", AsFloat64());
    case Kind::Bool: return AsBool() ? "true" : "false";
    case Kind::Duration: return FormatDuration(AsDuration());
    case Kind::Time: return AsTime().FormatRFC3339Milli();
    case Kind::Error: return AsError() ? AsError().Text() : "<nil>";
    case Kind::Group: {
      std::string out = "[";
      for (const Attr& a : AsGroup()) {
        // The opening bracket is already there, so a size above 1 means a member came before: a=1
        // and b=2 give "[a=1 b=2]".
        if (out.size() > 1) out.push_back(' ');
        out += a.key + "=" + a.value.Text();
      }
      return out + "]";
    }
    case Kind::LogValuer: return Resolve().Text();
    case Kind::Any: break;
  }
  const AnyValue* a = AsAny();
  return a ? a->Text() : "<nil>";
}

// ---------------------------------------------------------------------------------------------------
// Text output.

bool NeedsQuoting(std::string_view s) {
  // Without quotes an empty value would leave nothing after the '='.
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // What a JSON string would escape (but not a backslash), and space and '='.
      if (b < 0x20 || b == ' ' || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    const text::DecodedRune r = text::DecodeRune(s, i);
    // Invalid UTF-8 decodes to kRuneError and gets quoted, as do Unicode spaces and characters
    // that do not print.
    if (r.rune == text::kRuneError || text::IsSpace(r.rune) || !IsPrintRune(r.rune)) return true;
    i += r.size;
  }
  return false;
}

Sink StreamSink(std::ostream& os) {
  return [&os](std::string_view line) -> veltrano::Error {
    os.write(line.data(), static_cast<std::streamsize>(line.size()));
    os.flush();
    // The state is tested after the flush, so a failed flush counts as well. A stream keeps its
    // failed state until someone clears it, and until then later lines report the error too.
    return os ? veltrano::Error() : kErrWrite;
  };
}

// Copies of a TextHandler point to the same Shared, so lines from derived handlers cannot mix. The
// options are set in the constructor and not changed afterwards, which lets them be read without
// the lock.
struct TextHandler::Shared {
  Sink sink;
  HandlerOptions opts;
  std::mutex mu;  // one line at a time
};

namespace {

void AppendString(std::string& buf, std::string_view s) {
  if (NeedsQuoting(s)) {
    buf += Quote(s);
  } else {
    buf += s;
  }
}

// Writes attributes of one line; sep is "" before the first.
class LineWriter {
 public:
  // Both arguments are kept by reference and must outlive the writer. The caller may append to buf
  // itself right after Key, as Format does.
  LineWriter(std::string& buf, const ReplaceAttrFunc& rep) : buf_(buf), rep_(rep) {}

  void Key(std::string_view prefix, std::string_view key) {
    buf_ += sep_;
    if (prefix.empty()) {
      AppendString(buf_, key);
    } else {
      // Prefix and key are joined before the quoting test, so a blank in a group name puts the
      // whole dotted key in quotes.
      AppendString(buf_, std::string(prefix) + std::string(key));
    }
    buf_.push_back('=');
    sep_ = " ";
  }

  void Val(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::String: AppendString(buf_, v.AsString()); break;
      case Value::Kind::Any:
      case Value::Kind::Error:
      case Value::Kind::Group: AppendString(buf_, v.Text()); break;
      // Numbers, booleans, durations and times are written as they are, never quoted.
      default: buf_ += v.Text(); break;
    }
  }

  // True when something was written.
  bool Attribute(const Attr& in, std::vector<std::string>& groups, const std::string& prefix) {
    // Resolving first lets the hook and the group test see the plain value.
    Attr a(in.key, in.value.Resolve());
    // The hook is not called for a group itself, only for the members reached by the recursion
    // below.
    if (rep_ && a.value.kind() != Value::Kind::Group) {
      a = rep_(groups, a);
      // The hook may return another LogValuer.
      a.value = a.value.Resolve();
    }
    // A key with an empty value is kept and prints as <nil>; both must be empty to drop the
    // attribute.
    if (a.IsEmpty()) return false;
    if (a.value.kind() != Value::Kind::Group) {
      Key(prefix, a.key);
      Val(a.value);
      return true;
    }
    const std::vector<Attr>& members = a.value.AsGroup();
    if (members.empty()) return false;
    if (a.key.empty()) {  // a group without a name is inlined
      bool any = false;
      // The call stands left of ||, so members after the first written one are not skipped by
      // short-circuiting.
      for (const Attr& m : members) any = Attribute(m, groups, prefix) || any;
      return any;
    }
    // The hook gets the group names as a list, the key gets them as text: under the prefix "a.", a
    // member id of group req is written as a.req.id. The name is popped again so that the next
    // sibling sees the outer groups.
    groups.push_back(a.key);
    const std::string inner = prefix + a.key + ".";
    bool any = false;
    for (const Attr& m : members) any = Attribute(m, groups, inner) || any;
    groups.pop_back();
    return any;
  }

  void Raw(std::string_view s) {
    if (s.empty()) return;
    buf_ += sep_;
    buf_ += s;
    sep_ = " ";
  }

 private:
  std::string& buf_;
  const ReplaceAttrFunc& rep_;
  std::string sep_;
};

}  // namespace

TextHandler::TextHandler(Sink sink, HandlerOptions opts) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  shared_->opts = std::move(opts);
}

TextHandler::TextHandler(std::ostream& os, HandlerOptions opts) : TextHandler(StreamSink(os), std::move(opts)) {}

bool TextHandler::Enabled(const Context&, Level level) const {
  const HandlerOptions& o = shared_->opts;
  // The LevelVar is read on each call, so a change takes effect at once for all handlers sharing
  // these options.
  const Level min = o.level_var ? o.level_var->Get() : o.level;
  return static_cast<int>(level) >= static_cast<int>(min);
}

std::string TextHandler::Format(const Record& r) const {
  const ReplaceAttrFunc& rep = shared_->opts.replace_attr;
  std::string buf;
  LineWriter w(buf, rep);
  // The built-in attributes sit in no group.
  std::vector<std::string> no_groups;
  const std::string no_prefix;
  if (!r.time.IsZero()) {
    // With a hook the built-ins go through Attribute, so it can rename or drop them. Without one
    // they are written directly.
    if (rep) {
      w.Attribute(Time(std::string(kTimeKey), r.time), no_groups, no_prefix);
    } else {
      w.Key("", kTimeKey);
      buf += r.time.FormatRFC3339Milli();
    }
  }
  if (rep) {
    // Passed as Any, the level keeps its type, and a hook can get it back with AnyAs<Level>.
    w.Attribute(Any(std::string(kLevelKey), r.level), no_groups, no_prefix);
    w.Attribute(String(std::string(kMessageKey), r.message), no_groups, no_prefix);
  } else {
    w.Key("", kLevelKey);
    AppendString(buf, ToString(r.level));
    w.Key("", kMessageKey);
    AppendString(buf, r.message);
  }
  // This text already carries the prefixes of the groups open when it was added, so prefix_ must
  // not be applied again.
  w.Raw(preformatted_);
  // A copy, because Attribute pushes and pops names while it descends.
  std::vector<std::string> groups = groups_;
  for (const Attr& a : r.attrs) w.Attribute(a, groups, prefix_);
  buf.push_back('\n');
  return buf;
}

veltrano::Error TextHandler::Handle(const Context&, const Record& r) {
  // Formatting happens before the lock is taken, so a slow LogValue hook holds up no other thread,
  // and one that logs through this handler does not deadlock.
  const std::string line = Format(r);
  std::lock_guard lock(shared_->mu);
  if (!shared_->sink) return {};
  return shared_->sink(line);
}

std::shared_ptr<Handler> TextHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<TextHandler>(*this);
  if (attrs.empty()) return h;
  std::string more;
  LineWriter w(more, shared_->opts.replace_attr);
  std::vector<std::string> groups = groups_;
  // The attributes are written out once, here, not for each record. Hooks and LogValuers therefore
  // run now, and later records repeat their result.
  for (const Attr& a : attrs) w.Attribute(a, groups, prefix_);
  // Joins with one blank: "a=1" followed by "b=2" gives "a=1 b=2". If every attribute was dropped,
  // nothing is added, not even the blank.
  if (!more.empty()) h->preformatted_ += (h->preformatted_.empty() ? "" : " ") + more;
  return h;
}

std::shared_ptr<Handler> TextHandler::WithGroup(std::string name) const {
  auto h = std::make_shared<TextHandler>(*this);
  if (name.empty()) return h;
  // The prefix must be extended before name is moved away. Attributes already preformatted keep
  // their old prefix.
  h->prefix_ += name + ".";
  h->groups_.push_back(std::move(name));
  return h;
}

// ---------------------------------------------------------------------------------------------------

Logger::Logger(std::shared_ptr<Handler> handler, std::shared_ptr<time::Clock> clock)
    : handler_(handler ? std::move(handler) : std::make_shared<DiscardHandler>()), clock_(std::move(clock)) {}

// Does not check the level; Log and LogAttrs ask Enabled before calling.
void Logger::Emit(const Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs) const {
  Record r;
  r.time = clock_ ? clock_->Now() : time::Now();
  r.level = level;
  r.message = std::string(msg);
  r.attrs = std::move(attrs);
  // A logger has nowhere to report its own failure; the handler's error is dropped as slog does.
  (void)handler_->Handle(ctx, r);
}

Logger Logger::With(std::vector<Attr> attrs) const {
  if (attrs.empty()) return *this;
  // The new logger keeps the clock, and this one stays unchanged.
  return Logger(handler_->WithAttrs(std::move(attrs)), clock_);
}

Logger Logger::WithGroup(std::string name) const {
  if (name.empty()) return *this;
  return Logger(handler_->WithGroup(std::move(name)), clock_);
}

namespace {
std::mutex& DefaultMu() {
  static std::mutex mu;
  return mu;
}
// The caller must hold DefaultMu, since the slot can be replaced at any time. The first call
// creates the logger.
Logger& DefaultSlot() {
  static Logger* logger = new Logger(std::make_shared<TextHandler>([](std::string_view line) -> veltrano::Error {
    if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size()) return kErrWrite;
    return {};
  }));
  return *logger;  // never destroyed, so that logging during exit still works
}
}  // namespace

// Returns a copy, so the mutex is not held while a record is written. A copy taken earlier keeps
// its handler after SetDefault.
Logger Default() {
  std::lock_guard lock(DefaultMu());
  return DefaultSlot();
}

void SetDefault(Logger l) {
  std::lock_guard lock(DefaultMu());
  DefaultSlot() = std::move(l);
}

}  // namespace veltrano::log
