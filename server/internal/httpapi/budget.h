// Request budgets: every API request runs under a time span chosen by its route. The handler runs on
// a thread of its own against a buffering writer; when it has not finished in time the request's own
// thread answers "internal.timeout" once and the late answer is discarded. Streaming answers (the
// change stream, backup transfers) run without a budget.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agentkit/httpresponse/httpresponse.h"
#include "base/context.h"
#include "base/http/http.h"
#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::httpapi {

// The time span a request may take; zero or less runs it without a budget.
using requestBudgetRule = std::function<std::chrono::nanoseconds(const http::Request& r)>;

// GET on one of the two data-change paths that accepts an event stream.
bool wantsChangeStream(const http::Request& r);

// The default rule: keyed by the method, one blank and the exact path; 120 s unless listed.
std::chrono::nanoseconds routeBudget(const http::Request& r);
// The routes whose budget outlasts the connection's write limit, so the step moves that deadline.
std::optional<std::chrono::nanoseconds> longRouteBudget(std::string_view key);

// The writer a budgeted handler receives. Only the request's thread writes to real (release,
// expire); the handler's thread reaches real only through notes, and only while the answer is open.
class budgetedWriter final : public http::ResponseWriter,
                             public response::ErrorCodeNoter,
                             public response::TenantNoter,
                             public response::ActivityNoter,
                             public response::RequestBudgetEchoer,
                             public httpresponse::CancellationNoter,
                             public httpresponse::DiagnosticRouter {
 public:
  budgetedWriter(http::ResponseWriter& real, Context budget)
      : real_(&real), header_(real.Header()), budget_(std::move(budget)) {
    if (auto* router = http::ResponseController::Find<httpresponse::DiagnosticRouter>(real_))
      route_ = router->DiagnosticRoute();
  }

  http::Header& Header() override {
    std::lock_guard lock(mu_);
    return header_;
  }
  void WriteHeader(int code) override {
    std::lock_guard lock(mu_);
    if (answered_ || status_ != 0) return;
    status_ = code;
  }
  Result<std::size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (answered_) return std::unexpected(http::kErrHandlerTimeout);
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return data.size();
  }

  void NoteErrorCode(std::string_view code) override {
    std::lock_guard lock(mu_);
    if (auto* n = open<response::ErrorCodeNoter>()) n->NoteErrorCode(code);
  }
  void NoteTenant(const tenant::ID& t) override {
    std::lock_guard lock(mu_);
    if (auto* n = open<response::TenantNoter>()) n->NoteTenant(t);
  }
  void NoteActivity(std::string_view user_id, std::string_view role, std::string_view device_id,
                    const tenant::ID& t) override {
    std::lock_guard lock(mu_);
    if (auto* n = open<response::ActivityNoter>()) n->NoteActivity(user_id, role, device_id, t);
  }
  void NoteRequestCancellation() override {
    std::lock_guard lock(mu_);
    if (auto* n = open<httpresponse::CancellationNoter>()) n->NoteRequestCancellation();
  }
  // The outer writer may be gone once the step has returned; the route it knew stays.
  std::string DiagnosticRoute() const override {
    std::lock_guard lock(mu_);
    if (!answered_)
      if (auto* router = http::ResponseController::Find<httpresponse::DiagnosticRouter>(real_))
        return router->DiagnosticRoute();
    return route_;
  }
  bool NoteRequestBudgetEcho() override {
    std::lock_guard lock(mu_);
    if (errors::Is(budget_.Err(), kCanceled)) return false;
    auto deadline = budget_.Deadline();
    if (!deadline.has_value() || Clock::now() < *deadline) return false;
    echo_ = true;
    return true;
  }

  // The handler returned.
  void settle() {
    bool log_timeout = false;
    {
      std::lock_guard lock(mu_);
      if (echo_ && status_ >= 500) {
        expireLocked();
        return;
      }
      releaseLocked();
      log_timeout = echo_;
    }
    if (log_timeout) response::Log(*real_, apperr::New("internal.timeout"));
  }
  // The caller went away: nothing is written.
  void abandon() {
    std::lock_guard lock(mu_);
    if (!answered_)
      if (auto* n = http::ResponseController::Find<httpresponse::CancellationNoter>(real_))
        n->NoteRequestCancellation();
    answered_ = true;
  }
  void expire() {
    std::lock_guard lock(mu_);
    expireLocked();
  }
  // Closes the answer without writing, for a panic raised again on the request's thread.
  void close() {
    std::lock_guard lock(mu_);
    answered_ = true;
  }
  bool refusalSent() const {
    std::lock_guard lock(mu_);
    return refused_;
  }
  // The buffered bytes as they are now, for tests.
  std::string bufferForTest() const {
    std::lock_guard lock(mu_);
    return body_;
  }
  http::Header headerCopy() const {
    std::lock_guard lock(mu_);
    return header_;
  }

 private:
  template <class T>
  T* open() const {
    return answered_ ? nullptr : http::ResponseController::Find<T>(real_);
  }

  void releaseLocked() {
    if (answered_) return;
    answered_ = true;
    released_ = true;
    http::Header& out = real_->Header();
    for (const auto& [name, values] : header_) out.map()[name] = values;
    real_->WriteHeader(status_ == 0 ? 200 : status_);
    if (!body_.empty()) (void)real_->Write(body_);
    // The buffered answer may hold a whole document; zero it once it has been passed on.
    secret::Wipe(body_);
  }

  // real carries only the headers of the outer steps.
  void expireLocked() {
    answered_ = true;
    secret::Wipe(body_);
    if (released_) return;
    refused_ = true;
    response::Error(*real_, apperr::New("internal.timeout"));
  }

  http::ResponseWriter* real_;
  mutable std::mutex mu_;
  http::Header header_;
  std::string body_;
  int status_ = 0;
  bool answered_ = false;
  bool released_ = false;
  bool refused_ = false;
  Context budget_;
  bool echo_ = false;
  std::string route_;
};

// The budget step; an empty rule means routeBudget.
http::Middleware enforceRequestBudget(requestBudgetRule rule);

// Reports a panic of a handler whose budget already ran out; started tells whether the timeout answer
// was sent in its place.
void reportLatePanic(const http::Request& r, const http::Header& header, bool started, const std::any& value,
                     const std::string& stack);

// Waits until every budgeted handler thread has ended (they are detached); false when timeout passed.
bool awaitHandlerThreads(std::chrono::milliseconds timeout);

}  // namespace veltrano::httpapi
