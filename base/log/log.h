// A leveled, structured logger: records of a time, a level, a message and typed attributes go to a
// Handler, which decides what to keep and how to write it. TextHandler writes key=value lines.
//
// Handlers compose: a wrapper holds another handler and passes records on (crash reporting, fan-out).
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/time/time.h"

namespace veltrano::log {

// ---------------------------------------------------------------------------------------------------
// Levels: any int is a level; the four names sit at -4, 0, 4 and 8.

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; values in between relative to the name below: "INFO+2", "DEBUG-2".
std::string ToString(Level l);
// The inverse of ToString, without regard to case ("warn", "Info+1", "ERROR-3").
Result<Level> ParseLevel(std::string_view s);

// A level that can change while handlers use it.
class LevelVar {
 public:
  explicit LevelVar(Level l = Level::Info) : v_(static_cast<int>(l)) {}
  Level Get() const { return static_cast<Level>(v_.load(std::memory_order_relaxed)); }
  void Set(Level l) { v_.store(static_cast<int>(l), std::memory_order_relaxed); }

 private:
  std::atomic<int> v_;
};

// ---------------------------------------------------------------------------------------------------
// Values and attributes.

struct Attr;
class Value;

// A type that logs as another value (to redact itself, or to log a summary). LogValue may return a
// value that is itself a LogValuer; handlers resolve the chain.
class LogValuer {
 public:
  virtual ~LogValuer() = default;
  virtual Value LogValue() const = 0;
};

// Any other value: kept with its type, printed with its %v text.
class AnyValue {
 public:
  virtual ~AnyValue() = default;
  virtual std::string Text() const = 0;
  virtual const std::type_info& Type() const = 0;
  virtual const void* Get() const = 0;
};

template <class T>
class AnyOf final : public AnyValue {
 public:
  explicit AnyOf(T v) : v_(std::move(v)) {}
  std::string Text() const override { return ToText(v_); }
  const std::type_info& Type() const override { return typeid(T); }
  const void* Get() const override { return &v_; }

 private:
  T v_;
};

class Value {
 public:
  enum class Kind { Any, Bool, Duration, Float64, Int64, String, Time, Uint64, Group, LogValuer, Error };

  // The empty value (Kind::Any holding nothing; printed "<nil>").
  Value() = default;

  static Value String(std::string s) { return Value(Rep(std::in_place_index<kString>, std::move(s))); }
  static Value Int64(std::int64_t v) { return Value(Rep(std::in_place_index<kInt64>, v)); }
  static Value Uint64(std::uint64_t v) { return Value(Rep(std::in_place_index<kUint64>, v)); }
  static Value Float64(double v) { return Value(Rep(std::in_place_index<kFloat64>, v)); }
  static Value Bool(bool v) { return Value(Rep(std::in_place_index<kBool>, v)); }
  static Value Duration(std::chrono::nanoseconds v) { return Value(Rep(std::in_place_index<kDuration>, v)); }
  static Value Time(time::Time v) { return Value(Rep(std::in_place_index<kTime>, v)); }
  // The error itself, so that handlers can walk its causes.
  static Value Error(veltrano::Error e) { return Value(Rep(std::in_place_index<kError>, std::move(e))); }
  static Value Group(std::vector<Attr> attrs);
  static Value Valuer(std::shared_ptr<const LogValuer> v) {
    return Value(Rep(std::in_place_index<kValuer>, std::move(v)));
  }
  static Value Any(std::shared_ptr<const AnyValue> v) { return Value(Rep(std::in_place_index<kAny>, std::move(v))); }

  // The value of the kind that suits T: text, integers, floats, bool, durations, Time, Error, a vector of
  // Attr (a group), a LogValuer (by copy), a Value; anything else printable with %v as Kind::Any.
  template <class T>
  static Value Of(T&& v);

  Kind kind() const;

  const std::string& AsString() const { return std::get<kString>(rep_); }
  std::int64_t AsInt64() const { return std::get<kInt64>(rep_); }
  std::uint64_t AsUint64() const { return std::get<kUint64>(rep_); }
  double AsFloat64() const { return std::get<kFloat64>(rep_); }
  bool AsBool() const { return std::get<kBool>(rep_); }
  std::chrono::nanoseconds AsDuration() const { return std::get<kDuration>(rep_); }
  time::Time AsTime() const { return std::get<kTime>(rep_); }
  const veltrano::Error& AsError() const { return std::get<kError>(rep_); }
  const std::vector<Attr>& AsGroup() const;
  const std::shared_ptr<const LogValuer>& AsValuer() const { return std::get<kValuer>(rep_); }
  // The held value of an Any, or nullptr (when empty or of another type).
  const AnyValue* AsAny() const;
  template <class T>
  const T* AnyAs() const {
    const AnyValue* a = AsAny();
    return a && a->Type() == typeid(T) ? static_cast<const T*>(a->Get()) : nullptr;
  }

