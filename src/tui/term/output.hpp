// The backend's output side as plain code: the pair of frames it diffs, the mapping of a cell's
// colour onto what the terminal offers, and the character a cell may put on screen. No curses
// header here; tests and benchmarks use these without a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/widgets/buffer.hpp"

namespace depthscope::tui::term {

// The frame being drawn and the frame last sent to the terminal. Only cells that differ between
// the two are sent; an unchanged frame sends nothing. Not synchronised (UI thread only).
class DoubleBuffer {
 public:
  // Returns the next frame, covering `area`, for drawing: blank cells, or with `blank` false
  // whatever cells it holds (for a caller that resets or overwrites every cell itself); a new
  // size always gives blank cells.
  Buffer& begin(Rect area, bool blank = true) {
    if (next_.area() != area) {
      next_.resize(area);
    } else if (blank) {
      next_.reset();
    }
    return next_;
  }

  // The frame being drawn (valid after begin()).
  Buffer& next() { return next_; }
  // The frame last committed.
  const Buffer& previous() const { return prev_; }

  // Makes the next commit visit every cell (after a resize or when the screen was disturbed).
  void invalidate() { full_ = true; }
  // True when the next commit visits every cell (invalidated, or the size changed).
  bool repaint_next() const { return full_ || prev_.area() != next_.area(); }

  // Makes the wide characters of the next frame whole (Buffer::repair_wide_cells), then calls
  // `fn(x, y, cell)` for every cell of it that differs from the previous frame (every cell when
  // the size changed or after invalidate()), except the right halves of wide characters: the
  // terminal covers those when it draws the wide character, and a change there always comes
  // with a change of the cell left of it. Keeps the next frame as the previous one. Returns the
  // number of cells visited.
  template <class Fn>
  std::size_t commit(Fn&& fn) {
    next_.repair_wide_cells();
    const Rect a = next_.area();
    const bool full = full_ || prev_.area() != a;
    const std::vector<Cell>& next = next_.cells();
    const std::vector<Cell>& prev = prev_.cells();
    std::size_t changed = 0;
    std::size_t i = 0;
    for (std::uint16_t y = a.top(); y < a.bottom(); ++y) {
      for (std::uint16_t x = a.left(); x < a.right(); ++x, ++i) {
        if (!next[i].is_continuation() && (full || !same_cell(prev[i], next[i]))) {
          fn(x, y, next[i]);
          ++changed;
        }
      }
    }
    std::swap(prev_, next_);
    full_ = false;
    return changed;
  }

 private:
  // Cell equality without a library call for the one to four bytes of a symbol.
  static bool same_cell(const Cell& a, const Cell& b) {
    if (a.fg != b.fg || a.bold != b.bold || !(a.bg == b.bg)) return false;
    const std::size_t n = a.symbol.size();
    if (n != b.symbol.size()) return false;
    const char* pa = a.symbol.data();
    const char* pb = b.symbol.data();
    for (std::size_t k = 0; k < n; ++k) {
      if (pa[k] != pb[k]) return false;
    }
    return true;
  }

 private:
  Buffer prev_;
  Buffer next_;
  bool full_ = true;
};

// How a cell's colour reaches a terminal: a colour number (-1 the terminal's default), bold,
// and the background as the terminal can show it (see map_bg).
struct TermStyle {
  int color = -1;
  bool bold = false;
  Bg bg{};
  friend bool operator==(const TermStyle&, const TermStyle&) = default;
};

// Maps a palette colour onto a terminal offering `colors` colours (0: no colour support).
// With fewer than 16 colours the bright colours 8-15 become their base colour plus bold.
TermStyle map_style(Color fg, bool bold, int colors);

// The colour depth to draw with: TrueColor when `colorterm` (the COLORTERM variable, may be
// null) is "truecolor" or "24bit" in any case, else Indexed256 when the terminal type offers at
// least 256 colours (`terminfo_colors`), else Eight.
ColorDepth detect_color_depth(const char* colorterm, int terminfo_colors);

// A cell's background as a terminal with `terminfo_colors` colours at `depth` can show it:
// an indexed colour below the colour count stays (the terminal's own set-background string
// draws it); one above stays only at Indexed256 or TrueColor (drawn with the 256-colour escape);
// RGB stays only at TrueColor, becomes the nearest colour of the 256-colour cube at Indexed256
// (then as above), and the default background otherwise. What cannot be shown is the default.
Bg map_bg(const Bg& bg, int terminfo_colors, ColorDepth depth);

// What a cell puts on screen: a base character and the combining marks joined to it.
struct Glyph {
  char32_t chars[kMaxCellChars] = {};
  std::size_t count = 0;  // characters in `chars`; 0 for the right half of a wide character
  int width = 0;          // cells the base character takes (1 or 2)
};

// The glyph of a cell's UTF-8 symbol: its first character when that is printable and not
// zero-width (U+FFFD otherwise: controls, malformed UTF-8, a lone combining mark), followed by
// the zero-width characters after it; anything else in the symbol is dropped. So that text from
// the network can never emit terminal control sequences. An empty symbol gives no character.
Glyph cell_glyph(std::string_view symbol);

// The printable ASCII character drawn in place of `c` where the terminal's character set is not
// UTF-8, of the same look where one exists: box-drawing lines as '-' '|' '=' and their corners,
// tees and crosses as '+'; full, dark, medium and light shades as '#' '%' '+' '.' (other
// blocks '#'); braille cells by their dot count (none ' ', one '.', two or three ':', more
// '*'); triangles and arrows as '^' 'v' '>' '<'; dots and bullets as '.' '*' 'o'; dashes '-';
// the ellipsis '.'; the warning sign '!'; Latin-1 letters without their accents. 0 when `c` has
// no stand-in. An ASCII `c` is returned as it is.
char ascii_stand_in(char32_t c);

// Appends the ASCII form of `g`, one character per column of its width: the stand-in of its
// base character ('?' when there is none), then a blank for a wide one whose stand-in is
// narrow ('?' for each column of a wide one without); combining marks are left out. Appends
// nothing for the right half of a wide character.
void append_ascii(std::string& out, const Glyph& g);

}  // namespace depthscope::tui::term
