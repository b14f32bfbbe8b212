// Styled text: spans of one style, lines of spans, and paragraphs of lines. Text is drawn
// left-aligned from the area's left edge at its display width (see Buffer::set_string), never
// wrapped: whatever does not fit the area's width or height is cut off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// Draws text pieces one after the other along one row, as a Line of those pieces would, without
// holding them: the panels drawn for every frame use it so that a frame allocates nothing. Each
// piece is drawn by its own Buffer::set_string call, so a combining mark at the start of a
// piece is dropped rather than joined to the previous piece's last character.
class LineWriter {
 public:
  // Draws on the top row of `area`, clipped to the area's width; draws nothing when that row
  // lies outside the buffer or the area is empty.
  LineWriter(Buffer& buf, Rect area);

  LineWriter& put(std::string_view text, Style style = {});
  // `n` copies of `unit`.
  LineWriter& repeat(std::string_view unit, std::size_t n, Style style = {});
  LineWriter& spaces(std::size_t n, Style style = {}) { return repeat(" ", n, style); }
  // `text` padded with spaces on the left (right-aligned) or on the right (left-aligned) to
  // `width` cells of display width; a longer text is drawn whole.
  LineWriter& put_right(std::string_view text, std::size_t width, Style style = {});
  LineWriter& put_left(std::string_view text, std::size_t width, Style style = {});

 private:
  Buffer& buf_;
  int x_;
  int right_;
  std::uint16_t y_;
  bool visible_;
};

// Hands out LineWriters for the rows of an area top-down, as a Paragraph draws its lines: rows
// past the area's height draw nothing.
class RowWriter {
 public:
  RowWriter(Buffer& buf, Rect area) : buf_(buf), area_(area) {}
  // The writer of the next row.
  LineWriter line();
  // Leaves the next row as it is (an empty line).
  void skip() { ++next_; }
  // Every row of the area has been handed out.
  bool full() const { return next_ >= area_.height; }

 private:
  Buffer& buf_;
  Rect area_;
  std::size_t next_ = 0;
};

// Cells UTF-8 `text` takes when drawn: two for a wide character, none for a combining mark.
std::size_t text_width(std::string_view text);

}  // namespace depthscope::tui
