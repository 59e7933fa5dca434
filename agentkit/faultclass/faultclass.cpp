/*
 * Walks an error and its causes to decide whether a failure comes from the surroundings, such as a
 * full disk, denied access, the network or the database server. IsEnvironment starts Classify,
 * which asks IsEnvironmentLink about each error it visits before going on to the causes. An
 * exception on the way counts as no.
 */
#include "agentkit/faultclass/faultclass.h"

#include <cerrno>

#include "base/context.h"

namespace veltrano::faultclass {
namespace {

// Depth bounds a single chain; the link budget is shared by all branches, so a wide or cyclic tree
// ends too, as kOther.
constexpr int kMaxDepth = 64;
constexpr int kMaxLinks = 256;

enum class Verdict { kOther, kEnded, kEnvironment };

// Access denied, and the disk codes: full, quota exhausted, read-only medium.
bool EnvironmentErrno(int code) {
  switch (code) {
    case EACCES:
    case EPERM:
    case ENOSPC:
    case EDQUOT:
    case EROFS: return true;
    default: return false;
  }
}

bool LinkIsEnvironment(const Error& err) {
  if (err == errors::kErrPermission) return true;
  const ErrorNode* node = err.node();
  if (const auto* en = dynamic_cast<const ErrnoError*>(node)) return EnvironmentErrno(en->Code());
  if (dynamic_cast<const NetworkOpError*>(node) != nullptr) return true;
  if (dynamic_cast<const NameResolutionError*>(node) != nullptr) return true;
  // A kind's own answer comes before its SQLSTATE.
  if (const auto* ef = dynamic_cast<const EnvironmentFailer*>(node)) return ef->EnvironmentFailure();
  if (const auto* ss = dynamic_cast<const SQLStater*>(node)) return EnvironmentSQLState(ss->SQLState());
  return false;
}

Verdict Classify(const Error& err, int depth, int& budget) {
  if (!err || depth >= kMaxDepth) return Verdict::kOther;
  if (budget <= 0) return Verdict::kOther;
  --budget;
  if (IsEnvironmentLink(err)) return Verdict::kEnvironment;
  if (err == kCanceled || err == kDeadlineExceeded) return Verdict::kEnded;
  const ErrorNode* node = err.node();
  std::vector<Error> causes = node->Causes();
  // Each joined cause must be environmental or ended, and at least one environmental. Disk full
  // with a cancellation gives kEnvironment, two cancellations give kOther, and one ordinary error
  // settles it as kOther.
  if (node->WrapsMany()) {
    bool environment = false;
    for (const Error& c : causes) {
      Verdict v = Classify(c, depth + 1, budget);
      if (v == Verdict::kOther) return Verdict::kOther;
      if (v == Verdict::kEnvironment) environment = true;
    }
    return environment ? Verdict::kEnvironment : Verdict::kOther;
  }
  if (!causes.empty()) {
    // A wrapped cancellation is not an ended result of its own.
    return Classify(causes.front(), depth + 1, budget) == Verdict::kEnvironment ? Verdict::kEnvironment
                                                                                : Verdict::kOther;
  }
  return Verdict::kOther;
}

}  // namespace

// A null error stays null, so wrapping a success does not turn it into a failure.
Error MarkEnvironment(Error err) {
  if (!err) return {};
  return MakeError<Marked>(std::move(err));
}

Error NewEnvironmentError(std::string text) { return MakeError<EnvironmentError>(std::move(text)); }

bool EnvironmentSQLState(std::string_view code) {
  // Class 57 counts only by these full codes, so 57014 is not environmental; the classes below
  // count whole.
  if (code == "57P01" || code == "57P02" || code == "57P03" || code == "XX001" || code == "XX002") return true;
  if (code.size() < 2) return false;
  std::string_view cls = code.substr(0, 2);
  return cls == "08" || cls == "28" || cls == "53" || cls == "58";
}

bool IsEnvironmentLink(const Error& err) {
  if (!err) return false;
  try {
    return LinkIsEnvironment(err);
  } catch (...) {
    return false;
  }
}

bool IsEnvironment(const Error& err) {
  if (!err) return false;
  try {
    int budget = kMaxLinks;
    return Classify(err, 0, budget) == Verdict::kEnvironment;
  } catch (...) {
    return false;
  }
}

}  // namespace veltrano::faultclass
