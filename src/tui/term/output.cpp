#include "tui/term/output.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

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

namespace {

bool equals_ignoring_case(const char* text, std::string_view word) {
  std::size_t i = 0;
  for (; text[i] != '\0'; ++i) {
    if (i >= word.size()) return false;
    const auto c = static_cast<unsigned char>(text[i]);
    if (std::tolower(c) != word[i]) return false;
  }
  return i == word.size();
}

}  // namespace

ColorDepth detect_color_depth(const char* colorterm, int terminfo_colors) {
  if (colorterm != nullptr &&
      (equals_ignoring_case(colorterm, "truecolor") || equals_ignoring_case(colorterm, "24bit"))) {
    return ColorDepth::TrueColor;
  }
  return terminfo_colors >= 256 ? ColorDepth::Indexed256 : ColorDepth::Eight;
}

Bg map_bg(const Bg& bg, int terminfo_colors, ColorDepth depth) {
  switch (bg.kind) {
    case Bg::Kind::Default:
      return Bg{};
    case Bg::Kind::Rgb:
      if (depth == ColorDepth::TrueColor) return bg;
      if (depth == ColorDepth::Eight) return Bg{};
      return map_bg(Bg::indexed(nearest_cube_color(bg.r, bg.g, bg.b)), terminfo_colors, depth);
    case Bg::Kind::Indexed:
      if (bg.r < terminfo_colors || depth != ColorDepth::Eight) return Bg::indexed(bg.r);
      return Bg{};
  }
  return Bg{};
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
