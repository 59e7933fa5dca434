// An in-process dashboard session for the transport's tests: answers per route, every call recorded.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/interim/interim.h"

namespace veltrano::interim::testing {

// Stands in for a logged-in dashboard in tests: a test registers answers by route, gives the
// session to the transport and then reads which calls arrived. Documents, views and writes pass
// through one private function that records the call before it looks for an answer, so calls
// without an answer are recorded too. The route alone picks the answer; the kind is just recorded.
// One mutex guards both the answers and the record.
struct Call {
  std::string kind;   // "view", "write" or "document"
  std::string route;  // the view name or the path
  std::string body;
};

class FakeSession : public InterimSession {
 public:
  // Answers a call by its body; a route without one answers "resource.not_found" (documents:
  // "document.not_found").
  using Answer = std::function<Result<std::string>(const std::string& body)>;

  void On(const std::string& route, Answer a) {
    std::lock_guard lock(mu);
    answers[route] = std::move(a);
  }
  void OnText(const std::string& route, std::string text) {
    On(route, [text](const std::string&) -> Result<std::string> { return text; });
  }
  void OnError(const std::string& route, Error err) {
    On(route, [err](const std::string&) -> Result<std::string> { return Fail(err); });
  }

  Result<std::string> Document(const Context&, std::string_view path) override {
    auto got = answer("document", std::string(path), "");
    // A registered answer may itself fail with "resource.not_found", and that error passes
    // unchanged; the code becomes "document.not_found" just for a path nobody registered, which is
    // why the map is asked a second time.
    if (!got && apperr::HasCode(got.error(), "resource.not_found") && !known(std::string(path))) {
      return Fail(apperr::New("document.not_found"));
    }
    return got;
  }
  Result<json::RawMessage> View(const Context&, std::string_view view, const json::RawMessage& request) override {
    auto got = answer("view", std::string(view), request.text);
    if (!got) return Fail(got.error());
    return json::RawMessage(std::move(*got));
  }
  Result<json::RawMessage> Write(const Context&, std::string_view path, const json::RawMessage& body) override {
    auto got = answer("write", std::string(path), body.text);
    if (!got) return Fail(got.error());
    return json::RawMessage(std::move(*got));
  }

  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<std::string> Routes() {
    std::vector<std::string> out;
    for (const Call& c : Calls()) out.push_back(c.route);
    return out;
  }

  std::mutex mu;
  std::map<std::string, Answer> answers;
  std::vector<Call> calls;

 private:
  bool known(const std::string& route) {
    std::lock_guard lock(mu);
    return answers.contains(route);
  }
  Result<std::string> answer(const std::string& kind, const std::string& route, const std::string& body) {
    Answer a;
    {
      std::lock_guard lock(mu);
      calls.push_back(Call{kind, route, body});
      auto it = answers.find(route);
      if (it == answers.end()) return Fail(apperr::New("resource.not_found"));
      // The answer is copied out and run after the lock is released, so it may call On or Calls
      // itself; under the non-recursive mutex that would deadlock.
      a = it->second;
    }
    return a(body);
  }
};

}  // namespace veltrano::interim::testing
