/*
 * Holds a JSON document as a tree of values, with the parser that builds it from text and the
 * wording of the JSON errors. Parsing runs as a state machine that keeps half-built containers on
 * side stacks; copying and comparing use work lists, and destruction limits its recursion, so a
 * deeply nested document does not exhaust the call stack. Numbers stay as their literal text and
 * are converted when a caller asks for an integer or a double. Where an object repeats a name,
 * lookup and comparison both let the last member win.
 */
#include "base/json/value.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ranges>
#include <unordered_map>
#include <unordered_set>

#include <locale.h>
#include <unicode/uchar.h>

#include "base/format.h"
#include "base/json/detail.h"
#include "base/json/writer.h"
#include "base/panic.h"
#include "base/text.h"

namespace veltrano::json {

// ---------------------------------------------------------------------------------------------------
// Error texts.

namespace {
// Joins with dots, so {"a", "b"} gives "a.b"; an empty path gives an empty string, which the
// callers test for separately.
std::string JoinPath(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    out += path[i];
  }
  return out;
}
}  // namespace

std::string TooLargeError::Message() const {
  return "json: document exceeds the size limit of " + std::to_string(limit_) + " bytes";
}

std::string UnmarshalTypeError::Field() const { return JoinPath(path_); }

std::string UnmarshalTypeError::Message() const {
  // Either part alone is enough to choose the field wording. With record_ "T" and path_ {"a", "b"}
  // the text names the field T.a.b.
  if (!record_.empty() || !path_.empty()) {
    return "json: cannot unmarshal " + value_ + " into Go struct field " + record_ + "." + Field() + " of type " +
           type_;
  }
  return "json: cannot unmarshal " + value_ + " into Go value of type " + type_;
}

std::string UnknownFieldError::Field() const { return JoinPath(path_); }
std::string UnknownFieldError::Message() const { return "json: unknown field " + Quote(name_); }

std::string DuplicateNameError::Message() const { return "json: duplicate member name " + Quote(name_); }

std::string InvalidValueError::Field() const { return JoinPath(path_); }
std::string InvalidValueError::Message() const {
  const std::string where =
      !record_.empty() || !path_.empty() ? "Go struct field " + record_ + "." + Field() : std::string("Go value");
  return "json: invalid value for " + where + " of type " + type_ + ": " + cause_.Text();
}

std::string MarshalerError::Message() const {
  return "json: error calling MarshalJSON for type " + type_ + ": " + cause_.Text();
}

// ---------------------------------------------------------------------------------------------------
// Shared helpers.

namespace detail {

// Returns the number of bytes the rune took, which callers add to their index to reach the next
// one.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& r) {
  const auto d = text::DecodeRune(s, i);
  r = d.rune;
  return static_cast<std::size_t>(d.size);
}

void AppendRune(std::string& out, char32_t r) { text::AppendRune(out, r); }

