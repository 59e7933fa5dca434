// Painting drawn pages on a device context: the document loop over copies and pages, one page between
// StartPage and EndPage, and the vector operations with their fonts, pens and brushes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "devices/printer/gdi.h"
#include "devices/printer/geometry.h"
#include "devices/printer/spooler_document.h"

namespace veltrano::devices::printer {

using startDocumentFunc = std::function<Result<std::uint32_t>()>;
using drawPageFunc = std::function<Error(const std::vector<PaintOp>& ops, double widthPt, double heightPt)>;
using finishDocumentFunc = std::function<Error()>;
using abandonDocumentFunc = std::function<void()>;

// The job number, or an error marked with what may have reached the printer.
Result<std::uint32_t> drawSpoolerPages(const Context& ctx, const startDocumentFunc& start, const drawPageFunc& drawPage,
                                       const finishDocumentFunc& finish, const abandonDocumentFunc& abandon,
                                       const spoolerDocument& document);
[[nodiscard]] Error pageFailure(Error err, std::int64_t pagesDrawn);

Result<deviceGeometry> deviceMetrics(deviceContext& dc);
[[nodiscard]] Error drawPage(const Context& ctx, deviceContext& dc, const deviceGeometry& g, const PaintPage& page);
[[nodiscard]] Error drawOp(deviceContext& dc, const deviceGeometry& g, const PaintOp& op);
[[nodiscard]] Error drawText(deviceContext& dc, const deviceGeometry& g, const PaintOp& op);
[[nodiscard]] Error drawRect(deviceContext& dc, const deviceGeometry& g, const PaintOp& op);
[[nodiscard]] Error drawPath(deviceContext& dc, const deviceGeometry& g, const PaintOp& op);
[[nodiscard]] Error drawFilledPath(deviceContext& dc, const deviceGeometry& g, const PaintOp& op);
Result<gdiObject> createFont(deviceContext& dc, const deviceGeometry& g, const PaintOp& op);
Result<std::int32_t> fontAscent(deviceContext& dc);
Result<gdiObject> createPen(deviceContext& dc, const deviceGeometry& g, const PaintOp& op);

// The face a family is drawn with: the common PDF and Windows names map to their TrueType faces.
std::string faceName(const std::string& family);
// UTF-16 of text, invalid bytes as U+FFFD; a zero byte fails.
Result<std::u16string> utf16Of(const std::string& text);

}  // namespace veltrano::devices::printer
