// libFuzzer target for network text on its way to the screen: arbitrary bytes drawn as spans of a
// line (the path company and participant names take) into a cell buffer, then through the
// backend's frame diff. Whatever the bytes, no cell may hold a control character (C0, DEL, C1)
// or malformed UTF-8, nothing may change outside the line's area, every wide character must
// keep its right half (also one cut by the buffer's left edge, or drawn over), and the backend
// must send only printable characters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tui/term/output.hpp"
#include "tui/view/format.hpp"
#include "tui/widgets/buffer.hpp"
#include "tui/widgets/text.hpp"
#include "tui/widgets/unicode.hpp"

namespace {

using namespace depthscope::tui;

constexpr std::string_view kMarker = "#";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// Every symbol is valid UTF-8 without control characters and holds at most kMaxCellChars.
void check_symbol(const std::string& s) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++chars) {
    const std::size_t before = i;
    const char32_t c = unicode::next_char(s, i);
    if (c == unicode::kReplacement && s.compare(before, 3, "\xEF\xBF\xBD") != 0) std::abort();
    if (is_control(c)) std::abort();
  }
  if (chars > kMaxCellChars) std::abort();
}

// A wide character is followed by its empty right half and an empty cell follows a wide one.
void check_wide(const Buffer& buf) {
  const Rect a = buf.area();
  for (std::uint16_t y = a.top(); y < a.bottom(); ++y) {
    bool covered = false;
    for (std::uint16_t x = a.left(); x < a.right(); ++x) {
      const Cell& c = buf.at(x, y);
      if (c.is_continuation()) {
        if (!covered) std::abort();
        covered = false;
        continue;
      }
      if (covered) std::abort();  // the right half of a wide character was overwritten
      std::size_t i = 0;
      covered = unicode::char_width(unicode::next_char(c.symbol, i)) == 2;
    }
    if (covered) std::abort();  // a wide character in the last column
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // The first bytes place a 24x3 buffer somewhere on the screen (never at 0) and the line on
  // its middle row, starting up to three cells left of the buffer (so that the edge cuts wide
  // characters) or anywhere inside it; the rest are the spans' texts, split at each 0xFF 0xFE
  // pair so that spans start anywhere in a character.
  const auto left = static_cast<std::uint16_t>(1 + data[3] % 120);
  const auto top = static_cast<std::uint16_t>(1 + (data[2] >> 1) % 40);
  const auto area_x = static_cast<std::uint16_t>(left - std::min<std::uint16_t>(left, 3) +
                                                 data[0] % 27);
  const auto area_w = static_cast<std::uint16_t>(data[1] % 26);
  const bool aligned = (data[2] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);

  Line line;
  for (std::size_t start = 0;;) {
    const std::size_t cut = text.find("\xFF\xFE", start);
    std::string part(text.substr(start, cut == std::string_view::npos ? cut : cut - start));
    if (aligned) part = " [" + align_left(std::move(part), 4) + "]";
    line.push(std::move(part), Style::fg_of(Color::Yellow));
    if (cut == std::string_view::npos) break;
    start = cut + 2;
  }

  const Rect screen{left, top, 24, 3};
  const auto row = static_cast<std::uint16_t>(top + 1);
  term::DoubleBuffer frames;
  for (int pass = 0; pass < 2; ++pass) {
    Buffer& buf = frames.begin(screen);
    for (std::uint16_t y = screen.top(); y < screen.bottom(); ++y) {
      for (std::uint16_t x = screen.left(); x < screen.right(); ++x) {
        buf.at(x, y).symbol.assign(kMarker);
      }
    }
    // The second pass draws the same line one cell further over the first one's output, so that
    // its characters land on the right halves of the wide ones drawn first.
    const Rect area{static_cast<std::uint16_t>(area_x + pass), row, area_w, 1};
    line.render(area, buf);
    if (pass == 1) line.render(Rect{area_x, row, area_w, 1}, buf);

    for (std::uint16_t y = screen.top(); y < screen.bottom(); ++y) {
      for (std::uint16_t x = screen.left(); x < screen.right(); ++x) {
        const Cell& c = buf.at(x, y);
        check_symbol(c.symbol);
        const bool inside = y == row && x >= area_x && x < area_x + pass + area_w;
        if (!inside && c.symbol != kMarker) std::abort();
      }
    }
    check_wide(buf);
    frames.commit([](std::uint16_t, std::uint16_t, const Cell& c) {
      const term::Glyph g = term::cell_glyph(c.symbol);
      if (g.count == 0 || g.count > kMaxCellChars || g.width < 1 || g.width > 2) std::abort();
      for (std::size_t k = 0; k < g.count; ++k) {
        if (is_control(g.chars[k]) || g.chars[k] > 0x10FFFF) std::abort();
        if (k > 0 && unicode::char_width(g.chars[k]) != 0) std::abort();
      }
    });
  }
  return 0;
}
