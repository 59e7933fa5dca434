/*
 * Turns a snapshot into the stored JSON envelope and back. EncodeEnvelope checks time and payload,
 * then writes the members in a fixed order. DecodeEnvelope refuses unknown fields and compares
 * version, kind and source digest with what the caller asked for, so a document stored under the
 * wrong id is an error and not a wrong answer. Both sides use CanonicalUTC, which leaves one
 * accepted spelling for each instant.
 */
#include <cstdint>
#include <string>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "server/internal/repository/foreigncache/foreigncache.h"

namespace veltrano::foreigncache::detail {
namespace {

constexpr std::int64_t kSchemaVersion = 1;

// Used for reading only. Writing goes through json::Writer, which can leave sourceDigest out.
struct envelope {
  std::int64_t schemaVersion = 0;
  std::string kind;
  std::string sourceDigest;
  std::string fetchedAt;
  json::RawMessage payload;

  static void JsonFields(json::Fields<envelope>& f) {
    f.Field("schemaVersion", &envelope::schemaVersion);
    f.Field("kind", &envelope::kind);
    f.Field("sourceDigest", &envelope::sourceDigest);
    f.Field("fetchedAt", &envelope::fetchedAt);
    f.Field("payload", &envelope::payload);
  }
};

Error invalid(std::string_view detail) { return errors::Errorf("%w: %s", kErrInvalidSnapshot, detail); }

}  // namespace

// Makes a trailing data error more precise by parsing again from the end of the first value. "{}
// {}" gives "trailing JSON value", while "{} x" gives the parser's error for the rest. Other
// errors pass unchanged.
Error ReadingError(std::string_view text, const Error& err) {
  if (!errors::Is(err, json::kErrTrailingData)) return err;
  auto first = json::ParsePrefix(text, json::ParseOptions::Lenient());
  if (!first) return err;
  auto second = json::ParsePrefix(text.substr(first->end), json::ParseOptions::Lenient());
  if (second) return errors::New("trailing JSON value");
  return second.error();
}

std::string CanonicalUTC(const time::Time& t) { return t.UTC().FormatRFC3339Nano(); }

Result<std::string> EncodeEnvelope(Key key, std::string_view digest, const Snapshot& snapshot) {
  if (snapshot.FetchedAt.IsZero()) return Fail(invalid("zero fetched time"));
  if (!json::Valid(snapshot.Payload)) return Fail(invalid("payload is not JSON"));
  const std::string fetched = CanonicalUTC(snapshot.FetchedAt);
  // Reads the text back to catch times the format cannot carry, such as a year beyond 9999.
  if (auto back = time::ParseRFC3339(fetched); !back || *back != snapshot.FetchedAt) {
    return Fail(invalid("fetched time is outside RFC 3339"));
  }
  // Whitespace between tokens is dropped, so a loaded payload can differ in bytes from the one
  // saved.
  auto payload = json::Compact(snapshot.Payload);
  if (!payload) return Fail(errors::Errorf("%w: encode envelope: %v", kErrInvalidSnapshot, payload.error().Text()));
  json::Writer w(json::EncodeOptions{false});
  w.BeginObject();
  w.Key("schemaVersion");
  w.Int(kSchemaVersion);
  w.Key("kind");
  w.String(String(key));
  // Without a source the member is left out. It then decodes as an empty string and equals the
  // empty digest on reading.
  if (!digest.empty()) {
    w.Key("sourceDigest");
    w.String(digest);
  }
  w.Key("fetchedAt");
  w.String(fetched);
  w.Key("payload");
  w.Raw(*payload);
  w.EndObject();
  if (w.Failed()) return Fail(errors::Errorf("%w: encode envelope: %v", kErrInvalidSnapshot, w.Err().Text()));
  return w.Take();
}

Result<Snapshot> DecodeEnvelope(std::string_view stored, Key key, std::string_view digest) {
  envelope e;
  json::DecodeOptions opts;
  opts.disallow_unknown_fields = true;
  if (Error err = json::Unmarshal(stored, e, opts)) return Fail(ReadingError(stored, err));
  if (e.schemaVersion != kSchemaVersion) return Fail(errors::Errorf("schema version %d", e.schemaVersion));
  if (e.kind != String(key)) return Fail(errors::Errorf("kind %q does not match %q", e.kind, String(key)));
  if (e.sourceDigest != digest) return Fail(errors::New("source digest does not match document scope"));
  auto fetched = time::ParseRFC3339(e.fetchedAt);
  if (!fetched) return Fail(errors::Errorf("fetched time: %w", fetched.error()));
  // A time written with "+02:00" is refused even if it names the same instant.
  if (fetched->IsZero() || fetched->Offset() != 0 || CanonicalUTC(*fetched) != e.fetchedAt) {
    return Fail(errors::New("fetched time is not canonical UTC"));
  }
  // A document without the payload member leaves it empty, which is caught here too.
  if (e.payload.empty() || !json::Valid(e.payload.text)) return Fail(errors::New("payload is not JSON"));
  return Snapshot{fetched->UTC(), std::move(e.payload.text)};
}

}  // namespace veltrano::foreigncache::detail
