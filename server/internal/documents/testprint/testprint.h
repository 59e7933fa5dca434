// Printer test pages: one page per canonical document type, on that type's paper, with a frame 5 mm
// inside the edge, ticks every 10 mm and the page size written out, so that staff can check the scaling.
#pragma once

#include <string>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/documents/documents.h"
#include "server/internal/domain/shelflife/shelflife.h"

namespace veltrano::documents::testprint {

// The test page of type, dated now (in UTC); the label page names the shelf life when it is valid, else
// 56 days. Types without a test page fail.
Result<std::string> ForType(Type type, time::Time now, const shelflife::Period& shelfLife);

}  // namespace veltrano::documents::testprint
