/*
 * Reads, checks, writes and re-pins the server connection file. Reading goes in layers:
 * decodeServerConnection checks the JSON members, parseServerConnectionStructure adds the origin
 * and the authority certificate, and ParseServerConnection adds the authority's validity at a
 * given time. Failures give kErrProfile, whichever layer refused.
 */
#include "server/internal/bootstrap/connection_file.h"

#include <set>

#include "base/json/value.h"
#include "base/text.h"
#include "server/internal/bootstrap/sealed.h"

namespace veltrano::bootstrap {
namespace {

// Applies the reader's size limit on writing too, so no file is produced that the reader would
// refuse for its length.
Result<std::string> Encode(const serverConnectionDocument& doc) {
  auto text = json::Marshal(doc);
  if (!text || text->size() > kServerConnectionMaxBytes) return Fail(kErrProfile);
  return text;
}

// A text member; null leaves it empty.
bool TextMember(const json::Value& v, std::string& out) {
  if (v.IsNull()) return true;
  if (!v.IsString()) return false;
  out = v.Text();
  return true;
}

}  // namespace

Result<serverConnectionDocument> decodeServerConnection(std::string_view file) {
  // Size and encoding are checked before parsing; a file of exactly 65536 bytes still passes.
  if (file.empty() || file.size() > kServerConnectionMaxBytes || !text::ValidUTF8(file)) return Fail(kErrProfile);
  auto parsed = json::Parse(file, json::ParseOptions::Strict(kServerConnectionMaxBytes));
  if (!parsed || !parsed->IsObject()) return Fail(kErrProfile);
  serverConnectionDocument doc;
  std::set<std::string> seen;
  bool demoSeen = false;
  for (const json::Member& m : parsed->Members()) {
    // A repeated name fails here, so a later member cannot replace an earlier one.
    if (!seen.insert(m.name).second) return Fail(kErrProfile);
    const json::Value& v = m.value;
    // Stays false for a name that no branch knows, which refuses unknown members.
    bool ok = false;
    if (m.name == "demo") {
      demoSeen = true;
      ok = v.IsNull() || v.IsBool();
      if (v.IsBool()) doc.Demo = v.AsBool();
    } else if (m.name == "version") {
      // A null version is let through here but leaves 0, which the final version check refuses.
      ok = v.IsNull();
      if (v.IsNumber()) {
        auto n = v.Int64();
        ok = static_cast<bool>(n);
        if (n) doc.Version = *n;
      }
    } else if (m.name == "format") {
      ok = TextMember(v, doc.Format);
    } else if (m.name == "origin") {
      ok = TextMember(v, doc.Origin);
    } else if (m.name == "caCertificatePEM") {
      ok = TextMember(v, doc.CACertificatePEM);
    }
    if (!ok) return Fail(kErrProfile);
  }
  // Only demo may be absent. A file with demo but no origin has four names where five are needed,
  // so it fails.
  if (seen.size() != (demoSeen ? 5u : 4u)) return Fail(kErrProfile);
  if (doc.Format != kServerConnectionFormat || doc.Version != 1) return Fail(kErrProfile);
  return doc;
}

Result<ServerConnectionStructure> parseServerConnectionStructure(std::string_view file) {
  auto doc = decodeServerConnection(file);
  if (!doc) return Fail(doc.error());
  if (!serverPublicOriginHost(doc->Origin)) return Fail(kErrProfile);
  auto authority = parseServerCA(doc->CACertificatePEM);
  if (!authority) return Fail(kErrProfile);
  return ServerConnectionStructure{std::move(*doc), *authority};
}

Result<ServerDescriptor> ParseServerConnection(std::string_view file, time::Time now) {
  // A zero time means no clock reading, so validity cannot be judged.
  if (now.IsZero()) return Fail(kErrProfile);
  auto s = parseServerConnectionStructure(file);
  if (!s) return Fail(s.error());
  if (verifyAuthorityAt(s->Authority, now)) return Fail(kErrProfile);
  return ServerDescriptor(s->Document.Demo, s->Document.Origin, s->Document.CACertificatePEM);
}

Result<std::string> ExportServerConnectionMode(const ServerListener& listener, time::Time now, bool demo) {
  // The configuration is built only as a check and then dropped.
  if (!listener.TLSConfig(now)) return Fail(kErrProfile);
  return Encode(serverConnectionDocument{demo, std::string(kServerConnectionFormat), 1, listener.Origin,
                                         std::string(listener.CACertificatePEM.View())});
}

Result<std::string> RepinServerConnection(std::string_view file, std::string_view authorityPEM, time::Time now) {
  auto s = parseServerConnectionStructure(file);
  // The old authority is checked without a clock, so a file whose authority has expired can still
  // get a new one.
  if (!s || !parseServerCA(authorityPEM)) return Fail(kErrProfile);
  serverConnectionDocument doc = s->Document;
  doc.CACertificatePEM = std::string(authorityPEM);
  auto text = Encode(doc);
  // Reading the new text back applies the full check, including the new authority's validity at
  // now.
  if (!text || !ParseServerConnection(*text, now)) return Fail(kErrProfile);
  return text;
}

}  // namespace veltrano::bootstrap
