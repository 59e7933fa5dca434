// Document operations. Until they are built every call reports that it is not available.
#include "server/internal/store/postgres/store.h"

namespace veltrano::store::postgres {
namespace {
const Error kErrDocumentsUnavailable = errors::New("postgres: document operations are not available yet");
}

Result<Record> DocumentsView::Get(const Context&, const tenant::ID&, const Collection&, std::string_view) {
  return Fail(kErrDocumentsUnavailable);
}
Result<std::map<std::string, Record>> DocumentsView::GetMany(const Context&, const tenant::ID&, const Collection&,
                                                             const std::vector<std::string>&) {
  return Fail(kErrDocumentsUnavailable);
}
Result<Record> DocumentsView::Put(const Context&, const tenant::ID&, const Collection&, const PutRequest&) {
  return Fail(kErrDocumentsUnavailable);
}
Error DocumentsView::Delete(const Context&, const tenant::ID&, const Collection&, std::string_view) {
  return kErrDocumentsUnavailable;
}
Result<Page> DocumentsView::List(const Context&, const tenant::ID&, const Collection&, const ListQuery&) {
  return Fail(kErrDocumentsUnavailable);
}
Result<std::vector<Record>> DocumentsView::FindByIndex(const Context&, const tenant::ID&, const Collection&,
                                                       std::string_view, std::string_view) {
  return Fail(kErrDocumentsUnavailable);
}

}  // namespace veltrano::store::postgres