  // True for the empty value.
  bool IsEmpty() const;

  // Follows LogValuer hooks until a plain value comes (at most 100 steps; a hook that throws or loops
  // gives an Error value saying so).
  Value Resolve() const;

  // The text handler's form of the value (unquoted); groups print as "[k=v k=v]".
  std::string Text() const;

 private:
  static constexpr std::size_t kAny = 0, kString = 1, kInt64 = 2, kUint64 = 3, kFloat64 = 4, kBool = 5, kDuration = 6,
                               kTime = 7, kError = 8, kGroup = 9, kValuer = 10;
  using Rep = std::variant<std::shared_ptr<const AnyValue>, std::string, std::int64_t, std::uint64_t, double, bool,
                           std::chrono::nanoseconds, time::Time, veltrano::Error,
                           std::shared_ptr<const std::vector<Attr>>, std::shared_ptr<const LogValuer>>;
  explicit Value(Rep r) : rep_(std::move(r)) {}
  Rep rep_;
};

struct Attr {
  std::string key;
  Value value;

  Attr() = default;
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  // Empty key and empty value: handlers drop it (a ReplaceAttr hook returns it to delete an attribute).
  bool IsEmpty() const { return key.empty() && value.IsEmpty(); }
};

inline Attr String(std::string key, std::string v) { return Attr(std::move(key), Value::String(std::move(v))); }
inline Attr Int(std::string key, std::int64_t v) { return Attr(std::move(key), Value::Int64(v)); }
inline Attr Int64(std::string key, std::int64_t v) { return Attr(std::move(key), Value::Int64(v)); }
inline Attr Uint64(std::string key, std::uint64_t v) { return Attr(std::move(key), Value::Uint64(v)); }
inline Attr Float64(std::string key, double v) { return Attr(std::move(key), Value::Float64(v)); }
inline Attr Bool(std::string key, bool v) { return Attr(std::move(key), Value::Bool(v)); }
inline Attr Duration(std::string key, std::chrono::nanoseconds v) { return Attr(std::move(key), Value::Duration(v)); }
inline Attr Time(std::string key, time::Time v) { return Attr(std::move(key), Value::Time(v)); }
template <class T>
Attr Any(std::string key, T&& v) {
  return Attr(std::move(key), Value::Of(std::forward<T>(v)));
}
template <class... A>
requires(std::convertible_to<A, Attr>&&...) Attr Group(std::string key, A&&... attrs) {
  return Attr(std::move(key), Value::Group(std::vector<Attr>{Attr(std::forward<A>(attrs))...}));
}
// The error under the key "error".
inline Attr Err(veltrano::Error e) { return Attr("error", Value::Error(std::move(e))); }

template <class T>
Value Value::Of(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return std::forward<T>(v);
  } else if constexpr (std::is_same_v<D, veltrano::Error>) {
    return Error(std::forward<T>(v));
  } else if constexpr (std::is_same_v<D, bool>) {
    return Bool(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Int64(v);
  } else if constexpr (std::is_integral_v<D>) {
    return Uint64(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return Float64(v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return String(std::string(std::string_view(v)));
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    return Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_same_v<D, time::Time>) {
    return Time(v);
  } else if constexpr (std::is_same_v<D, std::vector<Attr>>) {
    return Group(std::forward<T>(v));
  } else if constexpr (std::is_base_of_v<LogValuer, D>) {
    return Valuer(std::make_shared<const D>(std::forward<T>(v)));
  } else {
    return Any(std::make_shared<const AnyOf<D>>(std::forward<T>(v)));
  }
}

// ---------------------------------------------------------------------------------------------------
// Records and handlers.

struct Record {
  time::Time time;  // the zero Time leaves the time out
  Level level = Level::Info;
  std::string message;
  std::vector<Attr> attrs;
};

// The keys of the built-in attributes.
inline constexpr std::string_view kTimeKey = "time";
inline constexpr std::string_view kLevelKey = "level";
inline constexpr std::string_view kMessageKey = "msg";

class Handler {
 public:
  virtual ~Handler() = default;
  // Whether a record of that level would be handled; asked before the record is built.
  virtual bool Enabled(const Context& ctx, Level level) const = 0;
  // Handles one record; may be called from several threads at once.
  virtual veltrano::Error Handle(const Context& ctx, const Record& r) = 0;
  // A handler that adds attrs to every record (inside the groups opened so far).
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler that puts later attributes inside the group name; an empty name changes nothing.
  virtual std::shared_ptr<Handler> WithGroup(std::string name) const = 0;
};

// Rewrites or drops (by returning an empty Attr) each attribute before it is written. groups are the
// groups the attribute sits in; the built-in time, level and msg attributes come with none.
using ReplaceAttrFunc = std::function<Attr(const std::vector<std::string>& groups, const Attr& a)>;

// Where a handler writes: one call per complete line.
using Sink = std::function<veltrano::Error(std::string_view line)>;
// A sink writing to a stream that outlives it (flushed after each line).
Sink StreamSink(std::ostream& os);

inline const veltrano::Error kErrWrite = errors::New("log: write failed");

struct HandlerOptions {
  // Records below this level are dropped; level_var, when set, overrides it.
  Level level = Level::Info;
  std::shared_ptr<const LevelVar> level_var = nullptr;
  ReplaceAttrFunc replace_attr = nullptr;
};

// Lines as "time=2026-01-02T03:04:05.000Z level=INFO msg=hello key=value": the time in milliseconds,
// values quoted (strconv.Quote) when empty or holding a space, '=', '"', a control or non-printable
// character or invalid UTF-8; keys in groups prefixed "group.".
class TextHandler final : public Handler {
 public:
  TextHandler(Sink sink, HandlerOptions opts = {});
  TextHandler(std::ostream& os, HandlerOptions opts = {});

  bool Enabled(const Context& ctx, Level level) const override;
  veltrano::Error Handle(const Context& ctx, const Record& r) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string name) const override;

  // The line Handle would write, with its newline.
  std::string Format(const Record& r) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // the sink, its lock and the options, common to derived handlers
  std::string preformatted_;        // attributes from WithAttrs, already written out
  std::vector<std::string> groups_;
  std::string prefix_;  // groups_ joined, each followed by '.'
};

// A handler that drops everything.
class DiscardHandler final : public Handler {
 public:
  bool Enabled(const Context&, Level) const override { return false; }
  veltrano::Error Handle(const Context&, const Record&) override { return {}; }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) const override { return std::make_shared<DiscardHandler>(); }
  std::shared_ptr<Handler> WithGroup(std::string) const override { return std::make_shared<DiscardHandler>(); }
};

// Go's rule for when the text handler quotes a string.
bool NeedsQuoting(std::string_view s);

// ---------------------------------------------------------------------------------------------------

class Logger {
 public:
  // A logger over handler; records are stamped by clock (the system clock when null).
  explicit Logger(std::shared_ptr<Handler> handler, std::shared_ptr<time::Clock> clock = nullptr);

