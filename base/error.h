// Error values: empty means success; otherwise a node with a text, optional causes and a type of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace veltrano {

class Error;

// One link of an error chain. Custom error kinds derive from it; the walks of errors::Is and errors::As
// call these hooks and treat an exception thrown by any of them as "no match".
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;

  // The error's own text.
  virtual std::string Message() const = 0;

  // The stable name of the kind, printed by %T ("*errors.errorString", "*apperr.Error").
  virtual std::string TypeName() const = 0;

  // The wrapped causes: one for a wrapper, several for a joined or multiply annotated error.
  virtual std::vector<Error> Causes() const;

  // True when Causes() is a list (joined or several %w) rather than one wrapped cause.
  virtual bool WrapsMany() const { return false; }

  // A kind's own matching rule, consulted after identity (the Is method of the idiom).
  virtual bool Matches(const Error& target) const;

  // Value equality for comparable kinds (errno codes); identity otherwise.
  virtual bool SameAs(const ErrorNode& other) const { return this == &other; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True when this holds an error (the failure case).
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The text; empty for no error. A Message() that throws gives "%!v(PANIC=Error method: ...)".
  std::string Text() const;
  std::string TypeName() const;

  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared() const { return node_; }

  // Identity of the node (sentinels compare equal only to themselves).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// Optional capabilities of an error kind, found by dynamic_cast on the nodes of a chain.
// A kind that names its application code ("area.reason").
class FailureCoder {
 public:
  virtual ~FailureCoder() = default;
  virtual std::string FailureCode() const = 0;
};

// A kind that says itself whether it comes from the environment (database link, disk, network, access)
// rather than from a defect.
class EnvironmentFailer {
 public:
  virtual ~EnvironmentFailer() = default;
  virtual bool EnvironmentFailure() const = 0;
};

// A database error that carries a SQLSTATE (the PostgreSQL client's server error).
class SQLStater {
 public:
  virtual ~SQLStater() = default;
  virtual std::string SQLState() const = 0;
};

// Markers of a failed network operation (dial, read, write, accept) and of a failed name resolution.
class NetworkOpError {
 public:
  virtual ~NetworkOpError() = default;
};
class NameResolutionError {
 public:
  virtual ~NameResolutionError() = default;
};

// Builds an Error holding a node of a custom kind.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

}  // namespace veltrano
