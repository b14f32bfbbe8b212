// The backend's output side as plain code: the pair of frames it diffs, the mapping of a cell's
// colour onto what the terminal offers, and the character a cell may put on screen. No curses
// header here; tests and benchmarks use these without a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/widgets/buffer.hpp"

namespace depthscope::tui::term {

// The frame being drawn and the frame last sent to the terminal. Only cells that differ between
// the two are sent; an unchanged frame sends nothing. Not synchronised (UI thread only).
class DoubleBuffer {
 public:
  // Resets the next frame to blank cells covering `area` and returns it for drawing.
  Buffer& begin(Rect area) {
    if (next_.area() == area) {
      next_.reset();
    } else {
      next_.resize(area);
    }
    return next_;
  }

  // The frame being drawn (valid after begin()).
  Buffer& next() { return next_; }
  // The frame last committed.
  const Buffer& previous() const { return prev_; }

  // Makes the next commit visit every cell (after a resize or when the screen was disturbed).
  void invalidate() { full_ = true; }

  // Calls `fn(x, y, cell)` for every cell of the next frame that differs from the previous one
  // (every cell when the size changed or after invalidate()), then keeps the next frame as the
  // previous one. Returns the number of cells visited.
  template <class Fn>
  std::size_t commit(Fn&& fn) {
    const Rect a = next_.area();
    const bool full = full_ || prev_.area() != a;
    const std::vector<Cell>& next = next_.cells();
    const std::vector<Cell>& prev = prev_.cells();
    std::size_t changed = 0;
    std::size_t i = 0;
    for (std::uint16_t y = a.top(); y < a.bottom(); ++y) {
      for (std::uint16_t x = a.left(); x < a.right(); ++x, ++i) {
        if (full || !same_cell(prev[i], next[i])) {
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
    if (a.fg != b.fg || a.bold != b.bold) return false;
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

// How a cell's colour reaches a terminal: a colour number (-1 the terminal's default) and bold.
struct TermStyle {
  int color = -1;
  bool bold = false;
  friend bool operator==(const TermStyle&, const TermStyle&) = default;
};

// Maps a palette colour onto a terminal offering `colors` colours (0: no colour support).
// With fewer than 16 colours the bright colours 8-15 become their base colour plus bold.
TermStyle map_style(Color fg, bool bold, int colors);

// The character a cell puts on screen: the first code point of its UTF-8 symbol, a space for an
// empty symbol, U+FFFD for malformed UTF-8 and for control characters (so that text from the
// network can never emit terminal control sequences).
char32_t cell_char(std::string_view symbol);

}  // namespace depthscope::tui::term
