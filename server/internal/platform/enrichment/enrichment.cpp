/*
 * Gives each join outcome a fixed text and parses it back by comparing with those same texts, so a
 * new state must be added to both functions.
 */
#include "server/internal/platform/enrichment/enrichment.h"

namespace veltrano::enrichment {

std::string_view String(State state) {
  switch (state) {
    case State::kMatched: return "matched";
    case State::kMissing: return "missing";
    case State::kAmbiguous: return "ambiguous";
  }
  return "missing";
}

std::optional<State> ParseState(std::string_view text) {
  for (State s : {State::kMatched, State::kMissing, State::kAmbiguous}) {
    if (String(s) == text) return s;
  }
  return std::nullopt;
}

}  // namespace veltrano::enrichment
