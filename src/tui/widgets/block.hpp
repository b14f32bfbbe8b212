// Bordered box with a title on its top border, and Clear, which blanks a rectangle.
#pragma once

#include <string>

#include "tui/widgets/buffer.hpp"

namespace depthscope::tui {

// A box with plain single-line borders on all four sides. The title is drawn on the top border
// right after the corner, clipped so that it never covers the right corner.
struct Block {
  std::string title;
  Style title_style;
  Style border_style;

  // The area inside the borders.
  static Rect inner(Rect area);
  // Where the title goes on the top border: right of the corner, short of the other corner
  // (empty when the box is too narrow for one).
  static Rect title_area(Rect area);
  // Draws the borders and the title; the inside is left as it is.
  void render(Rect area, Buffer& buf) const;
};

// Resets every cell of a rectangle to a blank unstyled space (used under pop-ups so that
// nothing drawn before shows through).
struct Clear {
  void render(Rect area, Buffer& buf) const;
};

}  // namespace depthscope::tui
