/*
 * Draws styled text through a cursor that moves along one row: a line hands its spans to a
 * LineWriter, whose put draws each piece and takes the next column from set_string. Padding and
 * repeats go through put too, so they are clipped the same way. RowWriter and Paragraph supply the
 * one-row areas, top-down.
 */
#include "tui/widgets/text.hpp"

#include <algorithm>

#include "tui/widgets/unicode.hpp"

namespace depthscope::tui {

std::size_t text_width(std::string_view text) { return unicode::text_width(text); }

std::size_t Line::width() const {
  std::size_t w = 0;
  for (const auto& s : spans) w += text_width(s.content);
  return w;
}

void Line::render(Rect area, Buffer& buf) const {
  LineWriter writer(buf, area);
  for (const auto& span : spans) writer.put(span.content, span.style);
}

LineWriter::LineWriter(Buffer& buf, Rect area)
    : buf_(buf), x_(area.x), right_(area.right()), y_(area.y) {
  const Rect clip = area.intersection(buf.area());
  // When the area begins above the buffer, the intersection starts on a lower row; the top row is
  // then out of sight and its text must not slip down.
  visible_ = !clip.empty() && clip.y == area.y;
}

LineWriter& LineWriter::put(std::string_view text, Style style) {
  if (!visible_ || x_ >= right_) return *this;
  const auto room = static_cast<std::uint16_t>(right_ - x_);
  x_ = buf_.set_string(static_cast<std::uint16_t>(x_), y_, text, style, room);
  return *this;
}

LineWriter& LineWriter::repeat(std::string_view unit, std::size_t n, Style style) {
  // The copies go out in chunks of whole units from a stack array: one set_string call per
  // chunk rather than per copy.
  constexpr std::size_t kChunk = 256;
  // An empty unit would divide by zero below and one over 256 bytes would not fit the array, so
  // these go out copy by copy.
  if (unit.empty() || unit.size() > kChunk) {
    for (std::size_t i = 0; i < n && visible_ && x_ < right_; ++i) put(unit, style);
    return *this;
  }
  char chunk[kChunk];
  // Rounds down to whole units: a three-byte character gives 85 copies, 255 bytes, and is never
  // split between calls.
  const std::size_t per_chunk = kChunk / unit.size();
  while (n > 0 && visible_ && x_ < right_) {
    const std::size_t copies = std::min(n, per_chunk);
    for (std::size_t i = 0; i < copies; ++i)
      std::copy(unit.begin(), unit.end(), chunk + i * unit.size());
    put(std::string_view(chunk, copies * unit.size()), style);
    n -= copies;
  }
  return *this;
}

LineWriter& LineWriter::put_right(std::string_view text, std::size_t width, Style style) {
  const std::size_t w = text_width(text);
  // Tested first because the unsigned difference would wrap around for a text wider than the
  // field.
  if (w < width) spaces(width - w, style);
  return put(text, style);
}

LineWriter& LineWriter::put_left(std::string_view text, std::size_t width, Style style) {
  put(text, style);
  const std::size_t w = text_width(text);
  return w < width ? spaces(width - w, style) : *this;
}

LineWriter RowWriter::line() {
  Rect row = area_;
  if (full()) {
    row.height = 0;  // past the area: draws nothing
  } else {
    row.y = static_cast<std::uint16_t>(area_.y + next_);
    row.height = 1;
  }
  ++next_;
  return LineWriter(buf_, row);
}

void Paragraph::render(Rect area, Buffer& buf) const {
  const std::size_t rows = std::min<std::size_t>(lines.size(), area.height);
  for (std::size_t i = 0; i < rows; ++i) {
    Rect row = area;
    row.y = static_cast<std::uint16_t>(area.y + i);
    row.height = 1;
    lines[i].render(row, buf);
  }
}

}  // namespace depthscope::tui