// Takes bare decimal digits and nothing else: an empty text, a sign, a point or an exponent gives
// nullopt, so "-0" and "1e3" are refused here.
std::optional<std::uint64_t> LiteralToUint64(std::string_view lit) {
  if (lit.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : lit) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because the unsigned product would wrap silently. With v at
    // 1844674407370955161, a next digit of 5 passes and gives exactly UINT64_MAX, while 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Strips one minus sign and leaves the digits to LiteralToUint64, so "--5" fails on its second
// sign and "-0" gives 0.
std::optional<std::int64_t> LiteralToInt64(std::string_view lit) {
  bool neg = false;
  if (!lit.empty() && lit[0] == '-') {
    neg = true;
    lit.remove_prefix(1);
  }
  auto u = LiteralToUint64(lit);
  if (!u) return std::nullopt;
  if (neg) {
    // The negative range reaches one further than the positive. For -9223372036854775808 the
    // magnitude is INT64_MAX + 1; subtracting it from zero as unsigned and then casting gives
    // INT64_MIN without signed overflow.
    if (*u > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *u);
  }
  if (*u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*u);
}

namespace {
// Created once on first use and kept for the life of the process. Number conversion goes through
// it because the process locale may use a comma as its decimal point, which would cut "1.5" short
// at 1.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}
}  // namespace

// Expects text already known to be a number, as Value::Number and the parser ensure, since the end
// pointer is not examined. With bits at 32 the text is rounded straight to float; going through
// double first could round twice and land on a neighbouring float.
std::optional<double> LiteralToDouble(std::string_view lit, int bits) {
  std::string s(lit);
  errno = 0;
  char* end = nullptr;
  if (bits == 32) {
    float f = strtof_l(s.c_str(), &end, CLocale());
    // ERANGE is also set on underflow, so the infinity test separates the two: 1e39 is too large
    // for a float and is refused, while 1e-60 comes back as zero.
    if (errno == ERANGE && std::isinf(f)) return std::nullopt;
    return static_cast<double>(f);
  }
  double d = strtod_l(s.c_str(), &end, CLocale());
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

// Renders a byte for an error message in single quotes. The two quote characters are handled first
// because their escaping differs between quote styles: inside single quotes it is ' that needs the
// backslash and " that does not. Other bytes are read as the code point of the same number, so
// 0xE9 is shown as U+00E9, and the outer quotes that Quote adds are swapped for single ones.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  AppendRune(utf8, c);
  std::string q = Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace detail

// Gives names that differ only in letter case the same key, so the result is meant for comparing,
// not for display. Plain ASCII takes a short path without decoding.
std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t r;
    i += detail::DecodeRune(name, i, r);
    // Lowering before raising matters for letters whose upper-case form is not reached directly.
    // The Kelvin sign U+212A is already upper case and would stay as it is, but lowered to k and
    // then raised it becomes K, the same as an ASCII k.
    detail::AppendRune(out, static_cast<char32_t>(u_toupper(u_tolower(static_cast<UChar32>(r)))));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Value.

Value::Value(const Value& other) {
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    dst->kind_ = src->kind_;
    dst->bool_ = src->bool_;
    dst->text_ = src->text_;
    dst->begin_ = src->begin_;
    dst->end_ = src->end_;
    // The target vector gets its full size before the addresses of its elements go on the work
    // list. Growing it afterwards would move the elements and leave those pointers dangling.
    dst->items_.resize(src->items_.size());
    for (std::size_t i = 0; i < src->items_.size(); ++i) work.emplace_back(&src->items_[i], &dst->items_[i]);
    dst->members_.resize(src->members_.size());
    for (std::size_t i = 0; i < src->members_.size(); ++i) {
      dst->members_[i].name = src->members_[i].name;
      work.emplace_back(&src->members_[i].value, &dst->members_[i].value);
    }
  }
}

// Being noexcept lets a growing vector of values move its elements; otherwise it would copy whole
// subtrees. The source ends as Null, with its children handed over.
Value::Value(Value&& other) noexcept
    : kind_(other.kind_),
      bool_(other.bool_),
      text_(std::move(other.text_)),
      items_(std::move(other.items_)),
      members_(std::move(other.members_)),
      begin_(other.begin_),
      end_(other.end_) {
  other.kind_ = Kind::Null;
}

Value& Value::operator=(const Value& other) {
  // The copy is complete before the old content is dropped, so assigning a value from one of its
  // own descendants works.
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // Also keeps the source alive when it is a descendant of this value: the old children now belong
  // to old, which is destroyed on return, after the fields of other have been read.
  Value old(std::move(*this));  // destroyed iteratively below
  kind_ = other.kind_;
  bool_ = other.bool_;
  text_ = std::move(other.text_);
  items_ = std::move(other.items_);
  members_ = std::move(other.members_);
  begin_ = other.begin_;
  end_ = other.end_;
  other.kind_ = Kind::Null;
  return *this;
}

// A value without children skips the release, which is also what stops nesting: by the time a
// child is destroyed its own containers have been emptied.
Value::~Value() {
  if (!items_.empty() || !members_.empty()) ReleaseChildren(0);
}

// Empties the containers among the children before the children go, so that no destructor nests
// deeply: by recursion to a small depth, below it by moving descendants into a flat list.
void Value::ReleaseChildren(int depth) {
  constexpr int kRecursion = 64;
  const auto release = [depth](Value& c) {
    if (c.items_.empty() && c.members_.empty()) return;
    // While shallow, the call empties the containers of the children of c first, so the clears
    // that follow destroy values whose destructors have nothing left to release. This spares
    // ordinary documents the work list.
    if (depth < kRecursion) {
      c.ReleaseChildren(depth + 1);
      c.items_.clear();
      c.members_.clear();
      return;
    }
    std::vector<Value> work;
    const auto take = [&work](Value& v) {
      for (Value& x : v.items_) work.push_back(std::move(x));
      for (Member& m : v.members_) work.push_back(std::move(m.value));
      v.items_.clear();
      v.members_.clear();
    };
    take(c);
    while (!work.empty()) {
      // Taking v out of the list before calling take is necessary, since take appends to the same
      // vector and could reallocate it. Once take returns, v has no children and is destroyed
      // without recursion.
      Value v = std::move(work.back());
      work.pop_back();
      take(v);
    }
  };
  for (Value& c : items_) release(c);
  for (Member& m : members_) release(m.value);
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string literal) {
  // A malformed literal from the caller is treated as a programming error and throws, whereas
  // Float reports a failed conversion through its Result.
  if (!IsValidNumber(literal)) throw Panic("json: invalid number literal " + Quote(literal));
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(literal);
  return v;
}

Value Value::Int(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::to_string(i);
  return v;
}

Value Value::Uint(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::to_string(u);
  return v;
}

Result<Value> Value::Float(double d) {
  auto text = FormatFloat(d);
  if (!text) return Fail(text.error());
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(*text);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "null";
}

const std::vector<Member>& Value::Members() const { return members_; }
std::vector<Member>& Value::Members() { return members_; }

const Value* Value::Find(std::string_view name) const {
  // Searches from the back so that the last of several equal names is found. Names are compared
  // exactly, without FoldName.
  for (const auto& m : std::views::reverse(members_)) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

// Casting away const is sound here because this overload runs on a non-const object.
Value* Value::Find(std::string_view name) { return const_cast<Value*>(static_cast<const Value*>(this)->Find(name)); }

// A Null becomes an object on the first call, so a tree can be built from an empty value. An
// existing name keeps its position and only its value changes; where the name is repeated, it is
// the last one, the member Find returns. The returned reference lasts until the member list grows
// or is replaced.
Value& Value::Set(std::string name, Value v) {
  if (kind_ == Kind::Null) kind_ = Kind::Object;
  if (Value* existing = Find(name)) {
    *existing = std::move(v);
    return *existing;
  }
  members_.push_back(Member{std::move(name), std::move(v)});
  return members_.back().value;
}

// Turns a Null into an array first. The returned reference may dangle after the next Append, which
// can reallocate the items.
Value& Value::Append(Value v) {
  if (kind_ == Kind::Null) kind_ = Kind::Array;
  items_.push_back(std::move(v));
  return items_.back();
}

// Judges the spelling and not the magnitude: 10.0 and 1e3 are not integers here, while a
// thirty-digit literal is, although Int64 and Uint64 refuse it.
bool Value::IsInteger() const { return kind_ == Kind::Number && text_.find_first_of(".eE") == std::string::npos; }

// Converts from the literal at each call, so large integers lose nothing by passing through a
// double. A fraction or an exponent fails even when the value is whole, as in 1e3.
Result<std::int64_t> Value::Int64() const {
  if (kind_ != Kind::Number) return Fail(errors::Errorf("json: %s is not a number", std::string(KindName())));
  auto v = detail::LiteralToInt64(text_);
  if (!v) return Fail(errors::Errorf("json: number %s is not a 64-bit integer", text_));
  return *v;
}

Result<std::uint64_t> Value::Uint64() const {
  if (kind_ != Kind::Number) return Fail(errors::Errorf("json: %s is not a number", std::string(KindName())));
  auto v = detail::LiteralToUint64(text_);
  if (!v) return Fail(errors::Errorf("json: number %s is not an unsigned 64-bit integer", text_));
  return *v;
}

Result<double> Value::Float64() const {
  if (kind_ != Kind::Number) return Fail(errors::Errorf("json: %s is not a number", std::string(KindName())));
  auto v = detail::LiteralToDouble(text_, 64);
  if (!v) return Fail(errors::Errorf("json: number %s is out of range", text_));
  return *v;
}

std::string Value::Marshal() const { return Marshal(EncodeOptions{}); }

std::string Value::Marshal(const EncodeOptions& opts) const {
  Writer w(opts);
  w.Write(*this);
  return w.Take();
}

namespace {
// Later members overwrite earlier ones, which gives the same winner as Find. The keys are views
// into the member names, so the member list must outlive the map and stay unchanged.
std::unordered_map<std::string_view, const Value*> Effective(const std::vector<Member>& members) {
  std::unordered_map<std::string_view, const Value*> m;
  for (const Member& mem : members) m[mem.name] = &mem.value;
  return m;
}
}  // namespace

// Compares pairs from a work list and stops at the first difference. Array order counts, member
// order does not, and the byte offsets recorded by the parser are ignored.
bool Equal(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Value::Kind::Null: break;
      case Value::Kind::Bool:
        if (x->AsBool() != y->AsBool()) return false;
        break;
      case Value::Kind::Number:
      case Value::Kind::String:
        // Numbers are compared as literals, so 1 and 1.0 are unequal, as are 100 and 1e2.
        if (x->Text() != y->Text()) return false;
        break;
      case Value::Kind::Array: {
        const auto& xs = x->Items();
        const auto& ys = y->Items();
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) work.emplace_back(&xs[i], &ys[i]);
        break;
      }
      case Value::Kind::Object: {
        auto xm = Effective(x->Members());
        auto ym = Effective(y->Members());
        // The sizes are those of the maps, after repeated names have merged. With equal sizes,
        // finding each name of x in y is enough to show that the two sets of names are the same.
        if (xm.size() != ym.size()) return false;
        for (const auto& [name, v] : xm) {
          auto it = ym.find(name);
          if (it == ym.end()) return false;
          work.emplace_back(v, it->second);
        }
        break;
      }
    }
  }
  return true;
}

