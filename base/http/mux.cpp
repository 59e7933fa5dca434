/*
 * Routes requests to handlers by method, host and path pattern, where the more specific pattern
 * wins whatever the order of registration. Handle parses a pattern into segments and refuses one
 * that conflicts with a registered one, so among the patterns for one host that match a request,
 * one can be preferred. Find picks that pattern or else builds a redirect, a 405 or a 404 handler,
 * and ServeHTTP stores the wildcard values in the request before it calls the result. The pattern
 * list is shared: Handle takes its mutex exclusively, lookups take it shared.
 */
#include "base/http/mux.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "base/http/internal.h"
#include "base/panic.h"

namespace veltrano::http {

namespace {

// How the requests matched by a first pattern relate to those of a second. kOverlaps means that
// some are common but neither set contains the other.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

// The flags and the text together encode five forms: literal "a" is {"a", false, false}, {id} is
// {"id", true, false}, {p...} is {"p", true, true}, a trailing slash is {"", true, true} and {$}
// is {"/", false, false}. A multi segment is also wild, so code must test multi first where the
// two differ.
struct Segment {
  std::string s;  // literal text, wildcard name ("" for the anonymous trailing-slash wildcard) or "/" for {$}
  bool wild = false;
  bool multi = false;
};

bool IsTokenChar(char c) {
  // The cast matters: isalnum is undefined for the negative values that a plain char can hold.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidMethod(std::string_view m) { return !m.empty() && std::all_of(m.begin(), m.end(), IsTokenChar); }

bool ValidWildcardName(std::string_view n) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(n[i]);
    // Bytes from 0x80 up pass unchecked, which admits UTF-8 letters. Digits may not come first:
    // "id2" is valid, "2id" is not.
    bool ok = std::isalpha(c) || c == '_' || c >= 0x80 || (i > 0 && std::isdigit(c));
    if (!ok) return false;
  }
  return true;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string withslash = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = internal::PathClean(withslash);
  // PathClean drops a trailing slash, but here it is significant: "/a/" and "/a" are matched by
  // different patterns. The root is left out so that it doesn't become "//".
  if (withslash.back() == '/' && np != "/") np += '/';
  return np;
}

Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Merges the relations of two independent aspects, such as two segments or method and path.
// Disjoint in one makes the whole disjoint. More general in one and more specific in the other
// gives an overlap: /{x}/b against /a/{y} is general, then specific, and both match /a/b.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent: return r2;
    case Rel::kDisjoint: return Rel::kDisjoint;
    case Rel::kOverlaps: return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      // What remains for r2 is the same relation as r1, an overlap or disjoint, and each of these
      // decides the result.
      return r2;
  }
  return Rel::kDisjoint;
}

Rel CompareSegments(const Segment& s1, const Segment& s2) {
  if (s1.multi && s2.multi) return Rel::kEquivalent;
  if (s1.multi) return Rel::kMoreGeneral;
  if (s2.multi) return Rel::kMoreSpecific;
  if (s1.wild && s2.wild) return Rel::kEquivalent;
  if (s1.wild) return s2.s == "/" ? Rel::kDisjoint : Rel::kMoreGeneral;  // one wildcard never matches a trailing slash
  if (s2.wild) return s1.s == "/" ? Rel::kDisjoint : Rel::kMoreSpecific;
  return s1.s == s2.s ? Rel::kEquivalent : Rel::kDisjoint;
}

void WriteSegment(std::string& b, const Segment& s) {
  b.push_back('/');
  // A single wildcard is written as its own name, which serves as a sample value in messages: {id}
  // becomes "/id". A multi wildcard and {$} leave just the slash.
  if (!s.multi && s.s != "/") b += s.s;
}

// A request path split for matching: each segment with its start, the trailing slash as its own "/".
struct PathToken {
  std::string_view text;
  std::size_t start;
  bool trailing;
};

