// The transcript a scripted balance follows: one step a line, bytes written with C escapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace veltrano::devicetest {

struct Step {
  enum class Kind { kExpect, kSend, kSplit, kWait, kSilent };
  Kind kind = Kind::kSend;
  std::string bytes;  // expect, send
  int number = 0;     // split (bytes a write), wait (milliseconds)

  friend bool operator==(const Step&, const Step&) = default;
};

// "expect BYTES", "send BYTES", "split N", "wait MS", "silent"; empty lines are skipped. BYTES is the
// rest of the line after one space, with \r \n \t \\ and \xNN.
Result<std::vector<Step>> ParseTranscript(std::string_view text);
Result<std::string> Unescape(std::string_view s);

}  // namespace veltrano::devicetest
