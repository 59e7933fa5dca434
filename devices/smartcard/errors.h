// The sentinel errors of the card package; distinct from the printer values of the same names.
#pragma once

#include "base/errors.h"

namespace veltrano::devices::smartcard {

// Fixed error values that the transport and PIN code return as they are or wrap with %w and a
// detail, so a caller can branch with errors::Is while the text says more. Being inline, each is
// one object across the program, however many sources include the header. The wording also starts
// the wrapped messages, which the tests compare through Text().
inline const Error kErrMalformedAPDU = errors::New("smartcard: malformed APDU");
// The transport gives this when the reader reports more bytes than the buffer holds, or fewer than
// the two of a status word.
inline const Error kErrMalformedResponse = errors::New("smartcard: malformed response from the card");
inline const Error kErrNoHolderName = errors::New("smartcard: certificate carries no holder name");
inline const Error kErrDryRun =
    errors::New("smartcard: dry run \u2014 PIN entry and signing are disabled (SIGNATURE_AGENT_DRY_RUN)");
inline const Error kErrReaderNotVerified =
    errors::New("smartcard: this reader has not been verified against a gematik simulator");
inline const Error kErrFinalAttempt =
    errors::New("smartcard: refusing to spend the last PIN attempt without an explicit decision");
inline const Error kErrDigestSize = errors::New("smartcard: digest must be 32 bytes (SHA-256)");
inline const Error kErrInvalidPIN = errors::New("smartcard: invalid PIN");
inline const Error kErrASCIIPINUnverified =
    errors::New("smartcard: ASCII PIN encoding is unverified \u2014 refusing to spend an attempt on a guess");
inline const Error kErrNoCertificate = errors::New("smartcard: no certificate on the card");
inline const Error kErrWrongPIN = errors::New("smartcard: wrong PIN");
inline const Error kErrPINRequired = errors::New("smartcard: PIN required");
inline const Error kErrCardBlocked = errors::New("smartcard: card blocked \u2014 only the PUK unblocks it");
inline const Error kErrRefused = errors::New("smartcard: card refused the operation");
inline const Error kErrFileNotFound = errors::New("smartcard: file not found on the card");
inline const Error kErrKeyNotFound = errors::New("smartcard: key not found on the card");
inline const Error kErrNotSupported = errors::New("smartcard: card does not support the command");
inline const Error kErrCardError = errors::New("smartcard: card reported an error");
// Also the answer to an empty reader list and to a reader name with a zero byte inside.
inline const Error kErrNoReader = errors::New("smartcard: no card reader");
inline const Error kErrNoCard = errors::New("smartcard: no card in the reader");
inline const Error kErrCardRemoved = errors::New("smartcard: card was removed during the operation");
inline const Error kErrNoQESApplication = errors::New("smartcard: the card carries no QES application");
// Exchange gives this before the first Connect, after Close, and once a failed transmission has
// dropped the connection.
inline const Error kErrNotConnected = errors::New("smartcard: transport is not connected");
inline const Error kErrTransportUnavailable = errors::New("smartcard: transport unavailable in this build");

}  // namespace veltrano::devices::smartcard
