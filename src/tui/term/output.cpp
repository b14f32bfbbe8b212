#include "tui/term/output.hpp"

#include "tui/widgets/unicode.hpp"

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

Glyph cell_glyph(std::string_view symbol) {
  Glyph g;
  if (symbol.empty()) return g;
  std::size_t i = 0;
  char32_t base = unicode::next_char(symbol, i);
  int w = unicode::char_width(base);
  if (w < 1) {
    base = unicode::kReplacement;
    w = 1;
  }
  g.chars[g.count++] = base;
  g.width = w;
  while (i < symbol.size() && g.count < kMaxCellChars) {
    const char32_t c = unicode::next_char(symbol, i);
    if (unicode::char_width(c) == 0) g.chars[g.count++] = c;
  }
  return g;
}

}  // namespace depthscope::tui::term
