// The error values of the printer package, the two delivery marks and the text naming a system failure.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors.h"

namespace veltrano::devices::printer {

inline const Error kErrDiscoveryIncomplete = errors::New("printer: discovery was incomplete");
inline const Error kErrMalformedDNS = errors::New("printer: malformed DNS message");
inline const Error kErrOutOfPaper = errors::New("printer: out of paper");
inline const Error kErrOffline = errors::New("printer: offline");
inline const Error kErrStopped = errors::New("printer: stopped");
inline const Error kErrJobRejected = errors::New("printer: job rejected");
inline const Error kErrInvalidJob = errors::New("printer: invalid job");
inline const Error kErrNotSent = errors::New("printer: the document was not handed over");
inline const Error kErrMaybeSent = errors::New("printer: the document may already be at the printer");
inline const Error kErrAnswerLost = errors::New("printer: the request was sent and its answer was lost");
inline const Error kErrNotSupported = errors::New("printer: not supported by this printer");
inline const Error kErrMalformedResponse = errors::New("printer: malformed response");
inline const Error kErrNoLocalPrintService = errors::New("printer: no local print service");
inline const Error kErrNoMulticastInterface = errors::New("printer: no interface can carry multicast");
inline const Error kErrIllegibleFit =
    errors::New("printer: fitting this document to the media would shrink it past legibility");
inline const Error kErrNotRewritablePDF = errors::New("printer: not a PDF this driver can rewrite");
inline const Error kErrUnpaintable = errors::New("printer: this document cannot be painted");
inline const Error kErrPageMaybeOut = errors::New("printer: the page may have been handed out");

// Marks a failure before the document left the system. None stays none; an error that already carries
// either mark is returned unchanged, so a "may be sent" is never downgraded.
[[nodiscard]] Error notSent(Error err);
// Marks a failure after bytes may have reached the device.
[[nodiscard]] Error maybeSent(Error err);

// A failure of the print system that carries its own number and text (a CUPS status with its message),
// standing where the Windows port reports a Windows error.
class SystemError : public ErrorNode {
 public:
  SystemError(std::uint32_t code, std::string message) : code_(code), message_(std::move(message)) {}
  std::uint32_t Code() const { return code_; }
  std::string Message() const override { return message_; }
  std::string TypeName() const override { return "printer.SystemError"; }

 private:
  std::uint32_t code_;
  std::string message_;
};

// "Win32 error <n>: <text>" for an error that carries a system error number other than 0 (an errno or
// a SystemError), "no Win32 error reported" for none or 0, else the error's own text.
std::string win32Cause(const Error& err);

}  // namespace veltrano::devices::printer
