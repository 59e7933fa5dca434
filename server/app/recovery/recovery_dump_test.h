// A test-only writer of installation dumps (the programs write none): head, each scope with its rows as
// the store exports them, and the trailer with counts, key id and digest.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/json/record.h"
#include "server/app/recovery/recovery_archive.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app::testing {

// The store drives this writer: write() hands it to ExportRaw, which calls back once per row, and
// each callback counts the row and passes one JSON line on. An instance serves a single dump,
// since counts and digest are never reset.
class dumpWriter final : public store::RawSink {
 public:
  using Out = std::function<void(std::string_view)>;

  // Streams the dump of the scopes' rows in s, in the order given, to out.
  [[nodiscard]] static Error write(store::Store& s, const std::vector<tenant::ID>& scopes, const std::string& keyID,
                                   const Out& out) {
    // A store that offers no raw rows is refused before the first line goes out.
    auto* raw = store::Find<store::RawRows>(&s);
    if (raw == nullptr) return errors::New("dump writer: the store exports no raw rows");
    dumpWriter w(out);
    std::string tenants;
    // A comma goes before each name but the first: scopes a and b give "a","b".
    for (const auto& t : scopes) tenants += (tenants.empty() ? "" : ",") + q(t.String());
    // The creation time is fixed, so it adds no difference between two dumps of the same rows.
    w.line(R"({"t":"head","dump":"veltrano-installation","format":1,"tenants":[)" + tenants +
           R"(],"createdAt":"2026-03-04T05:06:07.123456Z"})");
    for (const auto& t : scopes) {
      // Rows carry no tenant of their own, so the scope line must come before them.
      w.line(R"({"t":"scope","tenant":)" + q(t.String()) + "}");
      if (Error err = raw->ExportRaw(Context(), t, w)) return err;
    }
    // Goes to out directly, because line() would add the trailer to the digest it reports. The
    // counts run over all scopes together.
    out(R"({"t":"end","documents":)" + std::to_string(w.docs_) + R"(,"indexes":)" + std::to_string(w.idx_) +
        R"(,"journal":)" + std::to_string(w.jrn_) + R"(,"keyIds":[)" + q(keyID) + R"(],"digest":)" +
        q(codec::HexEncode(w.body_.sum())) + "}\n");
    return {};
  }
  // The whole dump as one text.
  static Result<std::string> of(store::Store& s, const std::vector<tenant::ID>& scopes, const std::string& keyID) {
    std::string text;
    if (Error err = write(s, scopes, keyID, [&](std::string_view l) { text += l; })) return Fail(err);
    return text;
  }
  // The SHA-256 of text, as bytes.
  static std::string sha(std::string_view text) {
    sha256Sum s;
    s.add(text);
    return s.sum();
  }

  Error Document(const store::RawDocument& d) override {
    ++docs_;
    // The payload is raw bytes and travels as Base64; the names are quoted as JSON, and the
    // version stays a bare number.
    line(R"({"t":"doc","collection":)" + q(d.Collection.String()) + R"(,"id":)" + q(d.ID) + R"(,"payload":)" +
         b64(d.Payload) + R"(,"version":)" + std::to_string(d.Version) + R"(,"createdAt":)" + at(d.CreatedAt) +
         R"(,"updatedAt":)" + at(d.UpdatedAt) + "}");
    return {};
  }
  Error Index(const store::RawIndexEntry& e) override {
    ++idx_;
    line(R"({"t":"idx","collection":)" + q(e.Collection.String()) + R"(,"id":)" + q(e.ID) + R"(,"field":)" +
         q(e.Field) + R"(,"token":)" + q(e.Token) + "}");
    return {};
  }
  Error JournalRow(const store::RawJournalRow& r) override {
    ++jrn_;
    // Both hashes are exported as stored, not recomputed, so the chain between entries survives
    // the dump.
    line(R"({"t":"jrn","seq":)" + std::to_string(r.Seq) + R"(,"refToken":)" + q(r.RefToken) + R"(,"payload":)" +
         b64(r.Payload) + R"(,"prevHash":)" + b64(r.PrevHash) + R"(,"hash":)" + b64(r.Hash) + R"(,"createdAt":)" +
         at(r.CreatedAt) + "}");
    return {};
  }

 private:
  explicit dumpWriter(const Out& out) : out_(out) {}
  // Returns the text with its quotation marks and escapes, ready to be placed in a line.
  static std::string q(std::string_view s) { return json::Marshal(std::string(s)).value(); }
  static std::string b64(std::string_view s) { return q(codec::Base64Encode(s)); }
  static std::string at(time::Time t) { return q(t.UTC().FormatRFC3339Micro()); }
  void line(std::string l) {
    // The line break is added before hashing, so the digest covers the exact bytes written.
    l += '\n';
    body_.add(l);
    out_(l);
  }
  // Only a reference: the function must outlive the writer, which holds here because the writer
  // lives inside write().
  const Out& out_;
  sha256Sum body_;
  std::int64_t docs_ = 0, idx_ = 0, jrn_ = 0;
};

}  // namespace veltrano::app::testing
