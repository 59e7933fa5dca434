// URLs as the web speaks them: parsing, printing, escaping per component, query values and
// reference resolution, with the rules and error texts of Go's net/url.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace veltrano::net {

// An error from URL parsing ("*url.Error"): `Op "URL": Err`.
class URLError : public ErrorNode {
 public:
  URLError(std::string op, std::string url, Error err) : Op(std::move(op)), URL(std::move(url)), Err(std::move(err)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*url.Error"; }
  std::vector<Error> Causes() const override { return {Err}; }

  std::string Op;
  std::string URL;
  Error Err;
};

// A malformed %-escape ("url.EscapeError"): invalid URL escape "%zz".
class EscapeError : public ErrorNode {
 public:
  explicit EscapeError(std::string s) : s_(std::move(s)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "url.EscapeError"; }
  const std::string& Text() const { return s_; }

 private:
  std::string s_;
};

// A byte not allowed in a host name ("url.InvalidHostError"): invalid character " " in host name.
class InvalidHostError : public ErrorNode {
 public:
  explicit InvalidHostError(std::string s) : s_(std::move(s)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "url.InvalidHostError"; }
  const std::string& Text() const { return s_; }

 private:
  std::string s_;
};

// Query parameters: each key maps to its values in the order they came.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  Values() = default;
  Values(std::initializer_list<std::pair<const std::string, std::vector<std::string>>> init) : m_(init) {}

  // The first value for key, or "" when there is none.
  std::string Get(std::string_view key) const;
  // Every value for key (empty when absent).
  std::vector<std::string> GetAll(std::string_view key) const;
  // Replaces the values of key with value.
  void Set(std::string key, std::string value);
  // Appends value to key's values.
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  // True when key is present, even with no values.
  bool Has(std::string_view key) const;
  // "a=1&b=2" with keys sorted and each part query-escaped; "" when empty.
  std::string Encode() const;

  bool empty() const { return m_.empty(); }
  std::size_t size() const { return m_.size(); }
  Map& map() { return m_; }
  const Map& map() const { return m_; }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }
  std::vector<std::string>& operator[](const std::string& key) { return m_[key]; }

  friend bool operator==(const Values&, const Values&) = default;

 private:
  Map m_;
};

// User name and optional password of a URL's authority.
struct Userinfo {
  std::string username{};
  std::optional<std::string> password{};

  const std::string& Username() const { return username; }
  // The password and whether one was set.
  std::pair<std::string, bool> Password() const { return {password.value_or(""), password.has_value()}; }
  // "user" or "user:pass", each escaped for the userinfo component.
  std::string String() const;

  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

// Userinfo with a name and no password.
Userinfo User(std::string username);
// Userinfo with a name and a password.
Userinfo UserPassword(std::string username, std::string password);

// A parsed URL: [scheme:][//[userinfo@]host][/]path[?query][#fragment], or scheme:opaque[?query][#fragment].
// Path and Fragment hold decoded text; RawPath and RawFragment keep the original encoding when it
// differs from the default one.
struct URL {
  std::string Scheme{};
  std::string Opaque{};  // encoded opaque data
  std::optional<Userinfo> User{};
  std::string Host{};  // host or host:port (IPv6 in brackets)
  std::string Path{};
  std::string RawPath{};    // encoded path hint (see EscapedPath)
  bool OmitHost = false;    // do not emit an empty host
  bool ForceQuery = false;  // append '?' even with an empty RawQuery
  std::string RawQuery{};   // encoded query, without '?'
  std::string Fragment{};
  std::string RawFragment{};  // encoded fragment hint (see EscapedFragment)

  // Reassembles the URL.
  std::string String() const;
  // As String, with a password replaced by "xxxxx".
  std::string Redacted() const;
  // The escaped path: RawPath when it is a valid encoding of Path, else Path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The host without port or IPv6 brackets.
  std::string Hostname() const;
  // The port without ':', or "".
  std::string Port() const;
  // The encoded path?query (or opaque?query) for an HTTP request line.
  std::string RequestURI() const;
  bool IsAbs() const { return !Scheme.empty(); }
  // RawQuery parsed; malformed pairs are dropped.
  Values Query() const;
  // RFC 3986 section 5.2 resolution of ref against this URL as base.
  URL ResolveReference(const URL& ref) const;
  // Parses ref in the context of this URL.
  Result<URL> Parse(std::string_view ref) const;
  // This URL with the elements joined to its path and the result cleaned of ./ and ../.
  URL JoinPath(const std::vector<std::string>& elems) const;

  // Sets Path and RawPath from an encoded path; fails on a bad escape.
  [[nodiscard]] Error SetPath(std::string_view escaped);
  // Sets Fragment and RawFragment from an encoded fragment.
  [[nodiscard]] Error SetFragment(std::string_view escaped);

  friend bool operator==(const URL&, const URL&) = default;
};

// Parses an absolute or relative URL (url.Parse). Errors are URLError with Op "parse".
Result<URL> ParseURL(std::string_view raw);
// Parses an absolute URL or absolute path as found in an HTTP request line; no fragment.
Result<URL> ParseRequestURI(std::string_view raw);

// Parses "a=1&b=2"; the first error of a bad escape or a semicolon is returned.
Result<Values> ParseQuery(std::string_view query);
// Parses into out, keeping every good pair, and gives the first error (as ParseQuery would).
Error ParseQueryInto(Values& out, std::string_view query);

// Escapes for a query component (space as '+').
std::string QueryEscape(std::string_view s);
// Escapes for one path segment (space as %20, '/' escaped).
std::string PathEscape(std::string_view s);
// Reverses QueryEscape ('+' as space).
Result<std::string> QueryUnescape(std::string_view s);
// Reverses PathEscape ('+' kept).
Result<std::string> PathUnescape(std::string_view s);

// The joined URL text of base with the elements added to its path (url.JoinPath).
Result<std::string> JoinPath(std::string_view base, const std::vector<std::string>& elems);

}  // namespace veltrano::net

template <>
struct veltrano::FmtTypeName<veltrano::net::URL> {
  static std::string Get() { return "*url.URL"; }
};