// Expects a path that starts with a slash. "/a/b/" gives "a" at 1, "b" at 3 and a trailing "/" at
// 5. The tokens view the path, so it must outlive them.
std::vector<PathToken> Tokenize(std::string_view path) {
  std::vector<PathToken> out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    if (pos + 1 == path.size()) {
      // The start equals the path's length here, so a multi wildcard that begins at this token
      // takes an empty rest.
      out.push_back({"/", pos + 1, true});
      break;
    }
    std::size_t next = path.find('/', pos + 1);
    if (next == std::string_view::npos) next = path.size();
    out.push_back({path.substr(pos + 1, next - pos - 1), pos + 1, false});
    pos = next;
  }
  return out;
}

}  // namespace

struct ServeMux::Pattern {
  std::string str;
  std::string method;
  std::string host;
  std::vector<Segment> segments;
  std::string loc;
  std::shared_ptr<Handler> handler;

  // Needs a parsed pattern: a successful ParsePattern has added at least one segment, since it
  // demands a slash.
  const Segment& Last() const { return segments.back(); }

  Rel CompareMethods(const Pattern& p2) const {
    if (method == p2.method) return Rel::kEquivalent;
    if (method.empty()) return Rel::kMoreGeneral;
    if (p2.method.empty()) return Rel::kMoreSpecific;
    // A GET pattern also serves HEAD, so it covers strictly more than a HEAD pattern.
    if (method == "GET" && p2.method == "HEAD") return Rel::kMoreGeneral;
    if (p2.method == "GET" && method == "HEAD") return Rel::kMoreSpecific;
    return Rel::kDisjoint;
  }

  Rel ComparePaths(const Pattern& p2) const {
    // Without a multi wildcard a pattern matches one fixed number of segments, so different
    // lengths can't share a path.
    if (segments.size() != p2.segments.size() && !Last().multi && !p2.Last().multi) return Rel::kDisjoint;
    Rel rel = Rel::kEquivalent;
    std::size_t i = 0;
    for (; i < segments.size() && i < p2.segments.size(); ++i) {
      rel = Combine(rel, CompareSegments(segments[i], p2.segments[i]));
      if (rel == Rel::kDisjoint) return rel;
    }
    if (i == segments.size() && i == p2.segments.size()) return rel;
    // The shorter pattern's final wildcard also takes the other's remaining segments. /a/ against
    // /a/b/c is equivalent at "a", more general at "b", and stays more general here.
    if (segments.size() < p2.segments.size() && Last().multi) return Combine(rel, Rel::kMoreGeneral);
    if (p2.segments.size() < segments.size() && p2.Last().multi) return Combine(rel, Rel::kMoreSpecific);
    return Rel::kDisjoint;
  }

  // Leaves the host out; callers must compare hosts themselves, as ConflictsWith does, or compare
  // patterns of one host, as Find does.
  Rel CompareAll(const Pattern& p2) const {
    Rel m = CompareMethods(p2);
    if (m == Rel::kDisjoint) return m;
    return Combine(m, ComparePaths(p2));
  }

  bool ConflictsWith(const Pattern& p2) const {
    // Patterns for different hosts can't compete, since Find tries those naming the host before
    // those without one.
    if (host != p2.host) return false;
    Rel r = CompareAll(p2);
    // "GET /{x}" and "/a" conflict: the first has the narrower method, the second the narrower
    // path, so neither could be preferred for GET /a.
    return r == Rel::kEquivalent || r == Rel::kOverlaps;
  }

  bool MethodMatches(std::string_view m) const {
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }

