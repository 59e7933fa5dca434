/*
 * Relays server-sent events from an in-process handler to a window through an emitter. Open starts
 * a detached thread for the stream; that thread runs the handler on a second one and parses the
 * bytes coming back through an unbuffered pipe. A completed event becomes one message, and the
 * stream closes with a single message marked as ended. The lock mu_ guards the context, the table
 * of streams and the count of running relays. Open works only after start, and stop is final.
 */
#include "server/app/native/native_changes.h"

#include <thread>

#include "base/net/url.h"
#include "server/app/networkclient/networkclient.h"
#include "server/internal/httpapi/body/body.h"

namespace veltrano::app {

namespace {

// A pipe without buffer: a write waits until the reader has taken its bytes.
class syncPipe {
 public:
  // False when the reading end is closed.
  bool Write(std::string_view data) {
    std::unique_lock lock(mu_);
    if (reader_closed_) return false;
    // Only a view of the caller's bytes is kept. That holds because Write does not return before
    // the reader has copied them or closed its end. An empty write returns true at once, since
    // there is nothing to take.
    chunk_ = data;
    cv_.notify_all();
    cv_.wait(lock, [&] { return chunk_.empty() || reader_closed_; });
    const bool taken = chunk_.empty();
    chunk_ = {};
    return taken;
  }
  void CloseWriter() {
    std::lock_guard lock(mu_);
    writer_closed_ = true;
    cv_.notify_all();
  }
  void CloseReader() {
    std::lock_guard lock(mu_);
    reader_closed_ = true;
    cv_.notify_all();
  }
  // Appends what the writer offers; false at the end of the stream.
  bool Read(std::string& out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !chunk_.empty() || writer_closed_; });
    // A waiting chunk is delivered before the end of the stream is reported.
    if (chunk_.empty()) return false;
    out.append(chunk_);
    chunk_ = {};
    cv_.notify_all();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view chunk_;
  bool writer_closed_ = false, reader_closed_ = false;
};

// The relayed answer: only a 200 event stream passes its bytes, everything else is dropped.
class relayAnswer final : public http::ResponseWriter, public http::Flusher {
 public:
  explicit relayAnswer(syncPipe& pipe) : pipe_(pipe) {}
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override {
    if (taken_) return;
    taken_ = true;
    // The decision falls once, with the headers set at that moment; later codes and header changes
    // have no effect.
    stream_ = code == 200 && body::IsEventStream(header_);
  }
  Result<std::size_t> Write(std::string_view data) override {
    WriteHeader(200);
    // Dropped bytes count as written, so a handler sending an error answer finishes normally.
    if (!stream_) return data.size();
    if (!pipe_.Write(data)) return Fail(errors::New("app: the relayed stream was closed"));
    return data.size();
  }
  void Flush() override {}

 private:
  syncPipe& pipe_;
  http::Header header_;
  bool taken_ = false, stream_ = false;
};

}  // namespace

void NativeDataChangesMessage::JsonFields(json::Fields<NativeDataChangesMessage>& f) {
  f.Field("stream", &NativeDataChangesMessage::stream);
  f.Field("data", &NativeDataChangesMessage::data, json::kOmitEmpty);
  f.Field("ended", &NativeDataChangesMessage::ended, json::kOmitEmpty);
}

std::shared_ptr<NativeDataChanges> NativeDataChanges::New(std::shared_ptr<http::Handler> handler, nativeEmitter emit) {
  // The constructor is private, which rules out make_shared; shared ownership is required because
  // Open calls shared_from_this.
  return std::shared_ptr<NativeDataChanges>(new NativeDataChanges(std::move(handler), std::move(emit)));
}

void NativeDataChanges::start(const Context& window) {
  std::lock_guard lock(mu_);
  if (stopped_ || ctx_) return;
  auto [ctx, cancel] = WithCancel(window);
  ctx_ = ctx;
  cancel_ = cancel;
}

