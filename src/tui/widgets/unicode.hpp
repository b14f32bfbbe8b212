// Character handling for cells: UTF-8 decoding that never fails, display widths, and the
// characters that must never reach the screen. Shared by the cell buffer and the terminal
// backend so that both agree on how many cells a character takes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace depthscope::tui::unicode {

// Stands in for malformed UTF-8 and for characters that must not be drawn.
inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at `s[i]` and advances `i` past it. Malformed UTF-8 (bad lead or
// continuation byte, truncation, overlong form, surrogate, past U+10FFFF) gives kReplacement
// and consumes one byte, so every call makes progress. `i` must be below `s.size()`.
char32_t next_char(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of `c` (kReplacement for values that are not Unicode scalars).
void append_utf8(std::string& out, char32_t c);

// Cells `c` takes on screen: 1 or 2; 0 for combining marks and other zero-width characters
// that join the character before them; -1 for characters that must not be drawn: C0 and C1
// controls, DEL, line and paragraph separators, bidirectional controls, unassigned and
// non-characters. Widths come from the C library's tables for a UTF-8 locale (independent of
// the process locale); without one, every printable character counts as 1.
int char_width(char32_t c);

// Display width of a UTF-8 text as the buffer draws it: characters that must not be drawn and
// malformed bytes count 1 (they are drawn as kReplacement), zero-width characters 0.
std::size_t text_width(std::string_view text);

// Number of characters (code points, malformed bytes counted one each) in a UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace depthscope::tui::unicode
