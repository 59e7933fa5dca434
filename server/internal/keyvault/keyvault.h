// Owner-only private files: secrets and sealed records kept where only the running user can reach them.
// Callers seal their content themselves; this layer stores bytes, hence "ciphertext".
//
// Every operation takes an absolute, local path, walks it from "/" without following links, requires
// the file's directory and the file to belong to the effective user alone (no group or other bits, no
// extended ACL), publishes new content only by an atomic rename of a finished temporary file, never
// overwrites a file on create, and replaces only content that still equals what the caller expects.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agentkit/faultclass/faultclass.h"
#include "base/errors.h"
#include "base/io.h"

namespace veltrano::keyvault {

// The file, or a directory on its path, does not exist.
inline const Error kErrKeyMissing =
    errors::New("keyvault: encryption key is missing; restore protected key access before opening existing data");
// A create found the file already there.
inline const Error kErrKeyExists = errors::New("keyvault: encryption key already exists");
// The path, the file system, the ownership, a link or a system call refused; an environment failure.
inline const Error kErrStorageUnavailable =
    faultclass::NewEnvironmentError("keyvault: OS-protected key storage is unavailable for this user");
// A bad limit or size, empty or oversized content, not a regular file, more than one link.
inline const Error kErrInvalidKey = errors::New("keyvault: protected encryption key is invalid");
// Stored content differs from what it must be (also a replace that finds other than the old content).
inline const Error kErrReadbackFailed =
    errors::New("keyvault: newly stored encryption key failed exact readback verification");

// The largest valid size limit (2^63 - 2: one more byte than the limit must still be countable).
inline constexpr std::int64_t kMaxLimit = INT64_MAX - 1;

// A write-side system call failed with an error number. Matches kErrStorageUnavailable and the errno,
// and classes as an environment failure.
class DestinationError final : public ErrorNode, public EnvironmentFailer {
 public:
  explicit DestinationError(int code) : code_(code), cause_(errors::FromErrno(code)) {}
  int Code() const { return code_; }
  std::string Message() const override;
  std::string TypeName() const override { return "*keyvault.destinationError"; }
  std::vector<Error> Causes() const override { return {kErrStorageUnavailable, cause_}; }
  bool WrapsMany() const override { return true; }
  bool EnvironmentFailure() const override { return true; }

 private:
  int code_;
  Error cause_;
};

// Writes what CreateCiphertextStream publishes; valid only during that call.
using Fill = std::function<Error(io::Writer&)>;

// Guards dir with creation allowed: every missing directory is made owner-only (0700).
[[nodiscard]] Error EnsurePrivateDirectory(std::string_view dir);
// Opens path as a private file and closes it again.
[[nodiscard]] Error ValidatePrivateFile(std::string_view path);
// The whole content, 1 to limit bytes. The caller wipes it when done.
Result<std::string> ReadCiphertext(std::string_view path, std::int64_t limit);
// Creates a new file with exactly content (1 to limit bytes); kErrKeyExists when it is already there.
[[nodiscard]] Error CreateCiphertext(std::string_view path, std::string_view content, std::int64_t limit);
// Creates a new file from what fill writes (streamed backups); nothing is published unless fill
// succeeds and wrote at least one byte.
[[nodiscard]] Error CreateCiphertextStream(std::string_view path, const Fill& fill);
// Replaces the content of an existing file with next if it still equals old (both 1 to limit bytes).
[[nodiscard]] Error ReplaceCiphertext(std::string_view path, std::string_view old, std::string_view next,
                                      std::int64_t limit);
// Removes the file; kErrKeyMissing when there is none.
[[nodiscard]] Error RemoveCiphertext(std::string_view path);
// Creates a new empty private file (instance locks); never replaces one.
[[nodiscard]] Error CreateEmptyPrivateFile(std::string_view path);

}  // namespace veltrano::keyvault
