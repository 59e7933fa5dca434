// The backup routes of the administration surface: the list, a manual backup, the status, the second
// folder, and the two transfers (download of one backup, restore of an upload) with their own time limit
// and the upload's size guard.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/errors.h"
#include "base/http/http.h"
#include "base/io.h"

namespace veltrano::httpapi {

// The time limit of a transfer, from the start of its handler.
inline constexpr std::chrono::seconds kBackupTransferLimit{7200};
// The largest restore upload; exactly this size is accepted.
inline constexpr std::int64_t kRestoreUploadLimit = 4294967296;
inline constexpr std::string_view kBackupDownloadType = "application/sql; charset=utf-8";

// The size guard around an upload: ends where the inner stream ends, and fails with
// "request.body_too_large" once one byte beyond left arrives.
class restoreLimit final : public io::Reader {
 public:
  restoreLimit(io::Reader& r, std::int64_t left) : r_(r), left_(left) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  io::Reader& r_;
  std::int64_t left_;
};

// The bytes to restore by the request's media type: the body itself without a type and for
// "text/plain", "application/sql" and "application/octet-stream"; the first form part named "file" of
// "multipart/form-data" ("backup.invalid_file" when there is none or the body is not readable);
// "request.unsupported_media_type" for any other type or one that does not parse. The stream reads r,
// which must outlive it.
Result<std::unique_ptr<io::Reader>> restoreBody(http::Request& r);

}  // namespace veltrano::httpapi
