/*
 * Asks an HTTP server for the versions it lists, for the signed checksum list of one version, and
 * for a package. A Source comes from New; the usual path is Latest, then Release, then Download,
 * which takes the digest to check from the Release that NewRelease built. Latest and Release share
 * Get, which holds small answers in memory under a limit, while Download streams its body straight
 * into WriteVerified.
 */
#include <chrono>

#include "base/json/value.h"
#include "base/text.h"
#include "server/internal/integrations/updates/updates.h"

namespace veltrano::updates {

namespace {

// A transport failure: the context's own end, a time-out, or the failure as it is.
Error Unreachable(const Context& ctx, Error err) {
  // Checked first so that a cancelled caller gets its own context's error and not a statement
  // about the server.
  if (Error ended = ctx.Err()) return ended;
  if (errors::Is(err, kDeadlineExceeded)) return errors::Errorf("%w: timeout", kErrUnreachable);
  return err;
}

Error StatusError(int status) {
  // kErrNotOffered wraps kErrUnreachable, so a test for the latter matches both; test for
  // kErrNotOffered first to tell them apart.
  if (status == 404 || status == 410) return errors::Errorf("%w (HTTP %d)", kErrNotOffered, status);
  return errors::Errorf("%w (HTTP %d)", kErrUnreachable, status);
}

// Reads at most limit + 1 bytes of body: the bytes, or the read's failure.
Result<std::string> ReadBounded(io::Reader& body, std::int64_t limit) {
  std::string out;
  char buf[16 << 10];
  // The one byte past limit lets Get tell a body of exactly limit bytes from a larger one: with a
  // limit of 65536 the loop ends at 65537 at the latest.
  while (static_cast<std::int64_t>(out.size()) <= limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, limit + 1 - out.size()));
    auto n = body.Read(std::span<char>(buf, want));
    if (!n) {
      if (errors::Is(n.error(), errors::kEOF)) break;
      return Fail(n.error());
    }
    out.append(buf, *n);
  }
  return out;
}

// The listing's entries, as a JSON array of {"name", "is_dir"}.
Result<Version> HighestDirectory(std::string_view body) {
  auto listing = json::Parse(body);
  if (!listing || !(listing->IsArray() || listing->IsNull()))
    return Fail(errors::Errorf("%w: the listing is no directory", kErrUnreachable));
  // Starts at 0.0.0, so a listing without a usable entry yields the zero version and no error.
  Version best;
  for (const json::Value& entry : listing->Items()) {
    if (entry.IsNull()) continue;
    const json::Value* name = entry.Find("name");
    const json::Value* dir = entry.Find("is_dir");
    if (!entry.IsObject() || (name && !name->IsString() && !name->IsNull()) ||
        (dir && !dir->IsBool() && !dir->IsNull()))
      return Fail(errors::Errorf("%w: the listing is no directory", kErrUnreachable));
    // Wrong types refuse the whole listing above, but well-formed entries that are no version
    // folder are only skipped.
    if (!dir || !dir->AsBool() || !name || !name->Text().starts_with("v")) continue;
    auto v = ParseVersion(name->Text());
    if (v && v->Newer(best)) best = *v;
  }
  return best;
}

}  // namespace

Result<Source> Source::New(std::string_view base, Key key, std::shared_ptr<http::Client> client) {
  std::string text(base);
  // A relative reference replaces whatever follows the last slash of the base: without this one,
  // v1.8.0/ against /updates would give /v1.8.0/ and lose the folder.
  if (!text.ends_with("/")) text += "/";
  auto u = net::ParseURL(text);
  const std::string scheme = u ? text::ToLowerASCII(u->Scheme) : "";
  if (!u || (scheme != "https" && scheme != "http") || u->Host.empty())
    return Fail(errors::New("updates: unusable download address"));
  if (!client) {
    client = std::make_shared<http::Client>();
    client->Timeout = std::chrono::seconds(900);
  }
  Source s;
  s.base_ = std::move(*u);
  s.key_ = std::move(key);
  s.client_ = std::move(client);
  return s;
}

Result<net::URL> Source::Resolve(std::string_view rel) const {
  auto u = base_.Parse(rel);
  if (!u) return Fail(errors::Errorf("%w: %v", kErrMalformed, u.error()));
  return u;
}

Result<std::string> Source::Get(const Context& ctx, std::string_view rel, std::string_view accept,
                                std::int64_t limit) const {
  auto u = Resolve(rel);
  if (!u) return Fail(u.error());
  http::ClientRequest req;
  req.URL = std::move(*u);
  req.Header.Set("Accept", std::string(accept));
  req.Header.Set("Cache-Control", "no-cache");
  auto resp = client_->DoStream(ctx, std::move(req));
  if (!resp) return Fail(Unreachable(ctx, resp.error()));
  if (resp->Head.StatusCode != 200) return Fail(StatusError(resp->Head.StatusCode));
  auto body = ReadBounded(*resp->Body, limit);
  if (!body) return Fail(Unreachable(ctx, body.error()));
  if (static_cast<std::int64_t>(body->size()) > limit)
    return Fail(errors::Errorf("%w: the answer is larger than allowed", kErrMalformed));
  return body;
}

Result<Version> Source::Latest(const Context& ctx) const {
  if (key_.size() != 32) return Fail(kErrNoKey);
  auto body = Get(ctx, "", "application/json", kListingLimit);
  if (!body) return Fail(body.error());
  return HighestDirectory(*body);
}

Result<Release> Source::Release(const Context& ctx, const Version& v) const {
  if (key_.size() != 32) return Fail(kErrNoKey);
  const std::string dir = "v" + v.String() + "/";
  auto sums = Get(ctx, dir + "SHA256SUMS", "text/plain", kSumsLimit);
  if (!sums) return Fail(sums.error());
  auto sig = Get(ctx, dir + "SHA256SUMS.sig", "text/plain", kSumsLimit);
  if (!sig) return Fail(sig.error());
  return NewRelease(key_, v, *sums, *sig);
}

Error Source::Download(const Context& ctx, const updates::Release& r, const Platform& p,
                       const std::string& path) const {
  const std::string name = p.PackageName(r.Version);
  auto digest = r.Sums.find(name);
  // The name has to be in the list before any request is made, because the digest found here is
  // what the body is checked against.
  if (digest == r.Sums.end()) return errors::Errorf("%w: %s", kErrNoProgram, name);
  auto u = Resolve("v" + r.Version.String() + "/" + net::PathEscape(p.Folder()) + "/" + net::PathEscape(name));
  if (!u) return u.error();
  http::ClientRequest req;
  req.URL = std::move(*u);
  auto resp = client_->DoStream(ctx, std::move(req));
  if (!resp) return Unreachable(ctx, resp.error());
  // Closes the body on every return below, the status refusal included; declared after resp, it is
  // destroyed before it.
  struct Closer {
    http::ResponseBody& b;
    ~Closer() { b.Close(); }
  } closer{*resp->Body};
  if (resp->Head.StatusCode != 200) return StatusError(resp->Head.StatusCode);
  return WriteVerified(*resp->Body, path, kPackageLimit, digest->second);
}

}  // namespace veltrano::updates