  const std::shared_ptr<Handler>& handler() const { return handler_; }
  bool Enabled(const Context& ctx, Level level) const { return handler_->Enabled(ctx, level); }

  template <class... A>
  requires(std::convertible_to<A, Attr>&&...) void Debug(std::string_view msg, A&&... attrs) const {
    Log(Context(), Level::Debug, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
  requires(std::convertible_to<A, Attr>&&...) void Info(std::string_view msg, A&&... attrs) const {
    Log(Context(), Level::Info, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
  requires(std::convertible_to<A, Attr>&&...) void Warn(std::string_view msg, A&&... attrs) const {
    Log(Context(), Level::Warn, msg, std::forward<A>(attrs)...);
  }
  template <class... A>
  requires(std::convertible_to<A, Attr>&&...) void Error(std::string_view msg, A&&... attrs) const {
    Log(Context(), Level::Error, msg, std::forward<A>(attrs)...);
  }

  template <class... A>
  requires(std::convertible_to<A, Attr>&&...) void Log(const Context& ctx, Level level, std::string_view msg,
                                                       A&&... attrs) const {
    if (!handler_->Enabled(ctx, level)) return;
    Emit(ctx, level, msg, std::vector<Attr>{Attr(std::forward<A>(attrs))...});
  }
  void LogAttrs(const Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs) const {
    if (!handler_->Enabled(ctx, level)) return;
    Emit(ctx, level, msg, std::move(attrs));
  }

  // A logger whose records all carry attrs.
  Logger With(std::vector<Attr> attrs) const;
  template <class... A>
  requires(std::convertible_to<A, Attr>&&...) Logger With(A&&... attrs)
  const { return With(std::vector<Attr>{Attr(std::forward<A>(attrs))...}); }
  // A logger whose later attributes sit in the group name.
  Logger WithGroup(std::string name) const;

 private:
  void Emit(const Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs) const;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<time::Clock> clock_;
};

// The process-wide logger: at first a TextHandler on stderr at level INFO.
Logger Default();
void SetDefault(Logger l);

template <class... A>
requires(std::convertible_to<A, Attr>&&...) void Debug(std::string_view msg, A&&... attrs) {
  Default().Debug(msg, std::forward<A>(attrs)...);
}
template <class... A>
requires(std::convertible_to<A, Attr>&&...) void Info(std::string_view msg, A&&... attrs) {
  Default().Info(msg, std::forward<A>(attrs)...);
}
template <class... A>
requires(std::convertible_to<A, Attr>&&...) void Warn(std::string_view msg, A&&... attrs) {
  Default().Warn(msg, std::forward<A>(attrs)...);
}
template <class... A>
requires(std::convertible_to<A, Attr>&&...) void Error(std::string_view msg, A&&... attrs) {
  Default().Error(msg, std::forward<A>(attrs)...);
}

}  // namespace veltrano::log
