// Appends new and replacement objects to a PDF as one incremental update: the document's bytes stay
// untouched, the objects follow with a cross-reference section of the kind the newest section has.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "devices/printer/pdf_document.h"
#include "devices/printer/pdf_object.h"

namespace veltrano::devices::printer {

// One object of an update. A number the document uses replaces that object and keeps its generation;
// a new number is written with generation 0.
struct pdfIndirect {
  std::int64_t Number = 0;
  pdfValue Value;
};

// The first object number free for new objects.
std::int64_t nextObjectNumber(const pdfDocument& document);

// The input followed by the update; the input is not changed. Fails when the input does not read, when
// two objects share a number, when a replaced object has a generation past 65535, and for a file of
// 4 GiB or more whose update needs a stream section.
Result<std::string> appendPDFUpdate(std::string_view bytes, const std::vector<pdfIndirect>& objects);

// Refuses a document whose trailer names /Encrypt: an update is written in the clear, which every reader
// would decrypt into garbage. For the rewrites that add content; appendPDFUpdate itself carries /Encrypt.
Error refuseEncrypted(const pdfDocument& document);

// /Root, /Encrypt, /Info and /ID of the merged trailer, those present, in that order.
pdfDict carriedTrailerKeys(const pdfDocument& document);

}  // namespace veltrano::devices::printer