  // The wildcard values when the cleaned, escaped path matches.
  std::optional<std::vector<std::string>> MatchPath(std::string_view path) const {
    auto toks = Tokenize(path);
    // Holds one value per named wildcard, in segment order. ServeHTTP pairs them with names by
    // walking the segments again, so both must skip the anonymous wildcard.
    std::vector<std::string> matches;
    std::size_t i = 0;
    for (const auto& seg : segments) {
      if (seg.multi) {
        // A multi wildcard needs at least the slash before it: /a/ matches "/a/" but not "/a".
        if (i >= toks.size()) return std::nullopt;
        // Takes the rest of the path as one value, slashes included: /files/{p...} on "/files/x/y"
        // gives "x/y".
        if (!seg.s.empty()) matches.push_back(internal::PathUnescapeLenient(path.substr(toks[i].start)));
        return matches;
      }
      if (i >= toks.size()) return std::nullopt;
      const auto& tok = toks[i];
      if (seg.wild) {
        if (tok.trailing) return std::nullopt;
        // Unescaped after the split, so an escaped slash stays inside its value and does not start
        // another segment.
        matches.push_back(internal::PathUnescapeLenient(tok.text));
      } else if (seg.s == "/") {
        if (!tok.trailing) return std::nullopt;
      } else if (tok.trailing || internal::PathUnescapeLenient(tok.text) != seg.s) {
        return std::nullopt;
      }
      ++i;
    }
    // Tokens left over mean the path is longer than the pattern, and no multi wildcard was there
    // to take them.
    if (i != toks.size()) return std::nullopt;
    return matches;
  }

  // Tells whether a pattern that already matches does so without its final wildcard taking any
  // text. /a/ has two segments, so it fits "/a/" with two slashes exactly, but not "/a/b" or
  // "/a/b/".
  bool ExactMatch(std::string_view path) const {
    if (!Last().multi) return true;
    if (!path.empty() && path.back() != '/') return false;
    return segments.size() == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
  }
};

