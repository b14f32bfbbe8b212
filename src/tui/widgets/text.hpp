// Styled text: spans of one style, lines of spans, and paragraphs of lines. Text is drawn
// left-aligned from the area's left edge at its display width (see Buffer::set_string), never
// wrapped: whatever does not fit the area's width or height is cut off.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tui/widgets/buffer.hpp"

namespace depthscope::tui {

// A run of text in one style; the style patches the cells it is drawn on.
struct Span {
  std::string content;
  Style style;
};

// One line of spans drawn one after the other.
struct Line {
  std::vector<Span> spans;

  Line() = default;
  // A line of one span.
  Line(std::string content, Style style) { spans.push_back(Span{std::move(content), style}); }

  // Appends a span; returns *this so that spans chain.
  Line& push(std::string content, Style style = {}) {
    spans.push_back(Span{std::move(content), style});
    return *this;
  }
  // Display width in cells.
  std::size_t width() const;
  // Draws the line on the top row of `area`, clipped to the area's width.
  void render(Rect area, Buffer& buf) const;
};

// Lines drawn top-down, one per row of the area.
struct Paragraph {
  std::vector<Line> lines;

  void render(Rect area, Buffer& buf) const;
};

// Cells UTF-8 `text` takes when drawn: two for a wide character, none for a combining mark.
std::size_t text_width(std::string_view text);

}  // namespace depthscope::tui
