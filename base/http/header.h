// HTTP header maps with canonical MIME keys ("content-type" is kept as "Content-Type"), status texts
// and cookies, with the rules of Go's net/http and net/textproto.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano::http {

// textproto.CanonicalMIMEHeaderKey: the first letter and every letter after a hyphen upper case, the
// rest lower case. A key holding a space or any byte that is not a token character is returned as is.
std::string CanonicalHeaderKey(std::string_view key);

// A header map: canonical key to the values in the order they were added. Iteration is sorted by key,
// which is also the order the server writes them in.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  Header() = default;
  Header(std::initializer_list<std::pair<const std::string, std::vector<std::string>>> init);

  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  // Every value of key (empty when absent).
  std::vector<std::string> Values(std::string_view key) const;
  // Replaces the values of key with value.
  void Set(std::string_view key, std::string value);
  // Appends value to key's values.
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;

  bool empty() const { return m_.empty(); }
  std::size_t size() const { return m_.size(); }
  void clear() { m_.clear(); }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }
  // The raw map; keys put here directly are not canonicalised.
  Map& map() { return m_; }
  const Map& map() const { return m_; }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  Map m_;
};

// The reason phrase of a status code ("Not Found"); "" for an unknown code.
std::string StatusText(int code);

// Status codes used by the library itself.
inline constexpr int kStatusContinue = 100;
inline constexpr int kStatusSwitchingProtocols = 101;
inline constexpr int kStatusEarlyHints = 103;
inline constexpr int kStatusOK = 200;
inline constexpr int kStatusNoContent = 204;
inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusFound = 302;
inline constexpr int kStatusSeeOther = 303;
inline constexpr int kStatusNotModified = 304;
inline constexpr int kStatusTemporaryRedirect = 307;
inline constexpr int kStatusPermanentRedirect = 308;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusRequestEntityTooLarge = 413;
inline constexpr int kStatusInternalServerError = 500;

// A cookie as sent in Set-Cookie (all fields) or Cookie (name and value only).
struct Cookie {
  enum class SameSite { kDefault, kLax, kStrict, kNone };

  std::string Name{};
  std::string Value{};
  std::string Path{};
  std::string Domain{};
  std::optional<std::chrono::system_clock::time_point> Expires{};
  // >0: Max-Age in seconds; <0: "Max-Age=0" (delete now); 0: no Max-Age attribute.
  int MaxAge = 0;
  bool Secure = false;
  bool HttpOnly = false;
  SameSite SameSiteMode = SameSite::kDefault;

  // The Set-Cookie value (Go's Cookie.String); "" for an invalid name.
  std::string String() const;
};

// The cookies of a request's Cookie header lines; pairs with an invalid name are dropped.
std::vector<Cookie> ParseCookieHeader(const Header& h);
// The cookies of an answer's Set-Cookie lines.
std::vector<Cookie> ParseSetCookies(const Header& h);
// One Set-Cookie line; nullopt when it has no valid name=value.
std::optional<Cookie> ParseSetCookie(std::string_view line);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// RFC 1123 dates and the two obsolete forms; nullopt when none fits.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s);

}  // namespace veltrano::http
