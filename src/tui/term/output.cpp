#include "tui/term/output.hpp"

namespace depthscope::tui::term {

TermStyle map_style(Color fg, bool bold, int colors) {
  if (colors <= 0 || fg == Color::Reset) return TermStyle{-1, bold};
  int idx = static_cast<int>(fg);
  if (idx >= colors && idx >= 8) {
    idx -= 8;
    bold = true;
  }
  if (idx >= colors) return TermStyle{-1, bold};
  return TermStyle{idx, bold};
}

char32_t cell_char(std::string_view s) {
  constexpr char32_t kReplacement = 0xFFFD;
  if (s.empty()) return U' ';
  const auto b0 = static_cast<unsigned char>(s[0]);
  char32_t c = 0;
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    c = b0;
    len = 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    c = b0 & 0x1F;
    len = 2;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    c = b0 & 0x0F;
    len = 3;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    c = b0 & 0x07;
    len = 4;
    min = 0x10000;
  } else {
    return kReplacement;
  }
  if (s.size() < len) return kReplacement;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kReplacement;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return kReplacement;
  return c;
}

}  // namespace depthscope::tui::term
