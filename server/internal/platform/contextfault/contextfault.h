// Context faults: a service turns a low-level failure into an error of its own and still lets logging,
// crash reporting and the HTTP layer see whether the call was cancelled, ran out of time or met a broken
// environment, without the cause's text reaching the visible error. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agentkit/classification/classification.h"
#include "agentkit/faultclass/faultclass.h"
#include "base/errors.h"

namespace veltrano::contextfault {

// Failure classes of a cause, as bits of a small set.
enum Class : std::uint8_t {
  kClassCancelled = 1,
  kClassDeadline = 2,
  kClassEnvironment = 4,
  kClassIndependent = 8,
};

// Put into a fault's cause list for the environment class; the kit's environment check accepts it.
inline const Error kErrEnvironment = faultclass::NewEnvironmentError("contextfault: environment failure");
// Put into a fault's cause list when the cause also failed on its own.
inline const Error kErrIndependent = errors::New("contextfault: independent failure");

// The wrapped error: the marker's text and identity, with the class errors of the cause behind it.
class Fault final : public ErrorNode, public EnvironmentFailer, public sentry::FailureCoderConverter {
 public:
  Fault(Error marker, std::uint8_t classes);

  const Error& Marker() const { return marker_; }
  std::uint8_t Classes() const { return classes_; }
  // The class errors in the order cancelled, deadline exceeded, environment, independent.
  const std::vector<Error>& ClassErrors() const { return class_errors_; }

  std::string Message() const override { return marker_.Text(); }
  std::string TypeName() const override { return "*contextfault.fault"; }
  // The marker first, so that matching and type lookups see the marker's chain before the classes.
  std::vector<Error> Causes() const override;
  bool WrapsMany() const override { return true; }
  bool EnvironmentFailure() const override { return (classes_ & kClassEnvironment) != 0; }
  // The code of the marker's chain, so that crash reporting judges the fault by the service's error.
  const FailureCoder* AsFailureCoder() const override { return errors::As<FailureCoder>(marker_); }

 private:
  Error marker_;
  std::uint8_t classes_;
  std::vector<Error> class_errors_;
};

// The marker itself unless the cause shows a cancellation, a passed deadline or an environment failure;
// then a Fault carrying the marker and the classes found. A cause that only failed on its own adds
// nothing. Without a marker the cause is given back as it is, so that no failure turns into success.
Error Wrap(Error marker, const Error& cause);

}  // namespace veltrano::contextfault
