/*
 * Asks before the server's window closes, first in the web interface and, if that does not
 * acknowledge in time, in a native dialog. A close attempt creates one request and is held back
 * while a task looks up the online clients and offers the question. Acknowledgement, answer and
 * timeout meet under one mutex, and a request is settled once. A confirmed quit opens the way for
 * the close that follows. Shell callbacks run without the mutex, because they may call back in.
 */
#include "server/app/native/native_quit.h"

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "server/internal/config/paths.h"

namespace veltrano::app {

void NativeServerQuitRequest::JsonFields(json::Fields<NativeServerQuitRequest>& f) {
  f.Field("id", &NativeServerQuitRequest::id);
  f.Field("clients", &NativeServerQuitRequest::clients);
  f.Field("clientsKnown", &NativeServerQuitRequest::clientsKnown);
}

NativeServerQuitPrompt nativeServerQuitPrompt(const std::vector<std::string>& clients, bool clientsKnown,
                                              std::string_view platform) {
  NativeServerQuitPrompt p;
  p.Title = "Veltrano Server beenden?";
  std::string m =
      "Dadurch wird der Veltrano Server beendet. Alle Clients verlieren die Verbindung; nicht gespeicherter "
      "Fortschritt kann verloren gehen.\n\n";
  if (!clientsKnown) {
    // An unknown list is told apart from an empty one, which would wrongly say that nobody is
    // online.
    m += "Die verbundenen Clients konnten nicht ermittelt werden.";
  } else if (!clients.empty()) {
    m += "Aktuell online:";
    // With 12 clients, ten are named and the last line counts the other 2.
    const std::size_t shown = std::min<std::size_t>(clients.size(), 10);
    for (std::size_t i = 0; i < shown; ++i) m += "\n• " + clients[i];
    if (clients.size() > shown) m += Sprintf("\n… und %d weitere", clients.size() - shown);
  } else {
    m += "Aktuell ist kein Client online.";
  }
  m += "\n\nVeltrano Server jetzt beenden?";
  p.Message = std::move(m);
  p.Cancel = "Abbrechen";
  p.Confirm = "Server beenden";
  // The default is the refusing choice on both sides; on Windows the answers are "No" and "Yes",
  // the latter accepted in offer().
  p.Default = platform == "windows" ? "No" : "Abbrechen";
  p.Buttons = {p.Cancel, p.Confirm};
  return p;
}

std::shared_ptr<NativeServerQuit> NativeServerQuit::New(NativeServerQuitShell shell) {
  return std::shared_ptr<NativeServerQuit>(new NativeServerQuit(std::move(shell)));
}

// Tasks hold the controller, so it outlives every one of them.
// Called with mu_ held.
void NativeServerQuit::spawn(std::function<void()> task) {
  // Counted before the thread starts and under mu_, so wait() cannot see zero while a task is
  // about to run.
  ++running_;
  std::thread([self = shared_from_this(), task = std::move(task)] {
    task();
    std::lock_guard lock(self->mu_);
    --self->running_;
    self->cv_.notify_all();
  }).detach();
}

// Must not be called from a task, which would then wait for its own end.
void NativeServerQuit::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

// True keeps the window open, false lets it close. The question itself is asked on another thread,
// so this returns at once.
bool NativeServerQuit::beforeClose(const Context& window) {
  std::lock_guard lock(mu_);
  if (allowed_) return false;
  ctx_ = window;
  if (request_) {
    // A second click while the interface's dialog is open offers the same request again.
    if (request_->web && !request_->native) {
      auto req = request_;
      spawn([this, window, req] { offer(window, req); });
    }
    return true;
  }
  auto req = std::make_shared<request>();
  // A fresh id makes late answers to an earlier request fail in answerable().
  req->payload.id = ++next_;
  request_ = req;
  spawn([this, window, req] { ask(window, req); });
  return true;
}

void NativeServerQuit::ask(Context window, std::shared_ptr<request> req) {
  // Starts as a failure, so a shell without this callback is treated like a failed lookup.
  Result<std::vector<std::string>> clients = Fail(kErrOnlineClientsUnavailable);
  if (shell_.OnlineClients) {
    auto [limited, cancel] = WithTimeout(window, std::chrono::seconds(2));
    clients = shell_.OnlineClients(limited);
    // A list that comes after the two seconds counts as unknown. This is read before cancel(),
    // which could itself set the error.
    if (clients && limited.Err()) clients = Fail(limited.Err());
    cancel();
  }
  // With an inactive runtime the quit goes through without a question.
  if (!clients && errors::Is(clients.error(), kErrNativeRuntimeInactive)) {
    finish(window, req, true);
    return;
  }
  std::vector<std::string> names = clients ? *clients : std::vector<std::string>{};
  // Sorted so that the ten names shown do not depend on the order of the lookup.
  std::sort(names.begin(), names.end());
  {
    std::lock_guard lock(mu_);
    req->payload.clients = std::move(names);
    req->payload.clientsKnown = clients.has_value();
  }
  offer(window, req);
}

void NativeServerQuit::offer(Context window, std::shared_ptr<request> req) {
  std::shared_ptr<ackSignal> ack;
  std::string payload;
  {
    std::lock_guard lock(mu_);
    // A new signal for each offer: an earlier offer still waiting finds that req->ack is no longer
    // its own and leaves the request to this one.
    ack = std::make_shared<ackSignal>();
    req->ack = ack;
    req->web = false;
    req->offered = true;
    payload = json::Marshal(req->payload).value_or("{}");
  }
  // Sent with mu_ free, because the interface may acknowledge or answer at once and those calls
  // lock it.
  if (shell_.Emit) shell_.Emit(window, kServerQuitRequested, payload);
  {
    std::unique_lock lock(mu_);
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(shell_.WebTimeout);
    // Wakes the wait when the window ends, instead of letting it run to the timeout.
    const auto wake = window.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    cv_.wait_until(lock, until, [&] { return ack->closed || window.Done(); });
    lock.unlock();
    window.RemoveOnDone(wake);
    lock.lock();
    if (ack->closed || window.Done()) return;
    // Checked again after the wait: the request may have been answered, or a newer offer may have
    // taken it over.
    if (request_ != req || req->web || req->native || req->ack != ack) return;
    // From here on answerable() refuses the request, so a late click in the interface cannot
    // compete with the native dialog.
    req->native = true;
  }
  const NativeServerQuitPrompt prompt =
      nativeServerQuitPrompt(req->payload.clients, req->payload.clientsKnown, config::CurrentPlatform());
  bool confirmed = false;
  if (shell_.Confirm) {
    auto answer = shell_.Confirm(window, prompt);
    // A missing callback, a failed dialog or some other button leaves the server running.
    confirmed = answer && (*answer == prompt.Confirm || *answer == "Yes");
  }
  finish(window, req, confirmed);
}

void NativeServerQuit::finish(const Context& window, const std::shared_ptr<request>& req, bool confirmed) {
  {
    std::lock_guard lock(mu_);
    // The first answer wins; a later one finds the request gone and does nothing.
    if (request_ != req) return;
    request_.reset();
    // Set before Quit, so that a close caused by it passes beforeClose without a new question.
    if (confirmed) allowed_ = true;
  }
  if (confirmed && shell_.Quit) shell_.Quit(window);
}

// Quits without asking, and lets the close that follows pass.
void NativeServerQuit::exit(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    allowed_ = true;
  }
  if (shell_.Quit) shell_.Quit(ctx);
}

