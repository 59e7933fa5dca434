/*
 * Serves a web bundle over HTTP and chooses between two versions of its start page. At
 * construction index.html yields a full shell and a reduced login document, both with a content
 * stamp on their script and stylesheet references. A request then gets a bundle file, a plain 404,
 * or one of the two documents, depending on whether the request has a session. The documents are
 * fixed for the handler's lifetime, while other files are read on each request.
 */
#include "server/internal/httpapi/staticbundle.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include "base/codec.h"
#include "base/path.h"
#include "base/text.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/steps.h"

namespace veltrano::httpapi {
namespace {

constexpr std::string_view kPlainNotFound = "404 page not found";

RE2::Options quiet(bool case_sensitive, bool dot_nl) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(case_sensitive);
  o.set_dot_nl(dot_nl);
  return o;
}

// The dot matches newlines so that a script spanning lines is found whole, up to its first closing
// tag. The single outer group is what FindAndConsume hands back.
const RE2& tagFinder() {
  static const RE2 re(R"((<script\b[^>]*>.*?</script\s*>|<(?:link|meta)\b[^>]*>))", quiet(false, true));
  return re;
}

const RE2& themeMeta() {
  static const RE2 re(R"(name\s*=\s*["']?(?:theme-color|color-scheme)\b)", quiet(false, false));
  return re;
}

// Groups are the attribute with its opening quote, the path, and the closing quote. The path must
// start with exactly one slash, which leaves out "//host/a.js" and full URLs, and may contain no
// "?", so a stamped reference does not match again.
const RE2& assetReference() {
  static const RE2 re(R"(((?:src|href)=")(/[^/"?][^"?]*\.(?:js|css))("))", quiet(true, false));
  return re;
}

// Matches names that already carry a hash, such as "/assets/index-Ab12Cd34.js"; their name changes
// with the content, so they need no stamp.
const RE2& hashedName() {
  static const RE2 re(R"(-[A-Za-z0-9_-]{8}\.(?:js|css)$)", quiet(true, false));
  return re;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Lower-case hex SHA-256 of data, or "" when OpenSSL fails.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1) return "";
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

// Scripts and stylesheets stay only with a local asset reference, so other links such as icons are
// dropped. Of the meta tags only the theme ones stay, since loginDocument writes its own charset
// and viewport.
bool keptInLoginDocument(std::string_view tag) {
  const std::string lower = text::ToLower(tag);
  if (lower.starts_with("<script")) return RE2::PartialMatch(piece(tag), assetReference());
  if (lower.starts_with("<link"))
    return lower.find("rel=\"stylesheet\"") != std::string::npos && RE2::PartialMatch(piece(tag), assetReference());
  if (lower.starts_with("<meta")) return RE2::PartialMatch(piece(tag), themeMeta());
  return false;
}

void plainNotFound(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write(std::string(kPlainNotFound) + "\n");
}

void writeBody(http::ResponseWriter& w, const http::Request& r, std::string_view body) {
  // The length is set for HEAD as well, which must describe the body that GET would send.
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)w.Write(body);
}

class staticHandler final : public http::Handler {
 public:
  staticHandler(std::shared_ptr<const webbundle::FS> fsys, std::string shell, std::string login,
                SessionPresence has_session)
      : fsys_(std::move(fsys)),
        shell_(std::move(shell)),
        login_(std::move(login)),
        has_session_(std::move(has_session)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (r.Method != "GET" && r.Method != "HEAD") {
      response::MethodNotAllowed(w, {"GET", "HEAD"});
      return;
    }
    // The slash is added in front so that the cleaned path has one for substr to drop; bundle
    // names have none.
    std::string name = path::Clean("/" + r.URL.Path).substr(1);
    // Must come before the file lookup, which would otherwise send the raw index without stamps
    // and without asking for a session.
    if (name == "index.html") return serveDocument(w, r);
    if (webbundle::HasFile(*fsys_, name)) {
      auto data = fsys_->ReadFile(name);
      if (!data) return plainNotFound(w);
      w.Header().Set("Content-Type", webbundle::ContentType(name));
      w.Header().Set("Cache-Control", "no-cache");
      return writeBody(w, r, *data);
    }
    // Only the last segment decides: "/orders/42" has no dot there and gets the document, so the
    // web app can handle the route itself, while a missing "/assets/old.js" is a 404 and not HTML.
    std::size_t slash = name.rfind('/');
    std::string_view last =
        slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
    if (last.find('.') != std::string_view::npos) return plainNotFound(w);
    serveDocument(w, r);
  }

