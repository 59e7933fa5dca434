#include "base/text.h"
#include "server/internal/logshipping/logshipping.h"

namespace veltrano::logshipping {

std::string Clip(std::string_view in) {
  std::string s = text::ToValidUTF8(in);
  if (s.size() <= kMaxLineBytes) return s;
  std::size_t cut = kMaxLineBytes;
  // Back to the first byte of the character that the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

}  // namespace veltrano::logshipping
