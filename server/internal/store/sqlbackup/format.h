// The SQL backup file: its header record, the forms of its fields and the encoding routines the writer
// and the reader share. A backup is at once a psql script and the exchange format of the backup service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"

namespace veltrano::store::sqlbackup {

inline constexpr std::string_view kFormat = "veltrano-sql-backup/1";
// The longest header value in bytes.
inline constexpr std::size_t kMaxHeaderValue = 512;
// The longest line a reader takes, LF included (160 MiB).
inline constexpr std::size_t kMaxLineBytes = 167772160;

inline const Error kErrNotEscaped = errors::New("sqlbackup: field is not in the escaped form this format writes");
inline const Error kErrUnsupportedFormat = errors::New("sqlbackup: unsupported backup format version");
inline const Error kErrNotComplete = errors::New("sqlbackup: not a complete, unchanged Veltrano SQL backup");

// The short refusals of single fields; the reader puts the line number in front.
inline const Error kErrInvalidInstant = errors::New("invalid instant");
inline const Error kErrInvalidCount = errors::New("invalid count");
inline const Error kErrPayloadNotJSON = errors::New("payload marked json is not JSON");
inline const Error kErrInvalidBase64 = errors::New("invalid base64 payload");
inline const Error kErrUnknownEncoding = errors::New("unknown payload encoding");

// One release attestation; opaque to the backup itself.
struct Attestation {
  std::string PayloadSHA256;  // 64 lowercase hexadecimal digits
  std::string Signature;      // non-empty header value

  friend bool operator==(const Attestation&, const Attestation&) = default;
  friend auto operator<=>(const Attestation&, const Attestation&) = default;
};

// The header lines of a backup as a record.
struct Header {
  std::string Format;
  std::string Program;
  time::Time CreatedAt;  // UTC, whole microseconds
  std::string Pharmacy;
  std::string PharmacyName;
  std::string MasterKeyID;  // 16 lowercase hexadecimal digits or empty
  std::int64_t Documents = 0;
  std::int64_t IndexEntries = 0;
  std::int64_t JournalEntries = 0;
  std::string JournalHead;  // 64 lowercase hexadecimal digits; empty exactly without journal rows
  std::map<std::string, std::int64_t> Collections;
  std::vector<Attestation> Attestations;

