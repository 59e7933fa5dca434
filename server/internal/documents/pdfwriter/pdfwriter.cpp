/*
 * Builds PDF 1.4 documents as byte strings and reads its own output back for merging. Object
 * bodies are collected in a vector in which index i holds object i + 1; assemble then frames them,
 * notes their offsets and writes the table and trailer. Slot 0 is the fixed catalog and slot 1 the
 * page tree, filled in last, once the page numbers are known. parse accepts just the byte layout
 * assemble produces, so a change to the header, the catalog, the page prefix or the trailer must
 * be made on both sides and makes stored documents unmergeable.
 */
#include "server/internal/documents/pdfwriter/pdfwriter.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include <zlib.h>

#include "base/format.h"
#include "base/text.h"

namespace veltrano::documents::pdfwriter {

// Adobe's core metrics of Helvetica and Helvetica-Bold by WinAnsi code.
const Units TextUnits = [] {
  // Each row holds 20 codes, so code c stands in row c / 20, column c % 20, counted from 0: "A"
  // (65) is row 3, column 5, which is 667.
  Units u{};
  u.Helvetica = {{
      0,    0,   0,   0,   0,    0,   0,   0,   0,   0,   0,   0,    0,   0,    0,   0,   0,   0,    0,    0,
      0,    0,   0,   0,   0,    0,   0,   0,   0,   0,   0,   0,    278, 278,  355, 556, 556, 889,  667,  191,
      333,  333, 389, 584, 278,  333, 278, 278, 556, 556, 556, 556,  556, 556,  556, 556, 556, 556,  278,  278,
      584,  584, 584, 556, 1015, 667, 667, 722, 722, 667, 611, 778,  722, 278,  500, 667, 556, 833,  722,  778,
      667,  778, 722, 667, 611,  722, 667, 944, 667, 667, 611, 278,  278, 278,  469, 556, 333, 556,  556,  500,
      556,  556, 278, 556, 556,  222, 222, 500, 222, 833, 556, 556,  556, 556,  333, 500, 278, 556,  500,  722,
      500,  500, 500, 334, 260,  334, 584, 0,   556, 0,   222, 556,  333, 1000, 556, 556, 333, 1000, 667,  333,
      1000, 0,   611, 0,   0,    222, 222, 333, 333, 350, 556, 1000, 333, 1000, 500, 333, 944, 0,    500,  667,
      278,  333, 556, 556, 556,  556, 260, 556, 333, 737, 370, 556,  584, 333,  737, 333, 400, 584,  333,  333,
      333,  556, 537, 278, 333,  333, 365, 556, 834, 834, 834, 611,  667, 667,  667, 667, 667, 667,  1000, 722,
      667,  667, 667, 667, 278,  278, 278, 278, 722, 722, 778, 778,  778, 778,  778, 584, 778, 722,  722,  722,
      722,  667, 667, 611, 556,  556, 556, 556, 556, 556, 889, 500,  556, 556,  556, 556, 278, 278,  278,  278,
      556,  556, 556, 556, 556,  556, 556, 584, 611, 556, 556, 556,  556, 500,  556, 500,
  }};

  // Laid out like the regular table; "i" (105) is 278 here and 222 there, so measuring with the
  // wrong face shifts aligned text.
  u.HelveticaBold = {{
      0,    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,    0,   0,   0,   0,    0,    0,
      0,    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    278, 333,  474, 556, 556, 889,  722,  238,
      333,  333, 389, 584, 278, 333, 278, 278, 556, 556, 556, 556,  556, 556,  556, 556, 556, 556,  333,  333,
      584,  584, 584, 611, 975, 722, 722, 722, 722, 667, 611, 778,  722, 278,  556, 722, 611, 833,  722,  778,
      667,  778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 333,  278, 333,  584, 556, 333, 556,  611,  556,
      611,  556, 333, 611, 611, 278, 278, 556, 278, 889, 611, 611,  611, 611,  389, 556, 333, 611,  556,  778,
      556,  556, 500, 389, 280, 389, 584, 0,   556, 0,   278, 556,  500, 1000, 556, 556, 333, 1000, 667,  333,
      1000, 0,   611, 0,   0,   278, 278, 500, 500, 350, 556, 1000, 333, 1000, 556, 333, 944, 0,    500,  667,
      278,  333, 556, 556, 556, 556, 280, 556, 333, 737, 370, 556,  584, 333,  737, 333, 400, 584,  333,  333,
      333,  611, 556, 278, 333, 333, 365, 556, 834, 834, 834, 611,  722, 722,  722, 722, 722, 722,  1000, 722,
      667,  667, 667, 667, 278, 278, 278, 278, 722, 722, 778, 778,  778, 778,  778, 584, 778, 722,  722,  722,
      722,  667, 667, 611, 556, 556, 556, 556, 556, 556, 889, 556,  556, 556,  556, 556, 278, 278,  278,  278,
      611,  611, 611, 611, 611, 611, 611, 584, 611, 611, 611, 611,  611, 556,  611, 556,
  }};
  return u;
}();

namespace {

// The four bytes above 0x7F in the second line mark the file as binary for programs that would
// otherwise treat it as text.
constexpr std::string_view kHeader = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
// Relies on the page tree being object 2. parse compares this text byte for byte, so another
// catalog entry would need a change there too.
constexpr std::string_view kCatalog = "<< /Type /Catalog /Pages 2 0 R >>";
// The prefix by which parse and Merge recognise a page object; its /Parent is the one reference to
// object 2 that Merge lets through.
constexpr std::string_view kPageStart = "<< /Type /Page /Parent 2 0 R ";

// WinAnsi's own characters at 0x80-0x9F, by byte.
constexpr std::array<char32_t, 32> kWinAnsi80 = {
    U'\u20AC', 0,         U'\u201A', U'\u0192', U'\u201E', U'\u2026', U'\u2020', U'\u2021',
    U'\u02C6', U'\u2030', U'\u0160', U'\u2039', U'\u0152', 0,         U'\u017D', 0,
    0,         U'\u2018', U'\u2019', U'\u201C', U'\u201D', U'\u2022', U'\u2013', U'\u2014',
    U'\u02DC', U'\u2122', U'\u0161', U'\u203A', U'\u0153', 0,         U'\u017E', U'\u0178',
};

// Without decimals to_chars picks the shortest digits that read back as v. It ignores the locale,
// so the decimal point stays a point, as PDF syntax needs.
std::string formatNumber(double v, std::optional<int> decimals) {
  // The largest double has 309 digits before the point, so the buffer leaves room for a sign and a
  // moderate number of decimals.
  std::array<char, 400> buf{};
  auto res = decimals ? std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, *decimals)
                      : std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  // Reached when the text does not fit the buffer, for example with 500 decimals; "0" keeps the
  // content stream parseable.
  if (res.ec != std::errc()) return "0";
  return std::string(buf.data(), res.ptr);
}

// parse looks for exactly this framing around a body and cuts it off again.
std::string object(int number, std::string_view body) { return Sprintf("%d 0 obj\n%s\nendobj\n", number, body); }

// Writes the header, the objects 1..n in order, the cross-reference table and the trailer.
std::string assemble(const std::vector<std::string>& bodies) {
  std::string out(kHeader);
  std::vector<std::size_t> offsets;
  offsets.reserve(bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // Taken before the object is appended, so it points at the first digit of its number. The
    // header is 15 bytes long, which puts object 1 at offset 15.
    offsets.push_back(out.size());
    out += object(static_cast<int>(i + 1), bodies[i]);
  }
  const std::size_t xref = out.size();
  // Entry 0 is the head of the free list, which the format demands, so five objects give a count
  // of 6.
  out += Sprintf("xref\n0 %d\n0000000000 65535 f \n", bodies.size() + 1);
  for (std::size_t off : offsets) {
    std::array<char, 24> line{};
    // An entry is 20 bytes including the blank before the newline: offset 15 becomes "0000000015
    // 00000 n ". Readers compute an entry's place from that width, and parse steps by it.
    std::snprintf(line.data(), line.size(), "%010zu 00000 n \n", off);
    out += line.data();
  }
  out += Sprintf("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", bodies.size() + 1, xref);
  return out;
}

// Kids {3, 5} give "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>". parse calls this again to
// compare a document's page tree with what would have been written.
std::string pagesObject(const std::vector<int>& kids) {
  std::string list;
  for (int k : kids) {
    if (!list.empty()) list += ' ';
    list += Sprintf("%d 0 R", k);
  }
  return Sprintf("<< /Type /Pages /Kids [%s] /Count %d >>", list, kids.size());
}

// Level 3 is the fastest level that still searches for matches: on drawn signatures it gives streams
// within a few hundred bytes of level 9 at a small fraction of the time (level 4 and above switch to
// lazy matching, which costs three to forty times as much for those few bytes).
constexpr int kImageLevel = 3;

// One compressor per thread, reset between images: setting one up anew allocates and clears a quarter
// of a megabyte, which costs more than compressing a signature. A reset stream writes the same bytes as
// a fresh one.
class Deflater {
 public:
  // The zeroed stream has null allocators, which makes zlib use its default ones.
  Deflater() { ready_ = deflateInit(&stream_, kImageLevel) == Z_OK; }
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }
  // zlib's internal state points back at its z_stream, so a copy would be unusable and would free
  // the same state a second time.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  Result<std::string> Compress(std::string_view data) {
    if (!ready_) return Fail(errors::New("pdfwriter: compress image data: zlib could not be set up"));
    // avail_in is a uInt; a longer input would be cut to its low bits and compressed incompletely
    // without an error.
    if (data.size() > std::numeric_limits<uInt>::max()) return Fail(zlibError(Z_BUF_ERROR));
    // Resetting before use rather than after also clears what a failed run left behind.
    if (int rc = deflateReset(&stream_); rc != Z_OK) return Fail(zlibError(rc));
    // deflateBound is an upper limit for compressing the input in one go, so the single call below
    // needs no loop for more output space.
    std::string out(deflateBound(&stream_, static_cast<uLong>(data.size())), '\0');
    // The cast is needed because next_in is not const by default; deflate reads the input without
    // changing it.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    // The leading :: names zlib's function, as this namespace has a deflate of its own.
    int rc = ::deflate(&stream_, Z_FINISH);
    // With Z_FINISH, Z_STREAM_END means that all input is consumed and the stream is closed; even
    // Z_OK would mean unfinished output here.
    if (rc != Z_STREAM_END) return Fail(zlibError(rc));
    out.resize(stream_.total_out);
    return out;
  }

 private:
  static Error zlibError(int rc) { return errors::Errorf("pdfwriter: compress image data: zlib error %d", rc); }

  z_stream stream_{};
  bool ready_ = false;
};

