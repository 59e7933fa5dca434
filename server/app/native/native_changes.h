// The change feed relayed into a native window: streams requested from the window's own in-process
// handler and re-emitted as the window event "veltrano:data-changes".
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"

namespace veltrano::app {

inline constexpr std::string_view kDataChangesEvent = "veltrano:data-changes";
inline constexpr int kMaxRelayedStreams = 4;
inline constexpr std::size_t kMaxRelayCursor = 256;
inline constexpr std::size_t kMaxRelayLine = 64 << 10;
// One event of the feed is a single snapshot line; data lines past this end the stream as broken.
inline constexpr std::size_t kMaxRelayEvent = 1 << 20;

struct NativeDataChangesMessage {
  std::int64_t stream = 0;
  std::string data;
  bool ended = false;
  static void JsonFields(json::Fields<NativeDataChangesMessage>& f);
};

using nativeEmitter = std::function<void(const Context&, std::string_view event, const std::string& payload)>;

class NativeDataChanges : public std::enable_shared_from_this<NativeDataChanges> {
 public:
  static std::shared_ptr<NativeDataChanges> New(std::shared_ptr<http::Handler> handler, nativeEmitter emit);

  // The interface's calls.
  Result<std::int64_t> Open(std::string_view path, std::string_view cursor);
  bool Close(std::int64_t stream);

  // The window's start-up: the relay's context, unless it is stopped or has one.
  void start(const Context& window);
  // Once: ends every stream and waits until each has sent its last message.
  void stop();

 private:
  NativeDataChanges(std::shared_ptr<http::Handler> handler, nativeEmitter emit)
      : handler_(std::move(handler)), emit_(std::move(emit)) {}
  void relay(std::int64_t number, http::Request req);
  void emitMessage(const NativeDataChangesMessage& m);

  std::shared_ptr<http::Handler> handler_;
  nativeEmitter emit_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::optional<Context> ctx_;
  CancelFunc cancel_;
  bool stopped_ = false;
  std::int64_t next_ = 0;
  std::map<std::int64_t, CancelFunc> streams_;
  int running_ = 0;
  std::once_flag once_;
};

}  // namespace veltrano::app
