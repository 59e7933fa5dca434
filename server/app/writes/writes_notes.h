// The pharmacy's internal note of an order on the partner dashboard: written through the partner write
// queue where there is one, else at once; after a write the order is read back into the local caches.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/zeredivawrites/service.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

struct integrations;

// The request of an "internal-note" job.
struct internalNoteRequest {
  std::string Number;
  std::string Note;

  static void JsonFields(json::Fields<internalNoteRequest>& f);
};

// The note as read when a job was accepted (Base) and as it should become (Expect).
struct noteState {
  std::string Note;
  bool Known = false;

  static void JsonFields(json::Fields<noteState>& f);
};

// Writes the note on the dashboard.
class internalNoteDashboard {
 public:
  virtual ~internalNoteDashboard() = default;
  [[nodiscard]] virtual Error SetInternalNote(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                              const std::string& note) = 0;
};

// The note dashboard over an interim transport (the interim dashboard session or one pharmacy's
// transport): both write the note themselves.
template <class Transport>
class transportNoteDashboard final : public internalNoteDashboard {
 public:
  explicit transportNoteDashboard(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}
  Error SetInternalNote(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                        const std::string& note) override {
    return transport_->SetInternalNote(ctx, pharmacy, number, note);
  }

 private:
  std::shared_ptr<Transport> transport_;
};

// Reads an order's internal note.
using noteReader = std::function<Result<std::string>(const Context& ctx, const tenant::ID& pharmacy,
                                                     const orders::OrderNumber& number)>;
// Re-reads one order into the local caches.
using orderRefresh =
    std::function<Error(const Context& ctx, const tenant::ID& pharmacy, const orders::OrderNumber& number)>;
// Runs a function as a task of its own.
using backgroundTask = std::function<void(std::function<void()> work)>;

inline constexpr auto kNoteReadBackLimit = std::chrono::seconds(30);

// Writes at once; the read-back runs in its own task, detached from the caller, and never fails the write.
class internalNoteEditor final : public httpapi::OrderInternalNoteWriter {
 public:
  internalNoteEditor(std::shared_ptr<internalNoteDashboard> dashboard, orderRefresh refresh, backgroundTask background,
                     log::Logger logger)
      : dashboard_(std::move(dashboard)),
        refresh_(std::move(refresh)),
        background_(std::move(background)),
        log_(std::move(logger)) {}

  Result<std::string> SetInternalNote(const Context& ctx, const tenant::ID& pharmacy, const orders::OrderNumber& number,
                                      std::string_view text) override;

 private:
  std::shared_ptr<internalNoteDashboard> dashboard_;
  orderRefresh refresh_;
  backgroundTask background_;
  log::Logger log_;
};

// Every note write becomes an "internal-note" job with the locally read note as its Base.
class queuedNoteWriter final : public httpapi::OrderInternalNoteWriter {
 public:
  queuedNoteWriter(std::shared_ptr<zeredivawrites::Service> writes, noteReader local,
                   std::shared_ptr<internalNoteEditor> editor)
      : writes_(std::move(writes)), local_(std::move(local)), editor_(std::move(editor)) {}

  // Inside a job the note goes straight to the editor.
  Result<std::string> SetInternalNote(const Context& ctx, const tenant::ID& pharmacy, const orders::OrderNumber& number,
                                      std::string_view text) override;

 private:
  std::shared_ptr<zeredivawrites::Service> writes_;
  noteReader local_;
  std::shared_ptr<internalNoteEditor> editor_;
};

// Reads the note freshly from the partner; writes only when it differs, and reports a conflict when a
// known Base was changed elsewhere under "refreshFirst".
class internalNoteExecutor final : public zeredivawrites::Executor {
 public:
  internalNoteExecutor(std::shared_ptr<internalNoteEditor> editor, noteReader fresh)
      : editor_(std::move(editor)), fresh_(std::move(fresh)) {}
  zeredivawrites::Result Run(const Context& ctx, const tenant::ID& pharmacy, const zeredivawrites::Job& job,
                             const zeredivawrites::ConflictPolicy& policy) override;

 private:
  std::shared_ptr<internalNoteEditor> editor_;
  noteReader fresh_;
};

// How the notes of an order are read: authoritatively from the partner, and from the local cache.
struct noteReaders {
  noteReader fresh;
  noteReader local;
};

// The plain editor without a queue or without readers; otherwise a queuedNoteWriter, with the executor
// registered for "internal-note".
std::shared_ptr<httpapi::OrderInternalNoteWriter> queuedNotes(std::shared_ptr<zeredivawrites::Service> writes,
                                                              noteReaders readers,
                                                              std::shared_ptr<internalNoteDashboard> dashboard,
                                                              orderRefresh refresh, backgroundTask background,
                                                              log::Logger logger);

// The internal-note writer of the record: queuedNotes over its write queue, its shop pool's bound adapters
// and its dashboard session, the read-backs run by its task runner. None in a demonstration, without a
// shop pool or without a dashboard session that writes notes.
std::shared_ptr<httpapi::OrderInternalNoteWriter> internalNotesOf(const integrations& rec, log::Logger logger);

}  // namespace veltrano::app