Result<std::string> deflate(std::string_view data) {
  // Built on a thread's first call and destroyed when the thread ends; no lock is needed, since
  // threads do not share it.
  thread_local Deflater deflater;
  return deflater.Compress(data);
}

// --- Reading this writer's own documents back -------------------------------------------------------

struct Parsed {
  // Without the "n 0 obj" and "endobj" framing; bodies[i] is object i + 1.
  std::vector<std::string> bodies;  // objects 1..n
  // Object numbers of the pages in reading order, not indexes into bodies.
  std::vector<int> kids;
};

// %w wraps ErrNotMergeable, so callers can test for it with errors::Is whatever the reason text
// says.
Error notMergeable(std::string_view why) { return errors::Errorf("%w: %s", ErrNotMergeable, why); }

// Needs at least one digit at pos and fails on overflow; pos moves on success only, so a caller
// can compare it before and after.
bool readUnsigned(std::string_view s, std::size_t& pos, std::size_t& value) {
  auto res = std::from_chars(s.data() + pos, s.data() + s.size(), value);
  if (res.ec != std::errc() || res.ptr == s.data() + pos) return false;
  pos = static_cast<std::size_t>(res.ptr - s.data());
  return true;
}

// Moves pos past lit on a match and leaves it alone otherwise. pos may equal the size but not
// exceed it, since substr throws beyond the end.
bool expect(std::string_view s, std::size_t& pos, std::string_view lit) {
  if (s.substr(pos, lit.size()) != lit) return false;
  pos += lit.size();
  return true;
}

