/*
 * Walks an error's tree of causes to tell expected failures from those to be reported. StaysLocal
 * asks in a fixed order: environment failure, JoinedVerdict, the record's own code,
 * IncompleteByDesign. JoinedVerdict speaks only for trees where it met both a joined node and a
 * code, or where its walk could not finish, and leaves the others to the later steps. The walks
 * are bounded in depth, and running out never counts as expected.
 */
#include "agentkit/classification/classification.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "agentkit/faultclass/faultclass.h"
#include "base/context.h"

namespace veltrano::sentry {
namespace {

// The root is at depth 0, so a leaf under 63 wrappers is still examined and one under 64 is not.
constexpr int kMaxDepth = 64;
// Nodes that one recursive walk may visit over all branches together; the depth limit alone would
// not bound a wide join.
constexpr int kBudget = 256;

// Sorted, for binary search.
constexpr std::array<std::string_view, 31> kCustomerActionCodes = {
    "analytics.source_unsupported",
    "data.reservations_incomplete",
    "data.run_budget_spent",
    "data.snapshot_cold",
    "database.restart_required",
    "inventory.endpoint_missing",
    "partner.forbidden",
    "partner.key_rejected",
    "partner.locked_out",
    "partner.not_configured",
    "partner.rate_limited",
    "partner.unreachable",
    "partner.upstream",
    "print.agent_not_configured",
    "print.agent_unreachable",
    "print.cover_open",
    "print.discovery_incomplete",
    "print.ink_empty",
    "print.inventory_unavailable",
    "print.label_slot",
    "print.media_jam",
    "print.no_local_print_service",
    "print.out_of_paper",
    "print.paper_mismatch",
    "print.paper_unavailable",
    "print.paper_unconfirmed",
    "print.printer_reason",
    "print.queue_unsupported",
    "scale.agent_not_configured",
    "scale.agent_unreachable",
    "scale.port_in_use",
};
// binary_search relies on this order. An array size larger than the list fails here too, since the
// empty tail would sort first.
static_assert(std::is_sorted(kCustomerActionCodes.begin(), kCustomerActionCodes.end()));

enum class Shape { kLeaf, kWrapper, kJoined, kAnnotated };

// A kWrapper has exactly one cause and a kLeaf none; the other two shapes may hold any number,
// zero included.
struct Node {
  Shape shape = Shape::kLeaf;
  std::vector<Error> causes;
};

// Throws whatever the node's own methods throw; callers contain it.
Node Inspect(const Error& err) {
  Node n;
  n.causes = err.node()->Causes();
  // Asked before the causes are counted, so a join of one or no causes still has to pass the rules
  // for joins.
  if (err.node()->WrapsMany()) {
    n.shape = errors::IsJoined(err) ? Shape::kJoined : Shape::kAnnotated;
  } else if (!n.causes.empty()) {
    n.shape = Shape::kWrapper;
    n.causes.resize(1);
  }
  return n;
}

bool IsInterruption(const Error& err) {
  if (err == kCanceled || err == kDeadlineExceeded) return true;
  return err.node()->Matches(kCanceled) || err.node()->Matches(kDeadlineExceeded);
}

// True when every leaf is an interruption. The budget is shared by all branches; a null error, the
// depth limit or a spent budget gives false.
bool OnlyInterruptionAt(const Error& err, int depth, int& budget) {
  if (!err || depth >= kMaxDepth || budget <= 0) return false;
  --budget;
  Node n = Inspect(err);
  switch (n.shape) {
    case Shape::kJoined:
    case Shape::kAnnotated:
      // Without this an empty join would pass the loop and count as interrupted.
      if (n.causes.empty()) return false;
      for (const Error& c : n.causes) {
        if (!OnlyInterruptionAt(c, depth + 1, budget)) return false;
      }
      return true;
    case Shape::kWrapper: return OnlyInterruptionAt(n.causes.front(), depth + 1, budget);
    case Shape::kLeaf: break;
  }
  return IsInterruption(err);
}

bool OnlyInterruption(const Error& err) {
  try {
    int budget = kBudget;
    return OnlyInterruptionAt(err, 0, budget);
  } catch (...) {
    return false;
  }
}

// The node's own code, never one of its causes'.
std::optional<std::string> OwnCode(const Error& err) {
  if (const auto* fc = dynamic_cast<const FailureCoder*>(err.node())) {
    std::string code = fc->FailureCode();
    if (!code.empty()) return code;
    // A coder with an empty code counts as uncoded, and the conversion below is not tried.
    return std::nullopt;
  }
  if (const auto* conv = dynamic_cast<const FailureCoderConverter*>(err.node())) {
    if (const FailureCoder* fc = conv->AsFailureCoder()) {
      std::string code = fc->FailureCode();
      if (!code.empty()) return code;
    }
  }
  return std::nullopt;
}

// A code outside the table still passes over an environment failure, or as data.refresh_incomplete
// whose single cause holds only interruptions.
bool ExpectedCode(std::string_view code, const Error& err) {
  if (ClassifyFailure(code) == kCustomerAction) return true;
  if (faultclass::IsEnvironment(err)) return true;
  Node n = Inspect(err);
  if (n.shape == Shape::kWrapper) return IncompleteByDesign(code, n.causes.front());
  return false;
}

// No joined or annotated node along the chain of single causes (at most 64 links).
bool Joinless(const Error& err) {
  try {
    Error e = err;
    for (int i = 0; i < kMaxDepth; ++i) {
      if (!e) return true;
      Node n = Inspect(e);
      if (n.shape == Shape::kJoined || n.shape == Shape::kAnnotated) return false;
      if (n.shape == Shape::kLeaf) return true;
      e = n.causes.front();
    }
    // A chain longer than 64 links may hide a join, so it goes to JoinWalk instead of straight to
    // the record's code.
    return !e;
  } catch (...) {
    return false;
  }
}

class JoinWalk {
 public:
  bool Expected(const Error& err, int depth) {
    if (!err) return false;
    if (depth >= kMaxDepth || budget_ <= 0) {
      exhausted = true;
      return false;
    }
    --budget_;
    // A code settles its branch: the causes below are not searched for further codes.
    if (std::optional<std::string> code = OwnCode(err)) {
      code_seen = true;
      if (ExpectedCode(*code, err)) {
        expected_seen = true;
        return true;
      }
      return false;
    }
    if (faultclass::IsEnvironment(err)) {
      expected_seen = true;
      return true;
    }
    Node n = Inspect(err);
    switch (n.shape) {
      case Shape::kJoined: {
        join_seen = true;
        // No early exit: with a plain error ahead of a coded one, stopping at the plain one would
        // leave code_seen false and let the record's code decide.
        bool all = !n.causes.empty();
        for (const Error& c : n.causes) {
          if (!Expected(c, depth + 1)) all = false;
        }
        return all;
      }
      case Shape::kAnnotated: return Annotated(n.causes, depth);
      case Shape::kWrapper: return Expected(n.causes.front(), depth + 1);
      case Shape::kLeaf: break;
    }
    return IsInterruption(err);
  }

