/*
 * Turns an event into JSON and wraps it in the three-line envelope, and turns an error tree into
 * the exception list such an event carries. EventJSON and EnvelopeOf share WriteEvent, so the body
 * has the same form in both. Fields that are empty or zero are mostly left out rather than written
 * as blanks. ExceptionsFromError runs a Walker over the tree and reverses what it gathered.
 */
#include <set>
#include <string>
#include <vector>

#include "agentkit/sentryclient/sentryclient.h"
#include "base/json/writer.h"

namespace veltrano::sentryclient {

namespace {

// An empty map writes no key at all. std::map iterates in key order, so equal maps give equal
// text.
void WriteStringMap(json::Writer& w, std::string_view key, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

void WriteText(json::Writer& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

void WriteFrame(json::Writer& w, const Frame& f) {
  w.BeginObject();
  WriteText(w, "function", f.function);
  WriteText(w, "module", f.module);
  WriteText(w, "filename", f.filename);
  WriteText(w, "abs_path", f.abs_path);
  if (f.lineno != 0) {
    w.Key("lineno");
    w.Int(f.lineno);
  }
  if (f.colno != 0) {
    w.Key("colno");
    w.Int(f.colno);
  }
  // Written even when false, unlike the fields above, since false is itself a statement about the
  // frame.
  w.Key("in_app");
  w.Bool(f.in_app);
  w.EndObject();
}

void WriteEvent(json::Writer& w, const Event& ev) {
  w.BeginObject();
  WriteText(w, "event_id", ev.event_id);
  if (!ev.timestamp.IsZero()) {
    w.Key("timestamp");
    w.String(ev.timestamp.UTC().FormatRFC3339Nano());
  }
  WriteText(w, "type", ev.type);
  WriteText(w, "platform", ev.platform);
  WriteText(w, "level", ev.level);
  WriteText(w, "logger", ev.logger);
  WriteText(w, "release", ev.release);
  WriteText(w, "environment", ev.environment);
  WriteText(w, "server_name", ev.server_name);
  WriteText(w, "message", ev.message);
  WriteText(w, "transaction", ev.transaction);
  WriteStringMap(w, "tags", ev.tags);
  if (!ev.fingerprint.empty()) {
    w.Key("fingerprint");
    w.BeginArray();
    for (const auto& f : ev.fingerprint) w.String(f);
    w.EndArray();
  }
  if (!ev.exceptions.empty()) {
    w.Key("exception");
    w.BeginObject();
    w.Key("values");
    w.BeginArray();
    for (const auto& ex : ev.exceptions) {
      w.BeginObject();
      WriteText(w, "type", ex.type);
      WriteText(w, "value", ex.value);
      WriteText(w, "module", ex.module);
      // A stack that was captured but has no frames is left out like a missing one.
      if (ex.stacktrace && !ex.stacktrace->frames.empty()) {
        w.Key("stacktrace");
        w.BeginObject();
        w.Key("frames");
        w.BeginArray();
        for (const auto& f : ex.stacktrace->frames) WriteFrame(w, f);
        w.EndArray();
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  WriteStringMap(w, "extra", ev.extra);
  WriteStringMap(w, "modules", ev.modules);
  w.EndObject();
}

struct Walker {
  int max_depth;
  std::vector<Exception> out;
  std::set<const ErrorNode*> seen;

  void Visit(const Error& err, int depth) {
    // The depth test comes before the insert, so a node refused for depth is not marked as seen
    // and can still be reported when a shorter path reaches it.
    if (!err || depth > max_depth || !seen.insert(err.node()).second) return;
    Exception ex;
    ex.type = err.TypeName();
    ex.value = err.Text();
    // A cross-cast: StackTracer is an interface of its own that a node's class may also implement,
    // and null means this node carries no stack.
    if (const auto* st = dynamic_cast<const StackTracer*>(err.node())) ex.stacktrace = st->StackTrace();
    // Added before its causes are visited, so a throw further down loses neither this entry nor
    // the earlier ones.
    out.push_back(std::move(ex));
    for (const auto& cause : err.node()->Causes()) Visit(cause, depth + 1);
  }
};

}  // namespace

std::string EventJSON(const Event& ev) {
  json::Writer w;
  WriteEvent(w, ev);
  return w.Take();
}

std::string EnvelopeOf(const Dsn& dsn, const Event& ev, time::Time sent_at) {
  // Built first because the item header has to state its size in bytes.
  const std::string body = EventJSON(ev);
  json::Writer head;
  head.BeginObject();
  head.Key("event_id");
  head.String(ev.event_id);
  head.Key("sent_at");
  head.String(sent_at.UTC().FormatRFC3339Nano());
  head.Key("dsn");
  head.String(dsn.raw);
  head.EndObject();
  json::Writer item;
  item.BeginObject();
  item.Key("type");
  item.String("event");
  item.Key("length");
  item.Uint(body.size());
  item.EndObject();
  return head.Take() + "\n" + item.Take() + "\n" + body + "\n";
}

std::vector<Exception> ExceptionsFromError(const Error& err, int max_depth) {
  // Lives outside the try block so that its list survives a throw. With max_depth 0 just err
  // itself is reported; the default of 8 allows err and eight levels of causes.
  Walker w{max_depth, {}, {}};
  try {
    w.Visit(err, 0);
  } catch (...) {
    // A fault in the error's own methods: keep what was gathered.
  }
  std::vector<Exception> out(std::make_move_iterator(w.out.rbegin()), std::make_move_iterator(w.out.rend()));
  return out;
}

}  // namespace veltrano::sentryclient