// The references "n 0 R" of an object's dictionary part, outside string literals, in order, with
// their positions and lengths.
struct Ref {
  // The byte range of "n 0 R" within the scanned text, which lets Merge replace it in place.
  std::size_t pos, len;
  std::size_t number;
};

std::vector<Ref> references(std::string_view dict) {
  std::vector<Ref> refs;
  for (std::size_t i = 0; i < dict.size();) {
    char c = dict[i];
    // A literal may hold text that looks like a reference. Parentheses nest in PDF strings, so the
    // depth is counted until the opening one is closed.
    if (c == '(') {
      int depth = 0;
      for (; i < dict.size(); ++i) {
        // Skips the escaped character, so that "\)" does not close the string.
        if (dict[i] == '\\') {
          ++i;
        } else if (dict[i] == '(') {
          ++depth;
        } else if (dict[i] == ')' && --depth == 0) {
          break;
        }
      }
      ++i;
      continue;
    }
    // A number counts only at the start of a token: in "/Im1 5 0 R" the 1 follows a letter and is
    // passed over, while the 5 follows a blank and begins a reference.
    if (c >= '0' && c <= '9' && (i == 0 || dict[i - 1] == ' ' || dict[i - 1] == '[' || dict[i - 1] == '<')) {
      std::size_t p = i, n = 0;
      readUnsigned(dict, p, n);
      std::size_t after = p;
      // A delimiter or the end must follow the R, or a longer word starting with R would pass as a
      // reference.
      if (expect(dict, after, " 0 R") && (after == dict.size() || dict[after] == ' ' || dict[after] == ']' ||
                                          dict[after] == '>' || dict[after] == '/')) {
        refs.push_back({i, after - i, n});
        i = after;
        continue;
      }
      i = p;
      continue;
    }
    ++i;
  }
  return refs;
}