  bool join_seen = false;
  bool code_seen = false;
  bool expected_seen = false;
  bool exhausted = false;

 private:
  // The first cause that carries a code anywhere in its subtree decides alone.
  bool Annotated(const std::vector<Error>& causes, int depth) {
    bool result = !causes.empty();
    for (const Error& c : causes) {
      // Cleared to learn whether this cause alone carries a code, then merged back so that earlier
      // findings survive.
      const bool saved = code_seen;
      code_seen = false;
      const bool r = Expected(c, depth + 1);
      const bool carried = code_seen;
      code_seen = saved || carried;
      if (carried) return r;
      result = result && r;
    }
    return result;
  }

  int budget_ = kBudget;
};

// nullopt when no verdict is reached; otherwise whether the failure stays local.
std::optional<bool> JoinedVerdict(const Error& err) {
  if (Joinless(err)) return std::nullopt;
  try {
    JoinWalk walk;
    const bool result = walk.Expected(err, 0);
    // An unfinished walk is reported even under a customer-action code.
    if (walk.exhausted) return false;
    // Two joined cancellations carry no code, so they get no verdict here and the record's own
    // code decides.
    if (walk.join_seen && walk.code_seen) return result && walk.expected_seen;
    return std::nullopt;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string_view ClassifyFailure(std::string_view code) {
  return std::binary_search(kCustomerActionCodes.begin(), kCustomerActionCodes.end(), code) ? kCustomerAction
                                                                                            : kProductFault;
}

bool IncompleteByDesign(std::string_view code, const Error& err) {
  return code == "data.refresh_incomplete" && err && OnlyInterruption(err);
}

bool StaysLocal(std::string_view code, const Error& err) {
  try {
    if (faultclass::IsEnvironment(err)) return true;
    // Comes before the record's code, so print.out_of_paper on the record cannot hide a plain
    // error joined to a coded one.
    if (std::optional<bool> verdict = JoinedVerdict(err)) return *verdict;
    if (ClassifyFailure(code) == kCustomerAction) return true;
    return IncompleteByDesign(code, err);
  } catch (...) {
    return false;
  }
}

}  // namespace veltrano::sentry
