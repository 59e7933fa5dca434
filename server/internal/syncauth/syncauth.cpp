#include "server/internal/syncauth/syncauth.h"

#include <ostream>

#include "base/text.h"

namespace veltrano::syncauth {

Credential New(std::string_view raw) {
  std::string_view trimmed = text::TrimSpace(raw);
  if (!trimmed.starts_with(kKindTag)) return Credential();
  return Credential(std::string(trimmed));
}

Error Credential::Authorize(http::ClientRequest* req) const {
  if (text_.empty() || req == nullptr) return kErrMissing;
  req->Header.Set("Authorization", "Bearer " + text_);
  return Error();
}

void to_json(json::Writer& w, const Credential&) { w.Null(); }

Error from_json(const json::Value& j, Credential& c, json::Decoder& d) {
  if (!j.IsNull()) return d.TypeError(j, "syncauth.Credential");
  c = Credential();
  return Error();
}

void PrintTo(const Credential& c, std::ostream* os) { *os << c.GoString(); }

}  // namespace veltrano::syncauth