// Called with mu_ held.
std::shared_ptr<NativeServerQuit::request> NativeServerQuit::answerable(std::int64_t id) {
  if (!request_ || request_->payload.id != id || request_->native) return nullptr;
  return request_;
}

// False until the question has been offered, for example during the client lookup. Repeating an
// accepted acknowledgement answers true and changes nothing.
bool NativeServerQuit::Acknowledge(std::int64_t id) {
  std::lock_guard lock(mu_);
  auto req = answerable(id);
  if (!req || !req->offered || !req->ack) return false;
  if (!req->ack->closed) {
    req->ack->closed = true;
    req->web = true;
    cv_.notify_all();
  }
  return true;
}

// Needs no earlier acknowledgement. The mutex is released before finish(), which locks it itself
// and checks again that the request is still current.
bool NativeServerQuit::answer(std::int64_t id, bool confirmed) {
  std::shared_ptr<request> req;
  Context window;
  {
    std::lock_guard lock(mu_);
    req = answerable(id);
    window = ctx_;
  }
  if (!req) return false;
  finish(window, req, confirmed);
  return true;
}

bool NativeServerQuit::Confirm(std::int64_t id) { return answer(id, true); }

bool NativeServerQuit::Cancel(std::int64_t id) { return answer(id, false); }

}  // namespace veltrano::app