  // The header lines' keys and values in file order; fails at the first value a comment line cannot carry.
  Result<std::vector<std::pair<std::string, std::string>>> pairs() const;
  // The header's own invariants.
  bool consistent() const;
};

// One fixed header key with the rendering of its field and the parsing back (none for the attestation
// count, which the reader compares with the attestation rows).
struct HeaderField {
  std::string_view key;
  std::function<std::string(const Header&)> get;
  std::function<Error(Header&, std::string_view)> set;
};
// The 11 fixed keys in file order.
const std::vector<HeaderField>& HeaderFields();
inline constexpr std::string_view kCollectionKeyPrefix = "collection/";

// The fixed lines before the header fields, and the schema lines after the collection lines.
inline constexpr std::string_view kIntro[] = {
    "-- Veltrano SQL-Sicherung (veltrano-sql-backup/1)",
    "-- Diese Datei enthält Gesundheitsdaten im Klartext. Aufbewahren wie Papierakten.",
    "-- This file holds health data in clear text. Store it like paper records.",
    "-- Lesen ohne Veltrano / reading without Veltrano:",
    "--   psql -v ON_ERROR_STOP=1 -d <Datenbank> -f <Datei>   legt das Schema veltrano_backup an.",
    "--   Am Ende steht eine SHA-256-Prüfsumme; Veltrano liest nur unveränderte Dateien.",
    "--",
};

inline constexpr std::string_view kCreateDocuments =
    "CREATE TABLE veltrano_backup.documents (collection text NOT NULL, id text NOT NULL, version bigint NOT NULL, "
    "created_at timestamptz NOT NULL, updated_at timestamptz NOT NULL, payload_encoding text NOT NULL, payload text "
    "NOT NULL, PRIMARY KEY (collection, id));";
inline constexpr std::string_view kCreateIndex =
    "CREATE TABLE veltrano_backup.document_index (collection text NOT NULL, id text NOT NULL, field text NOT NULL, "
    "value text NOT NULL);";
inline constexpr std::string_view kCreateJournal =
    "CREATE TABLE veltrano_backup.journal (seq bigint PRIMARY KEY, ref text NOT NULL, created_at timestamptz NOT "
    "NULL, prev_hash text NOT NULL, hash text NOT NULL, payload_encoding text NOT NULL, payload text NOT NULL);";
inline constexpr std::string_view kDocumentsView =
    "CREATE VIEW veltrano_backup.documents_json AS SELECT collection, id, version, created_at, updated_at, "
    "payload::jsonb AS payload FROM veltrano_backup.documents WHERE payload_encoding = 'json';";
inline constexpr std::string_view kJournalView =
    "CREATE VIEW veltrano_backup.journal_json AS SELECT seq, ref, created_at, prev_hash, hash, payload::jsonb AS "
    "payload FROM veltrano_backup.journal WHERE payload_encoding = 'json';";

inline constexpr std::string_view kSchema[] = {
    "SET client_encoding = 'UTF8';",
    "SET standard_conforming_strings = on;",
    "BEGIN;",
    "CREATE SCHEMA veltrano_backup;",
    "CREATE TABLE veltrano_backup.backup_info (key text PRIMARY KEY, value text NOT NULL);",
    kCreateDocuments,
    kCreateIndex,
    kCreateJournal,
    "CREATE TABLE veltrano_backup.release_attestations (payload_sha256 text NOT NULL, signature text NOT NULL);",
    kDocumentsView,
    kJournalView,
};

// The escaped form of one COPY field: backslash, TAB, LF and CR become \\, \t, \n and \r. Text without
// any of them comes back unchanged.
std::string escapeCopy(std::string_view text);
// Whether escapeCopy would change the text.
bool needsEscape(std::string_view text);
// The field from its escaped form; anything this format does not write fails with kErrNotEscaped.
Result<std::string> unescapeCopy(std::string_view text);

// Any text made a valid header value (the pharmacy name).
std::string SanitizeHeaderValue(std::string_view text);
// At most 512 bytes of UTF-8, no control character, U+2028 or U+2029, no white space at either end.
bool headerValue(std::string_view text);

// The instant form: "2006-01-02T15:04:05.000000Z" in UTC, digits below the microsecond dropped.
std::string formatInstant(time::Time t);
Result<time::Time> parseInstant(std::string_view text);
// The canonical decimal of a non-negative signed 64-bit integer.
Result<std::int64_t> parseCount(std::string_view text);
// 64 lowercase hexadecimal digits.
bool hexDigest(std::string_view text);

// The encoding a payload travels in: "base64" for bytes that are not UTF-8 or hold NUL, "json" for valid
// JSON, "text" otherwise (the empty payload too).
std::string_view payloadEncoding(std::string_view bytes);
struct EncodedPayload {
  std::string encoding;
  std::string text;
};
EncodedPayload encodePayload(std::string_view bytes);
Result<std::string> decodePayload(std::string_view encoding, std::string_view text);

// The COPY lines of the five tables, and the line that ends each table's rows.
inline constexpr std::string_view kCopyInfo = "COPY veltrano_backup.backup_info (key, value) FROM stdin;";
inline constexpr std::string_view kCopyIndex =
    "COPY veltrano_backup.document_index (collection, id, field, value) FROM stdin;";
inline constexpr std::string_view kCopyDocuments =
    "COPY veltrano_backup.documents (collection, id, version, created_at, updated_at, payload_encoding, payload) "
    "FROM stdin;";
inline constexpr std::string_view kCopyJournal =
    "COPY veltrano_backup.journal (seq, ref, created_at, prev_hash, hash, payload_encoding, payload) FROM stdin;";
inline constexpr std::string_view kCopyAttestations =
    "COPY veltrano_backup.release_attestations (payload_sha256, signature) FROM stdin;";
inline constexpr std::string_view kEndOfData = "\\.";
inline constexpr std::string_view kCommit = "COMMIT;";
inline constexpr std::string_view kDigestPrefix = "-- sha256: ";

}  // namespace veltrano::store::sqlbackup
