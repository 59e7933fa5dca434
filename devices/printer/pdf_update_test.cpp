/*
 * Checks the incremental updates at two levels: exact bytes against hand-computed offsets, and
 * behaviour as seen by this reader, qpdf and poppler. The base documents are built by hand with a
 * classic table or a cross-reference stream, or made by qpdf, so that both kinds of section get
 * extended. Most tests append to a base, reopen the result and look at replaced, new and untouched
 * objects. Later cases cover encryption, refused input, generations and very high object numbers,
 * partly through fitPDFToMedia. The tools qpdf, pdftoppm and pdfinfo must be installed.
 */
#include "devices/printer/pdf_update.h"

#include <deque>

#include <gtest/gtest.h>

#include "base/format.h"
#include "devices/printer/errors.h"
#include "devices/printer/fit.h"
#include "devices/printer/pdf_testing.h"

namespace veltrano::devices::printer {
namespace {

using namespace std::string_literals;
using testing::ClassicPDF;
using testing::Open;
using testing::PageObjects;
using testing::Qpdf;
using testing::QpdfCheck;
using testing::Render;
using testing::Written;

// A text that does not parse records a failure and yields a default value, so the calling test
// carries on.
pdfValue Parse(const std::string& text) {
  auto v = parsePDFValue(text);
  EXPECT_TRUE(v) << text;
  return v ? v->value : pdfValue{};
}

// Objects 1 to 11: a one-page document padded with small objects.
std::string ElevenObjects() {
  // One page gives objects 1 to 4: catalog, page tree, page and content stream. The fillers take 5
  // to 11, and 5 is a dictionary because the trailer's /Info refers to it.
  auto objects = PageObjects({"0 0 1 rg 10 10 50 20 re f"});
  objects.emplace_back(5, "<</Title(filler 5)>>");
  for (int n = 6; n <= 11; ++n) objects.emplace_back(n, "(filler " + std::to_string(n) + ")");
  return ClassicPDF(objects, "/Info 5 0 R");
}

// Takes the last "startxref", which belongs to the newest section. Adding 10 skips the nine
// letters and the line feed, and stoll stops at the first character that is not a digit.
std::int64_t StartxrefOf(const std::string& b) { return std::stoll(b.substr(b.rfind("startxref") + 10)); }

// Two replacements and, for the eleven-object base, one new object. They are listed out of order,
// so the expected bytes hold only if the update sorts them. The stream test renumbers element 0,
// so (twelve) has to stay first.
const std::vector<pdfIndirect> kUpdate = {
    {12, Parse("(twelve)")},
    {7, Parse("<</Seven 7 0 R>>")},
    {8, Parse("[8 0 R 1.5]")},
};

TEST(PDFUpdate, ClassicSectionByteForByte) {
  const std::string base = ElevenObjects();
  auto out = appendPDFUpdate(base, kUpdate);
  ASSERT_TRUE(out) << out.error().Text();
  // ClassicPDF ends with a line feed, so none is added and the first object starts right at the
  // end of the base.
  const std::size_t o7 = base.size();
  const std::string obj7 = "7 0 obj\n<</Seven 7 0 R>>\nendobj\n";
  const std::string obj8 = "8 0 obj\n[8 0 R 1.5]\nendobj\n";
  const std::string obj12 = "12 0 obj\n(twelve)\nendobj\n";
  const std::size_t o8 = o7 + obj7.size();
  const std::size_t o12 = o8 + obj8.size();
  const std::size_t xref = o12 + obj12.size();
  // Numbers 7, 8 and 12 make the two subsections "7 2" and "12 1". Object 0 is not listed again,
  // since an update names only what it changes.
  const std::string want = base + obj7 + obj8 + obj12 + "xref\n7 2\n" + Sprintf("%010d 00000 n \n", o7) +
                           Sprintf("%010d 00000 n \n", o8) + "12 1\n" + Sprintf("%010d 00000 n \n", o12) +
                           Sprintf("trailer<</Root 1 0 R/Info 5 0 R/Size 13/Prev %d>>\n", StartxrefOf(base)) +
                           Sprintf("startxref\n%d\n%%%%EOF\n", xref);
  EXPECT_EQ(*out, want);

  pdfDocument doc = Open(*out);
  EXPECT_FALSE(doc.xrefIsStream);
  EXPECT_EQ(Written(*doc.object(12)), "(twelve)");
  EXPECT_EQ(Written(*doc.object(7)), "<</Seven 7 0 R>>");
  // Object 9 is not in the update, so finding it shows that /Prev leads back to the base's table.
  EXPECT_EQ(Written(*doc.object(9)), "(filler 9)");
  EXPECT_EQ(nextObjectNumber(doc), 13);
  EXPECT_EQ(QpdfCheck(*out), "");

  // A second update is again classic and chains to the first.
  auto again = appendPDFUpdate(*out, {{13, Parse("13")}});
  ASSERT_TRUE(again);
  // /Prev has to be the first update's section, not the base's, or the objects of the first update
  // would be lost.
  EXPECT_NE(again->find(Sprintf("/Size 14/Prev %d>>", xref)), std::string::npos);
  EXPECT_EQ(QpdfCheck(*again), "");
}

// The same document with a cross-reference stream as its newest section.
std::string ElevenObjectsWithStream() {
  std::string b = ElevenObjects();
  // Cutting the table off leaves the offsets of the objects valid, because they all come before
  // it.
  b.resize(b.find("xref\n"));
  // The s suffix keeps the zero bytes; a plain literal would end at the first one. This is the row
  // of object 0, type 0 for a free entry.
  std::string rows = "\x00\x00\x00\x00\x00\x00\x00"s;
  for (int n = 1; n <= 11; ++n) {
    // The leading line feed stops "1 0 obj" from matching inside "11 0 obj"; adding 1 then steps
    // over it to the number.
    const auto at = b.find("\n" + std::to_string(n) + " 0 obj\n") + 1;
    // Only the two low offset bytes are filled in, so this works while the file stays under 65536
    // bytes.
    rows += "\x01"s + static_cast<char>(0) + static_cast<char>(0) + static_cast<char>(at >> 8) +
            static_cast<char>(at & 0xFF) + "\x00\x00"s;
  }
  const std::size_t xref = b.size();
  // The 7 added to /Length is the stream's own row, appended after the others: rows for objects 0
  // to 11 take 84 bytes, and object 12 makes it 91.
  b += "12 0 obj\n<</Type/XRef/Size 13/W[1 4 2]/Root 1 0 R/Info 5 0 R/Index[0 13]/Length " +
       std::to_string(rows.size() + 7) + ">>stream\n" + rows + "\x01\x00\x00"s + static_cast<char>(xref >> 8) +
       static_cast<char>(xref & 0xFF) + "\x00\x00"s + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) +
       "\n%%EOF";
  return b;
}

TEST(PDFUpdate, CrossReferenceStreamByteForByte) {
  const std::string base = ElevenObjectsWithStream();
  ASSERT_EQ(QpdfCheck(base), "");
  pdfDocument before = Open(base);
  ASSERT_TRUE(before.xrefIsStream);
  ASSERT_EQ(nextObjectNumber(before), 13);
  // Objects 7, 8 and the new 13 and 14, so the runs are [7 2 13 3] with the stream as 15.
  std::vector<pdfIndirect> update = kUpdate;
  // Object 12 is the base's cross-reference stream here, so (twelve) moves to 14. Object 13 is
  // added after it and must still be written before it.
  update[0].Number = 14;
  update.push_back({13, Parse("/Thirteen")});
  auto out = appendPDFUpdate(base, update);
  ASSERT_TRUE(out) << out.error().Text();

  const std::size_t o7 = base.size() + 1;  // the base ends without LF: one is added
  const std::string objects =
      "7 0 obj\n<</Seven 7 0 R>>\nendobj\n8 0 obj\n[8 0 R 1.5]\nendobj\n"
      "13 0 obj\n/Thirteen\nendobj\n14 0 obj\n(twelve)\nendobj\n";
  // The steps are the lengths of the written objects. Object 7 takes 8 bytes for "7 0 obj" and its
  // line feed, 16 for the dictionary and 8 for "endobj" with a line feed on each side, 32
  // together.
  const std::size_t o8 = o7 + 32;
  const std::size_t o13 = o8 + 27;
  const std::size_t o14 = o13 + 26;
  const std::size_t o15 = o14 + 25;
  const auto row = [](std::size_t o) {
    return "\x01\x00\x00"s + static_cast<char>(o >> 8) + static_cast<char>(o & 0xFF) + "\x00\x00"s;
  };
  // The last row describes the cross-reference stream itself, object 15. Five rows of seven bytes
  // give the /Length 35 expected below.
  const std::string rows = row(o7) + row(o8) + row(o13) + row(o14) + row(o15);
  const std::string want =
      base + "\n" + objects + "15 0 obj\n" +
      Sprintf("<</Root 1 0 R/Info 5 0 R/Type/XRef/Size 16/Index[7 2 13 3]/W[1 4 2]/Prev %d/Length 35>>",
              StartxrefOf(base)) +
      "\nstream\n" + rows + "\nendstream\nendobj\n" + Sprintf("startxref\n%d\n%%%%EOF\n", o15);
  EXPECT_EQ(*out, want);

  pdfDocument doc = Open(*out);
  EXPECT_TRUE(doc.xrefIsStream);
  EXPECT_EQ(Written(*doc.object(14)), "(twelve)");
  EXPECT_EQ(Written(*doc.object(13)), "/Thirteen");
  EXPECT_EQ(Written(*doc.object(8)), "[8 0 R 1.5]");
  EXPECT_EQ(Written(*doc.object(10)), "(filler 10)");
  // The section can be looked up like any other object because it lists itself.
  EXPECT_EQ(doc.object(15)->kind(), pdfKind::pdfStream);
  EXPECT_EQ(nextObjectNumber(doc), 16);
  EXPECT_EQ(QpdfCheck(*out), "");
}

TEST(PDFUpdate, QpdfMadeStreamsAndRendering) {
  const std::string plain = ClassicPDF(PageObjects({"0 0 1 rg 10 10 50 20 re f"}));
  // The first set of options packs objects into object streams, which need a cross-reference
  // stream; the second gives a file in qpdf's plain editable form.
  for (const std::string args : {"--object-streams=generate --compress-streams=y", "--qdf"}) {
    const std::string base = Qpdf(plain, args);
    pdfDocument doc = Open(base);
    auto pages = doc.pages();
    ASSERT_TRUE(pages) << pages.error().Text();
    // The page's number is looked up, not assumed to be 3, because qpdf may renumber objects when
    // it writes a file.
    const std::int64_t page = pages->front();
    auto dict = doc.dictAt(page);
    ASSERT_TRUE(dict);
    // Replace the page's content with a larger red bar in a new stream object.
    const std::int64_t n = nextObjectNumber(doc);
    // Starting from a clone keeps /Parent and the other entries; only /Contents changes.
    pdfDict pageDict = dict->Clone();
    pageDict.Set("Contents", pdfValue::Ref(n, 0));
    pdfDict streamDict;
    const std::string content = "1 0 0 rg 100 100 200 40 re f";
    streamDict.Set("Length", pdfValue::Number(static_cast<double>(content.size())));
    auto out = appendPDFUpdate(
        base, {{page, pdfValue::Dict(pageDict)}, {n, pdfValue::Stream(pdfStream::Owning(streamDict, content))}});
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(QpdfCheck(*out), "") << args;
    const auto pixmap = Render(*out);
    EXPECT_EQ(pixmap.width, 595);
    // At 72 dpi one point is one pixel, and the bar's edges lie on whole points, so the 200 by 40
    // bar covers exactly 8000 pixels.
    EXPECT_EQ(pixmap.Count(255, 0, 0), 200 * 40) << args;
    // The old blue stream is still in the file, but the page no longer refers to it, so nothing
    // blue may be drawn.
    EXPECT_EQ(pixmap.Count(0, 0, 255), 0) << args;
    pdfDocument after = Open(*out);
    EXPECT_EQ(after.xrefIsStream, doc.xrefIsStream) << args;
  }
}

TEST(PDFUpdate, EncryptedDocumentKeepsItsEncryptEntry) {
  const std::string base = Qpdf(ClassicPDF(PageObjects({"0 0 1 rg 10 10 50 20 re f"}), "/Info << /Title (t) >>"),
                                "--encrypt \"\" owner 256 --");
  pdfDocument doc = Open(base);
  ASSERT_NE(doc.trailer.Find("Encrypt"), nullptr);
  const std::int64_t n = nextObjectNumber(doc);
  auto out = appendPDFUpdate(base, {{n, Parse("<</Clear(text in the clear)>>")}});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->substr(0, base.size()), base);
  // The new object appears as plain text: appendPDFUpdate carries /Encrypt but encrypts nothing.
  // Code that adds content calls refuseEncrypted for this reason.
  EXPECT_NE(out->find(Sprintf("%d 0 obj\n<</Clear(text in the clear)>>\nendobj\n", n)), std::string::npos);

