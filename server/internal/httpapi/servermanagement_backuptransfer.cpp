// The two transfers of the backup area: the download of one backup file and the restore of an upload,
// both streamed under a time limit of their own.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agentkit/httpresponse/httpresponse.h"
#include "base/http/mediatype.h"
#include "base/http/multipart.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/httpapi/servermanagement_backups.h"

namespace veltrano::httpapi {
namespace {

// Both handlers open a transferScope first and then work on its request, so the readiness check
// and the backup service run under the same deadline. A download copies the opened stream to the
// response block by block. A restore chooses a reader by Content-Type in restoreBody, wraps it in
// restoreLimit and hands that to Restore, which pulls the upload through both. Failures found
// before a status is sent are answered through response::Error; once the download has begun, it
// can just stop.
constexpr std::size_t kCopyBuffer = 65536;

struct restoreResultView {
  std::string pharmacy;
  response::Instant backupCreatedAt;
  std::string program;
  std::map<std::string, std::int64_t> restored;
  std::int64_t kept = 0;
  std::int64_t protocolEntries = 0;
  bool releaseSignaturesVerifiable = false;
  bool restartRequired = false;
  static void JsonFields(json::Fields<restoreResultView>& f) {
    f.Field("pharmacy", &restoreResultView::pharmacy);
    f.Field("backupCreatedAt", &restoreResultView::backupCreatedAt);
    f.Field("program", &restoreResultView::program);
    f.Field("restored", &restoreResultView::restored);
    f.Field("kept", &restoreResultView::kept);
    f.Field("protocolEntries", &restoreResultView::protocolEntries);
    f.Field("releaseSignaturesVerifiable", &restoreResultView::releaseSignaturesVerifiable);
    f.Field("restartRequired", &restoreResultView::restartRequired);
  }
};

// The values are matched to the fields by position, so their order must follow the declaration in
// restoreResultView. Swapping the two counts or the two flags would still compile and would answer
// them under the wrong names.
restoreResultView viewOf(const ServerRestoreResult& r) {
  return {r.Pharmacy,
          response::Instant(r.BackupCreatedAt.UTC()),
          r.Program,
          r.Restored,
          r.Kept,
          r.JournalEntries,
          r.ReleaseSignaturesVerifiable,
          r.RestartRequired};
}

// The request's body through its cap.
class requestStream final : public io::Reader {
 public:
  // Holds a reference, so the request must outlive the reader. In backupRestore the scope is
  // declared before the upload and is therefore destroyed after it.
  explicit requestStream(http::Request& r) : r_(r) {}
  Result<std::size_t> Read(std::span<char> buf) override { return r_.Read(buf); }

 private:
  http::Request& r_;
};

// The form part "file" of a multipart upload; a body that breaks off or is framed wrongly is an invalid
// file.
class multipartUpload final : public io::Reader {
 public:
  explicit multipartUpload(http::Request& r) : body(r) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    auto got = part->Read(buf);
    // Just the malformed framing is turned into an invalid file. Other read errors go up unchanged
    // and keep their own code.
    if (!got && errors::Is(got.error(), http::kErrMalformedMultipart)) return Fail(invalidFile(got.error()));
    return got;
  }
  static Error invalidFile(const Error& cause) { return apperr::New("backup.invalid_file").Wrap(cause); }

  // The reader is built over body, so body stands before it and is destroyed after it. The whole
  // object lives on the heap and changes hands by pointer, which keeps the address of body stable.
  requestStream body;
  std::unique_ptr<http::MultipartReader> reader;
  // Not owned here. It must be set before the first Read, which restoreBody does before it gives
  // the upload away.
  http::MultipartPart* part = nullptr;
};

// Compares the bare type: the parser has already split off parameters, so "text/plain;
// charset=utf-8" arrives as "text/plain".
bool rawRestoreType(std::string_view type) {
  return type == "text/plain" || type == "application/sql" || type == "application/octet-stream";
}

// The transfer's own time limit over the rest of its handler; cancelled when the handler ends.
class transferScope {
 public:
  explicit transferScope(const http::Request& r) {
    // Derived from the request's context, so the transfer ends with that context or at the limit,
    // whichever comes first.
    auto [ctx, cancel] = WithTimeout(r.Context(), kBackupTransferLimit);
    request = r.WithContext(std::move(ctx));
    cancel_ = std::move(cancel);
  }
  ~transferScope() { cancel_(); }
  // A copy would cancel the shared context when it is destroyed, while the other scope is still in
  // use.
  transferScope(const transferScope&) = delete;
  transferScope& operator=(const transferScope&) = delete;

