#include "tui/widgets/unicode.hpp"

#include <locale.h>

#include <cwchar>
#include <optional>

#include "core/utf8.hpp"

namespace depthscope::tui::unicode {

namespace {

// A UTF-8 character-type locale for wcwidth(), made once and kept for the process's life.
locale_t utf8_locale() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, locale_t{}); l != locale_t{}) return l;
    }
    return locale_t{};
  }();
  return loc;
}

// Format characters that reorder or break lines: harmless to the terminal's parser but able to
// rearrange what is shown, so they are treated like controls.
bool is_layout_control(char32_t c) {
  return c == 0x2028 || c == 0x2029 || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x061C;
}

}  // namespace

char32_t next_char(std::string_view s, std::size_t& i) {
  if (const std::optional<char32_t> c = core::utf8::decode(s, i)) return *c;
  ++i;  // decode leaves `i` on the malformed byte: step over that one byte only
  return kReplacement;
}

void append_utf8(std::string& out, char32_t c) {
  core::utf8::append(out, core::utf8::is_scalar(c) ? c : kReplacement);
}

int char_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return -1;
  if (c < 0x7F) return 1;
  if (!core::utf8::is_scalar(c) || is_layout_control(c)) return -1;
  // Box drawing, blocks, shapes and braille: what every frame is made of, all one cell wide.
  if ((c >= 0x2500 && c <= 0x25FC) || (c >= 0x2800 && c <= 0x28FF)) return 1;
  const locale_t loc = utf8_locale();
  if (loc == locale_t{}) return 1;
  const locale_t old = ::uselocale(loc);
  const int w = ::wcwidth(static_cast<wchar_t>(c));
  ::uselocale(old);
  return w > 2 ? -1 : w;
}

std::size_t text_width(std::string_view text) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < text.size();) {
    const int cw = char_width(next_char(text, i));
    w += cw < 0 ? 1 : static_cast<std::size_t>(cw);
  }
  return w;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next_char(text, i);
  return n;
}

}  // namespace depthscope::tui::unicode
