/*
 * Turns what a cell asks for into what a given terminal can show, without touching the terminal
 * itself. Foreground and background are reduced separately, from a colour count and, for
 * backgrounds, a colour depth. Symbols go through two stages: the UTF-8 text is first cut down to
 * a base character with its marks, and that glyph can then be written as ASCII with the same
 * column width. The functions share no mutable state, so calls depend on their arguments alone.
 */
#include "tui/term/output.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <string_view>

#include "tui/widgets/unicode.hpp"

namespace depthscope::tui::term {

// With 8 colours, colour 12 becomes 4 plus bold. With 4 colours it is still out of range after the
// subtraction, so the default colour is used, but the bold gained on the way stays.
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

// Only `text` is lowered, so `word` must be given in lower case. The final length check rejects a
// `text` that is merely a prefix of `word`.
bool equals_ignoring_case(const char* text, std::string_view word) {
  std::size_t i = 0;
  for (; text[i] != '\0'; ++i) {
    if (i >= word.size()) return false;
    // std::tolower is undefined for negative values, which a plain char may hold.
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
      // Recurses once at most: the argument is now indexed, and the depth here is neither
      // TrueColor nor Eight, so the cube colour is kept.
      return map_bg(Bg::indexed(nearest_cube_color(bg.r, bg.g, bg.b)), terminfo_colors, depth);
    case Bg::Kind::Indexed:
      // For an indexed background, `r` holds the colour number. With 16 colours at Eight, number
      // 20 falls back to the default.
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
  // The count limit keeps writes inside `chars`; marks beyond it are dropped.
  while (i < symbol.size() && g.count < kMaxCellChars) {
    const char32_t c = unicode::next_char(symbol, i);
    if (unicode::char_width(c) == 0) g.chars[g.count++] = c;
  }
  return g;
}

namespace {

// Latin-1 letters U+00C0..U+00FF without their accents (and the two signs among them).
constexpr std::string_view kLatin1Letters =
    "AAAAAAACEEEEIIIIDNOOOOOxOUUUUYPs"
    "aaaaaaaceeeeiiiidnooooo/ouuuuypy";

struct StandIn {
  char32_t c;
  char ascii;
};

// Box-drawing lines (light, heavy, dashed, half and double), diagonals, shades, dots, dashes,
// triangles and arrows, signs. The other box-drawing characters are corners, tees and crosses.
constexpr StandIn kStandIns[] = {
    {U'─', '-'}, {U'━', '-'},      {U'┄', '-'},  {U'┅', '-'},  {U'┈', '-'},   {U'┉', '-'},
    {U'╌', '-'}, {U'╍', '-'},      {U'╴', '-'},  {U'╶', '-'},  {U'╸', '-'},   {U'╺', '-'},
    {U'╼', '-'}, {U'╾', '-'},      {U'│', '|'},  {U'┃', '|'},  {U'┆', '|'},   {U'┇', '|'},
    {U'┊', '|'}, {U'┋', '|'},      {U'╎', '|'},  {U'╏', '|'},  {U'║', '|'},   {U'╵', '|'},
    {U'╷', '|'}, {U'╹', '|'},      {U'╻', '|'},  {U'╽', '|'},  {U'╿', '|'},   {U'═', '='},
    {U'╱', '/'}, {U'╲', '\\'},     {U'╳', 'X'},  {U'█', '#'},  {U'▓', '%'},   {U'▒', '+'},
    {U'░', '.'}, {U'\u00A0', ' '}, {U'·', '.'},  {U'…', '.'},  {U'∙', '.'},   {U'⋅', '.'},
    {U'•', '*'}, {U'●', '*'},      {U'◉', '*'},  {U'⬤', '*'},  {U'○', 'o'},   {U'◦', 'o'},
    {U'°', 'o'}, {U'‐', '-'},      {U'‑', '-'},  {U'‒', '-'},  {U'–', '-'},   {U'—', '-'},
    {U'―', '-'}, {U'−', '-'},      {U'‘', '\''}, {U'’', '\''}, {U'“', '"'},   {U'”', '"'},
    {U'▲', '^'}, {U'△', '^'},      {U'▴', '^'},  {U'▵', '^'},  {U'↑', '^'},   {U'▼', 'v'},
    {U'▽', 'v'}, {U'▾', 'v'},      {U'▿', 'v'},  {U'↓', 'v'},  {U'▶', '>'},   {U'▷', '>'},
    {U'▸', '>'}, {U'▹', '>'},      {U'►', '>'},  {U'→', '>'},  {U'◀', '<'},   {U'◁', '<'},
    {U'◂', '<'}, {U'◃', '<'},      {U'◄', '<'},  {U'←', '<'},  {U'⏸', '='}, {U'‖', '='},
    {U'⚠', '!'},
};

}  // namespace

char ascii_stand_in(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return static_cast<char>(c);
  if (c >= 0x2800 && c <= 0x28FF) {
    // Each braille dot is one bit of the offset: U+2807 has three bits set and gives ':'.
    const int dots = std::popcount(static_cast<unsigned>(c - 0x2800));
    return dots == 0 ? ' ' : dots == 1 ? '.' : dots <= 3 ? ':' : '*';
  }
  // U+00E9 is at index 41, an 'e'.
  if (c >= 0xC0 && c <= 0xFF) return kLatin1Letters[c - 0xC0];
  for (const StandIn& s : kStandIns) {
    if (s.c == c) return s.ascii;
  }
  // Must follow the table search, or straight lines would come out as '+' too.
  if (c >= 0x2500 && c <= 0x257F) return '+';  // corners, tees, crosses
  if (c >= 0x2580 && c <= 0x259F) return '#';  // the other blocks
  return '\0';
}

void append_ascii(std::string& out, const Glyph& g) {
  if (g.count == 0) return;
  const char stand_in = ascii_stand_in(g.chars[0]);
  out += stand_in != '\0' ? stand_in : '?';
  // Filling every column keeps the output in step with callers that advance the cursor by
  // `g.width`.
  for (int col = 1; col < g.width; ++col) out += stand_in != '\0' ? ' ' : '?';
}

}  // namespace depthscope::tui::term
