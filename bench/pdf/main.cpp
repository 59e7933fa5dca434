// Reads a generated PDF of many pages whose page objects sit in object streams, lists its pages and
// appends a one-page update; the reference is copying the file once and inflating its object streams
// with zlib. Prints milliseconds of each and the ratio (ours ÷ reference; the goal is below 3).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "devices/printer/pdf_document.h"
#include "devices/printer/pdf_object.h"
#include "devices/printer/pdf_update.h"

namespace {

using namespace veltrano::devices::printer;

// compressBound gives the largest size the output can reach, so compress2 has enough room. It then
// sets n to the size actually written, to which the string is cut.
std::string Deflate(const std::string& data) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 6);
  out.resize(n);
  return out;
}

// The offsets in objectStreams point into bytes, so the two belong together and bytes must stay
// unchanged once they are recorded.
struct Fixture {
  std::string bytes;
  // Where each object stream's compressed data lies, for the reference.
  std::vector<std::pair<std::size_t, std::size_t>> objectStreams;
};

// Catalog 1, page tree 2, pages 3.. in object streams of 100, then one content stream per page and a
// Flate cross-reference stream with the PNG Up predictor.
Fixture Generate(int pages, std::size_t contentBytes) {
  Fixture f;
  std::string& out = f.bytes;
  out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  // One cross-reference row. For type 1, a is the byte offset and b the generation; for type 2, a
  // is the number of the object stream and b the position inside it. Type 0 marks a free entry.
  struct entry {
    int type;
    std::uint64_t a;
    std::uint64_t b;
  };
  // Object numbers are fixed before anything is written, because pages refer to contents that have
  // their own range. With 500 pages, contents start at 503, the 5 object streams at 1003, and the
  // cross-reference stream is 1008.
  const int firstContent = 3 + pages;
  const int firstStream = firstContent + pages;
  const int streams = (pages + 99) / 100;
  std::vector<entry> xref(static_cast<std::size_t>(firstStream + streams + 1), entry{0, 0, 0});
  // The offset is taken before the object is appended; swapping the two lines would record its
  // end.
  const auto object = [&](int n, const std::string& body) {
    xref[static_cast<std::size_t>(n)] = {1, out.size(), 0};
    out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  };
  object(1, "<</Type/Catalog/Pages 2 0 R>>");
  std::string kids;
  for (int p = 0; p < pages; ++p) kids += std::to_string(3 + p) + " 0 R ";
  object(2, "<</Type/Pages/Count " + std::to_string(pages) + "/Kids[" + kids + "]>>");
  // The fixed seed gives the same file on each run, so results can be compared.
  std::mt19937 rng(7);
  std::string content(contentBytes, '\0');
  for (int p = 0; p < pages; ++p) {
    for (char& c : content) c = static_cast<char>(rng());
    object(firstContent + p,
           "<</Length " + std::to_string(content.size()) + "/Filter/FlateDecode>>stream\n" + content + "\nendstream");
  }
  for (int s = 0; s < streams; ++s) {
    // header lists each page's object number and its offset within body. The offset is body's size
    // before the page is added, so the first one is 0.
    std::string header;
    std::string body;
    // The second condition cuts the last stream short when the page count is not a multiple of
    // 100; with 5 pages there is one stream of 5.
    for (int i = 0; i < 100 && s * 100 + i < pages; ++i) {
      const int page = 3 + s * 100 + i;
      header += std::to_string(page) + " " + std::to_string(body.size()) + " ";
      body +=
          "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Resources<</Font<</F1<</Type/Font/Subtype/Type1"
          "/BaseFont/Helvetica>>>>>>/Contents " +
          std::to_string(firstContent + page - 3) + " 0 R>>\n";
      // Page index 250 lies in stream 2 at position 50, so object 253 gets the entry {2, 1005,
      // 50}.
      xref[static_cast<std::size_t>(page)] = {2, static_cast<std::uint64_t>(firstStream + s),
                                              static_cast<std::uint64_t>(i)};
    }
    // Header and body are compressed as one piece. First in the dictionary is therefore the
    // header's uncompressed length, while Length is the compressed size.
    const std::string data = Deflate(header + body);
    const int n = firstStream + s;
    const std::string dict = "<</Type/ObjStm/N " + std::to_string(std::min(100, pages - s * 100)) + "/First " +
                             std::to_string(header.size()) + "/Filter/FlateDecode/Length " +
                             std::to_string(data.size()) + ">>stream\n";
    xref[static_cast<std::size_t>(n)] = {1, out.size(), 0};
    out += std::to_string(n) + " 0 obj\n" + dict;
    // Taken after the dictionary and before the data, so the offset is where the compressed bytes
    // begin.
    f.objectStreams.emplace_back(out.size(), data.size());
    out += data + "\nendstream\nendobj\n";
  }
  const int self = firstStream + streams;
  const std::size_t at = out.size();
  // The cross-reference stream lists itself too, so its own offset must be entered before the rows
  // are built.
  xref[static_cast<std::size_t>(self)] = {1, at, 0};
  std::string rows;
  std::string previous(7, '\0');
  for (const entry& e : xref) {
    // Seven big-endian bytes in widths 1, 4 and 2, matching /W[1 4 2] below. Offsets thus have to
    // stay under 4 GiB and b under 65,536.
    const unsigned char row[7] = {static_cast<unsigned char>(e.type),    static_cast<unsigned char>(e.a >> 24),
                                  static_cast<unsigned char>(e.a >> 16), static_cast<unsigned char>(e.a >> 8),
                                  static_cast<unsigned char>(e.a),       static_cast<unsigned char>(e.b >> 8),
                                  static_cast<unsigned char>(e.b)};
    rows += '\x02';
    // Each byte is stored as its difference from the byte above, modulo 256: 0x10 below 0xF0
    // becomes 0x20. The tag byte before each row names the Up predictor, and the first row is
    // compared with zeros.
    for (int i = 0; i < 7; ++i) rows += static_cast<char>(row[i] - static_cast<unsigned char>(previous[i]));
    previous.assign(reinterpret_cast<const char*>(row), 7);
  }
  const std::string data = Deflate(rows);
  out += std::to_string(self) + " 0 obj\n<</Type/XRef/Root 1 0 R/Size " + std::to_string(self + 1) +
         "/W[1 4 2]/Filter/FlateDecode/DecodeParms<</Predictor 12/Columns 7>>/Length " + std::to_string(data.size()) +
         ">>stream\n" + data + "\nendstream\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
  return f;
}

