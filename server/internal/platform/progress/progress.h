// Expected and completed units of work, and named tallies, reported by code at any depth to the sink
// that the caller put in the context. Without a sink every report is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"

namespace veltrano::progress {

// Receives counts of work units (pages, orders, lots). A sink reached from several tasks must be safe
// for concurrent calls: nothing here locks.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Advance(std::int64_t count) = 0;
  virtual void Expect(std::int64_t count) = 0;
};

// The optional capability of a sink to take named tallies.
class Tallier {
 public:
  virtual ~Tallier() = default;
  virtual void Tally(std::string_view name, std::int64_t count) = 0;
};

// A context whose sink is sink (none when null).
Context With(const Context& ctx, std::shared_ptr<Sink> sink);
// A context whose sink sends counts to the current sink, if any, and then to sink; tallies reach only
// the current sink.
Context Also(const Context& ctx, std::shared_ptr<Sink> sink);

// Forward a count above zero to the context's sink.
void Expect(const Context& ctx, std::int64_t count);
void Advance(const Context& ctx, std::int64_t count);
// Forwards a count above zero when the context's sink is a Tallier.
void Tally(const Context& ctx, std::string_view name, std::int64_t count);

}  // namespace veltrano::progress
