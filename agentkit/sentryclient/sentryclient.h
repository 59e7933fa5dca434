// A small client of the crash-report service (the envelope protocol): DSN parsing, the event record
// and its wire form, stack capture, error chains as exceptions, and an asynchronous uploader with a
// bounded queue, a before-send hook, flush with a time limit and close.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/http/client.h"
#include "base/time/time.h"

namespace veltrano::sentryclient {

// ---------------------------------------------------------------------------------------------------
// DSN: https://<public key>@<host>[:port]/<path.../><project id>

struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string host;  // host name (IPv6 without brackets)
  std::string port;  // "" for the scheme's default
  std::string path;  // "" or "/a/b" (no trailing slash)
  std::string project_id;
  std::string raw;

  // https://host[:port]/path/api/<project>/envelope/
  std::string EnvelopeURL() const;
  // The value of the X-Sentry-Auth header.
  std::string AuthHeader() const;
};

inline const Error kErrInvalidDsn = errors::New("sentryclient: invalid DSN");

Result<Dsn> ParseDsn(std::string_view text);

// ---------------------------------------------------------------------------------------------------
// Stacks and exceptions.

struct Frame {
  std::string module;    // the source folder of the frame's file within the tree ("agentkit/crashreport")
  std::string function;  // the function without its argument list
  std::string filename;  // the path below the tree ("agentkit/crashreport/details.cpp"), else the file name
  std::string abs_path;  // the path as the debug information has it
  int lineno = 0;
  int colno = 0;
  bool in_app = false;
};

// Frames oldest call first.
struct Stacktrace {
  std::vector<Frame> frames;
};

// An error kind that carries the stack of the place it was made at.
class StackTracer {
 public:
  virtual ~StackTracer() = default;
  virtual Stacktrace StackTrace() const = 0;
};

// The current call stack, oldest call first, without this function and the `skip` innermost callers.
Stacktrace CurrentStacktrace(int skip = 0);

// The function part of a demangled C++ name: the argument list, a trailing " const" and similar
// qualifiers removed ("ns::A::f(int) const" gives "ns::A::f").
std::string FunctionName(std::string_view demangled);

// The module of a source path: its folder from the first top-level folder of the tree on
// ("/work/x/agentkit/crashreport/details.cpp" gives "agentkit/crashreport"); "" outside the tree.
std::string ModuleOf(std::string_view path);

struct Exception {
  std::string type;
  std::string value;
  std::string module;
  std::optional<Stacktrace> stacktrace;
};

// The error tree as exceptions: the reported error and then, depth first, its causes (each node once,
// at most max_depth levels below err), reversed so that the innermost cause comes first and err last.
// Type is the kind's type name, value its text, the stack the one a StackTracer node carries. A fault
// raised by the error's own methods ends the walk with what was gathered.
std::vector<Exception> ExceptionsFromError(const Error& err, int max_depth = 8);

// ---------------------------------------------------------------------------------------------------
// Events.

struct Event {
  std::string event_id;  // 32 lower-case hex digits; set by the client when empty
  time::Time timestamp;  // set by the client when zero
  std::string type;      // "" for an error event; "transaction" and others are typed events
  std::string platform;
  std::string level;
  std::string logger;
  std::string release;
  std::string environment;
  std::string server_name;
  std::string message;
  std::string transaction;
  std::map<std::string, std::string> tags;
  std::vector<std::string> fingerprint;
  std::vector<Exception> exceptions;
  std::map<std::string, std::string> extra;
  std::map<std::string, std::string> modules;
};

// What the caller attaches to an event for the before-send hook (never sent).
struct EventHint {
  std::any data;
};

// The JSON text of the event as the service reads it.
std::string EventJSON(const Event& ev);
// The envelope carrying one event: header line, item header line, event line.
std::string EnvelopeOf(const Dsn& dsn, const Event& ev, time::Time sent_at);

// ---------------------------------------------------------------------------------------------------
// The client.

// Gives the event to send, or none to drop it.
using BeforeSendFn = std::function<std::optional<Event>(Event ev, const EventHint& hint)>;

struct ClientOptions {
  std::string dsn;
  std::string release;
  std::string environment;
  // Uploads go through this client (a default one with the upload time limit when null).
  std::shared_ptr<http::Client> http_client;
  std::size_t queue_size = 32;
  std::chrono::milliseconds upload_timeout{3000};
  // The share of events sent, 0 to 1.
  double sample_rate = 1.0;
  BeforeSendFn before_send;
  // Fill server name and module list into events (the hook may strip them again).
  bool attach_environment = true;
  std::shared_ptr<time::Clock> clock;
};

class Client {
 public:
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fills id, time, release and environment, runs the before-send hook and queues the result without
  // waiting; gives the event id, or "" when the event was dropped (hook, sampling, full queue, closed,
  // rate limit).
  std::string CaptureEvent(Event ev, const EventHint& hint = {});
  // Waits until every queued event has been uploaded (or given up on); false when timeout passed first.
  bool Flush(std::chrono::milliseconds timeout);
  // Stops the uploader; queued events that were not sent are dropped. Runs once.
  void Close();

  const Dsn& dsn() const { return dsn_; }

 private:
  explicit Client(ClientOptions options, Dsn dsn);
  void Run(const std::stop_token& st);
  void Upload(const std::string& body);

  ClientOptions options_;
  Dsn dsn_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_cv_;
  std::deque<std::string> queue_;
  std::size_t in_flight_ = 0;
  bool closed_ = false;
  std::function<void()> cancel_upload_;
  Clock::time_point disabled_until_{};
  std::jthread worker_;
};

}  // namespace veltrano::sentryclient
