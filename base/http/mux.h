// The request router with the pattern language and precedence of Go 1.22's ServeMux:
// "[METHOD ][HOST]/path" with {name}, {name...} and {$}; the most specific pattern wins.
#pragma once

#include <memory>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"

namespace veltrano::http {

class ServeMux : public Handler {
 public:
  ServeMux();
  ~ServeMux() override;
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers h for pattern. A malformed pattern, or one that conflicts with a registered pattern
  // (both match some request and neither is more specific), panics with an error naming both.
  void Handle(std::string_view pattern, std::shared_ptr<Handler> h,
              std::source_location loc = std::source_location::current());
  void HandleFunc(std::string_view pattern, HandlerFn fn, std::source_location loc = std::source_location::current());

  // Dispatches r: sets r.Pattern and the path values, or answers with a redirect, 404 or 405.
  void ServeHTTP(ResponseWriter& w, Request& r) override;

  // The handler ServeHTTP would run for r (a redirect, 404 or 405 handler when no pattern serves it)
  // and the matched pattern ("" when none), without changing r.
  std::pair<std::shared_ptr<Handler>, std::string> HandlerFor(const Request& r) const;
  // The pattern that serves r's path as it came: "" when none does, and also when ServeHTTP would
  // answer with a redirect (an unclean path, a missing trailing slash).
  std::string Matching(const Request& r) const;
  // The registered patterns as written, in registration order.
  std::vector<std::string> Patterns() const;

  struct Pattern;

 private:
  struct Found;
  Found Find(const Request& r) const;

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Pattern>> patterns_;
};

}  // namespace veltrano::http
