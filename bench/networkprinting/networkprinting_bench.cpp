// "next" and "complete" of local printing over a batch of 1,000 documents (20 orders of 50 document
// types) beside a batch of 10, on the cluster the run script started (VT_PG_* variables). "next" checks
// that every earlier document has a receipt; the time per document of the large batch should stay
// within twice that of the small one.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "bench/migrated_store.h"
#include "server/internal/documents/documents.h"
#include "server/internal/domain/printing/fakes_test.h"
#include "server/internal/networkprinting/networkprinting.h"
#include "server/internal/repository/printing/log.h"
#include "server/internal/store/storetest/cipher.h"
#include "server/internal/store/storetest/storetest.h"

namespace vt = veltrano;
namespace np = veltrano::networkprinting;
namespace storetest = veltrano::store::storetest;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench networkprinting: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(vt::Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Text());
  return std::move(*r);
}
void Must(const vt::Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Text());
}

// A call with the fields that next and complete share. For complete, the caller adds the Result.
np::Call Step(std::string_view action, const std::string& id, std::int64_t index) {
  np::Call c;
  c.Action = std::string(action);
  c.ID = id;
  c.Index = index;
  return c;
}

// Milliseconds per document of one call: begin, then next and complete for every document.
double Run(np::Coordinator& coordinator, const std::string& id, int orders,
           const std::vector<vt::documents::Type>& docs) {
  np::Call begin;
  begin.Action = std::string(np::kActionBegin);
  begin.ID = id;
  begin.Kind = std::string(np::kKindBatch);
  begin.Batch.emplace();
  // Order names take the id from its 25th character on: the 32-digit id ending in 00000004 gives
  // 00000004-0, 00000004-1 and so on. Calls with different endings thus print different orders.
  for (int o = 0; o < orders; ++o) begin.Batch->Orders.push_back(vt::Sprintf("%s-%d", id.substr(24), o));
  for (vt::documents::Type d : docs) begin.Batch->Documents.push_back({d, 1});
  const np::Answer begun = Must(coordinator.Call(vt::Context(), begin), "begin");
  // The clock starts after begin, so the cost of setting up the batch stays out of the time per
  // document.
  const auto start = Clock::now();
  // The order matters: next for a document checks the receipts of all earlier ones, so document i
  // has to be completed before next is called for i + 1. Every answer's state is checked, so a
  // refused step can't pass as a fast one.
  for (std::int64_t i = 0; i < begun.Total; ++i) {
    if (Must(coordinator.Call(vt::Context(), Step(np::kActionNext, id, i)), "next").State != np::kAnswerPrepared) {
      Die("next: not prepared");
    }
    np::Call complete = Step(np::kActionComplete, id, i);
    complete.Result.emplace();
    complete.Result->State = std::string(np::kResultPrinted);
    if (Must(coordinator.Call(vt::Context(), complete), "complete").State != np::kAnswerCompleted) {
      Die("complete: not completed");
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / static_cast<double>(begun.Total);
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  const int largeOrders = tiny ? 2 : 20;
  const int largeTypes = tiny ? 5 : 50;
  const int rounds = tiny ? 1 : 3;
  auto server = storetest::FromEnvironment();
  if (!server) Die("no PostgreSQL (VT_PG_* variables): run through scripts/bench");
  auto opened =
      Must(vt::bench::OpenMigratedStore(*server, std::make_shared<storetest::TestCipher>(), "bench_networkprinting"),
           "migrated store");
  std::shared_ptr<vt::store::Store> st = opened.store;

  // Batches take each document type once: plug-in types make up the fifty.
  std::vector<vt::documents::Type> types;
  // Each number gives a new plug-in type, doc-0 to doc-49 in the full run.
  for (int n = 0; n < largeTypes; ++n) {
    types.push_back(Must(vt::documents::RegisterPlugin("bench", vt::Sprintf("doc-%d", n), vt::Sprintf("Bench %d", n)),
                         "register a document type"));
  }
  // The first five types serve the small batch, so largeTypes must not go below 5. The tiny run
  // uses exactly 5.
  const std::vector<vt::documents::Type> smallTypes(types.begin(), types.begin() + 5);

  vt::printing::fakes::Rig rig;
  np::Options o;
  o.Store = st;
  o.Service = rig.service();
  o.Receipts = np::ReceiptsOf(vt::repository::printing::New(st));
  // Every call gets the same actor, so begin, next and complete of a batch come from one and the
  // same device and user.
  o.Actor = [](const vt::Context&) -> vt::Result<np::Actor> {
    return np::Actor{"bench-print", "dev-1", "ws-1", "u-1", "g-1"};
  };
  // The coordinator's time comes from the rig's clock. The measurement in Run uses steady_clock
  // and is independent of it.
  o.Clock = [c = rig.clock] { return c->Now(); };
  auto coordinator = Must(np::Coordinator::New(o), "coordinator");

  // Counts over both batch sizes, so no batch id comes twice: in the full run the small batches
  // get 1 to 3 and the large ones 4 to 6.
  int calls = 0;
  auto best = [&](int orders, const std::vector<vt::documents::Type>& docs) {
    double ms = 0;
    for (int round = 0; round < rounds; ++round) {
      const double run = Run(*coordinator, vt::Sprintf("%032x", ++calls), orders, docs);
      // The first round sets the value outright, because the initial 0 would otherwise win every
      // min.
      ms = round == 0 ? run : std::min(ms, run);
    }
    return ms;
  };
  // 2 orders of 5 types make the 10 documents of the reference. The large batch has 20 times 50,
  // or 1,000, and in the tiny run 2 times 5, the same size as the small one.
  const double small = best(2, smallTypes);
  const double large = best(largeOrders, types);

  std::printf("\nlocal printing on PostgreSQL 15 (fast settings), %s\n",
              tiny ? "tiny: each batch once" : "best of 3 calls per figure");
  // The document count here repeats the 2 orders passed to best for the small batch, so the two
  // have to change together.
  std::printf("reference: the same per document over a %d-document batch in the same run; ratio = time / reference\n",
              2 * static_cast<int>(smallTypes.size()));
  std::printf("%-44s %8s %12s %12s %7s  %s\n", "operation", "docs", "ms/doc", "ref ms/doc", "ratio", "goal");
  std::printf("%-44s %8d %12.3f %12.3f %7.2f  %s\n", "next + complete, batch", largeOrders * largeTypes, large, small,
              large / small, "<= 2.00");
  // Closed explicitly so that a failing close ends the run with status 1, and before opened goes
  // out of scope and drops the database.
  Must(st->Close(), "close");
  return 0;
}
