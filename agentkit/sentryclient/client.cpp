/*
 * Sends events to a Sentry server from one background thread. CaptureEvent fills in defaults,
 * samples, filters and serializes on the caller's thread, then puts the finished envelope in a
 * bounded queue; Run takes envelopes out and Upload posts them. The mutex mu_ guards the queue,
 * the in-flight count, the closed flag, the pause after a 429 and the cancel function through
 * which Close interrupts an upload.
 */
#include <charconv>
#include <random>
#include <string>

#include <unistd.h>

#include "agentkit/sentryclient/sentryclient.h"
#include "base/context.h"
#include "base/rand.h"

namespace veltrano::sentryclient {

namespace {

std::string HostName() {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even when cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Seconds to hold back after a 429 answer: Retry-After when it is a number, else a minute.
std::chrono::seconds RetryAfter(const http::ClientResponse& resp) {
  const std::string v = resp.Header.Get("Retry-After");
  long secs = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // "120" gives 120 s and "7200" is capped to 3600; "0", "1.5" or a date gives 60.
  if (ec != std::errc() || p != v.data() + v.size() || secs <= 0) secs = 60;
  return std::chrono::seconds(std::min(secs, 3600L));
}

}  // namespace

Client::Client(ClientOptions options, Dsn dsn) : options_(std::move(options)), dsn_(std::move(dsn)) {}

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  auto dsn = ParseDsn(options.dsn);
  if (!dsn) return Fail(dsn.error());
  if (options.queue_size == 0) options.queue_size = 1;
  if (!options.http_client) {
    auto c = std::make_shared<http::Client>();
    c->Timeout = options.upload_timeout;
    options.http_client = std::move(c);
  }
  if (!options.clock) options.clock = time::SystemClock();
  std::shared_ptr<Client> client(new Client(std::move(options), std::move(*dsn)));
  // The worker gets a plain pointer: a shared one would keep the client alive from its own thread.
  // Close joins the thread before the members go away.
  Client* raw = client.get();
  client->worker_ = std::jthread([raw](const std::stop_token& st) { raw->Run(st); });
  return client;
}

Client::~Client() { Close(); }

std::string Client::CaptureEvent(Event ev, const EventHint& hint) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return "";
  }
  if (ev.event_id.empty()) {
    auto id = rand::HexToken(16);
    if (!id) return "";
    ev.event_id = *id;
  }
  if (ev.timestamp.IsZero()) ev.timestamp = options_.clock->Now();
  if (ev.release.empty()) ev.release = options_.release;
  if (ev.environment.empty()) ev.environment = options_.environment;
  if (options_.attach_environment && ev.server_name.empty()) ev.server_name = HostName();
  if (options_.sample_rate < 1.0) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    // The draw lies in [0, 1), so a rate of 0 drops every event and 0.25 keeps about a quarter.
    if (std::uniform_real_distribution<double>(0.0, 1.0)(gen) >= options_.sample_rate) return "";
  }
  if (options_.before_send) {
    try {
      auto kept = options_.before_send(std::move(ev), hint);
      if (!kept) return "";
      ev = std::move(*kept);
    } catch (...) {
      return "";
    }
  }
  std::string body = EnvelopeOf(dsn_, ev, options_.clock->Now());
  std::lock_guard lk(mu_);
  // closed_ is checked again because the lock was not held during filtering and serializing. A
  // full queue drops the new event and keeps the older ones.
  if (closed_ || queue_.size() >= options_.queue_size || Clock::now() < disabled_until_) return "";
  queue_.push_back(std::move(body));
  cv_.notify_one();
  return ev.event_id;
}

void Client::Run(const std::stop_token& st) {
  for (;;) {
    std::string body;
    {
      std::unique_lock lk(mu_);
      // Returns false only when a stop is requested and the queue is empty.
      if (!cv_.wait(lk, st, [&] { return !queue_.empty(); })) return;
      body = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the same lock as the pop, so Flush can't see an empty queue while this
      // envelope is still unsent.
      ++in_flight_;
    }
    try {
      Upload(body);
    } catch (...) {
      // An upload failure never reaches the reporting code.
    }
    {
      std::lock_guard lk(mu_);
      --in_flight_;
    }
    idle_cv_.notify_all();
  }
}

void Client::Upload(const std::string& body) {
  auto req = http::NewClientRequest("POST", dsn_.EnvelopeURL(), body);
  if (!req) return;
  req->Header.Set("Content-Type", "application/x-sentry-envelope");
  req->Header.Set("X-Sentry-Auth", dsn_.AuthHeader());
  auto [ctx, cancel] = WithTimeout(Context::Background(), options_.upload_timeout);
  {
    std::lock_guard lk(mu_);
    // Checking closed_ and publishing cancel_upload_ under one lock leaves Close no gap: either it
    // finds the function to call or this upload never starts.
    if (closed_) {
      cancel();
      return;
    }
    cancel_upload_ = cancel;
  }
  auto resp = options_.http_client->Do(ctx, std::move(*req));
  {
    std::lock_guard lk(mu_);
    cancel_upload_ = nullptr;
    if (resp && resp->StatusCode == 429) disabled_until_ = Clock::now() + RetryAfter(*resp);
  }
  cancel();
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Waits for the queue to drain, not for delivery: a failed upload also counts as finished. False
  // means the timeout passed first.
  return idle_cv_.wait_for(lk, timeout, [&] { return queue_.empty() && in_flight_ == 0; });
}

void Client::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // Waiting envelopes are discarded, so call Flush first to give them a chance to go out.
    queue_.clear();
    if (cancel_upload_) cancel_upload_();
  }
  idle_cv_.notify_all();
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

}  // namespace veltrano::sentryclient