 private:
  void serveDocument(http::ResponseWriter& w, const http::Request& r) const {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    // The same address has two bodies, so caches must keep them apart by cookie. The login
    // document is not stored at all, so it cannot reappear from a cache after login.
    w.Header().Set("Vary", "Cookie");
    // An empty function counts as no session and leads to the login document.
    if (has_session_ && has_session_(r)) {
      w.Header().Set("Cache-Control", "no-cache, must-revalidate");
      return writeBody(w, r, shell_);
    }
    w.Header().Set("Cache-Control", "no-store");
    writeBody(w, r, login_);
  }

  std::shared_ptr<const webbundle::FS> fsys_;
  std::string shell_;
  std::string login_;
  SessionPresence has_session_;
};

}  // namespace

// Builds one line of name and digest per script or stylesheet and hashes the lines, so a changed,
// added or renamed asset gives a new stamp. Entries that cannot be read are skipped.
std::string assetStamp(const webbundle::FS& fsys) {
  std::string lines;
  Error walked = webbundle::WalkDir(fsys, ".", [&](std::string_view name, bool is_dir, const Error& err) -> Error {
    if (err || is_dir) return {};
    std::size_t dot = name.rfind('.');
    std::size_t slash = name.rfind('/');
    // The dot must lie after the last slash: in "fonts.d/readme" it belongs to the directory, so
    // the file has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    const std::string ext = text::ToLower(name.substr(dot));
    if (ext != ".js" && ext != ".css") return {};
    auto data = fsys.ReadFile(name);
    if (!data) return {};
    std::string sum = sha256Hex(*data);
    if (sum.empty()) return {};
    lines += std::string(name) + ":" + sum + "\n";
    return {};
  });
  (void)walked;  // the walk function never stops it
  std::string digest = sha256Hex(lines);
  return digest.substr(0, 12);
}

// With stamp "0123456789ab", href="/style.css" becomes href="/style.css?v=0123456789ab". An empty
// stamp, left by a failed digest, returns the document unchanged.
std::string withStampedAssets(std::string_view document, std::string_view stamp) {
  if (stamp.empty()) return std::string(document);
  std::string out;
  re2::StringPiece input = piece(document);
  re2::StringPiece groups[4];
  std::size_t pos = 0;
  const RE2& re = assetReference();
  while (pos <= document.size() && re.Match(input, pos, document.size(), RE2::UNANCHORED, groups, 4)) {
    std::size_t start = static_cast<std::size_t>(groups[0].data() - document.data());
    std::size_t path_end = static_cast<std::size_t>(groups[3].data() - document.data());
    // Copies everything from the last position to the end of the path, so the stamp lands just
    // before the closing quote. The positions come from pointer differences, which works because
    // the groups point into the document.
    out.append(document.substr(pos, path_end - pos));
    if (!RE2::PartialMatch(groups[2], hashedName())) out += "?v=" + std::string(stamp);
    out.append(groups[3].data(), groups[3].size());
    pos = start + groups[0].size();
  }
  out.append(document.substr(pos));
  return out;
}

std::string loginDocument(std::string_view index) {
  std::string out =
      "<!doctype html>\n"
      "<html lang=\"de\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"robots\" content=\"noindex, nofollow\">\n"
      "<title>Veltrano</title>\n";
  re2::StringPiece input = piece(index);
  re2::StringPiece tag;
  // Each match moves the input past the tag, so kept tags stay in their original order, which
  // scripts may depend on.
  while (RE2::FindAndConsume(&input, tagFinder(), &tag)) {
    std::string_view found(tag.data(), tag.size());
    if (keptInLoginDocument(found)) {
      out.append(found);
      out += "\n";
    }
  }
  out +=
      "</head>\n"
      "<body>\n"
      "<div id=\"app\"></div>\n"
      "</body>\n"
      "</html>\n";
  return out;
}

Result<std::shared_ptr<http::Handler>> NewStaticHandler(std::shared_ptr<const webbundle::FS> fsys,
                                                        SessionPresence has_session) {
  if (!fsys) return Fail(kErrNoIndex);
  auto index = fsys->ReadFile("index.html");
  if (!index) return Fail(kErrNoIndex);
  std::string stamp = assetStamp(*fsys);
  std::string shell = withStampedAssets(*index, stamp);
  // The login document is made from the raw index and stamped afterwards. The other way round,
  // stamped references would no longer match the asset pattern and their tags would be dropped.
  std::string login = withStampedAssets(loginDocument(*index), stamp);
  return std::shared_ptr<http::Handler>(
      std::make_shared<staticHandler>(std::move(fsys), std::move(shell), std::move(login), std::move(has_session)));
}

Result<std::shared_ptr<http::Handler>> DesktopStaticHandler(std::shared_ptr<const webbundle::FS> fsys) {
  auto h = NewStaticHandler(std::move(fsys));
  if (!h) return Fail(h.error());
  return requestID(securityHeaders(*h));
}

}  // namespace veltrano::httpapi
