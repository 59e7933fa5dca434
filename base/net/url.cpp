/*
 * Parses, edits and prints URLs and query strings, keeping decoded text beside the original
 * encoding where the two could differ. Parsing cuts a URL into pieces from the outside in
 * (fragment, scheme, query, authority, path) and decodes a piece only after it has been cut out,
 * so an escaped delimiter stays data. Unescape and Escape do the byte work for the whole code,
 * steered by a Mode that names the URL part. String puts the pieces back together, and
 * ResolveReference and JoinPath work on escaped paths before storing them again through SetPath.
 */
#include "base/net/url.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"

namespace veltrano::net {

namespace {

// The part of a URL a text belongs to. It decides which bytes need escaping, which escapes are
// legal, and whether '+' stands for a space (QueryComponent alone).
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 0;
}

// Letters and digits are never escaped; whatever no case below lets through is. The mode matters
// for the delimiters: '/' stays in a Path but becomes "%2F" in a PathSegment, where it would
// otherwise split the segment.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    // Sub-delims are allowed in a reg-name; ':' and brackets belong to host:port and [ipv6]. The rest
    // are kept because hosts cannot %-encode ASCII and parsing refuses them anyway.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"': return false;
      default: break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        // Host and Zone get here only with '/', '?' or '@', the rest having returned above. These
        // would end or split the authority, so they fall through to be escaped.
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*': return false;
      default: break;
    }
  }
  return true;
}

Error EscapeErr(std::string_view s) { return MakeError<EscapeError>(std::string(s)); }

// Works in two passes: the first validates the text and counts escapes, the second decodes.
// Because the first has proved that two hex digits follow each '%', the second indexes ahead
// without bounds checks.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::size_t n = 0;
  bool has_plus = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      ++n;
      // substr clips at the end of the text, so a cut-off escape such as "%4" is reported as it
      // stands.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(EscapeErr(s.substr(i, 3)));
      }
      // A host may %-encode only non-ASCII bytes, except the "%25" that starts an IPv6 zone.
      if (mode == Mode::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(EscapeErr(s.substr(i, 3)));
      }
      if (mode == Mode::Zone) {
        // Escapes in a zone may only spell bytes that could stand there unescaped (and a space).
        const unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // For example "%41" ('A') passes, while "%2F" ('/') is refused.
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::Host)) {
          return Fail(EscapeErr(s.substr(i, 3)));
        }
      }
      i += 3;
    } else if (c == '+') {
      has_plus = mode == Mode::QueryComponent;
      ++i;
    } else {
      // Bytes from 0x80 up are let through raw, so a host may hold unescaped UTF-8.
      if ((mode == Mode::Host || mode == Mode::Zone) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(c), mode)) {
        return Fail(MakeError<InvalidHostError>(std::string(1, c)));
      }
      ++i;
    }
  }
  if (n == 0 && !has_plus) return std::string(s);
  std::string t;
  // Each escape shrinks from three bytes to one: "a%20b" has 5 bytes and n = 1, giving 3.
  t.reserve(s.size() - 2 * n);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      t.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (c == '+') {
      t.push_back(mode == Mode::QueryComponent ? ' ' : '+');
    } else {
      t.push_back(c);
    }
  }
  return t;
}

// Works bytewise, so a multi-byte UTF-8 character becomes several escapes: the bytes C3 A9 give
// "%C3%A9". A '%' in the input is escaped too, which means already encoded text would be encoded
// twice.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string t;
  t.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      t.push_back(ch);
    } else if (c == ' ' && mode == Mode::QueryComponent) {
      t.push_back('+');
    } else {
      t.push_back('%');
      t.push_back(kHex[c >> 4]);
      t.push_back(kHex[c & 15]);
    }
  }
  return t;
}