// Walks the JSON number grammar once and accepts if that consumes the whole text. A leading zero
// must stand alone, so "01" stops after the zero and fails the last test; "1." and "1e" fail for
// want of a digit.
bool IsValidNumber(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  const auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

// ---------------------------------------------------------------------------------------------------
// Parser: iterative, so that deep nesting costs heap rather than stack.

// Children of the open arrays and objects wait on two stacks and move into their container, sized
// once, when it closes: one allocation per container and one move per value. The stacks are kept per
// thread between documents.
struct ParseScratch {
  std::vector<Value> items;
  std::vector<Member> members;
};

namespace {
thread_local ParseScratch t_scratch;
// A larger capacity is freed with the parser, so one huge document does not hold its memory for as
// long as the thread lives.
constexpr std::size_t kKeptScratch = 4096;  // elements kept between documents
}  // namespace

class Parser {
 public:
  // Takes the thread's stacks away, so a parse started while this one runs finds empty vectors and
  // cannot disturb it. The text and the options are only borrowed and must outlive the parser.
  Parser(std::string_view s, const ParseOptions& o)
      : s_(s), o_(o), items_(std::move(t_scratch.items)), members_(std::move(t_scratch.members)) {}
  // Runs after failures too, when the stacks can still hold children of containers that were never
  // closed.
  ~Parser() {
    // Given back empty; a nested parse on this thread meanwhile has left its own, which is dropped.
    items_.clear();
    members_.clear();
    if (items_.capacity() <= kKeptScratch) t_scratch.items = std::move(items_);
    if (members_.capacity() <= kKeptScratch) t_scratch.members = std::move(members_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Result<Parsed> Run() {
    // A max_bytes of zero means no limit.
    if (o_.max_bytes > 0 && s_.size() > o_.max_bytes) return Fail(MakeError<TooLargeError>(o_.max_bytes));
    Parsed out;
    if (Error err = ParseAll(out.value)) return Fail(err);
    // Recorded before trailing space is skipped, so it is the offset just past the value itself.
    // With kIgnore a caller can go on reading from there.
    out.end = i_;
    if (o_.trailing != Trailing::kIgnore) {
      SkipSpace();
      if (i_ < s_.size()) {
        const char c = s_[i_];
        // Space may follow in either remaining mode. kSpaceOnly refuses anything else; the other
        // mode also lets a closing brace or bracket stand, and looks no further than that one
        // byte.
        if (o_.trailing == Trailing::kSpaceOnly || (c != '}' && c != ']')) {
          return Fail(MakeError<SyntaxError>(
              "invalid character " + detail::QuoteChar(static_cast<unsigned char>(c)) + " after top-level value",
              i_ + 1, true));
        }
      }
    }
    return out;
  }

 private:
  // Where an open container sits: the root, or an entry of one of the stacks (addresses there move as
  // the stacks grow, so a frame keeps an index).
  enum class Where : std::uint8_t { kRoot, kItem, kMember };
  struct Frame {
    bool object;
    Where where;
    std::size_t at;                          // the container's index on its stack
    std::size_t first;                       // its first child's index on the stack of its children
    std::unordered_set<std::string> folded;  // member names seen, when duplicates are refused
  };

  // Needs i_ to be on a byte of the input, so callers rule out the end first. The reported offset
  // counts the offending byte: a bad first byte is at 1.
  Error Syntax(const std::string& context) const {
    return MakeError<SyntaxError>(
        "invalid character " + detail::QuoteChar(static_cast<unsigned char>(s_[i_])) + " " + context, i_ + 1);
  }
  Error Eof() const { return MakeError<SyntaxError>("unexpected end of JSON input", s_.size()); }
  // The end of input inside a literal, a number or an escape: the standard scanner feeds a space at the
  // end and reports that space, at the offset of the end.
  Error EofIn(const std::string& context) const {
    return MakeError<SyntaxError>("invalid character ' ' " + context, s_.size());
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  void SkipSpace() {
    while (i_ < s_.size() && detail::IsSpace(s_[i_])) ++i_;
  }

  // The reference is good only until the stack concerned grows; look the value up again after
  // adding an entry.
  Value& Locate(Value& root, Where where, std::size_t at) {
    switch (where) {
      case Where::kRoot: return root;
      case Where::kItem: return items_[at];
      case Where::kMember: return members_[at].value;
    }
    return root;
  }

  // Moves the children of the innermost open container into it and closes it; i_ is past its last byte.
  void Close(Value& root, std::vector<Frame>& stack) {
    Frame& f = stack.back();
    Value& v = Locate(root, f.where, f.at);
    if (f.object) {
      const auto from = members_.begin() + static_cast<std::ptrdiff_t>(f.first);
      v.members_.assign(std::make_move_iterator(from), std::make_move_iterator(members_.end()));
      members_.erase(from, members_.end());
    } else {
      const auto from = items_.begin() + static_cast<std::ptrdiff_t>(f.first);
      v.items_.assign(std::make_move_iterator(from), std::make_move_iterator(items_.end()));
      items_.erase(from, items_.end());
    }
    v.end_ = i_;
    stack.pop_back();
  }

  // For [1,[2]] the outer frame has first 0, and 1 takes item 0. The inner array takes item 1 and
  // opens a frame with first 2, so its 2 lands in item 2. The inner bracket moves item 2 into item
  // 1, and the outer one moves items 0 and 1 into the root.
  Error ParseAll(Value& root) {
    enum class State { kValue, kKey, kAfter };
    std::vector<Frame> stack;
    // The value being read and where it sits.
    Where where = Where::kRoot;
    std::size_t at = 0;
    State state = State::kValue;
    for (;;) {
      switch (state) {
        case State::kValue: {
          SkipSpace();
          if (AtEnd()) return Eof();
          Value& v = Locate(root, where, at);
          v.begin_ = i_;
          const char c = s_[i_];
          if (c == '{' || c == '[') {
            // Checked before the bracket is consumed, so the error points at it. With max_depth 1,
            // [[ fails at offset 2.
            if (static_cast<int>(stack.size()) >= o_.max_depth) return Syntax("exceeded max depth");
            const bool object = c == '{';
            v.kind_ = object ? Value::Kind::Object : Value::Kind::Array;
            ++i_;
            // The frame saves the container's own place before where and at are redirected to its
            // first child.
            stack.push_back(Frame{object, where, at, object ? members_.size() : items_.size(), {}});
            SkipSpace();
            if (AtEnd()) return Eof();
            // An empty container is recognised here, directly after its opening. After a comma
            // there is no such test, so [1,] fails looking for a value and {"a":1,} fails looking
            // for a key.
            if (s_[i_] == (object ? '}' : ']')) {
              ++i_;
              Close(root, stack);
              state = State::kAfter;
            } else if (object) {
              if (s_[i_] != '"') return Syntax("looking for beginning of object key string");
              state = State::kKey;
            } else {
              where = Where::kItem;
              at = items_.size();
              // Adding the slot may reallocate items_, so v must not be used from here on; the
              // next round finds the new slot through where and at.
              items_.emplace_back();
            }
            break;
          }
          if (Error err = ParseScalar(v)) return err;
          v.end_ = i_;
          state = State::kAfter;
          break;
        }
        case State::kKey: {
          const std::size_t key_at = i_;
          // The member goes on the stack before its name is read, and the name is decoded in
          // place. Both ways into this state have checked that i_ is on the opening quote.
          members_.emplace_back();
          std::string& name = members_.back().name;
          if (Error err = ParseString(name)) return err;
          // Names are compared folded, so "id" and "ID" in one object clash. Each frame has its
          // own set, so the same name in a nested object is allowed, and the set stays empty when
          // the option is off.
          if (o_.reject_duplicate_names && !stack.back().folded.insert(FoldName(name)).second) {
            return MakeError<DuplicateNameError>(name, key_at);
          }
          SkipSpace();
          if (AtEnd()) return Eof();
          if (s_[i_] != ':') return Syntax("after object key");
          ++i_;
          where = Where::kMember;
          at = members_.size() - 1;
          state = State::kValue;
          break;
        }
        case State::kAfter: {
          // No open container means the root is complete; i_ is left just past it for Run to
          // inspect what follows.
          if (stack.empty()) return Error();
          SkipSpace();
          if (AtEnd()) return Eof();
          const char c = s_[i_];
          if (stack.back().object) {
            if (c == ',') {
              ++i_;
              SkipSpace();
              if (AtEnd()) return Eof();
              if (s_[i_] != '"') return Syntax("looking for beginning of object key string");
              state = State::kKey;
            } else if (c == '}') {
              ++i_;
              // The state stays kAfter, since the container just closed is itself a finished value
              // inside its parent, or the root.
              Close(root, stack);
            } else {
              return Syntax("after object key:value pair");
            }
          } else {
            if (c == ',') {
              ++i_;
              where = Where::kItem;
              at = items_.size();
              items_.emplace_back();
              state = State::kValue;
            } else if (c == ']') {
              ++i_;
              Close(root, stack);
            } else {
              return Syntax("after array element");
            }
          }
          break;
        }
      }
    }
  }

  // Chooses by the first byte, which the sub-parsers read again themselves, so i_ is not moved
  // here.
  Error ParseScalar(Value& v) {
    const char c = s_[i_];
    if (c == '"') {
      v.kind_ = Value::Kind::String;
      return ParseString(v.text_);
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      v.kind_ = Value::Kind::Number;
      return ParseNumber(v.text_);
    }
    if (c == 't') {
      v.kind_ = Value::Kind::Bool;
      v.bool_ = true;
      return ParseLiteral("true");
    }
    if (c == 'f') {
      v.kind_ = Value::Kind::Bool;
      return ParseLiteral("false");
    }
    if (c == 'n') return ParseLiteral("null");
    return Syntax("looking for beginning of value");
  }

  // Stops on the first mismatch with i_ still there: trux reports 'x' at offset 4, expecting 'e',
  // and nul reports the end of input, expecting 'l'.
  Error ParseLiteral(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k, ++i_) {
      if (AtEnd() || s_[i_] != word[k]) {
        const std::string context = "in literal " + std::string(word) + " (expecting " +
                                    detail::QuoteChar(static_cast<unsigned char>(word[k])) + ")";
        return AtEnd() ? EofIn(context) : Syntax(context);
      }
    }
    return Error();
  }

  bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  Error ParseNumber(std::string& out) {
    const std::size_t start = i_;
    if (s_[i_] == '-') {
      ++i_;
      if (AtEnd()) return EofIn("in numeric literal");
      if (!Digit()) return Syntax("in numeric literal");
    }
    // A zero ends the integer part. In 01 the 1 is left unread and is rejected by whatever follows
    // the value, not here.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (Digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (AtEnd()) return EofIn("after decimal point in numeric literal");
      if (!Digit()) return Syntax("after decimal point in numeric literal");
      while (Digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (AtEnd()) return EofIn("in exponent of numeric literal");
      if (!Digit()) return Syntax("in exponent of numeric literal");
      while (Digit()) ++i_;
    }
    // Keeps the spelling as written, so 1.50 and integers beyond 64 bits survive unchanged.
    out.assign(s_.substr(start, i_ - start));
    return Error();
  }

  int Hex4(char32_t& r) {
    // i_ at the first hex digit; returns 0 on success, 1 at end of input, 2 on a bad digit.
    r = 0;
    for (int k = 0; k < 4; ++k) {
      if (AtEnd()) return 1;
      const char c = s_[i_];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        // i_ stays on the bad digit, so the caller's error quotes that byte.
        return 2;
      }
      r = (r << 4) | static_cast<char32_t>(d);
      ++i_;
    }
    return 0;
  }

  // A following \uXXXX low surrogate, consumed only when it completes the pair.
  bool LowSurrogate(char32_t& lo) {
    if (i_ + 6 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
    const std::size_t save = i_;
    i_ += 2;
    if (Hex4(lo) != 0 || lo < 0xDC00 || lo > 0xDFFF) {
      i_ = save;
      return false;
    }
    return true;
  }

  Error ParseString(std::string& out) {
    ++i_;  // the opening quote
    for (;;) {
      const std::size_t run = i_;
      // Finds the longest run of plain ASCII and appends it at once; quotes, backslashes, control
      // bytes and multi-byte text end the run and are handled singly below.
      while (i_ < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (AtEnd()) return Eof();
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return Error();
      }
      if (c < 0x20) return Syntax("in string literal");
      if (c >= 0x80) {
        char32_t r;
        const std::size_t w = detail::DecodeRune(s_, i_, r);
        // The width tells a malformed byte from a real U+FFFD in the text, which takes three bytes
        // and is copied like other runes. A malformed byte is replaced and parsing goes on.
        if (r == detail::kRuneError && w == 1) {
          detail::AppendRune(out, detail::kRuneError);
        } else {
          out.append(s_.substr(i_, w));
        }
        i_ += w;
        continue;
      }
      // A backslash escape.
      ++i_;
      if (AtEnd()) return EofIn("in string escape code");
      switch (s_[i_]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          ++i_;
          char32_t r;
          const int h = Hex4(r);
          if (h == 1) return EofIn("in \\u hexadecimal character escape");
          if (h == 2) return Syntax("in \\u hexadecimal character escape");
          if (r >= 0xD800 && r <= 0xDFFF) {
            char32_t lo;
            if (r <= 0xDBFF && LowSurrogate(lo)) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              r = detail::kRuneError;
            }
          }
          detail::AppendRune(out, r);
          // Hex4 has already moved past the last digit, so this skips the increment below, which
          // the one-letter escapes need.
          continue;
        }
        default: return Syntax("in string escape code");
      }
      ++i_;
    }
  }

  std::string_view s_;
  const ParseOptions& o_;
  std::size_t i_ = 0;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// What may follow the value is governed by opts.trailing. The result owns its strings and does not
// refer to text; the offsets in it count from the start of text.
Result<Parsed> ParsePrefix(std::string_view text, const ParseOptions& opts) {
  Parser p(text, opts);
  return p.Run();
}

Result<Value> Parse(std::string_view text, const ParseOptions& opts) {
  auto r = ParsePrefix(text, opts);
  if (!r) return Fail(r.error());
  return std::move(r->value);
}

// Builds the full tree and discards it, so it costs as much as Parse.
bool Valid(std::string_view text) { return Parse(text).has_value(); }

}  // namespace veltrano::json
