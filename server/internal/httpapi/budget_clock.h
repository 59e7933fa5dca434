// The clock of the request budget: how the budget step starts a request's time span. By default on the
// steady clock; a test gives one whose deadlines its fake clock ends.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "base/context.h"
#include "base/http/http.h"
#include "server/internal/httpapi/budget.h"

namespace veltrano::httpapi {

// The context of a budget under parent, ending with kDeadlineExceeded once budget has passed.
using requestBudgetStart =
    std::function<std::pair<Context, CancelFunc>(const Context& parent, std::chrono::nanoseconds budget)>;

// The budget step with its time span started by start (WithTimeout when empty).
http::Middleware enforceRequestBudget(requestBudgetRule rule, requestBudgetStart start);

}  // namespace veltrano::httpapi