// Ours: open, list the pages, read every page's media box, and append a replaced first page.
std::size_t Ours(const std::string& bytes) {
  auto doc = readPDF(bytes);
  if (!doc) {
    std::fprintf(stderr, "pdf bench: %s\n", doc.error().Text().c_str());
    std::exit(1);
  }
  auto pages = doc->pages();
  if (!pages) {
    std::fprintf(stderr, "pdf bench: %s\n", pages.error().Text().c_str());
    std::exit(1);
  }
  double area = 0;
  // A page whose media box cannot be read is skipped and does not end the run.
  for (const std::int64_t p : *pages) {
    auto box = doc->mediaBox(p);
    if (box) area += (box->right - box->left) * (box->top - box->bottom);
  }
  // Works on a clone, so the open document keeps its own page. front() needs at least one page,
  // which the generated file has.
  pdfDict page = doc->dictAt(pages->front())->Clone();
  page.Set("Rotate", pdfValue::Number(90));
  auto out = appendPDFUpdate(bytes, {{pages->front(), pdfValue::Dict(std::move(page))}});
  if (!out) {
    std::fprintf(stderr, "pdf bench: %s\n", out.error().Text().c_str());
    std::exit(1);
  }
  // Including the area test makes the result depend on the media boxes, so reading them cannot be
  // optimised away.
  return out->size() + static_cast<std::size_t>(area > 0);
}

// The reference: one copy of the file and each object stream inflated.
std::size_t Reference(const Fixture& f) {
  std::string copy = f.bytes;
  std::size_t total = copy.size();
  std::string buf(1 << 20, '\0');
  for (const auto& [at, size] : f.objectStreams) {
    // Reset for each stream, because uncompress takes the buffer's capacity in n and overwrites it
    // with the inflated size. The 1 MiB buffer is ample for 100 short page dictionaries.
    uLongf n = static_cast<uLongf>(buf.size());
    uncompress(reinterpret_cast<Bytef*>(buf.data()), &n, reinterpret_cast<const Bytef*>(f.bytes.data() + at),
               static_cast<uLong>(size));
    total += n;
  }
  return total;
}

// Times a single call. The result goes into a volatile before the clock is read again, so the work
// must be finished by then.
template <class F>
double Millis(F run) {
  static volatile std::size_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  sink = sink + run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  const int pages = tiny ? 5 : 500;
  // 500 pages of 42,000 bytes make a file of about 20 MiB, nearly all of it page content.
  const std::size_t content = tiny ? 1000 : 42000;
  const int rounds = tiny ? 1 : 30;
  // Generated once, outside the timing, and read by both sides.
  const Fixture f = Generate(pages, content);
  // Rounds alternate between the two, so that both meet the same load; the best of each counts.
  double ours = 1e300;
  // Larger than any real time, so the first round replaces it.
  double reference = 1e300;
  for (int r = 0; r < rounds; ++r) {
    ours = std::min(ours, Millis([&] { return Ours(f.bytes); }));
    reference = std::min(reference, Millis([&] { return Reference(f); }));
  }
  std::printf("%-44s %10s %14s %7s\n", "case", "ours ms", "reference ms", "ratio");
  char label[64];
  std::snprintf(label, sizeof label, "read %d pages (%.1f MiB) and update one", pages,
                static_cast<double>(f.bytes.size()) / (1 << 20));
  std::printf("%-44s %10.2f %14.2f %7.2f\n", label, ours, reference, ours / reference);
  std::printf("goal: ratio below 3 (reference: copy the file once, inflate its object streams with zlib)\n");
  return 0;
}