  pdfDocument after = Open(*out);
  // The newest trailer: Root, Encrypt, Info, ID, Size, Prev, with the old values.
  const std::size_t at = out->rfind("trailer");
  // Only a classic section has the word "trailer", so this also requires that qpdf wrote a classic
  // table for the base.
  ASSERT_NE(at, std::string::npos);
  // Skips the seven letters of "trailer". The text runs on to the end of the file, and the value
  // wanted is the dictionary at its start.
  const pdfValue trailer = Parse(out->substr(at + 7));
  EXPECT_EQ(trailer.dict().keys, (std::vector<std::string>{"Root", "Encrypt", "Info", "ID", "Size", "Prev"}));
  for (const char* key : {"Root", "Encrypt", "Info", "ID"}) {
    // Compares the serialised forms, so references and strings must come through the update
    // unchanged.
    EXPECT_EQ(Written(*trailer.dict().Find(key)), Written(*doc.trailer.Find(key))) << key;
  }
  EXPECT_EQ(Written(*after.object(n)), "<</Clear(text in the clear)>>");
}

TEST(PDFUpdate, EdgeCases) {
  const std::string base = ElevenObjects();
  // No objects: the input unchanged, but only readable input.
  EXPECT_EQ(*appendPDFUpdate(base, {}), base);
  EXPECT_TRUE(errors::Is(appendPDFUpdate("%PDF-1.4 junk", {}).error(), kErrNotRewritablePDF));

  // Exactly one LF before the first object.
  auto withLF = appendPDFUpdate(base, {{12, Parse("1")}});
  EXPECT_EQ(withLF->substr(base.size(), 9), "12 0 obj\n");
  const std::string noLF = base.substr(0, base.size() - 1);
  auto added = appendPDFUpdate(noLF, {{12, Parse("1")}});
  EXPECT_EQ(added->substr(noLF.size(), 10), "\n12 0 obj\n");

  // /Size 5 with an entry for object 9: new numbers start at 10.
  const std::string sparse = ClassicPDF({{1, "<</Pages 2 0 R>>"}, {9, "(nine)"}}, "", 5);
  pdfDocument doc = Open(sparse);
  EXPECT_EQ(nextObjectNumber(doc), 10);
  // Object 3 lies below the highest number in use, so /Size must come from the old file: the
  // larger of 10 and 3 + 1.
  auto grown = appendPDFUpdate(sparse, {{3, Parse("3")}});
  EXPECT_NE(grown->find("trailer<</Root 1 0 R/Size 10/Prev "), std::string::npos);

  // The same number twice is refused, nothing written.
  auto twice = appendPDFUpdate(base, {{7, Parse("1")}, {7, Parse("2")}});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(errors::Is(twice.error(), kErrNotRewritablePDF));
  EXPECT_EQ(twice.error().Text(), "printer: not a PDF this driver can rewrite: the update holds object 7 twice");
  // Number 0 is refused because objects of an update start at 1.
  EXPECT_FALSE(appendPDFUpdate(base, {{0, Parse("1")}}));
}