namespace {

using Pattern = ServeMux::Pattern;

// Parses an optional method and blanks, an optional host, then the path. On an error p may be
// partly filled, so the caller must discard it.
Error ParsePattern(std::string_view s, Pattern& p) {
  std::size_t off = 0;
  // Captures off by reference, so a message carries the value it has at the moment of failure.
  auto fail = [&](const std::string& msg) { return errors::Errorf("at offset %d: %s", off, msg); };
  if (s.empty()) return errors::New("empty pattern");
  std::string_view method, rest = s;
  bool found = false;
  if (auto i = s.find_first_of(" \t"); i != std::string_view::npos) {
    method = s.substr(0, i);
    rest = s.substr(i + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    found = true;
  }
  if (!method.empty() && !ValidMethod(method)) return fail(Sprintf("invalid method %q", method));
  p.str = std::string(s);
  p.method = std::string(method);
  if (found) off = method.size() + 1;
  auto i = rest.find('/');
  if (i == std::string_view::npos) return fail("host/path missing /");
  p.host = std::string(rest.substr(0, i));
  rest = rest.substr(i);
  if (auto j = p.host.find('{'); j != std::string::npos) {
    off += j;
    return fail("host contains '{' (missing initial '/'?)");
  }
  off += i;
  // Find redirects an unclean path before any handler runs, except for CONNECT. A pattern without
  // a method is let through, as it can still serve CONNECT.
  if (!method.empty() && method != "CONNECT" && rest != CleanPath(rest))
    return fail("non-CONNECT pattern with unclean path can never match");
  std::set<std::string, std::less<>> seen;
  while (!rest.empty()) {
    // At the top of each round rest begins with a slash; the segment is what follows up to the
    // next one.
    rest.remove_prefix(1);
    off = s.size() - rest.size();
    if (rest.empty()) {
      // Nothing after the slash means a trailing slash, which matches the whole subtree and gets
      // an unnamed multi wildcard.
      p.segments.push_back({"", true, true});
      break;
    }
    auto k = rest.find('/');
    if (k == std::string_view::npos) k = rest.size();
    std::string_view seg = rest.substr(0, k);
    rest = rest.substr(k);
    auto brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p.segments.push_back({internal::PathUnescapeLenient(seg), false, false});
      continue;
    }
    if (brace != 0) return fail("bad wildcard segment (must start with '{')");
    if (seg.back() != '}') return fail("bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail("{$} not at end");
      // Stored as a literal "/", which MatchPath accepts for the trailing token alone, so /a/{$}
      // matches "/a/" but not "/a/b".
      p.segments.push_back({"/", false, false});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return fail("{...} wildcard not at end");
    // Tested after the dots are removed, so both {} and {...} are refused here.
    if (name.empty()) return fail("empty wildcard");
    if (!ValidWildcardName(name)) return fail(Sprintf("bad wildcard name %q", name));
    if (seen.contains(name)) return fail(Sprintf("duplicate wildcard name %q", name));
    seen.emplace(name);
    p.segments.push_back({std::string(name), true, multi});
  }
  return {};
}

// Builds a sample path that both of two overlapping patterns match by taking the other side
// wherever the first has a wildcard: /{x}/b and /a/{y} give "/a/b".
std::string CommonPath(const Pattern& p1, const Pattern& p2) {
  std::string b;
  std::size_t i = 0;
  for (; i < p1.segments.size() && i < p2.segments.size(); ++i)
    WriteSegment(b, p1.segments[i].wild ? p2.segments[i] : p1.segments[i]);
  for (std::size_t k = i; k < p1.segments.size(); ++k) WriteSegment(b, p1.segments[k]);
  if (i >= p1.segments.size())
    for (std::size_t k = i; k < p2.segments.size(); ++k) WriteSegment(b, p2.segments[k]);
  return b;
}

// Builds a sample path that the first of two overlapping patterns matches and the second does not:
// /{x}/b against /a/{y} gives "/x/b". Swapping the arguments gives the opposite sample.
std::string DifferencePath(const Pattern& p1, const Pattern& p2) {
  std::string b;
  std::size_t i = 0;
  for (; i < p1.segments.size() && i < p2.segments.size(); ++i) {
    const Segment& s1 = p1.segments[i];
    const Segment& s2 = p2.segments[i];
    if (s1.multi && s2.multi) {
      b.push_back('/');
      return b;
    }
    if (s1.multi && !s2.multi) {
      b.push_back('/');
      // A bare trailing slash is enough against other single segments, but {$} would match it, so
      // some text has to follow.
      if (!s2.wild && s2.s == "/") b += s1.s.empty() ? "x" : s1.s;
      return b;
    }
    // A wildcard is normally shown by its name, but {a} against the literal a would yield "/a",
    // which both match; the added x gives "/ax".
    if (s1.wild && !s2.wild && !s2.multi && s1.s == s2.s) {
      b += "/" + s2.s + "x";
    } else {
      WriteSegment(b, s1);
    }
  }
  for (std::size_t k = i; k < p1.segments.size(); ++k) WriteSegment(b, p1.segments[k]);
  if (i >= p1.segments.size())
    for (std::size_t k = i; k < p2.segments.size(); ++k) WriteSegment(b, p2.segments[k]);
  return b;
}

// Expects a pair that ConflictsWith has rejected. That leaves equivalent patterns, overlapping
// paths, or method and path pulling in opposite directions, and the last return relies on it.
std::string DescribeConflict(const Pattern& p1, const Pattern& p2) {
  Rel mrel = p1.CompareMethods(p2);
  Rel prel = p1.ComparePaths(p2);
  Rel rel = Combine(mrel, prel);
  if (rel == Rel::kEquivalent) return Sprintf("%s matches the same requests as %s", p1.str, p2.str);
  if (prel == Rel::kOverlaps)
    return Sprintf(
        "%s and %s both match some paths, like %q.\nBut neither is more specific than the other.\n"
        "%s matches %q, but %s doesn't.\n%s matches %q, but %s doesn't.",
        p1.str, p2.str, CommonPath(p1, p2), p1.str, DifferencePath(p1, p2), p2.str, p2.str, DifferencePath(p2, p1),
        p1.str);
  if (mrel == Rel::kMoreGeneral && prel == Rel::kMoreSpecific)
    return Sprintf("%s matches more methods than %s, but has a more specific path pattern", p1.str, p2.str);
  return Sprintf("%s matches fewer methods than %s, but has a more general path pattern", p1.str, p2.str);
}

}  // namespace

struct ServeMux::Found {
  std::shared_ptr<Handler> handler;
  std::string pattern;
  // Null for redirects and error responses. It points into the mux's own pattern and stays usable
  // after the lock is released, since patterns are added but not removed here.
  const Pattern* pat = nullptr;
  std::vector<std::string> matches;
};

ServeMux::ServeMux() = default;
ServeMux::~ServeMux() = default;

void ServeMux::Handle(std::string_view pattern, std::shared_ptr<Handler> h, std::source_location loc) {
  if (pattern.empty()) throw Panic(errors::New("http: invalid pattern"));
  if (!h) throw Panic(errors::New("http: nil handler"));
  auto p = std::make_shared<Pattern>();
  if (Error err = ParsePattern(pattern, *p); err) throw Panic(errors::Errorf("parsing %q: %w", pattern, err));
  // Set before the comparison below, because the conflict message names both places of
  // registration.
  p->loc = Sprintf("%s:%d", loc.file_name(), static_cast<int>(loc.line()));
  p->handler = std::move(h);
  std::unique_lock lock(mu_);
  // Checks against the whole list before adding, so a refused pattern leaves the routes as they
  // were.
  for (const auto& q : patterns_) {
    if (p->ConflictsWith(*q))
      throw Panic(errors::Errorf("pattern %q (registered at %s) conflicts with pattern %q (registered at %s):\n%s",
                                 p->str, p->loc, q->str, q->loc, DescribeConflict(*p, *q)));
  }
  patterns_.push_back(std::move(p));
}

void ServeMux::HandleFunc(std::string_view pattern, HandlerFn fn, std::source_location loc) {
  // Tested before the wrapping, because Handle sees just the handler that MakeHandler returns.
  if (!fn) throw Panic(errors::New("http: nil handler"));
  Handle(pattern, MakeHandler(std::move(fn)), loc);
}

ServeMux::Found ServeMux::Find(const Request& r) const {
  std::shared_lock lock(mu_);
  // The most specific matching pattern among those for the host, else among those for any host.
  auto match = [&](std::string_view host, std::string_view method,
                   std::string_view path) -> std::pair<const Pattern*, std::vector<std::string>> {
    // The first pass takes patterns naming this host, the second those without a host. A hit in
    // the first ends the search, even if a pattern without a host has a more specific path.
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 0 && host.empty()) continue;
      const Pattern* best = nullptr;
      std::vector<std::string> best_matches;
      for (const auto& p : patterns_) {
        if ((pass == 0 ? p->host != host : !p->host.empty()) || !p->MethodMatches(method)) continue;
        auto m = p->MatchPath(path);
        if (!m) continue;
        // Candidates here share a host and match the same request, and Handle has refused
        // equivalent or overlapping pairs, so the winner doesn't depend on their order.
        if (best == nullptr || p->CompareAll(*best) == Rel::kMoreSpecific) {
          best = p.get();
          best_matches = std::move(*m);
        }
      }
      if (best != nullptr) return {best, std::move(best_matches)};
    }
    return {nullptr, {}};
  };
  auto match_or_redirect = [&](std::string_view host, std::string_view path,
                               bool redirect) -> std::tuple<const Pattern*, std::vector<std::string>, std::string> {
    auto [n, m] = match(host, r.Method, path);
    // With /a/ and / registered, "/a" matches / inexactly, so the path is tried again as "/a/" and
    // redirected there.
    if (redirect && !(n && n->ExactMatch(path)) && !path.ends_with("/")) {
      std::string with_slash = std::string(path) + "/";
      auto [n2, m2] = match(host, r.Method, with_slash);
      // The exact match is required: with / alone registered, "/a/" would match too, but its two
      // slashes don't fit one segment, so "/a" is served as it is.
      if (n2 && n2->ExactMatch(with_slash)) {
        std::string to = CleanPath(r.URL.EscapedPath()) + "/";
        if (!r.URL.RawQuery.empty()) to += "?" + r.URL.RawQuery;
        return {nullptr, {}, to};
      }
    }
    return {n, std::move(m), ""};
  };

  Found f;
  const std::string escaped = r.URL.EscapedPath();
  std::string host, path = escaped;
  const Pattern* n = nullptr;
  std::vector<std::string> matches;
  if (r.Method == "CONNECT") {
    host = internal::StripHostPort(r.Host);
    auto [n0, m0, to] = match_or_redirect(host, path, true);
    if (!to.empty()) {
      f.handler = RedirectHandler(to, kStatusMovedPermanently);
      // Reports the target path without its query, as no registered pattern served the request.
      f.pattern = to.substr(0, to.find('?'));
      return f;
    }
    std::tie(n, matches, std::ignore) = match_or_redirect(r.Host, path, false);
  } else {
    host = internal::StripHostPort(r.Host);
    path = CleanPath(path);
    auto [n0, m0, to] = match_or_redirect(host, path, true);
    if (!to.empty()) {
      f.handler = RedirectHandler(to, kStatusMovedPermanently);
      f.pattern = to.substr(0, to.find('?'));
      return f;
    }
    // The client is sent to the cleaned path instead of being served under the unclean one. The
    // slash redirect above comes first and cleans as well, so one redirect covers both.
    if (path != escaped) {
      std::string target = path;
      if (!r.URL.RawQuery.empty()) target += "?" + r.URL.RawQuery;
      f.handler = RedirectHandler(target, kStatusMovedPermanently);
      f.pattern = n0 ? n0->str : "";
      return f;
    }
    n = n0;
    matches = std::move(m0);
  }
  // Before settling on 404, looks for patterns that would match under another method, which makes
  // the answer a 405.
  if (n == nullptr) {
    // A sorted set, so a method shared by several patterns is listed once and the Allow header has
    // a stable order.
    std::set<std::string> allowed;
    auto collect = [&](std::string_view p) {
      for (const auto& pat : patterns_) {
        if (pat->method.empty() || (!pat->host.empty() && pat->host != host)) continue;
        if (pat->MatchPath(p)) allowed.insert(pat->method);
      }
    };
    collect(path);
    // Mirrors the slash redirect: with just "POST /a/" registered, GET /a answers 405 with "Allow:
    // POST".
    if (!path.ends_with("/")) collect(path + "/");
    if (allowed.contains("GET")) allowed.insert("HEAD");
    if (!allowed.empty()) {
      std::string allow;
      for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      // Captures the text by value, since the handler runs after Find has returned.
      f.handler = MakeHandler([allow](ResponseWriter& w, Request&) {
        w.Header().Set("Allow", allow);
        WriteError(w, StatusText(kStatusMethodNotAllowed), kStatusMethodNotAllowed);
      });
      return f;
    }
    f.handler = NotFoundHandler();
    return f;
  }
  f.handler = n->handler;
  f.pattern = n->str;
  f.pat = n;
  f.matches = std::move(matches);
  return f;
}

