// The guarded transport's connection layer: connections go only to the addresses pinned for the hop
// in the request's context, tried in order with a stagger, the first to connect winning. Package
// internal; the transport and its tests use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/ip.h"

namespace veltrano::transport::internal {

// The pause between the starts of two attempts of one dial.
inline constexpr std::chrono::milliseconds kDialStagger{250};

// The context with the addresses a hop may connect to.
Context WithPinned(const Context& parent, std::vector<net::Addr> pinned);
// The pinned addresses of the context, or null when none were set.
const std::vector<net::Addr>* PinnedOf(const Context& ctx);

// Connects on network to "ip:port" and gives the connected socket; bounded by ctx.
using ConnectFn =
    std::function<Result<int>(const Context& ctx, const std::string& network, const std::string& address)>;

// A plain TCP connect, given up as soon as ctx ends.
Result<int> ConnectTCP(const Context& ctx, const std::string& network, const std::string& address);

// Where the attempts of one dial deliver; room for every attempt, so none ever waits to deliver.
struct DialResults {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Result<int>> results;
  bool caller_done = false;  // the dialling caller's context ended
};

// Closes the connections of attempts that finish after their dial has returned. One task of its own
// works through the hand-overs; the destructor waits until every handed-over attempt has delivered.
class LoserCloser {
 public:
  LoserCloser();
  ~LoserCloser();
  LoserCloser(const LoserCloser&) = delete;
  LoserCloser& operator=(const LoserCloser&) = delete;

  // Takes over the next n results of q and closes every connection among them.
  void Hand(std::shared_ptr<DialResults> q, int n);

 private:
  void Run();

  struct Job {
    std::shared_ptr<DialResults> q;
    int n;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

// Connects to the port of address (its host part is ignored) at one of the addresses pinned in ctx:
// the first at once, each next one stagger after the previous start, the first success winning and
// the others cancelled; late successes go to closer. Without pinned addresses the target counts as
// not public.
Result<int> Dial(const Context& ctx, std::string_view network, std::string_view address, const ConnectFn& connect,
                 LoserCloser& closer, Clock::duration stagger = kDialStagger);

}  // namespace veltrano::transport::internal
