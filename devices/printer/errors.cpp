/*
 * Puts one of two delivery marks in front of an error, and digs the system number and text out of
 * an error chain.
 */
#include "devices/printer/errors.h"

namespace veltrano::devices::printer {

namespace {

Error Mark(const Error& mark, Error err) {
  if (!err || errors::Is(err, kErrNotSent) || errors::Is(err, kErrMaybeSent)) return err;
  // Both parts are wrapped with %w, so errors::Is finds the mark as well as the cause.
  return errors::Errorf("%w: %w", mark, err);
}

}  // namespace

Error notSent(Error err) { return Mark(kErrNotSent, std::move(err)); }
Error maybeSent(Error err) { return Mark(kErrMaybeSent, std::move(err)); }

std::string win32Cause(const Error& err) {
  if (!err) return "no Win32 error reported";
  std::string text;
  std::uint32_t code = 0;
  bool found = false;
  errors::Walk(err, [&](const Error& e) {
    if (const auto* n = dynamic_cast<const ErrnoError*>(e.node())) {
      code = static_cast<std::uint32_t>(n->Code());
      text = n->Message();
      found = true;
    } else if (const auto* s = dynamic_cast<const SystemError*>(e.node())) {
      code = s->Code();
      text = s->Message();
      found = true;
    }
    return found;
  });
  if (!found) return err.Text();
  // A number of 0 counts as no error, and the text found with it is dropped.
  if (code == 0) return "no Win32 error reported";
  return Sprintf("Win32 error %d: %s", code, text);
}

}  // namespace veltrano::devices::printer