// Whether s is an acceptable encoded form: the RFC's pchar set plus brackets and '%'.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (const char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      // The digits after '%' are not looked at here; EscapedPath and EscapedFragment run Unescape
      // afterwards, which does check them.
      case '%': break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ContainsCTLByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Compared as unsigned: where char is signed, UTF-8 bytes would be negative and count as below
    // ' '.
    const auto b = static_cast<unsigned char>(c);
    return b < ' ' || b == 0x7f;
  });
}

// A scheme is [A-Za-z][A-Za-z0-9+.-]* before the first ':'; anything else means there is none.
Error GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or sign, so "1a:b" is left whole in rest with an empty
      // scheme.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      // A leading colon, as in ":80", is an error rather than a missing scheme.
      if (i == 0) return errors::New("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return {};
    }
    // Any other character rules a scheme out, so the colon in "/a:b" is never reached.
    break;
  }
  scheme.clear();
  rest = raw;
  return {};
}

// Takes the port with its colon. Nothing at all and a bare ":" both pass, the latter because
// all_of holds for an empty range.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char b) { return b >= '0' && b <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (const char r : s) {
    if ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) continue;
    switch (r) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      // '@' is accepted because ParseAuthority splits at the last one: in "a@b@host" the userinfo
      // is "a@b".
      case '@': continue;
      default: return false;
    }
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // An IP-literal (RFC 3986, RFC 6874): "[fe80::1]", "[fe80::1%25en0]", "[fe80::1]:80".
    const std::size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(errors::New("missing ']' in host"));
    const std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(errors::New("invalid port " + Quote(colon_port) + " after host"));
    }
    // "%25" starts the zone, which may use escapes the host itself may not.
    const std::size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::Host);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::Zone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Mode::Host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (const std::size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(errors::New("invalid port " + Quote(colon_port) + " after host"));
    }
  }
  return Unescape(host, Mode::Host);
}

// Sets user and host only on success; each error returns before either is assigned. The host is
// parsed first, so its error is the one reported when the userinfo is bad as well.
Error ParseAuthority(std::string_view authority, std::optional<Userinfo>& user, std::string& host) {
  const std::size_t at = authority.rfind('@');
  auto h = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!h) return h.error();
  if (at == std::string_view::npos) {
    user.reset();
    host = std::move(*h);
    return {};
  }
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return errors::New("net/url: invalid userinfo");
  // The first colon ends the name, so "u:a:b" has the password "a:b". Splitting before decoding
  // lets a name carry a colon as "%3A".
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    auto name = Unescape(userinfo, Mode::UserPassword);
    if (!name) return name.error();
    user = User(std::move(*name));
  } else {
    auto name = Unescape(userinfo.substr(0, colon), Mode::UserPassword);
    if (!name) return name.error();
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::UserPassword);
    if (!pass) return pass.error();
    user = UserPassword(std::move(*name), std::move(*pass));
  }
  host = std::move(*h);
  return {};
}

// Parses everything but the fragment. With via_request set, the text must be "*", a URL with a
// scheme, or a path starting with '/', and a leading "//" without a scheme is read as a path, not
// a host.
Result<URL> ParseImpl(std::string_view raw, bool via_request) {
  if (ContainsCTLByte(raw)) return Fail(errors::New("net/url: invalid control character in URL"));
  if (raw.empty() && via_request) return Fail(errors::New("empty url"));
  URL url;
  if (raw == "*") {
    url.Path = "*";
    return url;
  }
  std::string_view rest;
  if (Error err = GetScheme(raw, url.Scheme, rest)) return Fail(err);
  url.Scheme = text::ToLowerASCII(url.Scheme);

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.Scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986).
      url.Opaque = std::string(rest);
      // The query was already cut off, so "mailto:a@b?x=1" gives Opaque "a@b" and RawQuery "x=1";
      // Path and Host stay empty.
      return url;
    }
    if (via_request) return Fail(errors::New("invalid URI for request"));
    // A relative reference whose first segment has a colon would read as a scheme (RFC 3986 §4.2).
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail(errors::New("first path segment in URL cannot contain colon"));
    }
  }

  if ((!url.Scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (Error err = ParseAuthority(authority, url.User, url.Host)) return Fail(err);
  } else if (!url.Scheme.empty() && rest.starts_with('/')) {
    // "scheme:/path": the host was left out, not empty; String must not add "//".
    url.OmitHost = true;
  }

  if (Error err = url.SetPath(rest)) return Fail(err);
  return url;
}

