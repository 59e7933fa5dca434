/*
 * Builds error values and searches the tree of causes beneath them. An Error is a handle that may
 * be empty, and its accessors answer for that case before they touch the node. Walk drives the
 * searches through Causes, so a node kind takes part by overriding its hooks, and exceptions from
 * those hooks are caught here. ErrorfArgs turns the %w positions reported by FormatArgs into a
 * plain, wrapping or annotated error, depending on how many there are.
 */
#include "base/errors.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace veltrano {

std::vector<Error> ErrorNode::Causes() const { return {}; }
bool ErrorNode::Matches(const Error&) const { return false; }

// A throwing Message() becomes part of the text, so code that builds a longer message from this
// one needs no try of its own.
std::string Error::Text() const {
  if (!node_) return "";
  try {
    return node_->Message();
  } catch (const std::exception& e) {
    return std::string("%!v(PANIC=Error method: ") + e.what() + ")";
  } catch (...) {
    return "%!v(PANIC=Error method: unknown exception)";
  }
}

std::string Error::TypeName() const {
  if (!node_) return "<nil>";
  try {
    return node_->TypeName();
  } catch (...) {
    return "error";
  }
}

std::vector<Error> WrapError::Causes() const {
  if (!cause_) return {};
  return {cause_};
}

std::string JoinError::Message() const {
  std::string out;
  for (std::size_t i = 0; i < errs_.size(); ++i) {
    if (i > 0) out += '\n';
    out += errs_[i].Text();
  }
  return out;
}

std::string ErrnoError::Message() const {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(code_, buf, sizeof buf);
  if (text == nullptr) return "errno " + std::to_string(code_);
  return text;
}

bool ErrnoError::Matches(const Error& target) const {
  if (target == errors::kErrPermission) return code_ == EACCES || code_ == EPERM;
  if (target == errors::kErrExist) return code_ == EEXIST || code_ == ENOTEMPTY;
  if (target == errors::kErrNotExist) return code_ == ENOENT;
  return false;
}

// Compares codes, so separately made nodes match. EACCES and EPERM stay different here, although
// Matches maps both to kErrPermission.
bool ErrnoError::SameAs(const ErrorNode& other) const {
  const auto* o = dynamic_cast<const ErrnoError*>(&other);
  return o != nullptr && o->code_ == code_;
}

namespace errors {

Error New(std::string text) { return MakeError<StringError>(std::move(text)); }

Error Wrap(std::string text, Error cause) { return MakeError<WrapError>(std::move(text), std::move(cause)); }

std::vector<Error> Causes(const Error& err) {
  if (!err) return {};
  try {
    return err.node()->Causes();
  } catch (...) {
    return {};
  }
}

Error Unwrap(const Error& err) {
  if (!err) return {};
  bool many = false;
  try {
    many = err.node()->WrapsMany();
  } catch (...) {
    return {};
  }
  // Asked before the causes are counted: a JoinError with one member also has exactly one cause,
  // yet it must unwrap to nothing.
  if (many) return {};
  auto causes = Causes(err);
  return causes.size() == 1 ? causes[0] : Error();
}

namespace {

// The budget is shared by reference across the recursion, so it limits total visits, not depth,
// and a cause reached by two paths is charged twice. Running out returns false, the same as
// finding nothing.
bool WalkNode(const Error& err, const std::function<bool(const Error&)>& visit, std::size_t& budget) {
  if (!err) return false;
  if (budget == 0) return false;
  --budget;
  if (visit(err)) return true;
  for (const Error& c : Causes(err)) {
    if (WalkNode(c, visit, budget)) return true;
  }
  return false;
}

}  // namespace

bool Walk(const Error& err, const std::function<bool(const Error&)>& visit, std::size_t max_nodes) {
  std::size_t budget = max_nodes;
  return WalkNode(err, visit, budget);
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  return Walk(err, [&](const Error& e) {
    // Identity is tested outside the try, so a node whose hooks throw can still be found.
    if (e == target) return true;
    try {
      if (e.node()->SameAs(*target.node())) return true;
      if (e.node()->Matches(target)) return true;
    } catch (...) {
    }
    return false;
  });
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  // A single survivor still becomes a JoinError; it is not returned bare.
  if (kept.empty()) return {};
  return MakeError<JoinError>(std::move(kept));
}

bool IsJoined(const Error& err) { return err && dynamic_cast<const JoinError*>(err.node()) != nullptr; }

Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args) {
  FormatResult r = FormatArgs(format, args, true);
  if (r.wrapped.empty()) return New(std::move(r.text));
  if (r.wrapped.size() == 1) return MakeError<WrapError>(std::move(r.text), args[r.wrapped[0]].err);
  std::vector<std::size_t> idx = r.wrapped;
  // Equal indexes must be neighbours for the duplicate test below. Without explicit indexes they
  // already ascend; "%[2]w %[1]w %[2]w" gives 1, 0, 1, sorted to 0, 1, 1, hence two causes in
  // argument order.
  if (r.reordered) std::sort(idx.begin(), idx.end());
  std::vector<Error> causes;
  for (std::size_t i = 0; i < idx.size(); ++i) {
    if (i > 0 && idx[i - 1] == idx[i]) continue;
    causes.push_back(args[idx[i]].err);
  }
  return MakeError<WrapErrors>(std::move(r.text), std::move(causes));
}

Error FromErrno(int code) {
  // Code 0 is success and gives the empty error; ErrnoOf returns 0 for that in turn.
  if (code == 0) return {};
  return MakeError<ErrnoError>(code);
}

int ErrnoOf(const Error& err) {
  const auto* e = As<ErrnoError>(err);
  return e ? e->Code() : 0;
}

}  // namespace errors
}  // namespace veltrano
