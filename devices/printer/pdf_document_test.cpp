/*
 * Builds small PDF files in memory, opens them with the reader and compares the written form of
 * the objects, or the exact text of the refusal, with what is expected. The builders append object
 * bodies first, noting their byte offsets, then a cross-reference section that uses those offsets,
 * then startxref, so bytes added to a finished file must go after whatever an offset points at.
 * Two helpers turn values and errors into plain strings, which lets the tables of cases compare
 * success and failure alike. The larger tests drive the reader to its limits on sections, nesting,
 * nodes, object numbers, memory and inflated bytes.
 */
#include "devices/printer/pdf_document.h"

#include <deque>
#include <functional>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "devices/printer/errors.h"
#include "devices/printer/fit.h"
#include "devices/printer/pdf_testing.h"

namespace veltrano::devices::printer {
namespace {

using namespace std::string_literals;
using testing::ClassicPDF;
using testing::Deflate;
using testing::Open;
using testing::PageObjects;
using testing::Qpdf;
using testing::Written;

// Detail cuts this off, so the expected texts in the tests hold just the part that differs from
// one refusal to the next.
const std::string kPrefix = "printer: not a PDF this driver can rewrite: ";

// Checks the error's kind as well as its text: an error of another kind fails the test here but
// still returns, so the caller's comparison runs too. A text without the prefix comes back whole,
// which makes the mismatch readable.
std::string Detail(const Error& err) {
  EXPECT_TRUE(errors::Is(err, kErrNotRewritablePDF)) << err.Text();
  const std::string text = err.Text();
  return text.rfind(kPrefix, 0) == 0 ? text.substr(kPrefix.size()) : text;
}

// Folds both outcomes into one string, so a single comparison can expect a value or a refusal. An
// object without an entry is a success and reads as "null", which is distinct from the "error: "
// form.
std::string ObjectText(pdfDocument& doc, std::int64_t n) {
  auto v = doc.object(n);
  if (!v) return "error: " + Detail(v.error());
  return Written(*v);
}

// Covers what is settled before any object is read: the header, the search for the last startxref
// near the end of the file, and the offset it gives. A missing and a negative offset are refused
// with the same text.
TEST(PDFReader, HeaderAndStartxref) {
  EXPECT_EQ(Detail(readPDF("%PDF-1.").error()), "the first bytes are not a PDF header");
  EXPECT_EQ(Detail(readPDF("%PDX-1.4 and more").error()), "the first bytes are not a PDF header");
  EXPECT_EQ(Detail(readPDF("%PDF-1.4").error()), "the file names no cross-reference section");
  EXPECT_EQ(Detail(readPDF("%PDF-1.4\nstartxref\n-5\n%%EOF").error()), "the file names no cross-reference section");
  EXPECT_EQ(Detail(readPDF("%PDF-1.4\nstartxref\n3\n%%EOF").error()), "no object begins at the offset the table names");

  // The later of two startxref keywords names the section; the first points at garbage.
  std::string doc = ClassicPDF(PageObjects({"0 0 m"}));
  // The false startxref is spliced in after the table, so every offset in the file stays right and
  // the test turns on which keyword is taken.
  const std::size_t at = doc.rfind("startxref");
  const std::string good = doc.substr(at);
  doc = doc.substr(0, at) + "startxref\n2\n%%EOF\n" + good;
  auto opened = readPDF(doc);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->pages()->size(), 1u);