Result<std::int64_t> NativeDataChanges::Open(std::string_view path, std::string_view cursor) {
  if ((path != "/api/v1/data-changes" && path != "/api/v1/server-management/data-changes") ||
      cursor.size() > kMaxRelayCursor)
    return Fail(errors::New("request.invalid_parameter"));
  std::lock_guard lock(mu_);
  if (stopped_ || !ctx_ || ctx_->Done() || !handler_ || !emit_) return Fail(errors::New("internal.unavailable"));
  // A slot is freed by the relay when its stream has ended, not by Close, so an Open right after a
  // Close can still be refused.
  if (streams_.size() >= kMaxRelayedStreams) return Fail(errors::New("resource.locked"));
  std::string target(path);
  if (!cursor.empty()) target += "?cursor=" + net::QueryEscape(cursor);
  auto url = net::ParseRequestURI(target);
  if (!url) return Fail(errors::New("request.invalid_parameter"));
  auto [ctx, cancel] = WithCancel(networkclient::WithChangeStream(*ctx_));
  http::Request req;
  req.Method = "GET";
  req.URL = std::move(*url);
  req.RequestURI = target;
  req.Host = "veltrano-window.invalid";
  req.Header.Set("Accept", "text/event-stream");
  req.SetContext(ctx);
  const std::int64_t number = ++next_;
  streams_[number] = cancel;
  // Counted under the lock before the thread exists, so a stop that follows waits for this stream
  // too.
  ++running_;
  // The thread is detached and keeps the object alive through self.
  std::thread([self = shared_from_this(), number, req = std::move(req)]() mutable {
    self->relay(number, std::move(req));
  }).detach();
  return number;
}

bool NativeDataChanges::Close(std::int64_t stream) {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream);
    if (it == streams_.end()) return false;
    cancel = it->second;
  }
  cancel();
  return true;
}

void NativeDataChanges::emitMessage(const NativeDataChangesMessage& m) {
  Context ctx;
  {
    // The context is copied so that emit_ runs without mu_ and may call Open or Close. It must not
    // call stop, which would wait for the very relay that is emitting.
    std::lock_guard lock(mu_);
    if (ctx_) ctx = *ctx_;
  }
  emit_(ctx, kDataChangesEvent, json::Marshal(m).value_or("{}"));
}

void NativeDataChanges::relay(std::int64_t number, http::Request req) {
  syncPipe pipe;
  const Context stream_ctx = req.Context();
  CancelFunc end_stream;
  {
    std::lock_guard lock(mu_);
    end_stream = streams_[number];
  }
  std::thread served([&] {
    relayAnswer answer(pipe);
    // In process like every window request; a failed stream just ends.
    (void)http::ServeInProcessStream(*handler_, req, answer);
    pipe.CloseWriter();
  });

  // Server-sent events: "data:" lines joined by line feeds until an empty line ends the event.
  std::string buffer, data;
  bool has_data = false;
  // Bytes before this offset are known to hold no line feed. If "data: a" arrives alone, scanned
  // becomes 7, and after "b\n" the search goes on from there instead of from the start.
  std::size_t scanned = 0;
  bool ok = true;
  while (ok && pipe.Read(buffer)) {
    std::size_t nl;
    while ((nl = buffer.find('\n', scanned)) != std::string::npos) {
      std::string_view line(buffer.data(), nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() > kMaxRelayLine) {
        ok = false;
        break;
      }
      if (line.empty()) {
        if (has_data) emitMessage({number, data, false});
        data.clear();
        has_data = false;
      } else if (line.starts_with("data:")) {
        std::string_view value = line.substr(5);
        // Just one space belongs to the field syntax: "data: x" and "data:x" both give "x", while
        // a second space stays in the value.
        if (value.starts_with(' ')) value.remove_prefix(1);
        if (has_data) data += '\n';
        data += value;
        has_data = true;
        // The joining line feeds count towards the limit. An event past it is given up without
        // being emitted.
        if (data.size() > kMaxRelayEvent) {
          ok = false;
          break;
        }
      }
      buffer.erase(0, nl + 1);
      scanned = 0;
      // Checked after each line, so events already buffered are not emitted once the stream is
      // cancelled.
      if (stream_ctx.Done()) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
    scanned = buffer.size();
    // Catches a line that grows past the limit without ever reaching its line feed.
    if (buffer.size() > kMaxRelayLine) ok = false;
  }
  // Both steps must precede the join: closing the reader frees a handler blocked in Write, and the
  // cancel frees one waiting on its context.
  pipe.CloseReader();
  end_stream();  // a handler waiting for the next change ends too
  served.join();

  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(number);
    if (it != streams_.end()) {
      cancel = it->second;
      // Removed before the last message goes out, so whoever hears of the end can open another
      // stream at once.
      streams_.erase(it);
    }
  }
  if (cancel) cancel();
  emitMessage({number, "", true});
  std::lock_guard lock(mu_);
  // Lowered only after the last message, which is what lets stop promise that nothing is emitted
  // after it returns.
  --running_;
  idle_.notify_all();
}

void NativeDataChanges::stop() {
  std::call_once(once_, [&] {
    std::unique_lock lock(mu_);
    stopped_ = true;
    if (cancel_) cancel_();
    for (auto& [n, cancel] : streams_) cancel();
    // The wait releases mu_, which the relays need to finish.
    idle_.wait(lock, [&] { return running_ == 0; });
  });
}

}  // namespace veltrano::app
