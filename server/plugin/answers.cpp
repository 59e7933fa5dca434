/*
 * Turns a plug-in handler's results into API answers. The fault adders check each field name
 * against the contract, collect in one validation error and return the same object for chaining;
 * Err hands the collection out, and Fail can then send it like another error. CodeOf and ReasonOf
 * read an error's code and reason without answering.
 */
#include "server/plugin/answers.h"

#include "base/format.h"
#include "base/panic.h"
#include "server/plugin/plugin.h"

namespace veltrano::plugin {
namespace {

apperr::Field contractField(std::string_view name) {
  auto field = apperr::LookupField(name);
  // Panicf does not return, so the dereference below has a value.
  if (!field) Panicf("plugin: %q is not a field name of the server's contract", name);
  return *field;
}

}  // namespace

void PDF(http::ResponseWriter& w, std::string_view name, std::string_view bytes) {
  // The headers come first, since none can follow the status and the body.
  response::PDF(w, name);
  w.WriteHeader(200);
  (void)w.Write(bytes);
}

void Fail(http::ResponseWriter& w, const Error& err) {
  // Is looks through wrapping, so a sentinel inside a plug-in's own message is recognised too.
  if (errors::Is(err, ErrNotFound)) {
    response::Error(w, apperr::NotFound("resource.not_found").Wrap(err));
    return;
  }
  if (errors::Is(err, ErrVersionConflict) || errors::Is(err, ErrAlreadyExists)) {
    response::Error(w, apperr::Conflict("resource.conflict").Wrap(err));
    return;
  }
  response::Error(w, err);
}

std::optional<response::Instant> InstantOrNil(const std::optional<time::Time>& t) {
  if (!t || t->IsZero()) return std::nullopt;
  return response::Instant(*t);
}

Faults& Faults::Required(std::string_view field) {
  faults_.AddWithParams(contractField(field), "validation.required", {});
  return *this;
}

Faults& Faults::TooLong(std::string_view field, std::int64_t max) {
  const apperr::Field f = contractField(field);
  faults_.AddWithParams(f, "validation.too_long", apperr::MustParams({{"maxLength", max}}));
  return *this;
}

Faults& Faults::Malformed(std::string_view field) {
  faults_.AddWithParams(contractField(field), "validation.malformed", {});
  return *this;
}

Faults& Faults::OutOfRange(std::string_view field, std::int64_t min, std::int64_t max) {
  const apperr::Field f = contractField(field);
  faults_.AddWithParams(f, "validation.out_of_range", apperr::MustParams({{"min", min}, {"max", max}}));
  return *this;
}

Error Faults::Err() const { return faults_.Err(); }

Faults NewFaults() { return Faults(); }

std::string CodeOf(const Error& err) {
  if (!err) return "";
  if (errors::Is(err, ErrNotFound)) return "resource.not_found";
  if (auto coded = apperr::From(err)) return coded->Code();
  return "internal.error";
}

std::string ReasonOf(const Error& err) {
  auto coded = apperr::From(err);
  if (!coded) return "";
  // A missing reason gives null; the kind is checked before AsString, so a number such as 3 yields
  // an empty text.
  const apperr::ParamValue* reason = coded->Params().Find("reason");
  if (reason == nullptr || reason->kind() != apperr::ParamValue::Kind::String) return "";
  return reason->AsString();
}

}  // namespace veltrano::plugin