  // Only the last 2048 bytes are searched.
  std::string far = ClassicPDF(PageObjects({"0 0 m"}));
  // As many spaces as the search window is long push the whole keyword out of reach, although the
  // file is otherwise well formed.
  far += std::string(2048, ' ');
  EXPECT_EQ(Detail(readPDF(far).error()), "the file names no cross-reference section");
  EXPECT_EQ(Detail(readPDF("").error()), "the first bytes are not a PDF header");
}

TEST(PDFReader, SectionChain) {
  const std::string base = ClassicPDF({{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, "(old two)"}, {3, "(old three)"}});
  // Ten characters skip the nine letters of startxref and the line break after it; stoul then
  // stops at the end of the digits.
  const std::size_t baseXref = std::stoul(base.substr(base.rfind("startxref") + 10));

  // A newer section that marks 2 free and replaces 3: the older 2 stays visible, 3 is the newer one.
  std::string updated = base;
  const std::size_t three = updated.size();
  updated += "3 0 obj\n(new three)\nendobj\n";
  const std::size_t xref = updated.size();
  // The subsection header "2 2" covers objects 2 and 3, so the free row belongs to 2 and the
  // in-use row to 3. The free row records nothing, which is why the older entry for 2 is still
  // found through /Prev.
  updated += Sprintf("xref\n2 2\n0000000000 00001 f \n%010d 00000 n \ntrailer\n<</Size 4/Root 1 0 R/Prev %d>>\n", three,
                     baseXref);
  updated += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  pdfDocument doc = Open(updated);
  EXPECT_EQ(ObjectText(doc, 2), "(old two)");
  EXPECT_EQ(ObjectText(doc, 3), "(new three)");
  EXPECT_EQ(ObjectText(doc, 9), "null");
  EXPECT_FALSE(doc.xrefIsStream);
  EXPECT_EQ(doc.startxref, static_cast<std::int64_t>(xref));

  // /Prev to itself, and to garbage: the chain ends, the newest section stays readable.
  for (const std::string& prev : {std::string("self"), std::string("5")}) {
    std::string b = base;
    const std::size_t o = b.size();
    b += "4 0 obj\n(four)\nendobj\n";
    const std::size_t x = b.size();
    // The table lists object 4 alone. Object 2 is known just to the base table, which neither
    // /Prev value reaches, so it must read as null while 4 still reads.
    b += Sprintf("xref\n4 1\n%010d 00000 n \ntrailer\n<</Size 5/Root 1 0 R/Prev %d>>\nstartxref\n%d\n%%%%EOF\n", o,
                 prev == "self" ? x : 5, x);
    pdfDocument d = Open(b);
    EXPECT_EQ(ObjectText(d, 4), "(four)") << prev;
    EXPECT_EQ(ObjectText(d, 2), "null") << prev;
  }

  // The first section's failure is fatal.
  std::string broken = base;
  // The replacement has the same length, so no offset moves. After the last entry the reader meets
  // a word that is not "trailer", takes it for the start of another subsection and finds no number
  // there.
  broken.replace(broken.rfind("trailer"), 7, "trailex");
  EXPECT_EQ(Detail(readPDF(broken).error()), "a cross-reference subsection has no first object number");
}

TEST(PDFReader, AtMost256SectionsAreVisited) {
  // 300 sections, each adding object 100 + k and naming the one before through /Prev.
  std::string b = "%PDF-1.4\n";
  // A negative value means that no section has been written yet, so the oldest one gets no /Prev
  // and ends the chain.
  std::int64_t prev = -1;
  for (int k = 1; k <= 300; ++k) {
    const std::size_t at = b.size();
    b += Sprintf("%d 0 obj\n(section %d)\nendobj\n", 100 + k, k);
    const std::size_t xref = b.size();
    b += Sprintf("xref\n%d 1\n%010d 00000 n \ntrailer\n<</Root 1 0 R", 100 + k, at);
    if (prev >= 0) b += Sprintf("/Prev %d", prev);
    b += ">>\n";
    prev = static_cast<std::int64_t>(xref);
  }
  b += Sprintf("startxref\n%d\n%%%%EOF\n", prev);
  pdfDocument doc = Open(b);
  // Reading starts at section 300 and goes back 256 sections, the last being 300 - 255 = 45.
  // Object 145 is therefore the oldest one seen, and object 144, listed in section 44, has no
  // entry.
  EXPECT_EQ(ObjectText(doc, 400), "(section 300)");
  EXPECT_EQ(ObjectText(doc, 145), "(section 45)");
  EXPECT_EQ(ObjectText(doc, 144), "null");
}

TEST(PDFReader, ClassicTableErrors) {
  // The fixed 29 is the offset of "xref": 9 bytes of header line, 8 of "1 0 obj", 5 of the empty
  // dictionary and 7 of "endobj", line breaks included. Object 1 begins at 9. A change to the text
  // before the table must change both numbers.
  const auto withTable = [](const std::string& table) {
    return "%PDF-1.4\n1 0 obj\n<<>>\nendobj\nxref\n" + table + "\nstartxref\n29\n%%EOF\n";
  };
  // Each table stops one step later than the one before: the trailer's type, a subsection's first
  // number, its length, then an entry's offset and generation. When a field is missing, the next
  // word met is startxref, which is no number.
  const std::pair<std::string, std::string> cases[] = {
      {"trailer\n[1]", "the trailer is not a dictionary"},
      {"x 1", "a cross-reference subsection has no first object number"},
      {"0 y", "a cross-reference subsection has no length"},
      {"0 1\n", "a cross-reference entry has no offset"},
      {"0 1\n0000000009", "a cross-reference entry has no generation"},
      {"1 1\n9 0 n trailer <<>>", "no cross-reference section names a /Root"},
  };
  for (const auto& [table, want] : cases) EXPECT_EQ(Detail(readPDF(withTable(table)).error()), want) << table;
  // The file ends inside an entry; its startxref stands before the table.
  EXPECT_EQ(Detail(readPDF("%PDF-1.4\nstartxref 22\nxref\n0 1\n0000000009 00000 ").error()),
            "a cross-reference entry has no kind");
  // Entries separated by any white space, not only 20-byte lines.
  pdfDocument doc = Open(withTable("1 1 9 0 n trailer <</Root 1 0 R>>"));
  EXPECT_EQ(ObjectText(doc, 1), "<<>>");
}

// A file whose newest section is a cross-reference stream with the given /W and rows; objects are
// (number, body) written before it.
std::string StreamSectionPDF(const std::vector<std::pair<int, std::string>>& objects, const std::string& dictExtra,
                             const std::function<std::string(const std::vector<std::size_t>&)>& rows) {
  std::string out = "%PDF-1.5\n";
  std::vector<std::size_t> offsets;
  for (const auto& [n, body] : objects) {
    // Taken before the body is appended, so it points at the object's number. The callback finds
    // offsets by position in the list, not by object number: o[0] is the first object given,
    // whatever its number.
    offsets.push_back(out.size());
    out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  const std::string data = Deflate(rows(offsets));
  // The section is itself an object, and startxref points at it. The caller's extra keys, such as
  // /W, /Size and /Index, go into the same dictionary, so leaving one out there tests its absence.
  out += "99 0 obj\n<</Type/XRef/Root 1 0 R/Filter/FlateDecode/Length " + std::to_string(data.size()) + dictExtra +
         ">>stream\n" + data + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Writes the most significant byte first, as cross-reference stream fields are stored. With v =
// 300 and width 2 it gives 0x01 0x2C. Higher bytes that do not fit the width are dropped, so the
// caller must choose one wide enough.
std::string BigEndian(std::uint64_t v, int width) {
  std::string s;
  for (int i = width - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

TEST(PDFReader, CrossReferenceStreams) {
  const std::vector<std::pair<int, std::string>> objects = {{1, "<</Pages 2 0 R>>"}, {2, "(two)"}};
  // /W [0 2 0] without /Index: every row is type 1 with a two-byte offset, objects 0 to /Size - 1.
  pdfDocument doc = Open(StreamSectionPDF(objects, "/W[0 2 0]/Size 3", [](const std::vector<std::size_t>& o) {
    return BigEndian(0, 2) + BigEndian(o[0], 2) + BigEndian(o[1], 2);
  }));
  EXPECT_TRUE(doc.xrefIsStream);
  EXPECT_EQ(ObjectText(doc, 2), "(two)");

  // /Index with an unpaired last number, a type 0 row, and bytes past the three widths skipped.
  doc = Open(StreamSectionPDF(objects, "/W[1 2 1 1]/Index[0 3 7]/Size 3", [](const std::vector<std::size_t>& o) {
    // Each row is five bytes: type, two of offset, one of generation and one surplus byte. The s
    // suffix is needed because the literals contain zero bytes, at which a plain C string would
    // end.
    return "\x00\x00\x00\x00\x00"s + "\x01"s + BigEndian(o[0], 2) + "\x00\xAA"s + "\x01"s + BigEndian(o[1], 2) +
           "\x00\xBB"s;
  }));
  EXPECT_EQ(ObjectText(doc, 1), "<</Pages 2 0 R>>");
  EXPECT_EQ(ObjectText(doc, 2), "(two)");
  // A type 0 row leaves no entry at all, rather than one marked as free.
  EXPECT_EQ(doc.entries.count(0), 0u);

  // Yields exactly one row of four bytes. That fits /W[1 2 1] with /Size 1, so the case with /Size
  // 2 runs out of data at its second row.
  const auto rows = [](const std::vector<std::size_t>& o) { return "\x01"s + BigEndian(o[0], 2) + "\x00"s; };
  const std::pair<std::string, std::string> cases[] = {
      {"/W[1 2]/Size 1", "a cross-reference stream without a usable /W"},
      {"/W 5/Size 1", "a cross-reference stream without a usable /W"},
      {"/W[1 2 1]", "a cross-reference stream without /Size"},
      {"/W[0 0 0]/Size 1", "a cross-reference stream with zero-width rows"},
      {"/W[1 2 1]/Size 2", "a cross-reference stream ends inside its table"},
      {"/W[1 -2 1]/Size 1", "a cross-reference stream field is -2 bytes wide"},
      {"/W[1 9 1]/Size 1", "a cross-reference stream field is 9 bytes wide"},
  };
  for (const auto& [extra, want] : cases) {
    EXPECT_EQ(Detail(readPDF(StreamSectionPDF(objects, extra, rows)).error()), want) << extra;
  }
  // Offset 9 holds a well-formed object, but a plain dictionary: the refusal concerns what the
  // object is, not whether it can be read.
  EXPECT_EQ(Detail(readPDF("%PDF-1.5\n1 0 obj\n<<>>\nendobj\nstartxref\n9\n%%EOF\n").error()),
            "the cross-reference section is neither a table nor a stream");
}

// Objects 3, 4 and 5 carry the name of the section that lists them, so the text that comes back
// tells which section won. Object 3 is in all three sections, 4 in two and 5 in the oldest alone.
TEST(PDFReader, HybridFileReadsTableThenItsStreamThenPrev) {
  // Oldest: a classic table with objects 3, 4, 5 as "prev".
  std::string b = ClassicPDF({{1, "<</Pages 2 0 R>>"}, {3, "(prev 3)"}, {4, "(prev 4)"}, {5, "(prev 5)"}});
  const std::size_t prev = std::stoul(b.substr(b.rfind("startxref") + 10));
  // A cross-reference stream listing 3 and 4 as "stream".
  const std::size_t s3 = b.size();
  b += "3 0 obj\n(stream 3)\nendobj\n";
  const std::size_t s4 = b.size();
  b += "4 0 obj\n(stream 4)\nendobj\n";
  // Two rows of 1 + 4 + 1 bytes, stored without a filter, make the /Length 12 that shows up in the
  // merged trailer below.
  const std::string rows = "\x01"s + BigEndian(s3, 4) + "\x00"s + "\x01"s + BigEndian(s4, 4) + "\x00"s;
  const std::size_t stm = b.size();
  b += "20 0 obj\n<</Type/XRef/Size 21/W[1 4 1]/Index[3 2]/Length " + std::to_string(rows.size()) + ">>stream\n" +
       rows + "\nendstream\nendobj\n";
  // Newest: the table listing 3 as "table", naming the stream and the oldest table.
  const std::size_t t3 = b.size();
  b += "3 0 obj\n(table 3)\nendobj\n";
  const std::size_t xref = b.size();
  b += Sprintf(
      "xref\n3 1\n%010d 00000 n \ntrailer\n<</Size 21/Root 1 0 R/Prev %d/XRefStm %d>>\nstartxref\n%d\n%%%%EOF\n", t3,
      prev, stm, xref);
  pdfDocument doc = Open(b);
  // The newest section decides this flag; the stream reached through /XRefStm does not change it.
  EXPECT_FALSE(doc.xrefIsStream);
  EXPECT_EQ(ObjectText(doc, 3), "(table 3)");
  EXPECT_EQ(ObjectText(doc, 4), "(stream 4)");
  EXPECT_EQ(ObjectText(doc, 5), "(prev 5)");
  // The merged trailer keeps each key from the first section that has it, in reading order.
  EXPECT_EQ(Written(pdfValue::Dict(doc.trailer)),
            Sprintf("<</Size 21/Root 1 0 R/Prev %d/XRefStm %d/Type/XRef/W[1 4 1]/Index[3 2]/Length 12>>", prev, stm));
}

TEST(PDFReader, ReferencesAndStreams) {
  // Objects 1..40 chained: 10 -> 11 -> ... -> 40 (40 holds a number).
  std::vector<std::pair<int, std::string>> objects = {{1, "<<>>"}};
  for (int n = 2; n < 40; ++n) objects.emplace_back(n, std::to_string(n + 1) + " 0 R");
  objects.emplace_back(40, "42");
  objects.emplace_back(41, "41 0 R");
  objects.emplace_back(42, "<</Length 42 0 R>>stream\nabc\nendstream");
  // The wrong length sends the reader to the end marker. One line end before endstream is taken as
  // a separator and the other is kept as data, so the result is "ab" with one line end.
  objects.emplace_back(43, "<</Length 99>>stream\r\nab\r\n\r\nendstream");
  objects.emplace_back(44, "<</Length 2>>stream\nab  endstream");
  objects.emplace_back(45, "<</Length 1 0 R>>stream\nab\nendstream");
  // One bracket deeper than the 256 levels the parser accepts.
  objects.emplace_back(47, std::string(257, '[') + std::string(257, ']'));
  // Object 50 has no entry, so the length resolves to null and cannot be used.
  objects.emplace_back(48, "<</Length 50 0 R>>stream\nxyz\nendstream");
  objects.emplace_back(49, "<</Length 2>>stream\nab\nendstream % too close");
  // The length is right, yet the stream must also be closed. This is the last object, so no later
  // endstream can be mistaken for its own.
  objects.emplace_back(60, "<</Length 3>>stream\nabc");
  pdfDocument doc = Open(ClassicPDF(objects));

  auto r = doc.resolve(pdfValue::Ref(10, 0));  // 31 lookups: 10 -> ... -> 40 gives 42
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Written(*r), "42");
  // Starting one object earlier takes 32 lookups, which reaches kMaxReferenceLookups. The chain
  // does end, but the bound counts steps and gives the same refusal as for object 41, which refers
  // to itself.
  EXPECT_EQ(Detail(doc.resolve(pdfValue::Ref(9, 0)).error()), "a reference chain never ends");
  EXPECT_EQ(Detail(doc.resolve(pdfValue::Ref(41, 0)).error()), "a reference chain never ends");
  EXPECT_EQ(Written(*doc.resolve(pdfValue::Name("x"))), "/x");

  // A stream whose /Length is itself, absent or wrong is read by the search for endstream.
  const std::pair<int, std::string> streams[] = {{42, "abc"}, {43, "ab\r\n"}, {44, "ab"},
                                                 {45, "ab"},  {48, "xyz"},    {49, "ab"}};
  for (const auto& [n, want] : streams) {
    auto v = doc.object(n);
    ASSERT_TRUE(v) << n << ": " << v.error().Text();
    ASSERT_EQ(v->kind(), pdfKind::pdfStream) << n;
    EXPECT_EQ(v->stream().Raw, want) << n;
  }
  EXPECT_EQ(ObjectText(doc, 60), "error: a stream is never closed");
  EXPECT_EQ(ObjectText(doc, 47), "error: nesting deeper than 256");
  // A failed read leaves no cache entry.
  EXPECT_EQ(doc.cache.count(47), 0u);
}

// The read of the first stream succeeds despite the chain: where the nesting bound stops a /Length
// from being resolved, that stream falls back on its end marker, and the streams above it can do
// the same.
TEST(PDFReader, ObjectsReadWhileReadingOthersAreBounded) {
  // 100,000 streams, each with its /Length in the next one: reading the first would otherwise recurse
  // through all of them.
  std::vector<std::pair<int, std::string>> objects = {{1, "<<>>"}};
  for (int n = 2; n < 100002; ++n) {
    objects.emplace_back(n, "<</Length " + std::to_string(n + 1) + " 0 R>>stream\nab\nendstream");
  }
  pdfDocument doc = Open(ClassicPDF(objects));
  auto first = doc.object(2);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->stream().Raw, "ab");
  // Deep in the chain the bound is met; the stream there is still read by its end marker.
  doc.cache.clear();
  // Marks 68 objects as being read at this moment, which is more than kMaxObjectNesting. A direct
  // request for object 80 then meets the bound itself and has no end marker to fall back on, so
  // the refusal becomes visible.
  for (int n = 2; n < 70; ++n) doc.resolving.insert(n);
  EXPECT_EQ(ObjectText(doc, 80), "error: object 80 is read through more than 64 other objects");
}

TEST(PDFReader, Inflate) {
  const std::string text(100000, 'x');
  const std::string z = Deflate(text);
  auto whole = inflate(z);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, text);

  // Cut short: the bytes so far, no failure.
  auto cut = inflate(z.substr(0, z.size() / 2));
  // The length is compared before the content because a cut may fall inside a code: how many bytes
  // come out is not fixed, just that there are some and that they begin the original text.
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_GT(cut->size(), 0u);
  EXPECT_EQ(*cut, text.substr(0, cut->size()));

  std::string bad = z;
  // zlib data ends with its checksum, so flipping a bit of the last byte leaves the deflate data
  // whole and lets just the final comparison fail.
  bad.back() = static_cast<char>(bad.back() ^ 1);
  EXPECT_EQ(inflate(bad).error().Text(), "zlib: incorrect data check");
  // The two header bytes, read as one big-endian number, must be a multiple of 31. Here 0x7878 is
  // 30840, which leaves 26.
  EXPECT_EQ(inflate("xx").error().Text(), "zlib: incorrect header check");

  // The ceiling itself is allowed and one byte more is refused, so the two lines fix the
  // comparison at exactly 52428800 bytes.
  EXPECT_TRUE(inflate(Deflate(std::string(kPDFStreamCeiling, '\0'))));
  EXPECT_EQ(inflate(Deflate(std::string(kPDFStreamCeiling + 1, '\0'))).error().Text(),
            "the stream inflates past the document ceiling");

  // Through a document: the filter's failure names its cause.
  const std::string over = Deflate(std::string(kPDFStreamCeiling + 1, '\0'));
  pdfDocument doc = Open(ClassicPDF({{1, "<<>>"}}));
  pdfDict d;
  // The number among the filters is passed over, and Fl is the short name of FlateDecode, so this
  // array acts as a single inflate step.
  d.Set("Filter", pdfValue::Array({pdfValue::Number(3), pdfValue::Name("Fl")}));
  EXPECT_EQ(Detail(doc.decodeStream(d, over).error()),
            "a stream could not be inflated: the stream inflates past the document ceiling");
  EXPECT_EQ(*doc.decodeStream(d, z), text);
  d.Set("Filter", pdfValue::Name("LZWDecode"));
  EXPECT_EQ(Detail(doc.decodeStream(d, z).error()), "stream filter \"LZWDecode\" is not one this driver decodes");
}

// The text must parse, since the result is used without a check.
pdfValue Parms(const std::string& text) { return parsePDFValue(text)->value; }

// Covers the cases that pass data through unchanged, the refused TIFF predictor, rows that are not
// complete, and the arithmetic of the five row filters.
TEST(PDFReader, Predictors) {
  // /Columns 5 with 13 bytes: two rows of type 0, the last byte dropped.
  auto rows = applyPredictor(
      "\x00"
      "abcde"
      "\x00"
      "fghij"
      "z"s,
      Parms("<</Predictor 12/Columns 5>>"));
  // A row is one type byte and five data bytes, so 13 bytes hold two rows of 6 and one left over.
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, "abcdefghij");
  EXPECT_EQ(*applyPredictor("abc", Parms("<</Predictor 1>>")), "abc");
  // Parameters given as an array are not looked into, so the predictor inside has no effect and
  // the data comes back as it was.
  EXPECT_EQ(*applyPredictor("abc", Parms("[<</Predictor 12>>]")), "abc");
  EXPECT_EQ(Detail(applyPredictor("abc", Parms("<</Predictor 2>>")).error()),
            "the TIFF predictor is not one this driver undoes");
  // Three bytes are less than one row of six, so no row is complete and the result is empty rather
  // than a failure.
  EXPECT_EQ(*applyPredictor("\x00"
                            "ab"s,
                            Parms("<</Predictor 10/Columns 5>>")),
            "");
  // The columns are 2 to the 62nd, and four colours make the product 2 to the 64th, which wraps to
  // 0 in 64 bits. The row length must be bounded before it is used, or the row would seem to have
  // no data bytes.
  EXPECT_EQ(*applyPredictor(std::string(64, '\0'), Parms("<</Predictor 10/Columns 4611686018427387904/Colors 4>>")),
            "");

  // Sub, Up, Average (without 8-bit overflow) and Paeth, two-byte pixels.
  const std::string data =
      "\x00"
      "\x0A\x14\xC8\xC8"  // none: 10 20 200 200
      "\x01"
      "\x01\x02\x03\x04"  // sub: 1 2 4 6
      "\x02"
      "\x01\x01\x01\x01"  // up: 2 3 5 7
      "\x03"
      "\x00\x00\x00\x00"  // average: 1 1 3 4
      "\x04"
      "\x01\x01\x01\x01"s;  // paeth
  // Two columns of two one-byte colours make rows of four bytes, and "left" means two bytes back.
  // In the sub row 3 + 1 = 4 and 4 + 2 = 6. In the average row the third byte is (1 + 5) / 2 = 3.
  // In the last row the third byte adds 1 to paeth(2, 3, 1) = 3 and gives 4.
  auto out = applyPredictor(data, Parms("<</Predictor 15/Columns 2/Colors 2/BitsPerComponent 8>>"));
  ASSERT_TRUE(out);
  const std::vector<int> want = {10, 20, 200, 200, 1, 2, 4, 6, 2, 3, 5, 7, 1, 1, 3, 4, 2, 2, 4, 5};
  std::vector<int> got(out->begin(), out->end());
  // char may be signed, in which case 200 arrives as -56; the mask brings it back to 0 to 255.
  for (int& g : got) g &= 0xFF;
  EXPECT_EQ(got, want);
  // Average of left 200 and up 200 is 200, not the wrapped sum's half.
  auto avg = applyPredictor("\x00\xC8\x00\x03\x00\x00"s, Parms("<</Predictor 12/Columns 2>>"));
  ASSERT_TRUE(avg);
  // The first row is 200 and 0. The second is of type 3 with zero data: its first byte is (0 +
  // 200) / 2 = 100 and its second (100 + 0) / 2 = 50. The type byte of the row picks the filter,
  // although /Predictor says 12.
  EXPECT_EQ(static_cast<unsigned char>((*avg)[2]), 100);
  EXPECT_EQ(static_cast<unsigned char>((*avg)[3]), 50);

  EXPECT_EQ(paeth(10, 20, 10), 20);
  EXPECT_EQ(paeth(10, 10, 10), 10);
  EXPECT_EQ(paeth(20, 10, 10), 20);
  // The estimate a + b - c is 5 + 10 - 20 = -5, with distances 10, 15 and 25, so a wins. It can
  // fall below zero, so it must not be computed in an unsigned byte.
  EXPECT_EQ(paeth(5, 10, 20), 5);
  // Here the estimate is -95 and the distances are 195, 100 and 295, so b wins.
  EXPECT_EQ(paeth(100, 5, 200), 5);
}

TEST(PDFReader, PageTreeAndInheritance) {
  // Node 4 sits between the root and page 6 and overrides /Rotate but not /MediaBox. Page 3 is
  // listed twice among the root's kids, and page 8 names a parent that has no entry.
  std::vector<std::pair<int, std::string>> objects = {
      {1, "<</Type/Catalog/Pages 2 0 R>>"},
      {2, "<</Type/Pages/Kids[3 0 R 4 0 R 5 0 R 3 0 R]/Rotate -90/MediaBox[612 792 0 0]>>"},
      {3, "<</Type/Page/Parent 2 0 R>>"},
      {4, "<</Type/Pages/Parent 2 0 R/Kids[6 0 R]/Rotate 450>>"},
      {5, "<</Type/Page/Parent 2 0 R/Rotate 45/MediaBox[0 0 0 792]>>"},
      {6, "<</Type/Page/Parent 4 0 R/CropBox 7 0 R>>"},
      {7, "[0 0 100 100]"},
      {8, "<</Type/Page/Parent 30 0 R>>"},
  };
  pdfDocument doc = Open(ClassicPDF(objects));
  auto pages = doc.pages();
  ASSERT_TRUE(pages) << pages.error().Text();
  // A nested node's pages take its place in the order, and a node already visited is skipped, so
  // the second mention of page 3 adds nothing.
  EXPECT_EQ(*pages, (std::vector<std::int64_t>{3, 6, 5}));
  // Page 3 takes -90 from the root and page 6 takes 450 from node 4, its nearest ancestor with the
  // key. Page 5 has its own 45, which hides the root's value although it gives 0.
  EXPECT_EQ(*doc.rotation(3), 270);
  EXPECT_EQ(*doc.rotation(6), 90);
  EXPECT_EQ(*doc.rotation(5), 0);
  auto box = doc.mediaBox(6);
  ASSERT_TRUE(box);
  // The root's box is written with its corners swapped; the result is put in order so that left
  // and bottom are the smaller values.
  EXPECT_EQ(std::vector<double>({box->left, box->bottom, box->right, box->top}), std::vector<double>({0, 0, 612, 792}));
  EXPECT_EQ(Detail(doc.mediaBox(5).error()), "/MediaBox has no area");
  EXPECT_EQ(Written(*doc.inherited(6, "CropBox")), "[0 0 100 100]");
  EXPECT_TRUE(doc.inherited(6, "Resources")->empty());
  // The search climbs as far as the absent parent, which reads as null. That is a failure, unlike
  // the line above, where the climb ends at the root without finding the key.
  EXPECT_EQ(Detail(doc.inherited(8, "Resources").error()), "object 30 is not a dictionary");

  const std::pair<std::string, std::string> rects[] = {
      {"[1 2 3]", "/Box is not a rectangle"},
      {"[0 0 1 (x)]", "/Box carries something that is not a number"},
      {"[0 0 1 7 0 R]", "/Box carries something that is not a number"},
      {"[0 0 1 9 0 R]", "/Box carries something that is not a number"},
  };
  // Object 7 is an array and object 9 has no entry, so neither reference leads to a number.
  for (const auto& [text, want] : rects) EXPECT_EQ(Detail(doc.rectangleOf(Parms(text), "Box").error()), want) << text;

  // The results are those of bringing the angle into 0 to 359 and then down to a multiple of 90:
  // -45 becomes 315 and gives 270, 450 becomes 90, and 179.9 gives 90. A value that is not a
  // number counts as 0.
  const std::pair<std::string, int> rotations[] = {{"45", 0},    {"100", 90},   {"-90", 270}, {"450", 90},
                                                   {"-45", 270}, {"179.9", 90}, {"(x)", 0},   {"-720", 0}};
  for (const auto& [value, want] : rotations) {
    pdfDocument d = Open(ClassicPDF({{1, "<</Pages 2 0 R>>"}, {2, "<</Rotate " + value + ">>"}}));
    EXPECT_EQ(*d.rotation(2), want) << value;
  }

  // A /Pages node without /Kids is a one-page document.
  pdfDocument single = Open(ClassicPDF({{1, "<</Pages 2 0 R>>"}, {2, "<</Type/Pages>>"}}));
  EXPECT_EQ(*single.pages(), std::vector<std::int64_t>{2});

  // The cases follow the walk from the catalog downward. In the last one the root lists itself;
  // the repeated node is skipped, so the walk ends and finds no page.
  const std::pair<std::vector<std::pair<int, std::string>>, std::string> broken[] = {
      {{{1, "[1]"}}, "the document catalog is not a dictionary"},
      {{{1, "<<>>"}}, "the catalog names no page tree"},
      {{{1, "<</Pages<<>>>>"}}, "the page tree is not an indirect object"},
      {{{1, "<</Pages 2 0 R>>"}, {2, "<</Kids 5>>"}}, "/Kids is not an array"},
      {{{1, "<</Pages 2 0 R>>"}, {2, "<</Kids[<<>>]>>"}}, "a page tree entry is not an indirect object"},
      {{{1, "<</Pages 2 0 R>>"}, {2, "<</Kids[]>>"}}, "the document has no pages"},
      {{{1, "<</Pages 2 0 R>>"}, {2, "<</Kids[2 0 R]>>"}}, "the document has no pages"},
  };
  for (const auto& [objs, want] : broken) {
    pdfDocument d = Open(ClassicPDF(objs));
    EXPECT_EQ(Detail(d.pages().error()), want) << want;
  }
}

TEST(PDFReader, PageTreeVisitsAtMost4096Nodes) {
  std::vector<std::pair<int, std::string>> objects = {{1, "<</Pages 2 0 R>>"}};
  std::string kids;
  for (int n = 3; n < 5003; ++n) {
    kids += std::to_string(n) + " 0 R ";
    objects.emplace_back(n, "<</Type/Page/Parent 2 0 R>>");
  }
  objects.emplace_back(2, "<</Kids[" + kids + "]>>");
  pdfDocument doc = Open(ClassicPDF(objects));
  // The root counts as a node too, which leaves 4096 - 1 pages out of 5000. The cut is not a
  // failure.
  EXPECT_EQ(doc.pages()->size(), 4095u);
}

TEST(PDFReader, ObjectStreams) {
  // Pairs of object number and offset, counted from /First. "(ten)" is five bytes long, so object
  // 11 begins at 5.
  const std::string header = "10 0 11 5 ";
  const std::string body = "(ten)<</Eleven true>>";
  const std::string data = Deflate(header + body);
  std::vector<std::pair<int, std::string>> objects = {
      {1, "<</Pages 2 0 R>>"},
      {5, "<</Type/ObjStm/N 2/First " + std::to_string(header.size()) + "/Filter/FlateDecode/Length " +
              std::to_string(data.size()) + ">>stream\n" + data + "\nendstream"},
      {6, "(not a stream)"},
      {7, "<</N 2/First 50/Length 3>>stream\nabc\nendstream"},
      {8, "<</N 2/First 4/Length 7>>stream\n1 x 2 5\nendstream"},
      {9, "<</N 1/First 4/Length 7>>stream\n1 9 (x)\nendstream"},
      {25, "<</N 1/First -1/Length 7>>stream\n1 9 (x)\nendstream"},
  };
  // A row of seven bytes for /W[1 4 2]: type 2, the number of the containing object stream, and
  // the place within it.
  const auto entry = [](int container, int index) { return "\x02"s + BigEndian(container, 4) + BigEndian(index, 2); };
  std::string b = ClassicPDF(objects);
  // A cross-reference stream as the newest section, with /Prev to the table.
  const std::size_t prev = std::stoul(b.substr(b.rfind("startxref") + 10));
  // The rows serve objects 10 to 18 in order, one for each expected outcome below. Object 15
  // points at 4 + 9 = 13 in a stream of 7 bytes, object 16 asks for a third entry where /N is 2,
  // and object 18 names itself as its container.
  const std::string rows = entry(5, 0) + entry(5, 1) + entry(6, 0) + entry(7, 0) + entry(8, 1) + entry(9, 0) +
                           entry(5, 2) + entry(25, 0) + entry(18, 0);
  const std::size_t xref = b.size();
  // This dictionary has no /Root. The table behind /Prev supplies it, together with the entries of
  // the containers.
  b += Sprintf("30 0 obj\n<</Type/XRef/Size 31/W[1 4 2]/Index[10 9]/Prev %d/Length %d>>stream\n", prev, rows.size()) +
       rows + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  pdfDocument doc = Open(b);
  EXPECT_TRUE(doc.xrefIsStream);
  EXPECT_EQ(ObjectText(doc, 10), "(ten)");
  EXPECT_EQ(ObjectText(doc, 11), "<</Eleven true>>");
  EXPECT_EQ(ObjectText(doc, 12), "error: object stream 6 is not a stream");
  EXPECT_EQ(ObjectText(doc, 13), "error: object stream 7 has no entry 0");
  EXPECT_EQ(ObjectText(doc, 14), "error: object stream 8 has a malformed header");
  EXPECT_EQ(ObjectText(doc, 15), "error: object stream 9 points past its own body");
  EXPECT_EQ(ObjectText(doc, 16), "error: object stream 5 has no entry 2");
  EXPECT_EQ(ObjectText(doc, 17), "error: object stream 25 has a negative /First");
  EXPECT_EQ(ObjectText(doc, 18), "error: object 18 is defined in terms of itself");
  EXPECT_EQ(ObjectText(doc, 1), "<</Pages 2 0 R>>");
}

TEST(PDFReader, LargeObjectStreamsAreDecodedAgainAfterEviction) {
  // Two object streams of 30 MiB each: both cannot be kept within the ceiling.
  const auto container = [](const std::string& text) {
    // The header names objects 20 and 21, yet the file asks for 10 and 11: an object is found by
    // its place in the stream, not by the number written there.
    const std::string header = "20 0 21 0 ";
    std::string body = text + std::string(30 << 20, ' ');
    const std::string data = Deflate(header + body);
    return "<</Type/ObjStm/N 2/First " + std::to_string(header.size()) + "/Filter/FlateDecode/Length " +
           std::to_string(data.size()) + ">>stream\n" + data + "\nendstream";
  };
  std::string b = ClassicPDF({{1, "<</Pages 2 0 R>>"}, {5, container("(in five)")}, {6, container("(in six)")}});
  const std::size_t prev = std::stoul(b.substr(b.rfind("startxref") + 10));
  const std::string rows = "\x02"s + BigEndian(5, 4) + BigEndian(0, 2) + "\x02"s + BigEndian(6, 4) + BigEndian(0, 2);
  const std::size_t xref = b.size();
  b += Sprintf("30 0 obj\n<</Type/XRef/Size 31/W[1 4 2]/Index[10 2]/Prev %d/Length %d>>stream\n", prev, rows.size()) +
       rows + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  pdfDocument doc = Open(b);
  EXPECT_EQ(ObjectText(doc, 10), "(in five)");
  EXPECT_EQ(ObjectText(doc, 11), "(in six)");
  // Without this the value of object 10 would be returned as already read. Stream 5 had to give
  // way to stream 6, since 60 MiB exceeds the 50 MiB that may be kept, so it is inflated a second
  // time.
  doc.cache.clear();
  EXPECT_EQ(ObjectText(doc, 10), "(in five)");
}

TEST(PDFReader, OpensQpdfMadeFiles) {
  const std::string plain =
      ClassicPDF(PageObjects({"0 0 1 rg 0 0 10 10 re f", "BT ET", "q Q"}), "/Info << /Title (t) >>");
  const std::pair<std::string, std::string> variants[] = {
      {"--object-streams=generate --compress-streams=y", "object streams"},
      {"--object-streams=generate --compress-streams=y --linearize", "linearized"},
      {"--qdf", "qdf"},
      {"--encrypt \"\" owner 256 --", "encrypted"},
  };
  for (const auto& [args, name] : variants) {
    const std::string file = Qpdf(plain, args);
    auto doc = readPDF(file);
    ASSERT_TRUE(doc) << name << ": " << doc.error().Text();
    auto pages = doc->pages();
    ASSERT_TRUE(pages) << name << ": " << pages.error().Text();
    EXPECT_EQ(pages->size(), 3u) << name;
    for (const std::int64_t p : *pages) {
      auto box = doc->mediaBox(p);
      ASSERT_TRUE(box) << name;
      EXPECT_EQ(box->right, 595) << name;
      EXPECT_EQ(box->top, 842) << name;
      auto contents = doc->dictAt(p);
      ASSERT_TRUE(contents) << name;
    }
  }
  pdfDocument enc = Open(Qpdf(plain, "--encrypt \"\" owner 256 --"));
  EXPECT_NE(enc.trailer.Find("Encrypt"), nullptr);
  // Nothing is decrypted, so objects inside encrypted object streams cannot be read.
  pdfDocument sealed = Open(Qpdf(plain, "--encrypt \"\" owner 256 -- --object-streams=generate"));
  // Here the page objects lie inside encrypted streams, so inflating fails. Just the start of the
  // text is compared, because what zlib reports for such bytes is not predictable.
  EXPECT_EQ(Detail(sealed.pages().error()).rfind("a stream could not be inflated: ", 0), 0u);
}

// Reading the document and its page tree: "ok", or the refusal's detail.
std::string PagesOrDetail(const std::string& file) {
  auto doc = readPDF(file);
  if (!doc) return Detail(doc.error());
  auto pages = doc->pages();
  return pages ? "ok" : Detail(pages.error());
}

TEST(PDFReader, ObjectNumbersPastTheLimitAreRefused) {
  const std::string outside = "the cross-reference section names objects outside 0 to 8388607";
  const std::string plain = ClassicPDF(PageObjects({"0 0 m"}));
  const auto withSubsection = [&](const std::string& subsection) {
    std::string b = plain;
    // Inserted right before the trailer, the text becomes one more subsection of the same table.
    // The objects and the table's start lie before it, so their offsets hold.
    b.insert(b.rfind("trailer"), subsection);
    return b;
  };
  std::string hugeSize = plain;
  // A /Size past the limit is refused even when each number listed in the table is within it.
  hugeSize.replace(hugeSize.rfind("/Size 5"), 7, "/Size 9223372036854775807");

  const std::vector<std::pair<int, std::string>> objects = {
      {1, "<</Pages 2 0 R>>"}, {2, "<</Kids[3 0 R]>>"}, {3, "<</Type/Page/Parent 2 0 R>>"}};
  const auto rows = [](const std::vector<std::size_t>& o) {
    std::string r;
    // The fourth row repeats the offset of object 3. It serves the second subsection of /Index, so
    // the extra number points at a real object and just the number itself is on trial.
    for (const std::size_t at : {o[0], o[1], o[2], o[2]}) r += "\x01"s + BigEndian(at, 4);
    return r;
  };
  const auto streamSection = [&](const std::string& dict) { return StreamSectionPDF(objects, dict, rows); };
  // The page tree root lies in object stream 5, whose header names it with the given number.
  const auto inObjectStream = [](const std::string& number) {
    const std::string header = number + " 0 ";
    const std::string data = header + "<</Kids[3 0 R]>>";
    const std::vector<std::pair<int, std::string>> objs = {
        {1, "<</Pages 2 0 R>>"},
        {3, "<</Type/Page/Parent 2 0 R>>"},
        {5, Sprintf("<</Type/ObjStm/N 1/First %d/Length %d>>stream\n", header.size(), data.size()) + data +
                "\nendstream"}};
    // The five rows are object 1, object 2 as entry 0 of stream 5, object 3, a free row for 4, and
    // stream 5 itself. The reader has to open the object stream to reach the page tree, and that
    // is where the header's number is checked.
    return StreamSectionPDF(objs, "/W[1 4 1]/Index[1 5]/Size 6", [](const std::vector<std::size_t>& o) {
      return "\x01"s + BigEndian(o[0], 4) + "\x00"s + "\x02"s + BigEndian(5, 4) + "\x00"s + "\x01"s +
             BigEndian(o[1], 4) + "\x00"s + "\x00\x00\x00\x00\x00\x00"s + "\x01"s + BigEndian(o[2], 4) + "\x00"s;
    });
  };

  // Pairs on either side of the limit: one entry at 8388607 passes, while two starting there would
  // reach 8388608. /Size is one more than the highest number, so 8388608 is still allowed.
  const std::pair<std::string, std::string> cases[] = {
      {withSubsection("9223372036854775806 1\n0000000009 00000 n \n"), outside},
      {withSubsection("8388607 2\n0000000009 00000 n \n0000000009 00000 n \n"), outside},
      {withSubsection("-1 1\n0000000009 00000 n \n"), outside},
      {withSubsection("8388607 1\n0000000009 00000 n \n"), "ok"},
      {hugeSize, outside},
      {streamSection("/W[1 4 0]/Index[1 3 9223372036854775806 1]/Size 4"), outside},
      {streamSection("/W[1 4 0]/Size 9223372036854775807"), outside},
      {streamSection("/W[1 4 0]/Index[1 3 8388607 1]/Size 8388608"), "ok"},
      {inObjectStream("8388608"), "object stream 5 names objects outside 0 to 8388607"},
      {inObjectStream("2"), "ok"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(PagesOrDetail(cases[i].first), cases[i].second) << i;
}

// The process's peak resident size in KiB. Its growth over a call bounds from above what the call itself
// held at its peak.
long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives this in KiB, so the limit of 128 << 10 in the next test stands for 128 MiB.
  return usage.ru_maxrss;
}

TEST(PDFReader, CrossReferenceStreamsPromisingMoreObjectsThanTheFileHolds) {
  const std::vector<std::pair<int, std::string>> objects = {
      {1, "<</Pages 2 0 R>>"}, {2, "<</Kids[3 0 R]>>"}, {3, "<</Type/Page/Parent 2 0 R>>"}};
  const std::string tooMany = "the cross-reference sections list more objects than the file can hold";
  struct Case {
    std::string dict;
    std::string row;
    std::size_t rows;
    std::string want;
  };
  // The first case stays under the inflate ceiling but passes the highest object number. The other
  // two use exactly the numbers 0 to 8388607, so the number check lets them through and the count
  // of entries must stop them, for plain and for compressed entries.
  const Case cases[] = {
      // 48 KB whose rows inflate to 50,000,000 entries of type 1.
      {"/W[1 0 0]/Size 50000000", "\x01", 50000000, "the cross-reference section names objects outside 0 to 8388607"},
      {"/W[1 0 0]/Size 8388608", "\x01", 8388608, tooMany},
      {"/W[1 1 0]/Size 8388608", "\x02\x01", 8388608, tooMany},
  };
  for (const Case& c : cases) {
    const std::string file = StreamSectionPDF(objects, c.dict, [&](const std::vector<std::size_t>&) {
      std::string rows = c.row;
      while (rows.size() < c.row.size() * c.rows) rows += rows;
      // Doubling overshoots, as from 50000000 to 67108864 one-byte rows, and this trims the data
      // to the promised count. Whole rows are doubled, so the cut falls between two rows.
      rows.resize(c.row.size() * c.rows);
      return rows;
    });
    // Measured after the file is built, so the memory used to make and deflate the rows is already
    // in the starting value.
    const long before = PeakKiB();
    auto doc = readPDF(file);
    const long grown = PeakKiB() - before;
    ASSERT_FALSE(doc) << c.dict;
    EXPECT_EQ(Detail(doc.error()), c.want) << c.dict;
    // The rows inflate to at most 16 MiB; the entries they promise would take gigabytes.
    EXPECT_LT(grown, 128 << 10) << c.dict << ": " << file.size() << " bytes grew the peak by " << grown << " KiB";
  }

  // A section of ordinary size, to show that the bound on the number of entries does not refuse a
  // normal file.
  const std::string ordinary = StreamSectionPDF(objects, "/W[1 2 0]/Size 4", [](const std::vector<std::size_t>& o) {
    return "\x00\x00\x00"s + "\x01"s + BigEndian(o[0], 2) + "\x01"s + BigEndian(o[1], 2) + "\x01"s + BigEndian(o[2], 2);
  });
  EXPECT_EQ(PagesOrDetail(ordinary), "ok");
}

TEST(PDFReader, ObjectStreamsThatEvictEachOtherStopAtTheInflateBudget) {
  // 400 pages, objects 10 to 409, alternating between object streams 5 and 6 that each inflate to 30 MiB:
  // together they pass what is kept decoded, so a walk in page order asks for each again and again.
  std::string kids;
  std::string headers[2];
  std::string bodies[2];
  for (int i = 0; i < 400; ++i) {
    kids += std::to_string(10 + i) + " 0 R ";
    // The offset is the length of the body before this page is added, so this line must come
    // before the next one.
    headers[i % 2] += std::to_string(10 + i) + " " + std::to_string(bodies[i % 2].size()) + " ";
    bodies[i % 2] += "<</Type/Page/Parent 2 0 R>>";
  }
  const auto container = [&](int c) {
    const std::string data = Deflate(headers[c] + bodies[c] + std::string(30 << 20, ' '));
    return Sprintf("<</Type/ObjStm/N 200/First %d/Filter/FlateDecode/Length %d>>stream\n", headers[c].size(),
                   data.size()) +
           data + "\nendstream";
  };
  std::string b = ClassicPDF({{1, "<</Type/Catalog/Pages 2 0 R>>"},
                              {2, "<</Type/Pages/Kids[" + kids + "]/Count 400/MediaBox[0 0 200 100]>>"},
                              {5, container(0)},
                              {6, container(1)}});
  std::string rows;
  // Page 10 + i is entry i / 2 of stream 5 or 6. Page 13, for example, has i = 3 and is entry 1 of
  // stream 6, matching the way the headers were filled.
  for (int i = 0; i < 400; ++i) rows += "\x02"s + BigEndian(5 + i % 2, 4) + BigEndian(i / 2, 2);
  const std::size_t xref = b.size();
  b += Sprintf("410 0 obj\n<</Type/XRef/Size 411/W[1 4 2]/Index[10 400]/Prev %d/Length %d>>stream\n",
               std::stoul(b.substr(b.rfind("startxref") + 10)), rows.size()) +
       rows + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";

  const std::string overBudget = "the document's streams inflate to more than 209715200 bytes together";
  pdfDocument doc = Open(b);
  auto pages = doc.pages();
  ASSERT_FALSE(pages);
  EXPECT_EQ(Detail(pages.error()), overBudget);
  // The slack of one ceiling leaves room for a single stream that crosses the budget while it is
  // inflated. At 30 MiB each, the seventh inflation would bring the total to 210 MiB, past the 200
  // MiB allowed.
  EXPECT_LE(doc.inflatedBytes(), kPDFInflateBudget + kPDFStreamCeiling);
  // Fitting the same file to a page size has to pass this refusal on with its kind and text
  // unchanged.
  EXPECT_EQ(Detail(fitPDFToMedia(b, 100, 100, 0).error()), overBudget);

  // Asked for container by container, each is inflated once and every page reads.
  pdfDocument ordered = Open(b);
  // All the even page objects come from stream 5 and then all the odd ones from stream 6, so
  // neither is needed again after it has given way.
  for (int first : {10, 11}) {
    for (int n = first; n < 410; n += 2) ASSERT_TRUE(ordered.dictAt(n)) << n;
  }
  EXPECT_LT(ordered.inflatedBytes(), 2 * (31u << 20));
  // This is the same walk that failed above. It succeeds here because the page objects have been
  // read already and need no further inflating.
  EXPECT_EQ(ordered.pages()->size(), 400u);
}

}  // namespace
}  // namespace veltrano::devices::printer