// The dictionary part of an object body: everything before its stream, if it has one.
std::size_t dictEnd(std::string_view body) {
  // The marker is what StreamObject writes between dictionary and data. Stopping there keeps image
  // or text bytes from being taken for references; the 2 keeps the closing ">>" in the dictionary
  // part.
  std::size_t s = body.find(">>\nstream\n");
  return s == std::string_view::npos ? body.size() : s + 2;
}

Result<Parsed> parse(std::string_view pdf) {
  if (!pdf.starts_with(kHeader)) return Fail(notMergeable("not written by this writer"));
  // Searched from the end, because a content stream may contain the same word.
  std::size_t tail = pdf.rfind("startxref\n");
  if (tail == std::string_view::npos || !pdf.ends_with("\n%%EOF\n")) return Fail(notMergeable("no trailer"));
  // 10 is the length of "startxref" and its newline.
  std::size_t pos = tail + 10, xref = 0;
  if (!readUnsigned(pdf, pos, xref) || !expect(pdf, pos, "\n%%EOF\n") || pos != pdf.size() || xref >= tail) {
    return Fail(notMergeable("damaged trailer"));
  }
  pos = xref;
  std::size_t size = 0;
  // The size counts entry 0, so 4 is the least: a catalog, a page tree and one page. The accesses
  // to bodies[0] and bodies[1] further down rely on this.
  if (!expect(pdf, pos, "xref\n0 ") || !readUnsigned(pdf, pos, size) || !expect(pdf, pos, "\n") || size < 4 ||
      !expect(pdf, pos, "0000000000 65535 f \n")) {
    return Fail(notMergeable("damaged cross-reference table"));
  }
  Parsed out;
  std::vector<std::size_t> offsets;
  for (std::size_t i = 1; i < size; ++i) {
    std::size_t off = 0, p = pos;
    // The offset must fill exactly ten digits, which the check of p against pos + 10 ensures.
    if (pdf.size() - pos < 20 || !readUnsigned(pdf, p, off) || p != pos + 10 || pdf.substr(p, 10) != " 00000 n \n") {
      return Fail(notMergeable("damaged cross-reference table"));
    }
    offsets.push_back(off);
    pos += 20;
  }
  // Rebuilding the trailer and comparing all that is left also refuses surplus table entries and
  // additional trailer keys.
  if (pdf.substr(pos) != Sprintf("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", size, xref)) {
    return Fail(notMergeable("damaged trailer"));
  }
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    std::size_t p = offsets[i];
    const std::string head = Sprintf("%d 0 obj\n", i + 1);
    if (p >= xref || !expect(pdf, p, head)) return Fail(notMergeable("damaged object offsets"));
    // An object reaches up to the next one's offset, the last one up to the table, because
    // assemble writes them in order without gaps.
    std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : xref;
    if (end < p + 8 || pdf.substr(end - 8, 8) != "\nendobj\n") return Fail(notMergeable("damaged object"));
    out.bodies.emplace_back(pdf.substr(p, end - 8 - p));
  }
  if (out.bodies[0] != kCatalog) return Fail(notMergeable("unexpected catalog"));
  std::string_view pages = out.bodies[1];
  if (!pages.starts_with("<< /Type /Pages /Kids [")) return Fail(notMergeable("unexpected page tree"));
  // Numbers 1 and 2 are the catalog and the tree itself, so a page starts at 3; it must also carry
  // the prefix that AssemblePages gives pages.
  for (const Ref& r : references(pages)) {
    if (r.number < 3 || r.number >= size || !std::string_view(out.bodies[r.number - 1]).starts_with(kPageStart)) {
      return Fail(notMergeable("unexpected page tree"));
    }
    out.kids.push_back(static_cast<int>(r.number));
  }
  // Comparing with a rebuilt tree refuses a wrong /Count and entries that Merge would otherwise
  // drop silently.
  if (out.kids.empty() || pagesObject(out.kids) != pages) return Fail(notMergeable("unexpected page tree"));
  return out;
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Balanced parentheses would be legal unescaped, but escaping each one spares the check for
    // balance.
    if (c == '\\' || c == '(' || c == ')') out += '\\';
    out += c;
  }
  return out;
}

