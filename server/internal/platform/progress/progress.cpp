#include "server/internal/platform/progress/progress.h"

#include <utility>

namespace veltrano::progress {

namespace {

const ContextKey<std::shared_ptr<Sink>> kSinkKey;

Sink* sinkOf(const Context& ctx) {
  const std::shared_ptr<Sink>* s = ctx.Value(kSinkKey);
  return s ? s->get() : nullptr;
}

// Counts to both sinks in turn; tallies to the first only, so the added sink never sees them.
class tee final : public Sink, public Tallier {
 public:
  tee(std::shared_ptr<Sink> first, std::shared_ptr<Sink> second)
      : first_(std::move(first)), second_(std::move(second)) {}

  void Advance(std::int64_t count) override {
    if (first_) first_->Advance(count);
    if (second_) second_->Advance(count);
  }
  void Expect(std::int64_t count) override {
    if (first_) first_->Expect(count);
    if (second_) second_->Expect(count);
  }
  void Tally(std::string_view name, std::int64_t count) override {
    if (auto* t = dynamic_cast<Tallier*>(first_.get())) t->Tally(name, count);
  }

 private:
  std::shared_ptr<Sink> first_;
  std::shared_ptr<Sink> second_;
};

}  // namespace

Context With(const Context& ctx, std::shared_ptr<Sink> sink) { return WithValue(ctx, kSinkKey, std::move(sink)); }

Context Also(const Context& ctx, std::shared_ptr<Sink> sink) {
  const std::shared_ptr<Sink>* current = ctx.Value(kSinkKey);
  return With(ctx, std::make_shared<tee>(current ? *current : nullptr, std::move(sink)));
}

void Expect(const Context& ctx, std::int64_t count) {
  if (count <= 0) return;
  if (Sink* s = sinkOf(ctx)) s->Expect(count);
}

void Advance(const Context& ctx, std::int64_t count) {
  if (count <= 0) return;
  if (Sink* s = sinkOf(ctx)) s->Advance(count);
}

void Tally(const Context& ctx, std::string_view name, std::int64_t count) {
  if (count <= 0) return;
  if (auto* t = dynamic_cast<Tallier*>(sinkOf(ctx))) t->Tally(name, count);
}

}  // namespace veltrano::progress