  http::Request request;

 private:
  CancelFunc cancel_;
};

}  // namespace

Result<std::size_t> restoreLimit::Read(std::span<char> buf) {
  if (left_ > 0) {
    if (buf.empty()) return 0;
    // Never asks for more than is left: with 10 bytes left and a buffer of 64, at most 10 are
    // requested, and if 4 arrive, 6 remain.
    auto got = r_.Read(
        buf.first(static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), left_))));
    if (got) left_ -= static_cast<std::int64_t>(*got);
    return got;
  }
  // Nothing is left: the stream must end here.
  char probe = 0;
  // A body of exactly the limit passes, because the probe finds no further byte. One byte more is
  // refused.
  auto got = r_.Read(std::span<char>(&probe, 1));
  if (!got) return got;
  if (*got > 0) return Fail(apperr::New("request.body_too_large"));
  return 0;
}

Result<std::unique_ptr<io::Reader>> restoreBody(http::Request& r) {
  const std::string contentType = r.Header.Get("Content-Type");
  // An upload without a Content-Type is taken as the raw file.
  if (contentType.empty()) return std::unique_ptr<io::Reader>(std::make_unique<requestStream>(r));
  auto media = http::ParseMediaType(contentType);
  if (!media) return Fail(apperr::New("request.unsupported_media_type"));
  if (rawRestoreType(media->type)) return std::unique_ptr<io::Reader>(std::make_unique<requestStream>(r));
  if (media->type != "multipart/form-data") return Fail(apperr::New("request.unsupported_media_type"));
  auto upload = std::make_unique<multipartUpload>(r);
  auto reader = http::NewMultipartReader(upload->body, contentType);
  if (!reader) return Fail(multipartUpload::invalidFile(reader.error()));
  upload->reader = std::move(*reader);
  // Stops at the first part named "file", so parts after it are not looked at. An error from
  // NextPart before that is answered as an invalid file.
  for (;;) {
    auto part = upload->reader->NextPart();
    if (!part) return Fail(multipartUpload::invalidFile(part.error()));
    if ((*part)->FormName() == "file") {
      upload->part = *part;
      return std::unique_ptr<io::Reader>(std::move(upload));
    }
  }
}

void serverManagementHTTP::backupDownload(http::ResponseWriter& w, http::Request& r) const {
  transferScope scope(r);
  http::Request& tr = scope.request;
  if (!backupsReady(w, tr, false)) return;
  auto opened = backups->Open(tr.Context(), tr.PathValue("name"));
  if (!opened) {
    response::Error(w, opened.error());
    return;
  }
  std::unique_ptr<ServerBackupStream> stream = std::move(opened->Stream);
  // Checked before any header is written, while an error can still be answered.
  if (!stream) {
    response::Error(w, apperr::Internal(errors::New("httpapi: the backup opened without a stream")));
    return;
  }
  httpresponse::APIHeaders(w);
  w.Header().Set("Content-Type", std::string(kBackupDownloadType));
  w.Header().Set("Content-Disposition", http::FormatMediaType("attachment", {{"filename", opened->Backup.Name}}));
  // Announces the full size, so a client can tell from the missing bytes that a download ended
  // early.
  w.Header().Set("Content-Length", std::to_string(opened->Backup.SizeBytes));
  w.WriteHeader(200);
  // The status is sent: a failure from here on can only end the answer early.
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto got = stream->Read(buf);
    if (!got) break;
    if (*got > 0 && !w.Write(std::string_view(buf.data(), *got))) break;
  }
  (void)stream->Close();
}

void serverManagementHTTP::backupRestore(http::ResponseWriter& w, http::Request& r) const {
  transferScope scope(r);
  http::Request& tr = scope.request;
  if (!backupsReady(w, tr, false)) return;
  // Refuses a declared length before any reading. A body without a declared length gets past this
  // and is counted by restoreLimit.
  if (tr.ContentLength > kRestoreUploadLimit) {
    response::Error(w, apperr::New("request.body_too_large"));
    return;
  }
  auto upload = restoreBody(tr);
  if (!upload) {
    response::Error(w, upload.error());
    return;
  }
  // For a multipart upload this counts the content of the part, without the framing, whereas the
  // check above measures the whole body.
  restoreLimit guarded(**upload, kRestoreUploadLimit);
  auto restored = backups->Restore(tr.Context(), &guarded);
  if (!restored) {
    response::Error(w, restored.error());
    return;
  }
  response::JSON(w, 200, viewOf(*restored));
}

}  // namespace veltrano::httpapi
