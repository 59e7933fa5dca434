/*
 * Turns whatever a callable throws into a plain record of value, text and stack. Panic fixes its
 * text and stack while it is constructed, because those frames are unwound before a handler runs.
 * Guard catches everything, and RecoverCurrent rethrows it to sort it by type.
 */
#include "base/panic.h"

#include <sstream>

#include <boost/stacktrace.hpp>

namespace veltrano {

namespace {

std::string TextOf(const std::any& v) {
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  if (const auto* e = std::any_cast<Error>(&v)) return e->Text();
  if (const auto* c = std::any_cast<const char*>(&v)) return *c;
  if (!v.has_value()) return "panic: nil";
  return std::string("panic value of type ") + v.type().name();
}

}  // namespace

std::string CaptureStack(int skip) {
  // The extra 1 drops CaptureStack's own frame, and at most 64 frames are kept.
  boost::stacktrace::stacktrace st(static_cast<std::size_t>(skip) + 1, 64);
  std::ostringstream out;
  for (const auto& frame : st) {
    const std::string name = frame.name();
    out << (name.empty() ? "??" : name);
    const std::string file = frame.source_file();
    if (!file.empty()) out << " at " << file << ':' << frame.source_line();
    out << '\n';
  }
  return out.str();
}

Panic::Panic(std::any value) : value_(std::move(value)), text_(TextOf(value_)), stack_(CaptureStack(1)) {}

Recovered RecoverCurrent() {
  Recovered r;
  try {
    // With no exception being handled, this bare throw calls std::terminate. Panic must be tried
    // before its base std::exception, or its stack would be lost.
    throw;
  } catch (const Panic& p) {
    r.value = p.Value();
    r.text = p.Text();
    r.stack = p.Stack();
    r.is_panic = true;
  } catch (const std::exception& e) {
    r.value = std::string(e.what());
    r.text = e.what();
  } catch (...) {
    r.text = "unknown exception";
    r.value = r.text;
  }
  return r;
}

std::optional<Recovered> Guard(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return RecoverCurrent();
  }
  return std::nullopt;
}

}  // namespace veltrano