std::pair<std::shared_ptr<Handler>, std::string> ServeMux::HandlerFor(const Request& r) const {
  Found f = Find(r);
  return {f.handler, f.pattern};
}

// Unlike HandlerFor, gives an empty string for a redirect, whose pattern field holds a path and
// not a registered pattern.
std::string ServeMux::Matching(const Request& r) const {
  Found f = Find(r);
  return f.pat != nullptr ? f.pattern : std::string();
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  // The asterisk target names no path, so it is refused before any matching; from HTTP/1.1 on the
  // connection is also asked to close.
  if (r.RequestURI == "*") {
    if (r.ProtoMajor > 1 || (r.ProtoMajor == 1 && r.ProtoMinor >= 1)) w.Header().Set("Connection", "close");
    w.WriteHeader(kStatusBadRequest);
    return;
  }
  Found f = Find(r);
  r.Pattern = f.pattern;
  if (f.pat != nullptr) {
    std::size_t k = 0;
    for (const auto& seg : f.pat->segments) {
      // Skips the segments for which MatchPath stored no value, which keeps k in step with the
      // matches.
      if (!seg.wild || seg.s.empty()) continue;
      if (k < f.matches.size()) r.SetPathValue(seg.s, f.matches[k]);
      ++k;
    }
  }
  // The lock was released when Find returned, so a slow handler doesn't hold up registrations, and
  // the shared_ptr in f keeps the handler alive during the call.
  f.handler->ServeHTTP(w, r);
}

// Returns copies in order of registration, which the caller can use without the lock.
std::vector<std::string> ServeMux::Patterns() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(patterns_.size());
  for (const auto& p : patterns_) out.push_back(p->str);
  return out;
}

}  // namespace veltrano::http
