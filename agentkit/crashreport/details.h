// The details of one crash report: how they are built from an error or a caught panic, how every text
// is scrubbed of personal data, secrets, identifiers, addresses, home folders, local host names and
// build paths before it leaves the process, the limits that keep a report small, and the fingerprint
// that groups like failures. Stateless; the compiled patterns are shared read-only.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/sentryclient/sentryclient.h"
#include "base/errors.h"
#include "base/json/fwd.h"

namespace veltrano::sentry {

struct Frame {
  std::string Function;
  std::string Filename;
  std::int64_t Lineno = 0;
  std::int64_t Colno = 0;
  static void JsonFields(json::Fields<Frame>& f);
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct Exception {
  std::string Type;
  std::string Value;
  std::vector<Frame> Frames;  // oldest call first
  static void JsonFields(json::Fields<Exception>& f);
  friend bool operator==(const Exception&, const Exception&) = default;
};

struct Details {
  std::string Message;
  std::vector<Exception> Exceptions;  // innermost cause first, the reported failure last
  std::string Code;
  std::int64_t Status = 0;
  std::string Route;
  std::string Component;
  std::string Hook;
  static void JsonFields(json::Fields<Details>& f);
  friend bool operator==(const Details&, const Details&) = default;
};

// Limits that cleaning enforces.
inline constexpr std::size_t kScrubInputBytes = 16384;
inline constexpr std::size_t kTextBytes = 2048;
inline constexpr std::size_t kMaxExceptions = 8;
inline constexpr std::size_t kMaxFrames = 50;

// The message and the error tree as exceptions (reported error last); the last exception gets the
// current stack when it has none of its own. Never throws.
Details ErrorDetails(std::string_view message, const Error& err);

// Details of a panic caught while a request was served, cleaned; none without a value. An Error value
// gives its exceptions; any other value one exception of type "panic(<type>)". stack is the textual dump
// taken where the panic was thrown; its frames (outermost first, without the capture and recovery
// frames) replace those of the last exception.
std::optional<Details> PanicDetails(std::string_view source, std::string_view category, const std::any& value,
                                    std::string_view stack);

// The frames of a stack captured by the client, without those of this package (its tests excepted) and
// of the logging library.
std::vector<Frame> StackFrames(const sentryclient::Stacktrace& trace);

// A cleaned copy of d (see the .cpp for the rules); d is left untouched. Cleaning is idempotent.
Details CleanDetails(const Details& d);
std::optional<Details> CleanDetails(const Details* d);

std::string CleanText(std::string_view text);
std::string ScrubIdentifiers(std::string_view text);
std::string SourceFile(std::string_view path);

// The grouping form of a failure text: numbers, identifiers, durations and addresses replaced, parts
// sorted and de-duplicated.
std::string NormalizedFailure(std::string_view text);
// 64 lower-case hex digits of SHA-256 over the compact JSON of the grouping fields.
std::string FingerprintOf(std::string_view source, std::string_view category, const Details* details);

// The type word of a non-error panic value, as "%T" prints it ("string", "int", ...).
std::string PanicTypeName(const std::any& value);
// The default text of a panic value.
std::string PanicValueText(const std::any& value);

}  // namespace veltrano::sentry