// A one-page document whose page is object 3 with the given generation, its content object content.
std::string GenerationPDF(std::int64_t generation, bool stream, std::int64_t content = 4, std::int64_t size = 0) {
  // The generation stands both in the page tree's reference and in the page's own "obj" line, and
  // the two have to agree. A size of 0 lets SectionPDF derive it from the highest number.
  const std::string ref = std::to_string(content) + " 0 R";
  return testing::SectionPDF({{1, "<</Type/Catalog/Pages 2 0 R>>"},
                              {2, "<</Type/Pages/Kids[3 " + std::to_string(generation) + " R]/Count 1>>"},
                              {3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 100]/Contents " + ref + ">>", generation},
                              {content, "<</Length 21>>stream\n0 0 1 rg 0 0 9 9 re f\nendstream"}},
                             stream, size);
}

TEST(PDFUpdate, ReplacementsKeepTheGenerationOfTheirNumber) {
  for (const bool stream : {false, true}) {
    const std::string base = GenerationPDF(1, stream);
    ASSERT_EQ(QpdfCheck(base), "") << stream;
    pdfDocument doc = Open(base);
    ASSERT_EQ(doc.generationOf(3), 1);
    const std::int64_t n = nextObjectNumber(doc);
    pdfDict page = doc.dictAt(3)->Clone();
    page.Set("Rotate", pdfValue::Number(90));
    auto rotated = appendPDFUpdate(base, {{3, pdfValue::Dict(page)}, {n, Parse("(new)")}});
    ASSERT_TRUE(rotated) << rotated.error().Text();
    // The search starts one byte before the end of the base, so the base's final line feed can
    // serve as the one before "3 1 obj", the first object written.
    EXPECT_NE(rotated->find("\n3 1 obj\n", base.size() - 1), std::string::npos) << stream;
    EXPECT_NE(rotated->find(Sprintf("\n%d 0 obj\n", n), base.size() - 1), std::string::npos) << stream;
    EXPECT_EQ(QpdfCheck(*rotated), "") << stream;
    // pdfinfo reporting the new rotation shows that an independent reader takes the replacement
    // instead of the old page.
    EXPECT_EQ(testing::PdfInfo(*rotated, "Page rot"), "90") << stream;
    EXPECT_EQ(Open(*rotated).generationOf(3), 1) << stream;

    // The fitted page tree names the page with its generation.
    auto fitted = fitPDFToMedia(base, 50, 100, 0);
    ASSERT_TRUE(fitted) << fitted.error().Text();
    EXPECT_EQ(QpdfCheck(*fitted), "") << stream;
    EXPECT_EQ(testing::PdfInfo(*fitted, "Page size"), "50 x 100 pts") << stream;
  }

  // A generation past what an entry holds cannot be replaced; new objects still can.
  const std::string wide = GenerationPDF(70000, false);
  // The table's five columns have room for 70000, but the limit is 65535. The base itself still
  // reads, so the refusal comes from the update.
  EXPECT_EQ(appendPDFUpdate(wide, {{3, Parse("<<>>")}}).error().Text(),
            "printer: not a PDF this driver can rewrite: object 3 has generation 70000, which no cross-reference "
            "entry can carry");
  // Object 5 is new and gets generation 0. The wide generation of object 3 does not matter as long
  // as that object is not replaced.
  EXPECT_TRUE(appendPDFUpdate(wide, {{5, Parse("<<>>")}}));
}

TEST(PDFUpdate, FilesUsingTheHighestObjectNumberStillRewrite) {
  // The content stream is object 8,388,607 in a table; with a stream section, the stream is that object.
  for (const bool stream : {false, true}) {
    // With a stream section the content moves down to 8388606, because the stream itself takes
    // 8388607. Either way the highest number in use is the same, so the next free one is 8388608.
    // SectionPDF lists only numbers in use, so the large gap adds no entries.
    const std::string base = stream ? GenerationPDF(0, true, 8388606, 8388607) : GenerationPDF(0, false, 8388607);
    pdfDocument doc = Open(base);
    EXPECT_EQ(nextObjectNumber(doc), 8388608) << stream;
    auto fitted = fitPDFToMedia(base, 50, 100, 0);
    ASSERT_TRUE(fitted) << fitted.error().Text();
    EXPECT_NE(fitted->find("\n8388608 0 obj\n", base.size()), std::string::npos) << stream;
    EXPECT_EQ(QpdfCheck(*fitted), "") << stream;
    EXPECT_EQ(testing::PdfInfo(*fitted, "Page size"), "50 x 100 pts") << stream;
  }
}

}  // namespace
}  // namespace veltrano::devices::printer
