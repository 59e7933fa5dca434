// Programming errors stop the current operation by throwing Panic; guards at each request, background
// pass and start-up catch it (and any std::exception) and report it.
#pragma once

#include <any>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "base/errors.h"

namespace veltrano {

class Panic : public std::exception {
 public:
  // value: the panic value (a text, an Error or anything else); the stack is captured here.
  [[nodiscard]] explicit Panic(std::any value);
  [[nodiscard]] explicit Panic(const char* text) : Panic(std::any(std::string(text))) {}
  [[nodiscard]] explicit Panic(std::string text) : Panic(std::any(std::move(text))) {}
  [[nodiscard]] explicit Panic(Error err) : Panic(std::any(std::move(err))) {}

  const std::any& Value() const { return value_; }
  // The value's text: the string itself, an Error's text, or a note of its type.
  const std::string& Text() const { return text_; }
  // The call stack where the panic was raised, one frame a line.
  const std::string& Stack() const { return stack_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::any value_;
  std::string text_;
  std::string stack_;
};

// Throws Panic with a formatted text.
template <class... Args>
[[noreturn]] void Panicf(std::string_view format, const Args&... args) {
  throw Panic(Sprintf(format, args...));
}

// The current call stack, one frame a line, skipping `skip` innermost frames.
std::string CaptureStack(int skip = 0);

// What a guard caught.
struct Recovered {
  std::any value;     // the panic value, or the exception's what() text
  std::string text;   // readable form
  std::string stack;  // where it was thrown (empty for a foreign exception)
  bool is_panic = false;
};

// Runs f; a Panic or any std::exception (or anything thrown) becomes the returned value.
std::optional<Recovered> Guard(const std::function<void()>& f);

// The Recovered form of the exception being handled; call inside a catch block.
Recovered RecoverCurrent();

}  // namespace veltrano
