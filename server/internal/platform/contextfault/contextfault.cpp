#include "server/internal/platform/contextfault/contextfault.h"

#include "base/context.h"

namespace veltrano::contextfault {
namespace {

constexpr int kMaxDepth = 64;
constexpr int kBudget = 256;

std::uint8_t Project(const Error& err, int depth, int& budget);

std::uint8_t ProjectList(const std::vector<Error>& members, int depth, int& budget) {
  if (members.empty()) return kClassIndependent;
  std::uint8_t classes = 0;
  for (const Error& member : members) {
    if (budget <= 0) return classes | kClassIndependent;
    classes |= Project(member, depth + 1, budget);
  }
  return classes;
}

std::uint8_t Project(const Error& err, int depth, int& budget) {
  if (!err || depth >= kMaxDepth || budget <= 0) return kClassIndependent;
  --budget;
  // Identity only: a wrapped cancellation is found by walking down to it.
  if (err == kCanceled) return kClassCancelled;
  if (err == kDeadlineExceeded) return kClassDeadline;
  // A fault inside the cause contributes exactly the classes it carries.
  if (const auto* inner = dynamic_cast<const Fault*>(err.node()))
    return ProjectList(inner->ClassErrors(), depth, budget);
  if (faultclass::IsEnvironmentLink(err)) return kClassEnvironment;
  bool many = false;
  std::vector<Error> causes;
  try {
    many = err.node()->WrapsMany();
    causes = err.node()->Causes();
  } catch (...) {
    // A kind whose own hooks fail cannot be looked into; it counts as failing on its own.
    return kClassIndependent;
  }
  if (many || causes.size() > 1) return ProjectList(causes, depth, budget);
  if (causes.size() == 1) return Project(causes.front(), depth + 1, budget);
  return kClassIndependent;
}

// The classes of a whole cause: at most 64 links deep and 256 links in all, beyond which the rest counts
// as independent.
std::uint8_t Classify(const Error& err) {
  int budget = kBudget;
  return Project(err, 0, budget);
}

}  // namespace

Fault::Fault(Error marker, std::uint8_t classes) : marker_(std::move(marker)), classes_(classes) {
  if (classes & kClassCancelled) class_errors_.push_back(kCanceled);
  if (classes & kClassDeadline) class_errors_.push_back(kDeadlineExceeded);
  if (classes & kClassEnvironment) class_errors_.push_back(kErrEnvironment);
  if (classes & kClassIndependent) class_errors_.push_back(kErrIndependent);
}

std::vector<Error> Fault::Causes() const {
  std::vector<Error> out;
  out.reserve(class_errors_.size() + 1);
  out.push_back(marker_);
  out.insert(out.end(), class_errors_.begin(), class_errors_.end());
  return out;
}

Error Wrap(Error marker, const Error& cause) {
  if (!marker) return cause;
  if (!cause) return marker;
  std::uint8_t classes = Classify(cause);
  if ((classes & (kClassCancelled | kClassDeadline | kClassEnvironment)) == 0) return marker;
  return MakeError<Fault>(std::move(marker), classes);
}

}  // namespace veltrano::contextfault