// RFC 3986 section 5.2.4 on the merged path: "." dropped, ".." removes the previous segment.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    // A relative ref replaces what follows the last '/' of base: "/a/b/c" with "../d" is merged to
    // "/a/b/../d".
    const std::size_t i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";

  // dst starts with one slash of its own, so a rooted path builds up as "//a/b" and the extra
  // slash is erased at the end. For "/a/b/../d", the ".." turns "//a/b" into "//a" and the result
  // is "/a/d". An unrooted path uses that slash as its root, so a non-empty result is always
  // rooted.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const std::size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      const std::string str = dst.substr(1);
      const std::size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        // Nothing is left to remove, so ".." stops at the root and the next segment must not add a
        // second slash: "/../a" gives "/a".
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  // A final "." or ".." names a directory, so it leaves a slash behind: "/a/b/.." becomes "/a/".
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// path.Clean: the shortest equivalent slash-separated path.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdot_floor = 0;  // ".." that cannot be removed in an unrooted path
  std::size_t i = 0;
  // i == p.size() is still a valid round (the empty segment after a trailing slash); the last
  // round sets i to p.size() + 1 and ends the loop.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only named segments above the floor can be removed. "a/../../b" drops a, keeps the second
      // ".." and gives "../b"; in a rooted path a surplus ".." is ignored.
      if (parts.size() > dotdot_floor) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
        dotdot_floor = parts.size();
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPaths(const std::vector<std::string>& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    // Leading empty elements are skipped, since their slash would make a relative path rooted.
    // Later ones only add a double slash, which CleanPath folds.
    if (e.empty() && !any) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

}  // namespace

std::string URLError::Message() const { return Op + " " + Quote(URL) + ": " + Err.Text(); }
std::string EscapeError::Message() const { return "invalid URL escape " + Quote(s_); }
std::string InvalidHostError::Message() const { return "invalid character " + Quote(s_) + " in host name"; }

Userinfo User(std::string username) { return Userinfo{std::move(username), std::nullopt}; }
Userinfo UserPassword(std::string username, std::string password) {
  return Userinfo{std::move(username), std::move(password)};
}

std::string Userinfo::String() const {
  std::string s = Escape(username, Mode::UserPassword);
  // A password that is set but empty still prints its colon ("u:"), which keeps it apart from a
  // user without one ("u").
  if (password) s += ":" + Escape(*password, Mode::UserPassword);
  return s;
}

// The two escapes differ on space: "a b/c" becomes "a+b%2Fc" in a query and "a%20b%2Fc" in a path
// segment.
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::QueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::PathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::QueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::PathSegment); }

// The fragment is cut at the first '#' before anything else, so a '?' or ':' inside it has no
// meaning. An empty fragment is dropped: "a#" parses like "a".
Result<URL> ParseURL(std::string_view raw) {
  const std::size_t hash = raw.find('#');
  const std::string_view u = raw.substr(0, hash);
  auto url = ParseImpl(u, false);
  if (!url) return Fail(MakeError<URLError>("parse", std::string(u), url.error()));
  if (hash == std::string_view::npos) return url;
  const std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return url;
  if (Error err = url->SetFragment(frag)) return Fail(MakeError<URLError>("parse", std::string(raw), err));
  return url;
}

// Does not look for a fragment; a '#' stays in the path or query as an ordinary character.
Result<URL> ParseRequestURI(std::string_view raw) {
  auto url = ParseImpl(raw, true);
  if (!url) return Fail(MakeError<URLError>("parse", std::string(raw), url.error()));
  return url;
}

