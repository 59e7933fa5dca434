/*
 * Serves the data-change feeds and the update routes. A change request passes its access check and
 * then the cursor check, and is answered either with one JSON snapshot or, when it accepts an
 * event stream, by streamChanges. That loop reads, writes a frame, waits on the source and reads
 * again from the new cursor until the lifetime ends, the server drains, or a call fails. Update
 * actions and status reads go through an Updates object; a missing source or object is answered as
 * unavailable.
 */
#include "server/internal/httpapi/changeroutes.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "agentkit/httpresponse/httpresponse.h"
#include "base/net/url.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/body/body.h"
#include "server/internal/httpapi/budget.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/httpapi/server.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {
namespace {

constexpr std::size_t kMaxCursorBytes = 256;

std::mutex timing_mu;
changeStreamTiming timing_values;

// Cancels the stream when the server begins to drain, until released.
class drainArrangement {
 public:
  drainArrangement(Context draining, const CancelFunc& cancel)
      : draining_(std::move(draining)), id_(draining_.OnDone([cancel] { cancel(); })) {}
  // Takes the callback back, so that finished streams leave none behind on the draining context,
  // which can outlive them. Copying is off because two owners would remove the same id.
  ~drainArrangement() { draining_.RemoveOnDone(id_); }
  drainArrangement(const drainArrangement&) = delete;
  drainArrangement& operator=(const drainArrangement&) = delete;

 private:
  Context draining_;
  std::uint64_t id_;
};

// A body that must carry no members.
struct emptyBody {
  static void JsonFields(json::Fields<emptyBody>&) {}
};

void answerStatus(http::ResponseWriter& w, const Result<UpdateStatus>& status) {
  if (!status.has_value()) {
    response::Error(w, status.error());
    return;
  }
  response::JSON(w, 200, *status);
}

}  // namespace

// Accepts no query at all or a single "cursor" of at most 256 bytes. "cursor=" counts like a
// missing one; "cursor=a&cursor=b" and "cursor=a&x=1" are refused. When the flag is false the
// answer has already been written, so the caller must just return.
std::pair<std::string, bool> changeCursor(http::ResponseWriter& w, const http::Request& r) {
  auto query = net::ParseQuery(r.URL.RawQuery);
  bool ok = query.has_value() && query->size() <= 1;
  std::string cursor;
  if (ok && query->size() == 1) {
    auto values = query->GetAll("cursor");
    ok = query->Has("cursor") && values.size() <= 1;
    if (ok && !values.empty()) cursor = values.front();
  }
  if (ok && cursor.size() > kMaxCursorBytes) ok = false;
  if (!ok) {
    response::Error(w, apperr::New("request.invalid_parameter"));
    return {"", false};
  }
  return {std::move(cursor), true};
}

void writeDataChanges(http::ResponseWriter& w, const Result<datachanges::Snapshot>& snapshot) {
  if (!snapshot.has_value()) {
    response::Error(w, domainfault::Order(snapshot.error()));
    return;
  }
  auto text = json::Marshal(*snapshot);
  if (!text.has_value()) {
    response::Error(w, apperr::Internal(text.error()));
    return;
  }
  // The API header set says "no-store"; the feed is the session's own as well.
  response::PrivateJSONText(w, 200, *text + "\n");
}

void registerDataChangeRoutes(http::ServeMux& mux, std::shared_ptr<DataChanges> changes) {
  mux.HandleFunc("GET /api/v1/data-changes", [changes = std::move(changes)](http::ResponseWriter& w, http::Request& r) {
    auto [pharmacy, ok] = pharmacyTenant(w, r);
    if (!ok) return;
    auto [cursor, valid] = changeCursor(w, r);
    if (!valid) return;
    if (!changes) {
      refuseUnavailable(w);
      return;
    }
    if (!wantsChangeStream(r)) {
      writeDataChanges(w, changes->Read(r.Context(), pharmacy, cursor));
      return;
    }
    // The callbacks borrow pharmacy and changes by reference, which holds because streamChanges
    // returns only when the stream is over.
    streamChanges(
        w, r, cursor, [&](const Context& ctx, std::string_view at) { return changes->Read(ctx, pharmacy, at); },
        [&](const Context& ctx, std::string_view at, time::Duration limit) {
          return changes->Wait(ctx, pharmacy, at, limit);
        },
        nullptr);
  });
}