std::string Coord(double v) { return formatNumber(v, std::nullopt); }

// Negative counts are taken as 0: Fixed(-1, 2.6) is "3".
std::string Fixed(int decimals, double v) { return formatNumber(v, decimals < 0 ? 0 : decimals); }

std::string MediaBoxOf(double width, double height) { return "0 0 " + Coord(width) + " " + Coord(height); }

std::string EncodeLatin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    text::DecodedRune d = text::DecodeRune(s, i);
    i += static_cast<std::size_t>(d.size);
    char32_t r = d.rune;
    // DecodeRune reports a bad byte as the error rune with size 1. A genuine U+FFFD takes three
    // bytes and is handled as an ordinary character, which ends as "?" too.
    bool invalid = r == text::kRuneError && d.size == 1;
    // 0x80-0x9F is left out because those bytes mean other characters in WinAnsi: U+0096, a
    // control character, would print as an en dash.
    if (!invalid && (r < 0x80 || (r >= 0xA0 && r <= 0xFF))) {
      out += static_cast<char>(r);
      continue;
    }
    char byte = '?';
    for (std::size_t k = 0; !invalid && k < kWinAnsi80.size(); ++k) {
      // The index gives the byte: the en dash U+2013 is entry 22, so 0x80 + 22 = 0x96. Zero
      // entries are codes without a character.
      if (kWinAnsi80[k] != 0 && kWinAnsi80[k] == r) byte = static_cast<char>(0x80 + k);
    }
    out += byte;
  }
  return out;
}

double TextWidth(std::string_view encoded, double size, bool bold) {
  const auto& units = bold ? TextUnits.HelveticaBold : TextUnits.Helvetica;
  std::uint64_t sum = 0;
  // char may be signed, so without the cast byte 0xE4 would index below the table. The text must
  // already be WinAnsi; in UTF-8 an "ä" would count as two glyphs.
  for (char c : encoded) sum += units[static_cast<unsigned char>(c)];
  return static_cast<double>(sum) * size / 1000.0;
}

std::string FontResources(std::string_view extra) {
  // The fonts are written inline and hold no references, so they need no object numbers and
  // nothing in them is renumbered by a merge.
  std::string out =
      "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >> "
      "/F2 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >> >>";
  if (!extra.empty()) {
    out += ' ';
    out += extra;
  }
  out += " >>";
  return out;
}

std::string StreamObject(std::string_view entries, std::string_view data) {
  std::string out = "<< ";
  if (!entries.empty()) {
    out += entries;
    out += ' ';
  }
  // /Length counts the data alone, without the newline before "endstream". It comes last so that
  // ">>" directly precedes "stream", the sequence dictEnd searches for.
  out += Sprintf("/Length %d >>\nstream\n", data.size());
  out += data;
  out += "\nendstream";
  return out;
}

