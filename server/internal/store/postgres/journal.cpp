// Journal operations. Until they are built every call reports that it is not available.
#include "server/internal/store/postgres/store.h"

namespace veltrano::store::postgres {
namespace {
const Error kErrJournalUnavailable = errors::New("postgres: journal operations are not available yet");
}

Result<JournalEntry> JournalView::Append(const Context&, const tenant::ID&, std::string_view, std::string_view) {
  return Fail(kErrJournalUnavailable);
}
Result<JournalEntry> JournalView::Head(const Context&, const tenant::ID&) { return Fail(kErrJournalUnavailable); }
Result<JournalEntry> JournalView::LatestByRef(const Context&, const tenant::ID&, std::string_view) {
  return Fail(kErrJournalUnavailable);
}
Result<std::vector<JournalEntry>> JournalView::Read(const Context&, const tenant::ID&, std::int64_t, int) {
  return Fail(kErrJournalUnavailable);
}
Result<std::vector<JournalEntry>> JournalView::ReadByRef(const Context&, const tenant::ID&, std::string_view) {
  return Fail(kErrJournalUnavailable);
}
Result<VerifyResult> JournalView::Verify(const Context&, const tenant::ID&) { return Fail(kErrJournalUnavailable); }

}  // namespace veltrano::store::postgres