changeStreamTiming currentChangeStreamTiming() {
  std::lock_guard lock(timing_mu);
  return timing_values;
}

changeStreamTiming setChangeStreamTimingForTest(changeStreamTiming timing) {
  std::lock_guard lock(timing_mu);
  // Hands back the former values, so a test can restore them afterwards.
  return std::exchange(timing_values, timing);
}

Error writeChangeFrame(http::ResponseWriter& w, const datachanges::Snapshot& snapshot, bool is_data) {
  // A line that starts with a colon is a comment in an event stream: it keeps the connection busy
  // without raising an event at the client.
  std::string frame = ": heartbeat\n\n";
  if (is_data) {
    auto text = json::Marshal(snapshot);
    // Turned into text before anything is written, so a failure leaves no half frame. The text
    // must stay on one line, since a line break would end the data field.
    if (!text.has_value()) return text.error();
    frame = "id: " + snapshot.Cursor + "\ndata: " + *text + "\n\n";
  }
  auto n = w.Write(frame);
  if (!n.has_value()) return n.error();
  return {};
}

void streamChanges(http::ResponseWriter& w, http::Request& r, std::string_view cursor, const changeRead& read,
                   const changeWait& wait, const std::function<Error()>& recheck) {
  // Copied once, so a stream keeps its timing for its whole life even if the values are replaced
  // meanwhile.
  const changeStreamTiming timing = currentChangeStreamTiming();
  const auto began = Clock::now();
  auto [ctx, cancel] = WithTimeout(r.Context(), timing.Lifetime);
  drainArrangement drain(DrainingFrom(r.Context()), cancel);

  // Read before the headers go out, so a failure here can still be answered with its own error
  // status. After the 200 below, a failure can only end the stream.
  auto snapshot = read(ctx, cursor);
  if (!snapshot.has_value()) {
    writeDataChanges(w, snapshot);
    cancel();
    return;
  }
  httpresponse::APIHeaders(w);
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "private, no-store");
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);

  http::ResponseController control(w);
  // Starts true so that the first snapshot is sent at once as data, even if it reports no change.
  bool due = true;
  auto last_frame = began;
  auto last_check = began;
  // A source that ignores its context still ends with the stream's.
  while (!ctx.Done()) {
    if (due || Clock::now() - last_frame >= timing.Heartbeat) {
      (void)control.SetWriteDeadline(Clock::now() + timing.WriteAllowance);
      // An Error counts as true when it holds one, so this and the flush below leave the loop as
      // soon as the client cannot be reached.
      if (writeChangeFrame(w, *snapshot, due)) break;
      if (control.Flush()) break;
      last_frame = Clock::now();
      due = false;
    }
    const time::Duration quiet = Clock::now() - last_frame;
    // Waits only for what is left until the next heartbeat: with a heartbeat of 15 s and a last
    // frame 4 s ago, at most 11 s. The lower bound of zero covers a slow pass. Reaching the limit
    // must not be reported as an error, since any error ends the stream.
    if (wait(ctx, snapshot->Cursor, std::max(time::Duration::zero(), timing.Heartbeat - quiet))) break;
    if (recheck && Clock::now() - last_check >= timing.Recheck) {
      // Comes before the next read, so a caller whose access has ended gets no further changes. It
      // runs only between waits, so it can come later than the interval says by up to one wait.
      if (recheck()) break;
      last_check = Clock::now();
    }
    auto next = read(ctx, snapshot->Cursor);
    if (!next.has_value()) break;
    snapshot = std::move(next);
    // A snapshot without changes sends nothing now, but its cursor is still used for the next
    // wait; only the heartbeat then produces a frame.
    due = snapshot->Reset || !snapshot->Changed.empty();
  }
  // The server still ends the answer after this: it gets one frame's allowance, not the connection's
  // general limit and never an unbounded wait on a client that stopped reading.
  (void)control.SetWriteDeadline(Clock::now() + timing.WriteAllowance);
  cancel();
}

