/*
 * Turns the text of a transcript into steps, one line at a time. The word before the first space
 * picks the kind, and the rest of the line is unescaped for expect and send or read as a number
 * for split and wait. The first bad line ends the parse with an error that replaces the steps
 * gathered so far.
 */
#include "devices/devicetest/transcript.h"

#include <charconv>

#include "base/format.h"

namespace veltrano::devicetest {

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return Fail(errors::New("transcript: dangling backslash"));
    switch (s[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        unsigned v = 0;
        // i stands on the x here, so "\x4" (size 3, i = 1) is short, while "\x02" (size 4) has
        // both digits.
        if (i + 2 >= s.size()) return Fail(errors::New("transcript: short \\x"));
        const auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
        // The end check refuses a second character that is no hex digit, as in "\x4g", where
        // from_chars stops after one.
        if (ec != std::errc() || end != s.data() + i + 3) return Fail(errors::New("transcript: bad \\x"));
        out += static_cast<char>(v);
        i += 2;
        break;
      }
      default: return Fail(errors::Errorf("transcript: unknown escape \\%s", std::string(1, s[i])));
    }
  }
  return out;
}

Result<std::vector<Step>> ParseTranscript(std::string_view text) {
  std::vector<Step> steps;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline still counts; clearing text then ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    const auto sp = line.find(' ');
    const std::string_view word = line.substr(0, sp);
    const std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    Step step;
    if (word == "expect" || word == "send") {
      step.kind = word == "expect" ? Step::Kind::kExpect : Step::Kind::kSend;
      auto bytes = Unescape(rest);
      if (!bytes) return Fail(bytes.error());
      step.bytes = std::move(*bytes);
    } else if (word == "split" || word == "wait") {
      step.kind = word == "split" ? Step::Kind::kSplit : Step::Kind::kWait;
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), step.number);
      // The end check refuses "20ms"; "-1" parses and is refused by its sign.
      if (ec != std::errc() || end != rest.data() + rest.size() || step.number < 0) {
        return Fail(errors::Errorf("transcript: bad number in %q", line));
      }
    } else if (word == "silent") {
      step.kind = Step::Kind::kSilent;
    } else {
      return Fail(errors::Errorf("transcript: unknown step %q", line));
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace veltrano::devicetest
