/*
 * Both halves of the bridge between page and program. bridgeScript writes the script that gives
 * the page window.go, with a function per bound method, and window.runtime for events. A call
 * there becomes a JSON message with the names and arguments, which callBound parses and passes to
 * the matching method. The method's JSON text then settles the page's promise, with empty text
 * read as null.
 */
#include "base/json/writer.h"
#include "desktop/internal/nativewindow/shell.h"

namespace veltrano::nativewindow {

namespace {

// Bound calls carry a handful of arguments; the page never sends more than this.
constexpr std::size_t kMaxCallBytes = 1 << 20;

}  // namespace

// The bound names go into the script as an object literal of namespaces, objects and method lists.
// An object NativeDataChanges in app with Open and Close gives
// {"app":{"NativeDataChanges":["Open","Close"]}}. Names are quoted as JSON, so quotes or
// backslashes in them cannot break the script.
std::string bridgeScript(const std::vector<BoundObject>& objects) {
  std::string bound = "{";
  bool firstNamespace = true;
  std::vector<std::string> namespaces;
  for (const auto& o : objects) {
    // Namespaces are gathered once each, in order of first use. Objects sharing one must end up
    // under one key, because a repeated key in a JavaScript literal replaces the earlier one.
    if (std::find(namespaces.begin(), namespaces.end(), o.Namespace) == namespaces.end())
      namespaces.push_back(o.Namespace);
  }
  for (const auto& ns : namespaces) {
    bound += (firstNamespace ? "" : ",") + json::Quoted(ns) + ":{";
    firstNamespace = false;
    bool firstObject = true;
    for (const auto& o : objects) {
      if (o.Namespace != ns) continue;
      bound += (firstObject ? "" : ",") + json::Quoted(o.Name) + ":[";
      firstObject = false;
      for (std::size_t i = 0; i < o.Methods.size(); ++i) bound += (i ? "," : "") + json::Quoted(o.Methods[i].first);
      bound += "]";
    }
    bound += "}";
  }
  bound += "}";
  return R"((function () {
  "use strict";
  const post = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.veltrano;
  const listeners = new Map();
  const bound = )" +
         bound + R"(;
  const call = (ns, object, method, args) => {
    if (!post) return Promise.reject("nativewindow: no window bridge");
    const message = JSON.stringify({ ns: ns, object: object, method: method, args: args });
    return post.postMessage(message).then(
      (answer) => (answer === undefined || answer === null || answer === "" ? null : JSON.parse(answer)),
      (err) => { throw (err && err.message !== undefined ? err.message : String(err)); });
  };
  const go = {};
  for (const ns of Object.keys(bound)) {
    go[ns] = {};
    for (const object of Object.keys(bound[ns])) {
      go[ns][object] = {};
      for (const method of bound[ns][object]) {
        go[ns][object][method] = (...args) => call(ns, object, method, args);
      }
    }
  }
  Object.defineProperty(window, "go", { value: Object.freeze(go) });
  const runtime = {
    EventsOn(name, callback) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(callback);
      return () => { listeners.set(name, (listeners.get(name) || []).filter((c) => c !== callback)); };
    },
    EventsOff(name) { listeners.delete(name); },
    __emit(name, payload) {
      for (const callback of (listeners.get(name) || []).slice()) {
        try { callback(payload); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, "runtime", { value: Object.freeze(runtime) });
})();
)";
}

// Runs on the caller's thread and returns the method's own result. Malformed messages and unknown
// names come back as errors, which the page sees as a rejected promise.
Result<std::string> callBound(const std::vector<BoundObject>& objects, const Context& window,
                              std::string_view message) {
  auto parsed = json::Parse(message, json::ParseOptions::Strict(kMaxCallBytes));
  if (!parsed) return Fail(errors::Errorf("nativewindow: bound call: %w", parsed.error()));
  const json::Value* ns = parsed->Find("ns");
  const json::Value* object = parsed->Find("object");
  const json::Value* method = parsed->Find("method");
  const json::Value* args = parsed->Find("args");
  if (!ns || !ns->IsString() || !object || !object->IsString() || !method || !method->IsString())
    return Fail(errors::New("nativewindow: bound call without its names"));
  // Missing or null arguments count as an empty list, so methods can rely on getting an array;
  // another type is refused.
  const json::Value none = json::Value::Array();
  if (args && !args->IsArray() && !args->IsNull()) return Fail(errors::New("nativewindow: bound call arguments"));
  for (const auto& o : objects) {
    if (o.Namespace != ns->Text() || o.Name != object->Text()) continue;
    for (const auto& [name, fn] : o.Methods) {
      // The first match wins if two objects share both namespace and name and both have the
      // method.
      if (name == method->Text()) return fn(window, args && args->IsArray() ? *args : none);
    }
  }
  return Fail(errors::Errorf("nativewindow: no bound method %s.%s.%s", ns->Text(), object->Text(), method->Text()));
}

}  // namespace veltrano::nativewindow
