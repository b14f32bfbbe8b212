// Cell buffer that every widget renders into. Only the terminal backend turns a Buffer into
// terminal output; widgets never touch the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace depthscope::tui {

// The 16-colour palette the UI uses for text (ANSI numbers).
enum class Color : std::uint8_t {
  Reset = 255,
  Black = 0,
  Red = 1,
  Green = 2,
  Yellow = 3,
  Blue = 4,
  Magenta = 5,
  Cyan = 6,
  Gray = 7,
  DarkGray = 8,
  LightRed = 9,
  LightGreen = 10,
  LightYellow = 11,
  LightBlue = 12,
  LightMagenta = 13,
  LightCyan = 14,
  White = 15,
};

// How many colours the terminal shows, as far as the UI is concerned: 24-bit RGB (COLORTERM
// says truecolor or 24bit), the 256 indexed colours, or only the eight base colours.
enum class ColorDepth : std::uint8_t { Eight, Indexed256, TrueColor };

// A cell's background: the terminal's default, one of the 256 indexed colours (0-15 are the
// palette above), or 24-bit RGB. Only the depth map paints backgrounds; everything else leaves
// them at the default.
struct Bg {
  enum class Kind : std::uint8_t { Default, Indexed, Rgb };
  Kind kind = Kind::Default;
  std::uint8_t r = 0;  // the colour number for Indexed
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  static constexpr Bg none() { return {}; }
  static constexpr Bg indexed(std::uint8_t n) { return Bg{Kind::Indexed, n, 0, 0}; }
  static constexpr Bg rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Bg{Kind::Rgb, r, g, b};
  }
  bool is_default() const { return kind == Kind::Default; }
  friend bool operator==(const Bg&, const Bg&) = default;
};

// The colour of the xterm-256 colour cube (16..231) nearest to an RGB colour, channel by channel.
std::uint8_t nearest_cube_color(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Foreground colour, bold and background; an absent colour leaves the cell's colour as it is
// when patched.
struct Style {
  std::optional<Color> fg;
  bool bold = false;
  std::optional<Bg> bg;

  static Style plain() { return {}; }
  static Style fg_of(Color c) { return Style{c, false, std::nullopt}; }
  Style with_bold() const { return Style{fg, true, bg}; }
  Style with_bg(Bg b) const { return Style{fg, bold, b}; }
  friend bool operator==(const Style&, const Style&) = default;
};

// Screen rectangle in cells; (x, y) is the top-left corner.
struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  std::uint32_t area() const { return std::uint32_t{width} * height; }
  std::uint16_t left() const { return x; }
  std::uint16_t top() const { return y; }
  std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }    // exclusive
  std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }  // exclusive
  bool empty() const { return width == 0 || height == 0; }
  // The overlap of two rectangles (empty when they do not meet).
  Rect intersection(const Rect& other) const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One terminal cell: one UTF-8 encoded character of display width 1 or 2 followed by the
// combining marks joined to it (at most kMaxCellChars characters in all), its colour, bold and
// background.
// The cell right of a wide character holds an empty symbol: it is covered by that character.
struct Cell {
  std::string symbol = " ";
  Color fg = Color::Reset;
  bool bold = false;
  Bg bg;

  void reset() {
    // Most cells of a frame are blank: leave those strings alone (a frame resets every cell).
    if (symbol.size() != 1 || symbol[0] != ' ') symbol.assign(1, ' ');
    fg = Color::Reset;
    bold = false;
    bg = Bg{};
  }
  // True for the right half of a wide character.
  bool is_continuation() const { return symbol.empty(); }
  friend bool operator==(const Cell&, const Cell&) = default;
};

// Most characters one cell holds: a base character and up to four combining marks.
inline constexpr std::size_t kMaxCellChars = 5;

// A grid of cells covering `area`. Writes outside the area are clipped, never fail.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  // Resizes to `area` and resets every cell.
  void resize(Rect area);
  // Resets every cell to a blank unstyled space.
  void reset();

  // Cell at absolute position (x, y); must lie inside the area.
  Cell& at(std::uint16_t x, std::uint16_t y);
  const Cell& at(std::uint16_t x, std::uint16_t y) const;
  bool contains(std::uint16_t x, std::uint16_t y) const;

  // Writes `text` from (x, y) rightwards at its display width, at most `max_width` cells and
  // never past the area's edges; the style patches each cell. A wide character takes two cells
  // and one that would cross the edge is drawn as a space; combining marks join the cell before
  // them (dropped when there is none in this text, and past kMaxCellChars); control
  // characters and malformed UTF-8 are drawn as U+FFFD. A wide character partly overwritten
  // loses its other half to a space. Returns the x after the last cell written.
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                           const Style& style, std::uint16_t max_width = 0xffff);
  // Applies `style` to every cell of `r` (clipped to the area).
  void set_style(const Rect& r, const Style& style);

  // Every cell, row by row from the top-left corner (`area().width` cells per row).
  const std::vector<Cell>& cells() const { return cells_; }

  // One row as text (the cells' symbols joined), for tests and debugging.
  std::string row_text(std::uint16_t y) const;

  // Makes every wide character whole again after cells were written one by one: a wide
  // character without its empty right half, or at the right edge, becomes a space, and so does
  // an empty cell that no wide character covers. Wide characters enter a buffer through
  // set_string() only; without one since the last reset this does nothing.
  void repair_wide_cells();

 private:
  // Called before cell (x, y) is overwritten: the other half of a wide character there becomes
  // a space.
  void break_wide_at(std::uint16_t x, std::uint16_t y);

  Rect area_{};
  std::vector<Cell> cells_;
  bool has_wide_ = false;  // set_string() wrote a wide character since the last reset
};

// Patches a cell with a style: a present colour or background replaces the cell's; bold is
// added.
void apply_style(Cell& cell, const Style& style);

}  // namespace depthscope::tui
