/*
 * Builds, cleans and fingerprints crash-report records. ErrorDetails and PanicDetails turn an
 * error or a panic value into Details, with frames from a captured stack trace or a textual dump.
 * CleanDetails bounds and scrubs the free text through CleanText and keeps structured fields only
 * when they fit their pattern. PanicDetails cleans its own result, while ErrorDetails returns text
 * that has not been cleaned yet. FingerprintOf hashes a record after NormalizedFailure has
 * replaced the parts that vary from one occurrence to the next.
 */
#include "agentkit/crashreport/details.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <boost/core/demangle.hpp>
#include <openssl/evp.h>
#include <re2/re2.h>

#include "agentkit/crashreport/patterns.h"
#include "base/codec.h"
#include "base/format.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/net/ip.h"
#include "base/text.h"

namespace veltrano::sentry {

void Frame::JsonFields(json::Fields<Frame>& f) {
  f.Field("function", &Frame::Function, json::kOmitEmpty);
  f.Field("filename", &Frame::Filename, json::kOmitEmpty);
  f.Field("lineno", &Frame::Lineno, json::kOmitEmpty);
  f.Field("colno", &Frame::Colno, json::kOmitEmpty);
}

void Exception::JsonFields(json::Fields<Exception>& f) {
  // Type and value are registered without kOmitEmpty, unlike the other fields, so they are written
  // even when empty.
  f.Field("type", &Exception::Type);
  f.Field("value", &Exception::Value);
  f.Field("frames", &Exception::Frames, json::kOmitEmpty);
}

void Details::JsonFields(json::Fields<Details>& f) {
  f.Field("message", &Details::Message, json::kOmitEmpty);
  f.Field("exceptions", &Details::Exceptions, json::kOmitEmpty);
  f.Field("code", &Details::Code, json::kOmitEmpty);
  f.Field("status", &Details::Status, json::kOmitEmpty);
  f.Field("route", &Details::Route, json::kOmitEmpty);
  f.Field("component", &Details::Component, json::kOmitEmpty);
  f.Field("hook", &Details::Hook, json::kOmitEmpty);
}

namespace {

using patterns::ReplaceAll;
using patterns::ReplaceAllFunc;

// The first group finds text to replace, the second checks whole fields in CleanDetails, the norm_
// group serves only NormalizedFailure, and the last two read stack dumps.
struct Patterns {
  patterns::Regex url{R"((?i)\b(?:https|http|postgresql|postgres|mysql)://[^\s"'<>]+)"};
  patterns::Regex email{R"([A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})"};
  patterns::Regex credential{R"((?i)\b(bearer|basic)\s+[A-Za-z0-9+/_.=~-]+)"};
  // A key, an optional closing quote, a colon or equals sign, then the value: quoted text up to
  // its quote, bare text up to a semicolon, comma, closing brace or line end. "token: abc def;
  // next" becomes "[redacted]; next".
  patterns::Regex secret{
      R"((?i)\b(?:password|passwd|pwd|secret|client_secret|api_key|apikey|access_token|refresh_token|token|)"
      R"(authorization|cookie|credential|credentials|patient|customer|email|phone|address|first_name|last_name|)"
      R"(full_name)\b["']?\s*[:=]\s*(?:"[^"\r\n]*"|'[^'\r\n]*'|[^;,}\r\n]+))"};
  // A user name followed by a separator may contain up to two blanks, so a folder named with
  // several words goes as a whole. Without a separator after it the name ends at the first blank.
  patterns::Regex home{
      R"((?i)(?:/Users/|/home/|[a-z]:\\Users\\)(?:[^/\\\s:*?"<>|]+(?: [^/\\\s:*?"<>|]+){0,2}[/\\]|[^/\\\s]+))"};
  // The optional dot and letter at the end let ScrubHosts notice that a name goes on:
  // "printer.local" is replaced, "app.local.d" is left as it is.
  patterns::Regex host{R"((?i)\b[a-z0-9][a-z0-9-]*\.local\b(?:\.[a-z])?)"};
  patterns::Regex uuid{R"((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)"};
  patterns::Regex hex{R"((?i)\b[0-9a-f]*[a-f][0-9a-f]*\b)"};
  patterns::Regex ipv4{R"(\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}\b)"};
  // RE2 has no lookbehind, so the character before the address belongs to the match and only group
  // 1 is the address.
  patterns::Regex ipv6{R"((?i)(?:^|[^0-9a-z_:])([0-9a-f:]{2,}(?:%[a-z0-9_.-]+)?))"};
  patterns::Regex number{R"(\b[0-9]{6,}\b)"};

  patterns::Regex code{R"(^[a-zA-Z0-9_.-]{1,100}$)"};
  patterns::Regex route{R"(^(?:(?:GET|HEAD|POST|PUT|PATCH|DELETE|OPTIONS) )?/[A-Za-z0-9/:._*(){}-]{0,199}$)"};
  patterns::Regex component{R"(^[A-Za-z][A-Za-z0-9_]{0,99}$)"};
  patterns::Regex hook{R"(^[a-z][a-z0-9 -]{0,59}$)"};

  patterns::Regex norm_addr{R"((?:\[ip\]|\b(?:[0-9]{1,3}\.){3}[0-9]{1,3})(?::[0-9]{1,5})?|\blocalhost:[0-9]{1,5}\b)"};
  patterns::Regex norm_duration{R"(\b(?:[0-9]+(?:\.[0-9]+)?(?:ns|us|µs|ms|s|m|h))+\b)"};
  patterns::Regex norm_mixed{R"(\b[A-Za-z0-9_-]*(?:[0-9][A-Za-z_-]|[A-Za-z_-][0-9])[A-Za-z0-9_-]*\b)"};
  patterns::Regex norm_number{R"([0-9]+(?:\.[0-9]+)?)"};

  // A location line of a Go-style dump ("\t/path/file.go:42 +0x1d") and of the base library's dump
  // ("name at /path/file.cpp:42").
  patterns::Regex go_location{R"(^\s+(\S+):([0-9]+)(?:\s|$))"};
  patterns::Regex at_location{R"(^(.+) at (\S+):([0-9]+)\s*$)"};
};

// Compiled on first use, which the language makes thread-safe for a function static, and never
// deleted, so text can still be cleaned while other statics are destroyed at exit.
const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

std::string_view Prefix(std::string_view s, std::size_t n) { return s.substr(0, std::min(n, s.size())); }

bool HasDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ScrubHome(std::string_view text) {
  return ReplaceAllFunc(P().home, text, [](const patterns::Match& m) {
    std::string out = "[home]";
    // The separator is part of the match and has to be put back: "/home/user/app" becomes
    // "[home]/app".
    const char last = m[0].back();
    if (last == '/' || last == '\\') out.push_back(last);
    return out;
  });
}

std::string ScrubHosts(std::string_view text) {
  return ReplaceAllFunc(P().host, text, [](const patterns::Match& m) {
    const std::string lower = text::ToLower(m[0]);
    return lower.ends_with(".local") ? std::string("[host]") : std::string(m[0]);
  });
}

// Keeps the end of the list, because ErrorDetails, PanicDetails and FingerprintOf treat the last
// exception as the main one.
std::vector<Exception> LastN(const std::vector<Exception>& v, std::size_t n) {
  return v.size() <= n ? v : std::vector<Exception>(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
}

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

// A JSON string as the fingerprint has always written it: the writer's escaping, except that
// backspace and form feed take the \u00XX form like every other control character, so that
// fingerprints stay stable at the crash-report service.
void AppendFingerprintString(std::string& out, std::string_view s) {
  const auto append_run = [&](std::string_view run) {
    // Each run comes back with its own quotes; cutting them off lets the runs and the special
    // escapes form one string.
    const std::string quoted = json::Quoted(run, true);
    out.append(quoted, 1, quoted.size() - 2);
  };
  out.push_back('"');
  std::size_t start = 0;
  // Text before each backspace or form feed is flushed first, so the output keeps the order of the
  // input.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\b' && s[i] != '\f') continue;
    append_run(s.substr(start, i - start));
    out += s[i] == '\b' ? "\\u0008" : "\\u000c";
    start = i + 1;
  }
  append_run(s.substr(start));
  out.push_back('"');
}

// These frames come from taking the stack and say nothing about the failure itself.
bool IsStackCapture(std::string_view function) {
  return function == "veltrano::CaptureStack" || function == "veltrano::Panic::Panic" ||
         function.starts_with("boost::stacktrace::") || function == "runtime/debug.Stack";
}

// Both separators are looked for because DumpFrames reads C++ and Go-style dumps.
bool IsRecoveryWrapper(std::string_view function) {
  return function.find("httpserver::RecoverWithObserver") != std::string_view::npos ||
         function.find("httpserver.RecoverWithObserver") != std::string_view::npos;
}

// Frames of a textual stack dump, in the dump's order (innermost first).
std::vector<Frame> DumpFrames(std::string_view stack) {
  std::vector<std::string_view> lines;
  // The last line needs no newline: its end is set to the end of the text, which moves start past
  // the size and ends the loop.
  for (std::size_t start = 0; start <= stack.size();) {
    auto nl = stack.find('\n', start);
    if (nl == std::string_view::npos) nl = stack.size();
    lines.push_back(stack.substr(start, nl - start));
    start = nl + 1;
  }
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string function, file, line;
    // In a Go-style dump the function stands on the line above its location, so the first line
    // cannot be one. The other format has both on one line.
    if (i >= 1 && RE2::PartialMatch(lines[i], *P().go_location.re, &file, &line)) {
      function = sentryclient::FunctionName(lines[i - 1]);
    } else if (RE2::FullMatch(lines[i], *P().at_location.re, &function, &file, &line)) {
      function = sentryclient::FunctionName(function);
    } else {
      continue;
    }
    if (IsStackCapture(function) || IsRecoveryWrapper(function)) continue;
    Frame f;
    f.Function = function;
    f.Filename = file;
    // The pattern admits only digits, and strtoll caps a number that is too large instead of
    // failing.
    f.Lineno = std::strtoll(line.c_str(), nullptr, 10);
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Text cleaning.

std::string CleanText(std::string_view input) {
  // The input is cut before any pattern runs, so the cost does not grow with the length of the
  // message.
  std::string s(Prefix(input, kScrubInputBytes));
  s = ReplaceAll(P().url, s, "[url]");
  s = ReplaceAll(P().email, s, "[email]");
  // Later passes see the markers of earlier ones: "authorization: Bearer abc" becomes
  // "authorization: [credential]" here and "[redacted]" in the next step.
  s = ReplaceAll(P().credential, s, "[credential]");
  s = ReplaceAll(P().secret, s, "[redacted]");
  s = ScrubHome(s);
  s = ScrubHosts(s);
  s = ScrubIdentifiers(s);
  // The cut counts bytes and may split a character, so the UTF-8 repair has to come after it.
  if (s.size() > kTextBytes) s.resize(kTextBytes);
  return text::ToValidUTF8(s, "");
}

std::string ScrubIdentifiers(std::string_view input) {
  // UUIDs go first, because the number pattern would otherwise take an all-digit group out of one
  // and leave the rest standing.
  std::string s = ReplaceAll(P().uuid, input, "[id]");
  s = ReplaceAllFunc(P().hex, s, [](const patterns::Match& m) {
    // The pattern also matches ordinary words such as "add"; only runs of at least 16 characters
    // with a digit count as identifiers.
    return m[0].size() >= 16 && HasDigit(m[0]) ? std::string("[id]") : std::string(m[0]);
  });
  s = ReplaceAllFunc(P().ipv4, s, [](const patterns::Match& m) {
    // Loopback and the unspecified address point to no particular machine and stay readable.
    return m[0].starts_with("127.") || m[0] == "0.0.0.0" ? std::string(m[0]) : std::string("[ip]");
  });
  s = ReplaceAllFunc(P().ipv6, s, [](const patterns::Match& m) {
    const std::string_view whole = m[0], addr = m[1];
    auto parsed = net::ParseAddr(addr);
    // The pattern is loose and also matches a time such as 12:30:45, so the parser decides what is
    // an address.
    if (!parsed || parsed->IsUnspecified() || parsed->IsLoopback()) return std::string(whole);
    // Puts back the character before the address, which the match had included.
    return std::string(whole.substr(0, whole.size() - addr.size())) + "[ip]";
  });
  return ReplaceAll(P().number, s, "[number]");
}

// Cuts a path down to its part inside the source tree, so that build and install directories stay
// out of the record. "C:\build\server\api\x.cpp" becomes "server/api/x.cpp".
std::string SourceFile(std::string_view input) {
  std::string path(input);
  std::replace(path.begin(), path.end(), '\\', '/');
  // Script locations may carry a query or fragment: "assets/app.js?v=1" is reduced to
  // "assets/app.js".
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  if (auto h = path.find('#'); h != std::string::npos) path.resize(h);
  std::string out;
  if (path.starts_with("assets/") || path.starts_with("src/")) {
    out = path;
  } else {
    bool found = false;
    // The order of the list decides between folders: "/server/x/agentkit/y.cpp" becomes
    // "agentkit/y.cpp". Within one folder name the last occurrence wins.
    for (std::string_view folder : {"agentkit/", "server/", "desktop/", "devices/"}) {
      // The folder as a whole path element: at the start or after a slash.
      for (auto at = path.rfind(folder); at != std::string::npos;
           at = at == 0 ? std::string::npos : path.rfind(folder, at - 1)) {
        // Keeps "myserver/" from passing for "server/"; the search then goes on further to the
        // left.
        if (at == 0 || path[at - 1] == '/') {
          out = path.substr(at);
          found = true;
          break;
        }
      }
      if (found) break;
    }
    if (!found) {
      for (std::string_view marker : {"/assets/", "/src/"}) {
        if (auto at = path.rfind(marker); at != std::string::npos) {
          out = path.substr(at + 1);
          found = true;
          break;
        }
      }
    }
    // Outside the known folders only the file name is kept, with "." for an empty path and "/" for
    // one made of slashes.
    if (!found) {
      std::string_view p = path;
      if (p.empty()) {
        out = ".";
      } else {
        while (!p.empty() && p.back() == '/') p.remove_suffix(1);
        if (p.empty()) {
          out = "/";
        } else {
          const auto slash = p.rfind('/');
          out = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
        }
      }
    }
  }
  // What remains may still hold names or identifiers, so it is scrubbed like other text.
  return CleanText(out);
}

// ---------------------------------------------------------------------------------------------------
// Records.

Details CleanDetails(const Details& d) {
  const Patterns& p = P();
  Details out;
  out.Message = CleanText(d.Message);
  // Structured fields are not scrubbed: a value that does not fit its pattern is left out whole.
  if (RE2::FullMatch(d.Code, *p.code.re)) out.Code = d.Code;
  if (d.Status >= 100 && d.Status <= 599) out.Status = d.Status;
  if (RE2::FullMatch(d.Route, *p.route.re)) out.Route = d.Route;
  if (RE2::FullMatch(d.Component, *p.component.re)) out.Component = d.Component;
  if (RE2::FullMatch(d.Hook, *p.hook.re)) out.Hook = d.Hook;
  for (const auto& ex : LastN(d.Exceptions, kMaxExceptions)) {
    Exception e;
    e.Type = CleanText(ex.Type);
    e.Value = CleanText(ex.Value);
    // Frames are kept from the end, where PanicDetails puts the innermost ones.
    const std::size_t from = ex.Frames.size() > kMaxFrames ? ex.Frames.size() - kMaxFrames : 0;
    for (std::size_t i = from; i < ex.Frames.size(); ++i) {
      const Frame& f = ex.Frames[i];
      Frame g;
      g.Function = CleanText(f.Function);
      g.Filename = SourceFile(f.Filename);
      // Negative positions become 0, which kOmitEmpty then leaves out of the JSON.
      g.Lineno = std::max<std::int64_t>(f.Lineno, 0);
      g.Colno = std::max<std::int64_t>(f.Colno, 0);
      e.Frames.push_back(std::move(g));
    }
    out.Exceptions.push_back(std::move(e));
  }
  return out;
}

std::optional<Details> CleanDetails(const Details* d) {
  if (d == nullptr) return std::nullopt;
  return CleanDetails(*d);
}

std::vector<Frame> StackFrames(const sentryclient::Stacktrace& trace) {
  std::vector<Frame> out;
  for (const auto& f : trace.frames) {
    const bool own = f.module == "agentkit/crashreport" || f.module == "agentkit/sentryclient";
    // Frames of the reporting and logging code are dropped so that the trace ends in the code that
    // called them. Test files of the two reporting modules are kept, as there the test itself is
    // the caller.
    const bool own_test = own && (f.filename.ends_with("_test.cpp") || f.abs_path.ends_with("_test.cpp"));
    if ((own && !own_test) || f.module == "base/log") continue;
    Frame g;
    g.Function = f.module.empty() ? f.function : f.module + "." + f.function;
    g.Filename = f.filename.empty() ? f.abs_path : f.filename;
    g.Lineno = f.lineno;
    g.Colno = f.colno;
    out.push_back(std::move(g));
  }
  return out;
}

Details ErrorDetails(std::string_view message, const Error& err) {
  Details d;
  d.Message = std::string(message);
  try {
    if (err) {
      for (auto& ex : sentryclient::ExceptionsFromError(err, 8)) {
        Exception e;
        e.Type = std::move(ex.type);
        e.Value = std::move(ex.value);
        if (ex.stacktrace) e.Frames = StackFrames(*ex.stacktrace);
        d.Exceptions.push_back(std::move(e));
      }
    }
    // Gives a record without an error, or with one that yields no exceptions, a single entry, so
    // that back() on the next line is valid.
    if (d.Exceptions.empty()) d.Exceptions.push_back(Exception{"Error", std::string(message), {}});
    // An error without a trace of its own gets the current stack, which shows where it was handled
    // and not where it arose.
    if (d.Exceptions.back().Frames.empty()) d.Exceptions.back().Frames = StackFrames(sentryclient::CurrentStacktrace());
  } catch (...) {
    // Keep what was built.
  }
  return d;
}

// Common types get Go's names, so both long and long long become int64; other types are demangled.
std::string PanicTypeName(const std::any& v) {
  if (!v.has_value()) return "<nil>";
  const std::type_info& t = v.type();
  if (t == typeid(std::string) || t == typeid(const char*) || t == typeid(char*) || t == typeid(std::string_view))
    return "string";
  if (t == typeid(bool)) return "bool";
  if (t == typeid(int)) return "int";
  if (t == typeid(long) || t == typeid(long long)) return "int64";
  if (t == typeid(unsigned)) return "uint32";
  if (t == typeid(unsigned long) || t == typeid(unsigned long long)) return "uint64";
  if (t == typeid(double)) return "float64";
  if (t == typeid(float)) return "float32";
  if (t == typeid(Error)) return std::any_cast<const Error&>(v).TypeName();
  return boost::core::demangle(t.name());
}

std::string PanicValueText(const std::any& v) {
  if (!v.has_value()) return "<nil>";
  const std::type_info& t = v.type();
  if (t == typeid(std::string)) return std::any_cast<const std::string&>(v);
  if (t == typeid(std::string_view)) return std::string(std::any_cast<std::string_view>(v));
  // A null pointer needs its own text, since building a std::string from it is undefined.
  if (t == typeid(const char*)) return std::any_cast<const char*>(v) ? std::any_cast<const char*>(v) : "<nil>";
  if (t == typeid(bool)) return std::any_cast<bool>(v) ? "true" : "false";
  if (t == typeid(int)) return std::to_string(std::any_cast<int>(v));
  if (t == typeid(long)) return std::to_string(std::any_cast<long>(v));
  if (t == typeid(long long)) return std::to_string(std::any_cast<long long>(v));
  if (t == typeid(unsigned)) return std::to_string(std::any_cast<unsigned>(v));
  if (t == typeid(unsigned long)) return std::to_string(std::any_cast<unsigned long>(v));
  if (t == typeid(double)) return ToText(std::any_cast<double>(v));
  if (t == typeid(Error)) return std::any_cast<const Error&>(v).Text();
  // A type with no case above shows its name in braces in place of a value.
  return "{" + boost::core::demangle(t.name()) + "}";
}

std::optional<Details> PanicDetails(std::string_view, std::string_view, const std::any& value, std::string_view stack) {
  if (!value.has_value()) return std::nullopt;
  Details d;
  try {
    // A null Error inside the any takes the other branch and is described as a plain panic value.
    if (const auto* err = std::any_cast<Error>(&value); err != nullptr && *err) {
      d = ErrorDetails("HTTP handler panicked", *err);
    } else {
      d = ErrorDetails("HTTP handler panicked", Error());
      // Overwrites the placeholder that ErrorDetails made for the null error: a std::string "boom"
      // gives type "panic(string)" and value "boom".
      d.Exceptions.back().Type = "panic(" + PanicTypeName(value) + ")";
      d.Exceptions.back().Value = PanicValueText(value);
    }
    std::vector<Frame> frames = DumpFrames(text::ToValidUTF8(stack));
    // The dump that was passed in replaces the frames from ErrorDetails; when no frame can be read
    // from it, those stay.
    if (!frames.empty()) {
      // The dump is innermost first. CleanDetails keeps the last kMaxFrames, so without the
      // reversal it would cut the frames nearest the failure.
      std::reverse(frames.begin(), frames.end());
      d.Exceptions.back().Frames = std::move(frames);
    }
  } catch (...) {
    // Keep what was built.
  }
  return CleanDetails(d);
}

// ---------------------------------------------------------------------------------------------------
// Grouping.

std::string NormalizedFailure(std::string_view input) {
  const Patterns& p = P();
  std::string s = ReplaceAll(p.norm_addr, input, "<addr>");
  s = ReplaceAll(p.norm_duration, s, "<duration>");
  s = ReplaceAllFunc(p.norm_mixed, s, [](const patterns::Match& m) {
    const std::string_view t = m[0];
    // "job-17" becomes "<id>" because of its hyphen, while the short "utf8" is kept here and only
    // loses its digit in the next step, as "utf<n>".
    return t.size() >= 8 || t.find_first_of("-_") != std::string_view::npos ? std::string("<id>") : std::string(t);
  });
  s = ReplaceAll(p.norm_number, s, "<n>");
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    // Running one step past the end flushes the last part. Blanks are collapsed and empty parts
    // dropped.
    if (i == s.size() || s[i] == '\n' || s[i] == ';') {
      std::string part;
      for (auto field : text::Fields(std::string_view(s).substr(start, i - start))) {
        if (!part.empty()) part.push_back(' ');
        part.append(field);
      }
      if (!part.empty()) parts.push_back(std::move(part));
      start = i + 1;
    }
  }
  // Sorting and removing duplicates makes the order and repetition of joined failures irrelevant:
  // "b; a; b" and "a; b" give the same text.
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += parts[i];
  }
  return out;
}

// Hashes a JSON object written by hand. Key names, their order and the escaping all enter the
// hash, so changing any of them changes the fingerprint of existing failures.
std::string FingerprintOf(std::string_view source, std::string_view category, const Details* d) {
  std::string type, value;
  if (d != nullptr && !d->Exceptions.empty()) {
    type = d->Exceptions.back().Type;
    value = NormalizedFailure(d->Exceptions.back().Value);
  }
  std::string text = "{";
  const auto member = [&](std::string_view key, std::string_view v) {
    if (text.size() > 1) text.push_back(',');
    AppendFingerprintString(text, key);
    text.push_back(':');
    AppendFingerprintString(text, v);
  };
  member("Source", source);
  member("Category", category);
  // A null record is hashed with empty strings and status 0, so source and category alone tell
  // such failures apart.
  member("Code", d ? d->Code : "");
  member("Route", d ? d->Route : "");
  member("Component", d ? d->Component : "");
  member("Hook", d ? d->Hook : "");
  member("Message", d ? NormalizedFailure(d->Message) : "");
  // The type goes in as it is; only the message and the value are normalized.
  member("Type", type);
  member("Value", value);
  text += ",\"Status\":" + std::to_string(d ? d->Status : 0) + "}";
  return Sha256Hex(text);
}

}  // namespace veltrano::sentry