// Takes an encoded path and sets Path and RawPath together. "/a%20b" is what Escape would produce,
// so RawPath is cleared; "/a%2Fb" decodes to "/a/b", which would be printed differently, so
// RawPath keeps it. On a bad escape both fields are left unchanged.
Error URL::SetPath(std::string_view p) {
  auto path = Unescape(p, Mode::Path);
  if (!path) return path.error();
  Path = std::move(*path);
  // RawPath only when the given encoding is not the default one, so nobody comes to rely on it.
  if (Escape(Path, Mode::Path) == p) {
    RawPath.clear();
  } else {
    RawPath = std::string(p);
  }
  return {};
}

Error URL::SetFragment(std::string_view f) {
  auto frag = Unescape(f, Mode::Fragment);
  if (!frag) return frag.error();
  Fragment = std::move(*frag);
  if (Escape(Fragment, Mode::Fragment) == f) {
    RawFragment.clear();
  } else {
    RawFragment = std::string(f);
  }
  return {};
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncoded(RawPath, Mode::Path)) {
    auto p = Unescape(RawPath, Mode::Path);
    // RawPath counts only while it still decodes to Path, so code that assigns Path directly does
    // not get the old encoding back.
    if (p && *p == Path) return RawPath;
  }
  // Path mode would escape '*' to "%2A", but alone it is the special request target that ParseImpl
  // accepts.
  if (Path == "*") return "*";
  return Escape(Path, Mode::Path);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Mode::Fragment)) {
    auto f = Unescape(RawFragment, Mode::Fragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return Escape(Fragment, Mode::Fragment);
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) {
    buf += Scheme;
    buf.push_back(':');
  }
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) buf += "//";
        if (User) {
          buf += User->String();
          buf.push_back('@');
        }
        if (!Host.empty()) buf += Escape(Host, Mode::Host);
      }
    }
    const std::string path = EscapedPath();
    // Separates a relative path from the host: host "h" and path "p" give "//h/p".
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf.push_back('/');
    if (buf.empty()) {
      // A first segment with a colon would read as a scheme: prefix "./" (RFC 3986 §4.2).
      const std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    buf.push_back('?');
    buf += RawQuery;
  }
  if (!Fragment.empty()) {
    buf.push_back('#');
    buf += EscapedFragment();
  }
  return buf;
}

// Changes a copy, so the URL itself keeps its password. The user name stays visible, and a URL
// without a password prints as usual.
std::string URL::Redacted() const {
  URL ru = *this;
  if (ru.User && ru.User->password) ru.User->password = "xxxxx";
  return ru.String();
}

namespace {
// Returns views into host_port, which must outlive them. The tail after the last colon is a port
// only if it is all digits: "[::1]:80" gives "::1" and "80", while in "[::1]" the tail ":1]" fails
// the check and only the brackets are removed.
void SplitHostPortLoose(std::string_view host_port, std::string_view& host, std::string_view& port) {
  host = host_port;
  port = {};
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']') && host.size() >= 2) host = host.substr(1, host.size() - 2);
}
}  // namespace

std::string URL::Hostname() const {
  std::string_view host, port;
  SplitHostPortLoose(Host, host, port);
  return std::string(host);
}

std::string URL::Port() const {
  std::string_view host, port;
  SplitHostPortLoose(Host, host, port);
  return std::string(port);
}

// Gives the path and query without user, host or fragment. An empty path becomes "/".
std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    // An opaque part starting with "//" would read as a path or host on its own, so the scheme
    // goes back in front.
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

