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

// One object of an update, written with generation 0. A number the document uses replaces that object.
struct pdfIndirect {
  std::int64_t Number = 0;
  pdfValue Value;
};

// The first object number free for new objects.
std::int64_t nextObjectNumber(const pdfDocument& document);

// The input followed by the update; the input is not changed. Fails when the input does not read, when
// two objects share a number, and for a file of 4 GiB or more whose update needs a stream section.
Result<std::string> appendPDFUpdate(std::string_view bytes, const std::vector<pdfIndirect>& objects);

// /Root, /Encrypt, /Info and /ID of the merged trailer, those present, in that order.
pdfDict carriedTrailerKeys(const pdfDocument& document);

}  // namespace veltrano::devices::printer
