/*
 * Turns a paint kind into its text form; a value outside the four enumerators falls through to
 * "unset".
 */
#include "devices/printer/paint.h"

namespace veltrano::devices::printer {

std::string ToString(PaintKind k) {
  switch (k) {
    case PaintKind::kText: return "text";
    case PaintKind::kRect: return "rect";
    case PaintKind::kPath: return "path";
    case PaintKind::kBitmap: return "bitmap";
  }
  return "unset";
}

}  // namespace veltrano::devices::printer
