/*
 * Finds the station a request names and hands it to later handlers through the context. Resolve
 * takes the header first and looks into a JSON body only when the header is blank. Because that
 * lookup consumes bytes, it puts them back in front of the unread rest, together with any read
 * failure it met, so the next handler reads the body as if nobody had touched it.
 */
#include "server/internal/httpapi/station/station.h"

#include <algorithm>
#include <utility>

#include "base/http/mediatype.h"
#include "base/json/value.h"
#include "base/text.h"
#include "server/internal/httpapi/body/body.h"

namespace veltrano::station {
namespace {

// Private to this file, so other code reaches the value only through From and WithID.
const ContextKey<std::string> kStationKey;

// Only a declared length of 0 rules a body out; an unknown length of -1 still counts as one.
bool HasJSONBody(const http::Request& r) {
  if (r.Body() == nullptr || r.ContentLength == 0) return false;
  auto mt = http::ParseMediaType(r.Header.Get("Content-Type"));
  return mt.has_value() && text::EqualFold(mt->type, "application/json");
}

// Gives a read failure met during the lookup to the handler's first read after the bytes seen.
class FailedOnce final : public http::Reader {
 public:
  FailedOnce(Error err, std::shared_ptr<http::Reader> rest) : err_(std::move(err)), rest_(std::move(rest)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // The exchange clears err_, so the failure is reported once and later reads go on to rest_.
    if (err_) return Fail(std::exchange(err_, Error()));
    return rest_->Read(buf);
  }

 private:
  Error err_;
  std::shared_ptr<http::Reader> rest_;
};

// Reads up to max bytes of the body, stopping early at its end or at a read failure (kept in failure).
std::string ReadPrefix(http::Reader& body, std::int64_t max, Error& failure) {
  std::string seen;
  char buf[32 * 1024];
  while (static_cast<std::int64_t>(seen.size()) < max) {
    // Never asks for more than is left up to max, so bytes beyond it stay unread in the body.
    std::size_t want = std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(max) - seen.size());
    auto n = body.Read(std::span<char>(buf, want));
    if (!n.has_value()) {
      if (!errors::Is(n.error(), errors::kEOF)) failure = n.error();
      break;
    }
    // A read of zero bytes ends the loop, which could otherwise spin forever.
    if (*n == 0) break;
    seen.append(buf, *n);
  }
  return seen;
}

// Every doubtful case gives "": a body cut off inside the object does not parse, and a number such
// as 7 is not taken as text.
std::string FromBody(std::string_view data) {
  auto doc = json::Parse(data);
  if (!doc.has_value() || !doc->IsObject()) return "";
  const json::Value* v = doc->Find("stationId");
  if (v == nullptr || !v->IsString()) return "";
  return std::string(text::TrimSpace(v->Text()));
}

}  // namespace

std::string From(const Context& ctx) {
  const std::string* id = ctx.Value(kStationKey);
  return id ? *id : std::string();
}

Context WithID(const Context& ctx, std::string id) { return WithValue(ctx, kStationKey, std::move(id)); }

std::shared_ptr<http::Handler> Resolve(std::shared_ptr<http::Handler> next) {
  return http::MakeHandler([next](http::ResponseWriter& w, http::Request& r) {
    std::string id(text::TrimSpace(r.Header.Get(kHeader)));
    if (id.empty() && HasJSONBody(r)) {
      std::shared_ptr<http::Reader> original = r.Body();
      Error failure;
      std::string seen = ReadPrefix(*original, kBodyLookupBytes, failure);
      if (!failure) id = FromBody(seen);
      // Must come before Restitched, so the handler gets the bytes seen first, then the failure,
      // then the rest.
      if (failure) original = std::make_shared<FailedOnce>(std::move(failure), std::move(original));
      r.SetBody(body::Restitched(std::move(seen), std::move(original)));
    }
    if (id.empty()) {
      next->ServeHTTP(w, r);
      return;
    }
    http::Request carried = r.WithContext(WithID(r.Context(), std::move(id)));
    next->ServeHTTP(w, carried);
  });
}

}  // namespace veltrano::station
