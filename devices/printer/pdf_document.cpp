/*
 * Reads an existing PDF far enough to find its objects, its pages, and the box and rotation each
 * page inherits. readPDF starts at the last startxref, follows the linked cross-reference sections
 * and merges them into one entry table and one trailer, where the section read first wins. After
 * that, object and resolve parse on demand from the table and cache what they find, and the page
 * methods are built on them. Stream data passes through decodeStream, which inflates it against a
 * budget shared by the whole document and then undoes PNG row prediction.
 */
#include "devices/printer/pdf_document.h"

#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <ranges>

#include <zlib.h>

#include "base/format.h"
#include "base/strconv.h"
#include "devices/printer/errors.h"

namespace veltrano::devices::printer {

namespace {

// The sentinel error is always passed as the first argument, so a format has to open with %w and
// its own values follow from the second verb on.
template <class... Args>
Error NotRewritable(std::string_view format, const Args&... args) {
  return errors::Errorf(format, kErrNotRewritablePDF, args...);
}

// The integer part of a number, held within 64 bits.
std::int64_t intPart(double v) {
  // Both tests are negated so that a NaN, which fails every comparison, leaves here with the
  // minimum instead of reaching a cast that is undefined for it. The bounds sit just inside the
  // 64-bit limits of about 9.22e18.
  if (!(v > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
  if (!(v < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

constexpr std::string_view kOutsideObjectNumbers = "%w: the cross-reference section names objects outside 0 to %d";

// The objects first to first + count - 1 of a subsection or an /Index pair lie within the object numbers.
Error objectRange(std::int64_t first, std::int64_t count) {
  // An empty range names no object, so its first number is not checked at all.
  if (count <= 0) return {};
  // Comparing count - 1 with the room left above first avoids the sum first + count, which could
  // overflow. With first equal to the maximum, a count of 1 passes (0 > 0 is false) and a count of
  // 2 fails.
  if (first < 0 || first > kMaxPDFObjectNumber || count - 1 > kMaxPDFObjectNumber - first) {
    return NotRewritable(kOutsideObjectNumbers, kMaxPDFObjectNumber);
  }
  return {};
}

// A section's /Size promises object numbers below it.
Error sizeWithinLimit(const pdfDict& section) {
  const pdfValue* size = section.Find("Size");
  // /Size is one more than the highest object number, hence the limit of the maximum plus one.
  if (size != nullptr && size->is(pdfKind::pdfNumber) &&
      size->number() > static_cast<double>(kMaxPDFObjectNumber + 1)) {
    return NotRewritable(kOutsideObjectNumbers, kMaxPDFObjectNumber);
  }
  return {};
}

// The rest begins directly after the digits, white space included, so callers skip the white space
// before reading the next number.
struct readInt {
  std::int64_t value;
  std::string_view rest;
};

// The token at the very start of b as a signed decimal integer; nothing is skipped before it.
std::optional<readInt> readInteger(std::string_view b) {
  const std::string_view token = pdfToken(b);
  if (token.empty()) return std::nullopt;
  auto v = strconv::ParseInt(token);
  if (!v) return std::nullopt;
  return readInt{*v, b.substr(token.size())};
}

bool startsWith(std::string_view b, std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; }

// The integer part of a number held directly under key, or fallback.
std::int64_t numberOr(const pdfDict& d, std::string_view key, std::int64_t fallback) {
  const pdfValue* v = d.Find(key);
  if (v == nullptr || !v->is(pdfKind::pdfNumber)) return fallback;
  return intPart(v->number());
}

Error overBudget() {
  return NotRewritable("%w: the document's streams inflate to more than %d bytes together", kPDFInflateBudget);
}

}  // namespace

Result<pdfDocument> readPDF(std::string_view bytes) {
  if (bytes.size() <= 7 || !startsWith(bytes, "%PDF-")) {
    return Fail(NotRewritable("%w: the first bytes are not a PDF header"));
  }
  const std::size_t window = std::min(bytes.size(), kStartxrefWindow);
  const std::string_view tail = bytes.substr(bytes.size() - window);
  // Searching from the back picks the last startxref, the one that belongs to the latest update
  // appended to the file. The 9 below is the length of the keyword.
  const std::size_t at = tail.rfind("startxref");
  std::optional<readInt> start;
  if (at != std::string_view::npos) start = readInteger(skipPDFWhite(tail.substr(at + 9)));
  if (!start || start->value < 0) return Fail(NotRewritable("%w: the file names no cross-reference section"));

  pdfDocument doc;
  // readSections works from raw and startxref, so both have to be set before it runs.
  doc.raw = bytes;
  doc.startxref = start->value;
  if (Error err = doc.readSections()) return Fail(err);
  // Checked once the sections are merged, because an older section may be the one that supplies
  // /Root.
  if (doc.trailer.Find("Root") == nullptr) {
    return Fail(NotRewritable("%w: no cross-reference section names a /Root"));
  }
  return doc;
}

// Visits the sections in queue order, beginning with the newest. Trailer keys and object entries
// are kept only where none exists yet, so this order decides which definition of an object counts;
// visiting an older section earlier would bring back outdated objects.
Error pdfDocument::readSections() {
  std::deque<std::int64_t> queue{startxref};
  std::unordered_set<std::int64_t> read;
  int taken = 0;
  while (!queue.empty() && taken < kMaxXrefSections) {
    const std::int64_t offset = queue.front();
    queue.pop_front();
    ++taken;
    // Sections can point back at each other, and the set of offsets already read ends such a loop.
    // Skipped offsets still count towards the section limit, since taken is raised first.
    if (offset < 0 || offset >= static_cast<std::int64_t>(raw.size()) || read.count(offset) != 0) continue;
    read.insert(offset);
    bool isStream = false;
    auto section = readSection(offset, isStream);
    if (!section) {
      // Failure is final only for the first section actually read; a later one that cannot be read
      // is passed over and the walk goes on with whatever is queued.
      if (read.size() == 1) return section.error();
      continue;
    }
    // Only the section that startxref itself names decides this flag, not the older ones behind
    // it.
    if (taken == 1) xrefIsStream = isStream;
    for (const std::string& key : section->keys) {
      if (trailer.Find(key) == nullptr) trailer.Set(key, *section->Find(key));
    }
    // The hybrid stream is queued ahead of /Prev so that its entries take precedence over those of
    // older sections.
    if (const pdfValue* x = section->Find("XRefStm"); x != nullptr && x->is(pdfKind::pdfNumber)) {
      queue.push_back(intPart(x->number()));
    }
    if (const pdfValue* p = section->Find("Prev"); p != nullptr && p->is(pdfKind::pdfNumber)) {
      queue.push_back(intPart(p->number()));
    }
  }
  return {};
}

Result<pdfDict> pdfDocument::readSection(std::int64_t offset, bool& isStream) {
  const std::string_view b = skipPDFWhite(raw.substr(static_cast<std::size_t>(offset)));
  // Anything that does not open with the keyword is tried as an indirect object, and
  // readCrossReferenceStream reports it if it turns out not to be a stream.
  if (startsWith(b, "xref")) {
    isStream = false;
    return readClassicTable(b.substr(4));
  }
  isStream = true;
  return readCrossReferenceStream(offset);
}

// Reads subsections one after another until the trailer keyword, which is the only successful way
// out. A subsection headed "3 2" is followed by two entries, for objects 3 and 4.
Result<pdfDict> pdfDocument::readClassicTable(std::string_view b) {
  for (;;) {
    b = skipPDFWhite(b);
    if (startsWith(b, "trailer")) {
      auto t = parsePDFValue(b.substr(7));
      if (!t) return Fail(t.error());
      if (!t->value.is(pdfKind::pdfDict)) return Fail(NotRewritable("%w: the trailer is not a dictionary"));
      if (Error err = sizeWithinLimit(t->value.dict())) return Fail(err);
      return t->value.dict();
    }
    const auto first = readInteger(b);
    if (!first) return Fail(NotRewritable("%w: a cross-reference subsection has no first object number"));
    const auto count = readInteger(skipPDFWhite(first->rest));
    if (!count) return Fail(NotRewritable("%w: a cross-reference subsection has no length"));
    if (Error err = objectRange(first->value, count->value)) return Fail(err);
    b = count->rest;
    // Entries are read token by token rather than as fixed 20-byte rows, so uneven spacing or line
    // ends do not shift the ones that follow. Each pass consumes input, so an inflated count ends
    // in an error when the text runs out.
    for (std::int64_t k = 0; k < count->value; ++k) {
      const auto offset = readInteger(skipPDFWhite(b));
      if (!offset) return Fail(NotRewritable("%w: a cross-reference entry has no offset"));
      const auto generation = readInteger(skipPDFWhite(offset->rest));
      if (!generation) return Fail(NotRewritable("%w: a cross-reference entry has no generation"));
      b = skipPDFWhite(generation->rest);
      if (b.empty()) return Fail(NotRewritable("%w: a cross-reference entry has no kind"));
      const char kind = b[0];
      b.remove_prefix(1);
      if (kind != 'n') continue;
      if (Error err = addEntry(first->value + k, xrefEntry{offset->value, 0, 0, false, generation->value})) {
        return Fail(err);
      }
    }
  }
}

Result<pdfDict> pdfDocument::readCrossReferenceStream(std::int64_t offset) {
  // While the first section is being read the entry table is still empty, so a /Length given as a
  // reference resolves to null and readStreamBody falls back to looking for endstream.
  auto obj = parseIndirectAt(offset);
  if (!obj) return Fail(obj.error());
  if (!obj->is(pdfKind::pdfStream)) {
    return Fail(NotRewritable("%w: the cross-reference section is neither a table nor a stream"));
  }
  const pdfStream& stream = obj->stream();
  // The object numbers are checked before anything is inflated.
  auto index = intArrayFrom(stream.Dict, "Index");
  if (index) {
    // Numbers are taken in pairs, and a leftover last one is ignored here and in the row loop
    // below.
    for (std::size_t p = 0; p + 1 < index->size(); p += 2) {
      if (Error err = objectRange((*index)[p], (*index)[p + 1])) return Fail(err);
    }
  }
  if (Error err = sizeWithinLimit(stream.Dict)) return Fail(err);
  auto data = decodeStream(stream.Dict, stream.Raw);
  if (!data) return Fail(data.error());
  auto w = intArrayFrom(stream.Dict, "W");
  if (!w || w->size() < 3) return Fail(NotRewritable("%w: a cross-reference stream without a usable /W"));
  // Without a usable /Index the table covers object 0 up to /Size - 1: a /Size of 12 becomes the
  // pair 0, 12. sizeWithinLimit has already bounded that number.
  if (!index || index->empty()) {
    const pdfValue* size = stream.Dict.Find("Size");
    if (size == nullptr || !size->is(pdfKind::pdfNumber)) {
      return Fail(NotRewritable("%w: a cross-reference stream without /Size"));
    }
    index = std::vector<std::int64_t>{0, intPart(size->number())};
  }
  // Widths past the first three add to the row but are not read.
  std::uint64_t rowWidth = 0;
  for (const std::int64_t width : *w) {
    // A field is gathered into 64 bits, so more than eight bytes would push its leading ones out.
    // The unread extra widths are held to the same range because they count towards the row.
    if (width < 0 || width > 8) {
      return Fail(NotRewritable("%w: a cross-reference stream field is %d bytes wide", width));
    }
    rowWidth += static_cast<std::uint64_t>(width);
  }
  // With empty rows the end-of-data test in the loop could never fire, and a large count would run
  // on without consuming a byte.
  if (rowWidth == 0) return Fail(NotRewritable("%w: a cross-reference stream with zero-width rows"));
  const std::string& rows = *data;
  std::size_t at = 0;
  // Fields are big-endian: the two bytes 0x01 0x2C give 1 * 256 + 44 = 300. A width of zero reads
  // nothing and gives 0.
  auto field = [&](std::size_t from, std::int64_t width) {
    std::uint64_t v = 0;
    for (std::int64_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(rows[from + i]);
    return v;
  };
  for (std::size_t p = 0; p + 1 < index->size(); p += 2) {
    const std::int64_t first = (*index)[p];
    const std::int64_t count = (*index)[p + 1];
    for (std::int64_t k = 0; k < count; ++k) {
      // The position moves on only after a whole row was found to fit, so it never passes the end
      // and this subtraction cannot wrap.
      if (rows.size() - at < rowWidth) return Fail(NotRewritable("%w: a cross-reference stream ends inside its table"));
      // A type field of zero width means type 1, an ordinary object, and not the 0 that an empty
      // field would otherwise give.
      const std::uint64_t type = (*w)[0] == 0 ? 1 : field(at, (*w)[0]);
      const std::uint64_t f2 = field(at + (*w)[0], (*w)[1]);
      const std::uint64_t f3 = field(at + (*w)[0] + (*w)[1], (*w)[2]);
      at += rowWidth;
      Error err;
      // The meaning of the two fields depends on the type: for type 1 they are byte offset and
      // generation, for type 2 the number of the holding object stream and the position inside it.
      if (type == 1) {
        err = addEntry(first + k, xrefEntry{static_cast<std::int64_t>(f2), 0, 0, false, static_cast<std::int64_t>(f3)});
      } else if (type == 2) {
        err = addEntry(first + k, xrefEntry{0, static_cast<std::int64_t>(f2), static_cast<std::int64_t>(f3), true, 0});
      }
      if (err) return Fail(err);
    }
  }
  return stream.Dict;
}

Error pdfDocument::addEntry(std::int64_t number, const xrefEntry& entry) {
  // A number that is already known is left alone without an error. Together with the newest-first
  // walk in readSections, this makes the latest definition win.
  if (entries.count(number) != 0) return {};
  // Every object in use takes bytes of the file: a direct one its header, a compressed one its row and its
  // part of an object stream. More entries than the file has bytes are a promise the file cannot keep.
  if (entries.size() >= raw.size()) {
    return NotRewritable("%w: the cross-reference sections list more objects than the file can hold");
  }
  entries.emplace(number, entry);
  return {};
}

// Gives 0 for a number the table does not hold as well as for a compressed object, whose entry is
// stored with generation 0.
std::int64_t pdfDocument::generationOf(std::int64_t number) const {
  const auto it = entries.find(number);
  return it == entries.end() ? 0 : it->second.generation;
}

// Returns the cached value or parses the object and caches it; a number without an entry is null,
// not an error. Parsing may come back here, for a stream's /Length or for the object stream that
// holds the object, and the resolving set tracks the numbers on that path.
Result<pdfValue> pdfDocument::object(std::int64_t number) {
  if (auto it = cache.find(number); it != cache.end()) return it->second;
  const auto entry = entries.find(number);
  if (entry == entries.end()) return pdfValue::Null();
  // If object 5 is a stream whose /Length is a reference to object 5, the inner request stops
  // here. readStreamBody takes that failure as an unknown length, so the outer request can still
  // succeed.
  if (resolving.count(number) != 0) return Fail(NotRewritable("%w: object %d is defined in terms of itself", number));
  if (resolving.size() >= kMaxObjectNesting) {
    return Fail(NotRewritable("%w: object %d is read through more than %d other objects", number, kMaxObjectNesting));
  }
  resolving.insert(number);
  auto value = entry->second.compressed ? objectFromStream(entry->second.container, entry->second.index)
                                        : parseIndirectAt(entry->second.offset);
  // The number has to leave the set before the error is returned; otherwise a later request for
  // the same object would be reported as a cycle. A failure is not cached, so such a request
  // parses again.
  resolving.erase(number);
  if (!value) return Fail(value.error());
  cache.emplace(number, *value);
  return value;
}

// Follows a reference to a value that is not one. The resolving set cannot catch object 1 holding
// a reference to 2 and 2 one back to 1, since each is fully parsed before the next is asked for,
// so the loop is limited by count.
Result<pdfValue> pdfDocument::resolve(pdfValue value) {
  for (int i = 0; i < kMaxReferenceLookups; ++i) {
    if (!value.is(pdfKind::pdfRef)) return value;
    auto next = object(value.refNumber());
    if (!next) return Fail(next.error());
    value = std::move(*next);
  }
  return Fail(NotRewritable("%w: a reference chain never ends"));
}

Result<pdfValue> pdfDocument::parseIndirectAt(std::int64_t offset) {
  if (offset < 0 || offset >= static_cast<std::int64_t>(raw.size())) {
    return Fail(NotRewritable("%w: an object offset points outside the file"));
  }
  std::string_view b = skipPDFWhite(raw.substr(static_cast<std::size_t>(offset)));
  // The object number and generation are stepped over; what the offset must lead to is the obj
  // keyword.
  if (auto n = readInteger(b)) {
    b = skipPDFWhite(n->rest);
    if (auto g = readInteger(b)) b = skipPDFWhite(g->rest);
  }
  if (!startsWith(b, "obj")) return Fail(NotRewritable("%w: no object begins at the offset the table names"));
  auto parsed = parsePDFValue(b.substr(3));
  if (!parsed) return Fail(parsed.error());
  const std::string_view after = skipPDFWhite(parsed->rest);
  // Only a dictionary can open a stream, so after any other value the following text is not looked
  // at.
  if (parsed->value.is(pdfKind::pdfDict) && startsWith(after, "stream")) {
    return readStreamBody(parsed->value.dict(), after.substr(6));
  }
  return std::move(parsed->value);
}

Result<pdfValue> pdfDocument::readStreamBody(pdfDict dict, std::string_view bytes) {
  // One line end after the stream keyword, CR LF or LF, is not part of the data. Leaving it in
  // would put stray bytes in front of the zlib header.
  if (!bytes.empty() && bytes[0] == '\r') bytes.remove_prefix(1);
  if (!bytes.empty() && bytes[0] == '\n') bytes.remove_prefix(1);
  pdfValue length = pdfValue::Null();
  if (const pdfValue* l = dict.Find("Length")) length = *l;
  // /Length may be a reference, and it is accepted only if endstream follows the bytes it
  // measures. A missing, unresolvable or wrong length is no error but leads to the search below.
  if (auto resolved = resolve(length); resolved && resolved->is(pdfKind::pdfNumber)) {
    const std::int64_t n = intPart(resolved->number());
    if (n >= 0 && static_cast<std::uint64_t>(n) <= bytes.size()) {
      const auto len = static_cast<std::size_t>(n);
      const std::string_view after = skipPDFWhite(bytes.substr(len));
      if (after.size() >= 9 && startsWith(after, "endstream")) {
        pdfStream s;
        s.Dict = std::move(dict);
        s.Raw = bytes.substr(0, len);
        return pdfValue::Stream(std::move(s));
      }
    }
  }
  // Without a usable length the data ends at the first endstream found, even if those letters
  // occur inside the data itself.
  const std::size_t end = bytes.find("endstream");
  if (end == std::string_view::npos) return Fail(NotRewritable("%w: a stream is never closed"));
  std::string_view data = bytes.substr(0, end);
  // LF is removed before CR because the data is trimmed from the back: "abc" CR LF becomes "abc".
  if (!data.empty() && data.back() == '\n') data.remove_suffix(1);
  if (!data.empty() && data.back() == '\r') data.remove_suffix(1);
  pdfStream s;
  s.Dict = std::move(dict);
  s.Raw = data;
  return pdfValue::Stream(std::move(s));
}

// Fetches the container through object, decodes it or takes the kept copy, and parses the value at
// the given position. The decoded text and the header offsets read so far are shared by later
// calls for the same container.
Result<pdfValue> pdfDocument::objectFromStream(std::int64_t container, std::int64_t index) {
  auto holder = object(container);
  if (!holder) return Fail(holder.error());
  if (!holder->is(pdfKind::pdfStream)) return Fail(NotRewritable("%w: object stream %d is not a stream", container));
  const pdfStream& stream = holder->stream();
  std::shared_ptr<objectStream> held;
  if (auto it = decoded_.find(container); it != decoded_.end()) {
    held = it->second;
  } else {
    auto d = decodeStream(stream.Dict, stream.Raw);
    if (!d) return Fail(d.error());
    held = std::make_shared<objectStream>();
    held->data = std::move(*d);
    // The kept streams together stay within one document ceiling: past it the older ones are dropped
    // and decoded again when asked for, within the document's inflate budget.
    if (decodedBytes_ + held->data.size() > kPDFStreamCeiling) {
      decoded_.clear();
      decodedBytes_ = 0;
    }
    decodedBytes_ += held->data.size();
    decoded_.emplace(container, held);
  }
  const std::string_view data = held->data;
  const std::int64_t n = numberOr(stream.Dict, "N", 0);
  const std::int64_t first = numberOr(stream.Dict, "First", 0);
  if (first < 0) return Fail(NotRewritable("%w: object stream %d has a negative /First", container));
  // Also ensures that /First lies within the data, which the subtraction and the sum further down
  // depend on.
  if (index >= n || static_cast<std::uint64_t>(first) > data.size()) {
    return Fail(NotRewritable("%w: object stream %d has no entry %d", container, index));
  }
  // An index read from an eight-byte field can turn negative when stored as a signed number.
  if (index < 0) return pdfValue::Null();
  // Limiting the header to the bytes before /First keeps the number pairs from being read out of
  // the object bodies.
  const std::string_view header = data.substr(0, static_cast<std::size_t>(first));
  // The header is parsed only as far as needed. After a call for index 0 one offset is held, so a
  // call for index 2 reads the pairs for 1 and 2 and goes on from headerRead.
  while (held->offsets.size() <= static_cast<std::uint64_t>(index)) {
    const std::string_view rest = header.substr(std::min(held->headerRead, header.size()));
    const auto number = readInteger(skipPDFWhite(rest));
    const auto rel = number ? readInteger(skipPDFWhite(number->rest)) : std::nullopt;
    if (!rel) return Fail(NotRewritable("%w: object stream %d has a malformed header", container));
    if (number->value < 0 || number->value > kMaxPDFObjectNumber) {
      return Fail(NotRewritable("%w: object stream %d names objects outside 0 to %d", container, kMaxPDFObjectNumber));
    }
    // What remains is a tail of the header, so the difference in length is the position just
    // behind the pair.
    held->headerRead = header.size() - rel->rest.size();
    held->offsets.push_back(rel->value);
  }
  const std::int64_t rel = held->offsets[static_cast<std::size_t>(index)];
  // Offsets count from /First. Comparing with the space behind it avoids adding an unchecked
  // number and keeps first + rel within the data.
  if (rel < 0 || static_cast<std::uint64_t>(rel) > data.size() - static_cast<std::size_t>(first)) {
    return Fail(NotRewritable("%w: object stream %d points past its own body", container));
  }
  auto parsed = parsePDFValue(data.substr(static_cast<std::size_t>(first + rel)));
  if (!parsed) return Fail(parsed.error());
  return std::move(parsed->value);
}

// Applies the filters in the order listed, then the predictor. A stream without a filter is copied
// as it stands and does not touch the inflate budget.
Result<std::string> pdfDocument::decodeStream(const pdfDict& dict, std::string_view raw) {
  std::vector<std::string> filters;
  if (const pdfValue* f = dict.Find("Filter")) {
    if (f->is(pdfKind::pdfName)) {
      filters.push_back(f->text());
    } else if (f->is(pdfKind::pdfArray)) {
      for (const pdfValue& m : f->array()) {
        if (m.is(pdfKind::pdfName)) filters.push_back(m.text());
      }
    }
  }
  std::string data(raw);
  for (const std::string& name : filters) {
    if (name != "FlateDecode" && name != "Fl") {
      return Fail(NotRewritable("%w: stream filter %q is not one this driver decodes", name));
    }
    // The budget runs over the life of the document, so decoding a dropped object stream again
    // counts again. It is tested before the work, to refuse once it is used up, and after it, to
    // catch the stream that crosses it.
    if (inflated_ >= kPDFInflateBudget) return Fail(overBudget());
    auto inflated = inflate(data);
    if (!inflated) return Fail(NotRewritable("%w: a stream could not be inflated: %v", inflated.error().Text()));
    inflated_ += inflated->size();
    if (inflated_ > kPDFInflateBudget) return Fail(overBudget());
    data = std::move(*inflated);
  }
  pdfValue parms = pdfValue::Null();
  if (const pdfValue* p = dict.Find("DecodeParms")) parms = *p;
  // Parameters that cannot be resolved do not fail the stream by themselves; an empty value is
  // passed on instead.
  auto resolved = resolve(parms);
  return applyPredictor(std::move(data), resolved ? *resolved : pdfValue{});
}

// Inflates zlib data into a buffer that grows up to the ceiling. Input that stops early yields
// what was produced until then, while invalid data is an error.
Result<std::string> inflate(std::string_view bytes) {
  if (bytes.size() < 2) return Fail(bytes.empty() ? errors::kEOF : errors::kErrUnexpectedEOF);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Fail(errors::New("zlib: cannot start inflating"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  // zlib counts input in a uInt, so longer input is handed over in pieces, and fed records how
  // much has been given.
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max()));
  std::size_t fed = z.avail_in;
  // One byte more than allowed lets the check at the end tell output of exactly the ceiling from
  // output that goes past it.
  constexpr std::size_t kLimit = kPDFStreamCeiling + 1;
  std::string out;
  // The first guess is four times the input but at least 4096: 100 bytes of input start with 4096,
  // 2000 bytes with 8000.
  out.resize(std::min<std::size_t>(kLimit, std::max<std::size_t>(bytes.size() * 4, 4096)));
  std::size_t produced = 0;
  Error failure;
  for (;;) {
    if (produced == out.size()) {
      // A full buffer at the limit ends the loop without an error here; the size check after the
      // loop reports it.
      if (out.size() == kLimit) break;
      out.resize(std::min(kLimit, out.size() * 2));
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(out.size() - produced);
    const uInt before = z.avail_out;
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    // Counted before the return code is looked at, so that bytes delivered by the final call are
    // kept.
    produced += before - z.avail_out;
    if (z.avail_in == 0 && fed < bytes.size()) {
      const std::size_t more = std::min<std::size_t>(bytes.size() - fed, std::numeric_limits<uInt>::max());
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + fed));
      z.avail_in = static_cast<uInt>(more);
      fed += more;
    }
    if (rc == Z_STREAM_END) break;
    // The call that uses up the last input of a cut-off stream may still return Z_OK. The next one
    // can make no progress and returns Z_BUF_ERROR, which ends the loop.
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      // No progress: out of input means the stream was cut short, which counts as its end.
      if (z.avail_in == 0) break;
      continue;
    }
    failure = errors::New(z.msg != nullptr ? std::string("zlib: ") + z.msg : "zlib: invalid data");
    break;
  }
  // Each way out of the loop is a break, so the zlib state is released here before any error is
  // returned.
  inflateEnd(&z);
  if (failure) return Fail(failure);
  if (produced > kPDFStreamCeiling) return Fail(errors::New("the stream inflates past the document ceiling"));
  out.resize(produced);
  return out;
}

// Picks whichever of left, above and upper left is nearest to left + above - upper left, with ties
// going in that order. For 10, 20 and 15 the estimate is 15, the distances are 5, 5 and 0, and the
// result is 15.
std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const int p = int(a) + int(b) - int(c);
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

namespace {

// Restores one row in place from left to right, so the byte one pixel to the left is already
// decoded when it is used. With type 1 and one-byte pixels, 5 3 2 becomes 5 8 10. The previous row
// must be decoded too and hold n bytes.
void undoPNGRow(std::uint8_t type, std::uint8_t* row, const std::uint8_t* previous, std::size_t n, std::size_t pixel) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t left = i >= pixel ? row[i - pixel] : 0;
    const std::uint8_t up = previous[i];
    const std::uint8_t upperLeft = i >= pixel ? previous[i - pixel] : 0;
    switch (type) {
      case 1: row[i] = static_cast<std::uint8_t>(row[i] + left); break;
      case 2: row[i] = static_cast<std::uint8_t>(row[i] + up); break;
      // The mean is taken in int, so 200 and 101 give 150 rather than a wrapped sum. The final
      // addition wraps at 256 as the PNG filters require.
      case 3: row[i] = static_cast<std::uint8_t>(row[i] + (int(left) + int(up)) / 2); break;
      case 4: row[i] = static_cast<std::uint8_t>(row[i] + paeth(left, up, upperLeft)); break;
      // Type 0 means the row was stored unfiltered; an unknown type is treated the same way.
      default: break;
    }
  }
}

// The integer part of a number of at least 1 under key, else fallback.
std::int64_t atLeastOne(const pdfDict& d, std::string_view key, std::int64_t fallback) {
  const std::int64_t v = numberOr(d, key, fallback);
  return v >= 1 ? v : fallback;
}

}  // namespace

Result<std::string> applyPredictor(std::string data, const pdfValue& parms) {
  if (!parms.is(pdfKind::pdfDict)) return data;
  const pdfDict& d = parms.dict();
  const std::int64_t predictor = numberOr(d, "Predictor", 0);
  // 0 and 1 both mean that no prediction was applied. Values above 2 are handled alike, since each
  // PNG row names its own filter in its leading byte.
  if (predictor <= 1) return data;
  if (predictor == 2) return Fail(NotRewritable("%w: the TIFF predictor is not one this driver undoes"));
  const std::int64_t columns = atLeastOne(d, "Columns", 1);
  const std::int64_t colors = atLeastOne(d, "Colors", 1);
  const std::int64_t bits = atLeastOne(d, "BitsPerComponent", 8);
  std::int64_t pixelBits = 0;
  std::int64_t rowBits = 0;
  // A row length that cannot be expressed in 64 bits could not fit any data, so the result is
  // empty, as it is for a row longer than the data.
  if (__builtin_mul_overflow(colors, bits, &pixelBits) || __builtin_mul_overflow(pixelBits, columns, &rowBits) ||
      rowBits > std::numeric_limits<std::int64_t>::max() - 7) {
    return std::string();
  }
  // Rows and pixels are rounded up to whole bytes. Three colours of 8 bits in 5 columns give
  // 15-byte rows and 3-byte pixels; one colour of 1 bit in 10 columns gives 2-byte rows and 1-byte
  // pixels.
  const std::int64_t rowLength = (rowBits + 7) / 8;
  const auto pixel = static_cast<std::size_t>((pixelBits + 7) / 8);
  if (static_cast<std::uint64_t>(rowLength) >= data.size()) return std::string();
  const auto n = static_cast<std::size_t>(rowLength);
  std::string out;
  out.reserve(data.size() / (n + 1) * n);
  // The row above the first one counts as zeros.
  std::string previous(n, '\0');
  // Each stored row is a type byte plus n data bytes, and an incomplete last row is dropped. With
  // n at 15, 40 bytes hold two rows of 16, the last 8 are ignored and 30 bytes come out.
  for (std::size_t at = 0; data.size() - at >= n + 1; at += n + 1) {
    auto* row = reinterpret_cast<std::uint8_t*>(data.data() + at + 1);
    undoPNGRow(static_cast<std::uint8_t>(data[at]), row, reinterpret_cast<const std::uint8_t*>(previous.data()), n,
               pixel);
    out.append(reinterpret_cast<const char*>(row), n);
    previous.assign(reinterpret_cast<const char*>(row), n);
  }
  return out;
}

Result<pdfDict> pdfDocument::catalog() {
  pdfValue root = pdfValue::Null();
  if (const pdfValue* r = trailer.Find("Root")) root = *r;
  auto v = resolve(root);
  if (!v) return Fail(v.error());
  if (!v->is(pdfKind::pdfDict)) return Fail(NotRewritable("%w: the document catalog is not a dictionary"));
  return v->dict();
}

// Returns the object numbers of the pages in document order. A node without /Kids counts as a page
// whatever its /Type says, and cut, if given, tells whether the node limit ended the walk early.
Result<std::vector<std::int64_t>> pdfDocument::pages(bool* cut) {
  if (cut != nullptr) *cut = false;
  auto cat = catalog();
  if (!cat) return Fail(cat.error());
  const pdfValue* tree = cat->Find("Pages");
  if (tree == nullptr) return Fail(NotRewritable("%w: the catalog names no page tree"));
  if (!tree->is(pdfKind::pdfRef)) return Fail(NotRewritable("%w: the page tree is not an indirect object"));
  std::vector<std::int64_t> result;
  std::unordered_set<std::int64_t> visited;
  // Depth first without recursion: children are pushed in reverse so the first is visited first.
  std::vector<std::int64_t> stack{tree->refNumber()};
  while (!stack.empty()) {
    const std::int64_t node = stack.back();
    stack.pop_back();
    // A node met again is skipped, which ends loops in the tree and lists a page once even if two
    // parents name it.
    if (visited.count(node) != 0) continue;
    if (visited.size() >= kMaxPageTreeNodes) {
      // Every further node would be skipped as well.
      if (cut != nullptr) *cut = true;
      break;
    }
    visited.insert(node);
    auto dict = dictValueAt(node);
    if (!dict) return Fail(dict.error());
    const pdfValue* kids = dict->dict().Find("Kids");
    if (kids == nullptr) {
      result.push_back(node);
      continue;
    }
    auto list = resolve(*kids);
    if (!list) return Fail(list.error());
    if (!list->is(pdfKind::pdfArray)) return Fail(NotRewritable("%w: /Kids is not an array"));
    const auto& members = list->array();
    // Pages are identified by object number, so a member written directly into the array has no
    // identity to return and fails the whole walk.
    for (const pdfValue& m : members) {
      if (!m.is(pdfKind::pdfRef)) return Fail(NotRewritable("%w: a page tree entry is not an indirect object"));
    }
    for (const pdfValue& m : std::views::reverse(members)) stack.push_back(m.refNumber());
  }
  // Reached with an empty list if, for example, the root's /Kids is an empty array.
  if (result.empty()) return Fail(NotRewritable("%w: the document has no pages"));
  return result;
}

Result<pdfDict> pdfDocument::dictAt(std::int64_t number) {
  auto v = dictValueAt(number);
  if (!v) return Fail(v.error());
  return v->dict();
}

Result<pdfValue> pdfDocument::dictValueAt(std::int64_t number) {
  auto v = object(number);
  if (!v) return Fail(v.error());
  // A stream does not pass as a dictionary here, although it carries one.
  if (!v->is(pdfKind::pdfDict)) return Fail(NotRewritable("%w: object %d is not a dictionary", number));
  return v;
}

// Looks for the key in the page itself and then upwards through /Parent, so the nearest value
// wins. A key found nowhere gives a default value rather than an error, and callers have to check
// its kind.
Result<pdfValue> pdfDocument::inherited(std::int64_t page, std::string_view key) {
  std::unordered_set<std::int64_t> seen;
  std::int64_t current = page;
  // The set of visited nodes ends a /Parent chain that loops, and object number 0 ends it too.
  while (current != 0 && seen.count(current) == 0) {
    seen.insert(current);
    auto dict = dictValueAt(current);
    if (!dict) return Fail(dict.error());
    if (const pdfValue* v = dict->dict().Find(key)) return resolve(*v);
    const pdfValue* parent = dict->dict().Find("Parent");
    if (parent == nullptr || !parent->is(pdfKind::pdfRef)) break;
    current = parent->refNumber();
  }
  return pdfValue{};
}

Result<pdfRect> pdfDocument::mediaBox(std::int64_t page) {
  auto v = inherited(page, "MediaBox");
  if (!v) return Fail(v.error());
  return rectangleOf(*v, "MediaBox");
}

Result<pdfRect> pdfDocument::rectangleOf(const pdfValue& value, std::string_view key) {
  if (!value.is(pdfKind::pdfArray) || value.array().size() != 4) {
    return Fail(NotRewritable("%w: /%s is not a rectangle", std::string(key)));
  }
  double n[4];
  for (std::size_t i = 0; i < 4; ++i) {
    // Each of the four members may itself be a reference.
    auto m = resolve(value.array()[i]);
    if (!m) return Fail(m.error());
    if (!m->is(pdfKind::pdfNumber)) {
      return Fail(NotRewritable("%w: /%s carries something that is not a number", std::string(key)));
    }
    n[i] = m->number();
  }
  // The corners may come in either order: 612 792 0 0 becomes left 0, bottom 0, right 612, top
  // 792.
  const pdfRect r{std::min(n[0], n[2]), std::min(n[1], n[3]), std::max(n[0], n[2]), std::max(n[1], n[3])};
  // The negated form also rejects a difference that is not a number, which a plain <= 0 would let
  // through.
  if (!(r.right - r.left > 0) || !(r.top - r.bottom > 0)) {
    return Fail(NotRewritable("%w: /%s has no area", std::string(key)));
  }
  return r;
}

Result<int> pdfDocument::rotation(std::int64_t page) {
  auto v = inherited(page, "Rotate");
  if (!v) return Fail(v.error());
  if (!v->is(pdfKind::pdfNumber)) return 0;
  // Brings the angle to 0, 90, 180 or 270: -90 leaves a remainder of -90 and becomes 270, 450
  // becomes 90, and 135 is cut down to 90.
  std::int64_t r = intPart(v->number()) % 360;
  if (r < 0) r += 360;
  return static_cast<int>(r / 90 * 90);
}

// References are not followed, so a member given as one fails like any other non-number. An absent
// key is an error as well, which readCrossReferenceStream uses to fall back from /Index to /Size.
Result<std::vector<std::int64_t>> intArrayFrom(const pdfDict& dict, std::string_view key) {
  const pdfValue* v = dict.Find(key);
  if (v == nullptr) return Fail(NotRewritable("%w: /%s is absent", std::string(key)));
  if (!v->is(pdfKind::pdfArray)) return Fail(NotRewritable("%w: /%s is not an array", std::string(key)));
  std::vector<std::int64_t> out;
  out.reserve(v->array().size());
  for (const pdfValue& m : v->array()) {
    if (!m.is(pdfKind::pdfNumber)) {
      return Fail(NotRewritable("%w: /%s carries something that is not a number", std::string(key)));
    }
    out.push_back(intPart(m.number()));
  }
  return out;
}

}  // namespace veltrano::devices::printer
