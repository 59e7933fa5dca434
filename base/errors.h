// Error construction and inspection: New, Errorf with %w causes, Join, Is, As, Unwrap; Result<T>.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace veltrano {

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for the failure side of a Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

namespace errors {

// A plain error with a fixed text ("*errors.errorString"); a sentinel when kept in one place.
Error New(std::string text);

// Matches target by identity (or a kind's SameAs/Matches hook) through any depth of wrapping,
// depth first, pre-order. An empty err matches only an empty target.
bool Is(const Error& err, const Error& target);

// Visits err and every cause, depth first, pre-order, until visit returns true. Exceptions thrown by
// an error's own hooks are swallowed (the branch counts as having no causes). At most max_nodes
// nodes are visited. Returns true when visit stopped the walk.
bool Walk(const Error& err, const std::function<bool(const Error&)>& visit, std::size_t max_nodes = 100000);

// The first node of kind T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  Walk(err, [&](const Error& e) {
    found = dynamic_cast<const T*>(e.node());
    return found != nullptr;
  });
  return found;
}

// Same as As, keeping the node alive with the returned pointer.
template <class T>
std::shared_ptr<const T> AsShared(const Error& err) {
  std::shared_ptr<const T> found;
  Walk(err, [&](const Error& e) {
    found = std::dynamic_pointer_cast<const T>(e.shared());
    return found != nullptr;
  });
  return found;
}

// The single wrapped cause; empty for a leaf or a list of causes.
Error Unwrap(const Error& err);
// All direct causes (one for a wrapper, several for a joined or annotated error); exceptions swallowed.
std::vector<Error> Causes(const Error& err);

// Joins the non-empty errors ("*errors.joinError"); text is their texts joined by "\n". Empty when
// every member is empty.
Error Join(std::vector<Error> errs);
// True for a joined error (as opposed to an annotated one with several %w causes).
bool IsJoined(const Error& err);

// Formats text; every Error passed to %w stays matchable as a cause. One %w gives a wrapper
// ("*fmt.wrapError"), several give an annotated error ("*fmt.wrapErrors").
Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args);
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {MakeFmtArg(args)..., FmtArg{}};
  return ErrorfArgs(format, std::span<const FmtArg>(list, sizeof...(Args)));
}

// A wrapper with its own text around one cause.
Error Wrap(std::string text, Error cause);

// Operating-system error codes as errors ("syscall.Errno"): text from strerror, equal by value,
// matching kErrPermission, kErrExist and kErrNotExist as that idiom does.
Error FromErrno(int code);
// The errno code of the first errno node in the chain, or 0.
int ErrnoOf(const Error& err);

inline const Error kErrPermission = New("permission denied");
inline const Error kErrExist = New("file already exists");
inline const Error kErrNotExist = New("file does not exist");
inline const Error kErrClosed = New("file already closed");
inline const Error kErrUnexpectedEOF = New("unexpected EOF");
inline const Error kEOF = New("EOF");

}  // namespace errors

// Node kinds of the standard constructors, for inspection.
class StringError : public ErrorNode {
 public:
  explicit StringError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::string TypeName() const override { return "*errors.errorString"; }

 private:
  std::string text_;
};

class WrapError : public ErrorNode {
 public:
  WrapError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  std::string TypeName() const override { return "*fmt.wrapError"; }
  std::vector<Error> Causes() const override;

 private:
  std::string text_;
  Error cause_;
};

class WrapErrors : public ErrorNode {
 public:
  WrapErrors(std::string text, std::vector<Error> causes) : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  std::string TypeName() const override { return "*fmt.wrapErrors"; }
  std::vector<Error> Causes() const override { return causes_; }
  bool WrapsMany() const override { return true; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class JoinError : public ErrorNode {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*errors.joinError"; }
  std::vector<Error> Causes() const override { return errs_; }
  bool WrapsMany() const override { return true; }

 private:
  std::vector<Error> errs_;
};

class ErrnoError : public ErrorNode {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  int Code() const { return code_; }
  std::string Message() const override;
  std::string TypeName() const override { return "syscall.Errno"; }
  bool Matches(const Error& target) const override;
  bool SameAs(const ErrorNode& other) const override;

 private:
  int code_;
};

}  // namespace veltrano
