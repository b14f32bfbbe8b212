// libFuzzer target for the key decoder and the key map behind it: an arbitrary stream of raw
// reads (as curses' wide-character read returns them: a flag and a value) is decoded and handled
// key by key. Every read must make progress (one read, at most one event), every decoded
// character must be a printable Unicode scalar, and the pop-ups' texts must stay valid UTF-8
// within their length limits whatever is typed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "tui/keymap.hpp"
#include "tui/term/keys.hpp"
#include "tui/widgets/unicode.hpp"

namespace {

using namespace depthscope::tui;

void check_text(const std::string& s, std::size_t max_bytes) {
  if (s.size() > max_bytes) std::abort();
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t before = i;
    const char32_t c = unicode::next_char(s, i);
    if (i <= before) std::abort();
    if (c == unicode::kReplacement && s.compare(before, 3, "\xEF\xBF\xBD") != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The symbol text takes a character while it is below 10 bytes; upper-casing one typed
  // character gives at most four bytes (one scalar, or an expansion such as ﬃ -> FFI).
  constexpr std::size_t kSymbolMax = 9 + 4;
  constexpr std::size_t kFieldMax = 63 + 4;

  Mode mode;
  const KeyContext ctx{5, 10, "127.0.0.1", 7497, "key"};
  std::size_t i = 0;
  while (i < size) {
    // One read: a flag byte, then up to four value bytes (fewer at the end of the input).
    const std::size_t start = i;
    term::RawKey raw;
    raw.function_key = (data[i++] & 1) != 0;
    for (int k = 0; k < 4 && i < size; ++k) raw.value = (raw.value << 8) | data[i++];
    if (i <= start) std::abort();  // no progress

    const auto event = term::decode_key(raw);
    if (!event) continue;
    if (const auto* key = std::get_if<term::KeyEvent>(&*event)) {
      if (key->code == term::KeyCode::Char) {
        const char32_t c = key->ch;
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) std::abort();
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) std::abort();
        check_text(key->utf8(), 4);
      } else if (key->ch != 0 && key->code != term::KeyCode::Function) {
        std::abort();
      }
    }
    Transition t = handle_event(std::move(mode), ctx, *event);
    mode = t.action ? Mode{} : std::move(t.mode);
    if (t.action) {
      if (const auto* change = std::get_if<TuiAction::ChangeSymbol>(&t.action->value)) {
        if (change->symbol.empty()) std::abort();
        check_text(change->symbol, 3 * kSymbolMax);
      }
    }
    if (const auto* input = std::get_if<Mode::SymbolInput>(&mode.value)) {
      check_text(input->text, kSymbolMax);
    } else if (const auto* fields = std::get_if<Mode::Settings>(&mode.value)) {
      check_text(fields->host, kFieldMax);
      check_text(fields->port, kFieldMax);
      check_text(fields->api_key, kFieldMax);
    }
  }
  return 0;
}