Result<std::vector<std::string>> ImageObjects(int width, int height, std::string_view rgb, std::string_view alpha,
                                              int number) {
  if (width <= 0 || height <= 0) return Fail(errors::Errorf("pdfwriter: image of %dx%d pixels", width, height));
  // Widened before multiplying, as 50000 x 50000 would overflow an int. The check above has ruled
  // out negative sizes.
  const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // A 4 x 3 image needs 36 colour bytes and, if it has a mask, 12 alpha bytes.
  if (rgb.size() != pixels * 3 || (!alpha.empty() && alpha.size() != pixels)) {
    return Fail(errors::Errorf("pdfwriter: image data does not match %dx%d pixels", width, height));
  }
  auto colour = deflate(rgb);
  if (!colour) return Fail(colour.error());
  std::string entries = Sprintf(
      "/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB /BitsPerComponent 8 "
      "/Filter /FlateDecode",
      width, height);
  std::vector<std::string> out;
  if (alpha.empty()) {
    out.push_back(StreamObject(entries, *colour));
    return out;
  }
  auto mask = deflate(alpha);
  if (!mask) return Fail(mask.error());
  // number serves only for this reference; the caller must place the image at that number and the
  // mask right behind it.
  out.push_back(StreamObject(entries + Sprintf(" /SMask %d 0 R", number + 1), *colour));
  out.push_back(StreamObject(Sprintf("/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
                                     "/BitsPerComponent 8 /Filter /FlateDecode",
                                     width, height),
                             *mask));
  return out;
}

std::string AssembleSinglePage(std::string_view mediaBox, std::string_view resources, std::string_view content,
                               const std::vector<std::string>& further) {
  return AssemblePages(mediaBox, resources, {std::string(content)}, further);
}

std::string AssemblePages(std::string_view mediaBox, std::string_view resources,
                          const std::vector<std::string>& contents, const std::vector<std::string>& further) {
  // The tree's slot is held by an empty string, so that the numbers computed from bodies.size()
  // are right from the start.
  std::vector<std::string> bodies{std::string(kCatalog), ""};
  std::vector<int> kids;
  for (const std::string& content : contents) {
    // With two bodies present the first page is object 3 and its content 4, the next page 5 and
    // its content 6.
    const int page = static_cast<int>(bodies.size()) + 1;
    kids.push_back(page);
    bodies.push_back(
        Sprintf("%s/MediaBox [%s] /Resources %s /Contents %d 0 R >>", kPageStart, mediaBox, resources, page + 1));
    bodies.push_back(StreamObject({}, content));
  }
  bodies[1] = pagesObject(kids);
  // Appended as they are: references to these objects must already use the numbers from
  // FirstFurtherObject, which is 7 for two pages.
  bodies.insert(bodies.end(), further.begin(), further.end());
  return assemble(bodies);
}

Result<std::string> Merge(const std::vector<std::string>& pdfs) {
  if (pdfs.empty()) return Fail(notMergeable("no documents"));
  std::vector<std::string> bodies{std::string(kCatalog), ""};
  std::vector<int> kids;
  for (const std::string& pdf : pdfs) {
    // One unreadable document fails the whole merge; no partial result is returned.
    auto parsed = parse(pdf);
    if (!parsed) return Fail(parsed.error());
    // Objects 3.. of each document move behind those already taken; the page tree stays object 2.
    const std::size_t shift = bodies.size() - 2;
    const std::size_t count = parsed->bodies.size();
    for (int kid : parsed->kids) kids.push_back(kid + static_cast<int>(shift));
    // Starts behind the catalog and the page tree, which the merged document has once, of its own.
    for (std::size_t i = 2; i < count; ++i) {
      const std::string& body = parsed->bodies[i];
      const std::string_view dict = std::string_view(body).substr(0, dictEnd(body));
      std::string moved;
      std::size_t at = 0;
      for (const Ref& r : references(dict)) {
        // Object 2 may be named by a page as its parent and by nothing else; a reference to the
        // catalog is refused.
        if (r.number < 2 || r.number > count || (r.number == 2 && !body.starts_with(kPageStart))) {
          return Fail(notMergeable("reference outside the document"));
        }
        moved.append(body, at, r.pos - at);
        moved += Sprintf("%d 0 R", r.number == 2 ? 2 : r.number + shift);
        at = r.pos + r.len;
      }
      // Takes the rest of the dictionary and the stream data unchanged, so /Length still holds.
      moved.append(body, at);
      bodies.push_back(std::move(moved));
    }
  }
  bodies[1] = pagesObject(kids);
  return assemble(bodies);
}

}  // namespace veltrano::documents::pdfwriter
