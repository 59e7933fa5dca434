// Opens a PDF held whole in memory: cross-reference tables and streams, objects (object streams
// included), stream data, the catalog, the page tree and inherited page attributes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/errors.h"
#include "devices/printer/pdf_object.h"

namespace veltrano::devices::printer {

// Where the bytes of one object are found, and the generation its number has (0 when compressed).
struct xrefEntry {
  std::int64_t offset = 0;
  std::int64_t container = 0;
  std::int64_t index = 0;
  bool compressed = false;
  std::int64_t generation = 0;
};

// Limits that bound the work on hostile files.
inline constexpr std::size_t kStartxrefWindow = 2048;
inline constexpr int kMaxXrefSections = 256;
inline constexpr int kMaxReferenceLookups = 32;
inline constexpr std::size_t kMaxPageTreeNodes = 4096;
inline constexpr std::size_t kPDFStreamCeiling = 52428800;
// All streams the reader decodes for one document together: past this, object streams that evict each
// other from the kept ones would be inflated again and again.
inline constexpr std::size_t kPDFInflateBudget = 4 * kPDFStreamCeiling;
// The highest object number a PDF may use; cross-reference sections and object streams naming a higher
// one are refused, so that numbering new objects upward from the highest cannot overflow.
inline constexpr std::int64_t kMaxPDFObjectNumber = 8388607;
// Objects read while reading another (a stream's /Length, an object stream): a chain of them is
// refused past this depth rather than recursing without bound.
inline constexpr std::size_t kMaxObjectNesting = 64;

struct pdfRect {
  double left = 0;
  double bottom = 0;
  double right = 0;
  double top = 0;
};

// One opened file. It refers to the file bytes without copying them: they must stay unchanged and
// alive while the document or any value taken from it is used. One task at a time.
class pdfDocument {
 public:
  std::string_view raw;
  std::unordered_map<std::int64_t, xrefEntry> entries;
  pdfDict trailer;
  std::int64_t startxref = 0;
  bool xrefIsStream = false;
  std::unordered_map<std::int64_t, pdfValue> cache;
  std::unordered_set<std::int64_t> resolving;

  // The value of an indirect object; a number without an entry gives null.
  Result<pdfValue> object(std::int64_t number);
  // Follows references up to a value that is no reference.
  Result<pdfValue> resolve(pdfValue value);
  Result<pdfDict> catalog();
  // The page objects in document order. A tree of more nodes than kMaxPageTreeNodes is cut at the bound
  // without a failure; cut, when given, tells whether that happened.
  Result<std::vector<std::int64_t>> pages(bool* cut = nullptr);
  Result<pdfDict> dictAt(std::int64_t number);
  // The resolved value of key on the page or its nearest ancestor; empty when none has it.
  Result<pdfValue> inherited(std::int64_t page, std::string_view key);
  Result<pdfRect> mediaBox(std::int64_t page);
  Result<pdfRect> rectangleOf(const pdfValue& value, std::string_view key);
  // 0, 90, 180 or 270.
  Result<int> rotation(std::int64_t page);

  // The decoded data of a stream (filters, then the predictor).
  Result<std::string> decodeStream(const pdfDict& dict, std::string_view raw);
  // The generation of an object number in use; 0 for compressed objects and numbers not in use.
  std::int64_t generationOf(std::int64_t number) const;
  // The bytes decodeStream has inflated for this document so far.
  std::size_t inflatedBytes() const { return inflated_; }

 private:
  friend Result<pdfDocument> readPDF(std::string_view bytes);

  // The object as a dictionary value, without copying its entries.
  Result<pdfValue> dictValueAt(std::int64_t number);
  Error readSections();
  Result<pdfDict> readSection(std::int64_t offset, bool& isStream);
  Result<pdfDict> readClassicTable(std::string_view b);
  Result<pdfDict> readCrossReferenceStream(std::int64_t offset);
  // Records an in-use entry unless a newer section listed the number; refuses more than the file can hold.
  Error addEntry(std::int64_t number, const xrefEntry& entry);
  Result<pdfValue> parseIndirectAt(std::int64_t offset);
  Result<pdfValue> readStreamBody(pdfDict dict, std::string_view bytes);
  Result<pdfValue> objectFromStream(std::int64_t container, std::int64_t index);

  // A decoded object stream and the relative offsets of its header read so far, so that each stream is
  // inflated once and its header read once however many objects it holds.
  struct objectStream {
    std::string data;
    std::size_t headerRead = 0;
    std::vector<std::int64_t> offsets;
  };
  std::unordered_map<std::int64_t, std::shared_ptr<objectStream>> decoded_;
  std::size_t decodedBytes_ = 0;
  std::size_t inflated_ = 0;
};

Result<pdfDocument> readPDF(std::string_view bytes);

// The integer parts of the numbers of an array held directly under key.
Result<std::vector<std::int64_t>> intArrayFrom(const pdfDict& dict, std::string_view key);

// zlib data (header, deflate data, checksum) up to the document ceiling; a stream cut short gives what
// was inflated.
Result<std::string> inflate(std::string_view bytes);
Result<std::string> applyPredictor(std::string data, const pdfValue& parms);
std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c);

}  // namespace veltrano::devices::printer
