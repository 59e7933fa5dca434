/*
 * Grows a PDF by appending: appendPDFUpdate reads the input, copies its bytes, writes the objects
 * in ascending number order and closes with a cross-reference section whose /Prev points at the
 * section that was newest before. Each object's number, offset and generation are noted as it is
 * written, and one of two section writers turns those notes into either a classic table or a
 * cross-reference stream. Ascending order is what the subsections and the duplicate check both
 * rest on. Offsets count from the start of the whole output, so nothing may be inserted ahead of
 * an object once its offset is noted.
 */
#include "devices/printer/pdf_update.h"

#include <algorithm>

#include "base/format.h"
#include "base/strconv.h"
#include "devices/printer/errors.h"

namespace veltrano::devices::printer {

namespace {

struct run {
  std::int64_t first;
  std::int64_t count;
};

// Consecutive numbers form one subsection.
std::vector<run> runsOf(const std::vector<std::int64_t>& sorted) {
  std::vector<run> runs;
  for (const std::int64_t n : sorted) {
    // Needs ascending input without duplicates: 7, 8, 12 give {7, 2} and {12, 1}, since 8 equals 7
    // + 1 but 12 is not 7 + 2. A repeated number would open a second run over the same object.
    if (!runs.empty() && n == runs.back().first + runs.back().count) {
      ++runs.back().count;
    } else {
      runs.push_back({n, 1});
    }
  }
  return runs;
}

// Passes the digits made from the integer beside the double, because a double holds whole numbers
// exactly only up to 2^53.
pdfValue wholeNumber(std::int64_t n) { return pdfValue::Number(static_cast<double>(n), strconv::FormatInt(n)); }

// Where each object of the update was written and the generation it carries.
struct written {
  // Parallel lists: index i means the same object in all three, in ascending order of number as
  // runsOf needs.
  std::vector<std::int64_t> numbers;
  std::vector<std::int64_t> offsets;
  std::vector<std::int64_t> generations;
};

void writeClassicSection(std::string& out, const written& objects, std::int64_t size, std::int64_t previous,
                         const pdfDict& carried) {
  out += "xref\n";
  std::size_t i = 0;
  // The index i runs on across the subsections, so the entries are used up in exactly the order
  // runsOf grouped them.
  for (const run& r : runsOf(objects.numbers)) {
    out += Sprintf("%d %d\n", r.first, r.count);
    for (std::int64_t k = 0; k < r.count; ++k, ++i) {
      // Every entry must be 20 bytes, the space before the line feed included, because readers
      // find entries by multiplying. Ten digits, five digits, the letter, three spaces and the
      // line feed make 20; a generation of at most 65535 fits its five columns.
      out += Sprintf("%010d %05d n \n", objects.offsets[i], objects.generations[i]);
    }
  }
  // Works on a clone because carried belongs to the caller. /Size and /Prev are set last and so
  // follow the carried keys in the output.
  pdfDict t = carried.Clone();
  t.Set("Size", wholeNumber(size));
  t.Set("Prev", wholeNumber(previous));
  out += "trailer";
  writeValueTo(out, pdfValue::Dict(std::move(t)));
  out += "\n";
}

// Takes the lists by value because it adds an entry for the stream itself. The caller must not
// have written anything after sectionOffset, which is where the stream's own "obj" line has to
// start.
void writeCrossReferenceStream(std::string& out, written objects, std::int64_t size, std::int64_t previous,
                               std::int64_t sectionOffset, const pdfDict& carried) {
  // The stream itself is the object numbered size; it sorts last, every update number being below it.
  objects.numbers.push_back(size);
  objects.offsets.push_back(sectionOffset);
  objects.generations.push_back(0);
  std::vector<pdfValue> index;
  for (const run& r : runsOf(objects.numbers)) {
    index.push_back(wholeNumber(r.first));
    index.push_back(wholeNumber(r.count));
  }
  std::string rows;
  rows.reserve(objects.numbers.size() * 7);
  for (std::size_t i = 0; i < objects.offsets.size(); ++i) {
    // The narrowing loses nothing: the caller refuses a section offset past 32 bits, and the
    // objects lie before the section. Generations were checked against 65535.
    const auto o = static_cast<std::uint32_t>(objects.offsets[i]);
    const auto g = static_cast<std::uint16_t>(objects.generations[i]);
    // One row is a type byte of 1 (object in use), four offset bytes and two generation bytes,
    // highest byte first. Offset 1000 with generation 0 becomes 01 00 00 03 E8 00 00.
    const char row[7] = {1,
                         static_cast<char>(o >> 24),
                         static_cast<char>(o >> 16),
                         static_cast<char>(o >> 8),
                         static_cast<char>(o),
                         static_cast<char>(g >> 8),
                         static_cast<char>(g)};
    rows.append(row, 7);
  }
  pdfDict d = carried.Clone();
  d.Set("Type", pdfValue::Name("XRef"));
  // One more than size, because the stream itself uses the number size: with size 15 the stream is
  // object 15 and /Size is 16.
  d.Set("Size", wholeNumber(size + 1));
  d.Set("Index", pdfValue::Array(std::move(index)));
  d.Set("W", pdfValue::Array({wholeNumber(1), wholeNumber(4), wholeNumber(2)}));
  d.Set("Prev", wholeNumber(previous));
  // Must be set before rows is moved into the stream below. The rows go out unfiltered, so this is
  // simply seven bytes per entry.
  d.Set("Length", wholeNumber(static_cast<std::int64_t>(rows.size())));
  out += strconv::FormatInt(size);
  out += " 0 obj\n";
  writeValueTo(out, pdfValue::Stream(pdfStream::Owning(std::move(d), std::move(rows))));
  out += "\nendobj\n";
}

}  // namespace

std::int64_t nextObjectNumber(const pdfDocument& document) {
  std::int64_t next = 1;
  // The upper bound lies just under 2^63, so the cast to a 64-bit integer stays defined. A
  // missing, non-numeric or out-of-range /Size leaves next at 1 and the entries decide.
  if (const pdfValue* size = document.trailer.Find("Size");
      size != nullptr && size->is(pdfKind::pdfNumber) && size->number() > 1 && size->number() < 9.2e18) {
    next = static_cast<std::int64_t>(size->number());
  }
  for (const auto& [n, entry] : document.entries) {
    // An entry can lie beyond what /Size admits: /Size 5 with an entry for object 9 gives 10. The
    // first test keeps n + 1 from overflowing.
    if (n < std::numeric_limits<std::int64_t>::max() && n + 1 > next) next = n + 1;
  }
  return next;
}

Error refuseEncrypted(const pdfDocument& document) {
  // The key's presence alone decides; its value is not looked at. An empty Error means the
  // document may be rewritten.
  if (document.trailer.Find("Encrypt") == nullptr) return {};
  return errors::Errorf("%w: the document is encrypted, and what a rewrite adds would not decrypt",
                        kErrNotRewritablePDF);
}

pdfDict carriedTrailerKeys(const pdfDocument& document) {
  pdfDict carried;
  // /Size and /Prev are left to the section writers, which set their own. Keys that describe an
  // old cross-reference stream, such as /W and /Index, must not be carried, since they would
  // misdescribe the new section.
  for (const char* key : {"Root", "Encrypt", "Info", "ID"}) {
    if (const pdfValue* v = document.trailer.Find(key)) carried.Set(key, *v);
  }
  return carried;
}

Result<std::string> appendPDFUpdate(std::string_view bytes, const std::vector<pdfIndirect>& objects) {
  auto document = readPDF(bytes);
  // Reading comes before the check for an empty list, so unreadable input fails even when there is
  // nothing to add.
  if (!document) return Fail(document.error());
  if (objects.empty()) return std::string(bytes);

  // Sorting pointers leaves the caller's vector in its order and avoids copying the values.
  std::vector<const pdfIndirect*> sorted;
  sorted.reserve(objects.size());
  for (const pdfIndirect& o : objects) sorted.push_back(&o);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const pdfIndirect* a, const pdfIndirect* b) { return a->Number < b->Number; });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Object 0 is reserved as the head of the free list, so usable numbers start at 1.
    if (sorted[i]->Number < 1) {
      return Fail(errors::Errorf("%w: an update cannot hold object %d", kErrNotRewritablePDF, sorted[i]->Number));
    }
    // Equal numbers are neighbours after the sort, so comparing with the previous one finds every
    // duplicate.
    if (i > 0 && sorted[i]->Number == sorted[i - 1]->Number) {
      return Fail(errors::Errorf("%w: the update holds object %d twice", kErrNotRewritablePDF, sorted[i]->Number));
    }
  }

  std::string out;
  out.reserve(bytes.size() + 1 + objects.size() * 256 + 512);
  out.append(bytes);
  // Without this, input ending in "%%EOF" would run straight into the first object's number. It
  // has to happen before any offset is noted.
  if (out.back() != '\n') out += '\n';
  written objectsWritten;
  std::string scratch;
  for (const pdfIndirect* o : sorted) {
    // A replacement keeps the generation its number has, or readers would keep the object it replaces.
    const std::int64_t generation = document->generationOf(o->Number);
    // 65535 is the most that two bytes of a stream row can hold, and the same limit is applied to
    // the classic table.
    if (generation < 0 || generation > 65535) {
      return Fail(errors::Errorf("%w: object %d has generation %d, which no cross-reference entry can carry",
                                 kErrNotRewritablePDF, o->Number, generation));
    }
    objectsWritten.numbers.push_back(o->Number);
    // Noted before the object is appended, so it points at the first digit of its "obj" line.
    objectsWritten.offsets.push_back(static_cast<std::int64_t>(out.size()));
    objectsWritten.generations.push_back(generation);
    scratch.clear();
    scratch += strconv::FormatInt(o->Number);
    scratch += ' ';
    scratch += strconv::FormatInt(generation);
    scratch += " obj\n";
    writeValueTo(scratch, o->Value);
    scratch += "\nendobj\n";
    out += scratch;
  }
  // Covers both the old file and the update: a file whose next number is 12 gives 13 when object
  // 12 is added, but stays at 12 when only object 7 is replaced.
  const std::int64_t size = std::max(nextObjectNumber(*document), sorted.back()->Number + 1);
  const auto sectionOffset = static_cast<std::int64_t>(out.size());
  const pdfDict carried = carriedTrailerKeys(*document);
  if (document->xrefIsStream) {
    // Rows carry 4-byte offsets.
    if (sectionOffset > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      // Testing the section's offset is enough, as every object of the update starts before it.
      return Fail(errors::Errorf("%w: a file of 4 GiB or more cannot take a cross-reference stream update",
                                 kErrNotRewritablePDF));
    }
    // The old startxref becomes /Prev, through which readers reach the objects this update does
    // not hold.
    writeCrossReferenceStream(out, std::move(objectsWritten), size, document->startxref, sectionOffset, carried);
  } else {
    writeClassicSection(out, objectsWritten, size, document->startxref, carried);
  }
  out += "startxref\n";
  out += strconv::FormatInt(sectionOffset);
  out += "\n%%EOF\n";
  return out;
}

}  // namespace veltrano::devices::printer