// Parses RawQuery anew on each call and ignores errors: malformed pairs are missing from the
// result, good ones are kept. Changing the returned Values does not change the URL.
Values URL::Query() const {
  Values v;
  (void)ParseQueryInto(v, RawQuery);
  return v;
}

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    // The absolute-URI and network-path cases; the escaped path is always valid to set.
    (void)url.SetPath(ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  // A ref such as "#f" stays on the same document: it takes the base's query and keeps its own
  // fragment. The base's fragment is taken only when ref has nothing at all after the path.
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = Fragment;
      url.RawFragment = RawFragment;
    }
  }
  // An opaque base has no path to merge with, so its opaque part is carried over whole.
  if (ref.Path.empty() && !Opaque.empty()) {
    url.Opaque = Opaque;
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  // The absolute-path and relative-path cases.
  url.Host = Host;
  url.User = User;
  (void)url.SetPath(ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

Result<URL> URL::Parse(std::string_view ref) const {
  auto r = ParseURL(ref);
  if (!r) return r;
  return ResolveReference(*r);
}

// Elements are read as encoded text, because SetPath decodes the joined path: "a%2Fb" remains one
// segment in RawPath.
URL URL::JoinPath(const std::vector<std::string>& elems) const {
  std::vector<std::string> all;
  all.reserve(elems.size() + 1);
  all.push_back(EscapedPath());
  all.insert(all.end(), elems.begin(), elems.end());
  std::string p;
  if (!all[0].starts_with('/')) {
    // Keep a relative path relative, but let no "../" climb above it.
    all[0] = "/" + all[0];
    // The added slash makes CleanPath stop ".." at the root, and substr removes it again: "a"
    // joined with "../../b" gives "/b", then "b".
    p = JoinPaths(all).substr(1);
  } else {
    p = JoinPaths(all);
  }
  // Cleaning drops a trailing slash; keep the one the last element asked for.
  if (all.back().ends_with('/') && !p.ends_with('/')) p.push_back('/');
  URL url = *this;
  (void)url.SetPath(p);
  return url;
}

Result<std::string> JoinPath(std::string_view base, const std::vector<std::string>& elems) {
  auto u = ParseURL(base);
  if (!u) return Fail(u.error());
  return u->JoinPath(elems).String();
}

// Gives the first value. A missing key and an empty value look the same here; Has tells them
// apart.
std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Values::GetAll(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end()) return {};
  return it->second;
}

// Set replaces all values of the key, while Add appends and keeps the earlier ones in order.
void Values::Set(std::string key, std::string value) { m_[std::move(key)] = {std::move(value)}; }
void Values::Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }

void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

// Sorted keys make the output independent of insertion order: "b=2&a=1" parsed and encoded gives
// "a=1&b=2". Values of one key keep their order, and a key with no values writes nothing.
std::string Values::Encode() const {
  std::string buf;
  for (const auto& [k, vs] : m_) {  // std::map keeps keys sorted bytewise, as sort.Strings does
    const std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!buf.empty()) buf.push_back('&');
      buf += key;
      buf.push_back('=');
      buf += QueryEscape(v);
    }
  }
  return buf;
}

// Adds to what out already holds and goes on after a bad pair: "a=1&b=%zz&c=3" adds a and c and
// returns an error for "%zz".
Error ParseQueryInto(Values& out, std::string_view query) {
  Error err;
  while (!query.empty()) {
    std::string_view key = query;
    const std::size_t amp = query.find('&');
    if (amp != std::string_view::npos) {
      key = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    // The whole piece up to the next '&' is dropped, not just the part after the semicolon.
    if (key.find(';') != std::string_view::npos) {
      err = errors::New("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    // Split at the first '=', so "a=b=c" has the value "b=c" and a bare "a" an empty one. Decoding
    // comes later, so "%26" and "%3D" stay data.
    if (const std::size_t eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = QueryUnescape(key);
    if (!k) {
      if (!err) err = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      if (!err) err = v.error();
      continue;
    }
    out.Add(std::move(*k), std::move(*v));
  }
  return err;
}

// All or nothing: one bad pair discards the good ones, unlike URL::Query.
Result<Values> ParseQuery(std::string_view query) {
  Values v;
  if (Error err = ParseQueryInto(v, query)) return Fail(err);
  return v;
}

}  // namespace veltrano::net