http::HandlerFn serverDataChanges(std::function<Error(http::Request&, bool background)> require,
                                  std::shared_ptr<ServerDataChanges> changes) {
  return [require = std::move(require), changes = std::move(changes)](http::ResponseWriter& w, http::Request& r) {
    // The same check runs again during the stream as its recheck, both times marked as background.
    if (Error err = require(r, true)) {
      response::Error(w, err);
      return;
    }
    auto [cursor, valid] = changeCursor(w, r);
    if (!valid) return;
    if (!changes) {
      refuseUnavailable(w);
      return;
    }
    if (!wantsChangeStream(r)) {
      writeDataChanges(w, changes->Read(r.Context(), cursor));
      return;
    }
    streamChanges(
        w, r, cursor, [&](const Context& ctx, std::string_view at) { return changes->Read(ctx, at); },
        [&](const Context& ctx, std::string_view at, time::Duration limit) { return changes->Wait(ctx, at, limit); },
        [&] { return require(r, true); });
  };
}

void UpdateProgress::JsonFields(json::Fields<UpdateProgress>& f) {
  f.Field("done", &UpdateProgress::done);
  f.Field("total", &UpdateProgress::total);
}

void ScheduledUpdate::JsonFields(json::Fields<ScheduledUpdate>& f) {
  f.Field("version", &ScheduledUpdate::version);
  f.Field("notBefore", &ScheduledUpdate::notBefore);
}

void UpdateStatus::JsonFields(json::Fields<UpdateStatus>& f) {
  f.Field("enabled", &UpdateStatus::enabled);
  f.Field("running", &UpdateStatus::running);
  // Left out of the JSON when empty, like the other members marked so; a client must take a
  // missing member as having no value.
  f.Field("latest", &UpdateStatus::latest, json::kOmitEmpty);
  f.Field("checkedAt", &UpdateStatus::checkedAt, json::kOmitEmpty);
  f.Field("phase", &UpdateStatus::phase);
  f.Field("ready", &UpdateStatus::ready, json::kOmitEmpty);
  f.Field("progress", &UpdateStatus::progress, json::kOmitEmpty);
  f.Field("failure", &UpdateStatus::failure, json::kOmitEmpty);
  f.Field("clientPackages", &UpdateStatus::clientPackages);
  f.Field("scheduled", &UpdateStatus::scheduled, json::kOmitEmpty);
}

void updateAction(http::ResponseWriter& w, http::Request& r, Updates* updates, updateCall call) {
  emptyBody none;
  // The body is checked first, so a malformed one gets its own error even when updates are
  // unavailable. DecodeJSON has then already answered.
  if (!response::DecodeJSON(w, r, none)) return;
  if (updates == nullptr) {
    refuseUnavailable(w);
    return;
  }
  answerStatus(w, (updates->*call)(r.Context()));
}

void registerUpdateRoutes(http::ServeMux& mux, std::shared_ptr<Updates> updates) {
  mux.HandleFunc("GET /api/v1/updates", [updates](http::ResponseWriter& w, http::Request&) {
    if (!updates) {
      refuseUnavailable(w);
      return;
    }
    response::JSON(w, 200, updates->Status());
  });
  mux.HandleFunc("POST /api/v1/updates/check", [updates](http::ResponseWriter& w, http::Request& r) {
    updateAction(w, r, updates.get(), &Updates::Check);
  });
  mux.HandleFunc("POST /api/v1/updates/download", [updates](http::ResponseWriter& w, http::Request& r) {
    updateAction(w, r, updates.get(), &Updates::Download);
  });
}

http::HandlerFn guardedUpdate(std::function<Error(http::Request&, bool background)> require,
                              std::function<void(http::ResponseWriter&)> note_server_administrator,
                              std::shared_ptr<Updates> updates, std::optional<updateCall> call) {
  return [require = std::move(require), note = std::move(note_server_administrator), updates = std::move(updates),
          call](http::ResponseWriter& w, http::Request& r) {
    // Without a call this is a plain status read and counts as background; an action does not.
    if (Error err = require(r, !call.has_value())) {
      response::Error(w, err);
      return;
    }
    // Noted only after the check has passed, and before any answer is written.
    if (note) note(w);
    if (call) {
      updateAction(w, r, updates.get(), *call);
      return;
    }
    if (!updates) {
      refuseUnavailable(w);
      return;
    }
    response::JSON(w, 200, updates->Status());
  };
}

}  // namespace veltrano::httpapi
