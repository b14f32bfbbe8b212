/*
 * Translates raw curses reads into the UI's own events, keeping the curses macros out of the
 * header. decode_key splits on the function_key flag, because the same number means a curses key
 * code in one case and a character in the other. Key codes go through decode_function_key;
 * characters are matched against single control bytes first, then control ranges, then checked for
 * being printable as text. with_alt is applied afterwards, once EscPairing has seen an Esc
 * directly before a character.
 */
#include "tui/term/keys.hpp"

#include <curses.h>

#include "core/utf8.hpp"
#include "tui/widgets/unicode.hpp"

namespace depthscope::tui::term {

namespace keycodes {
// The header's extern declarations give these constants external linkage; a const at namespace
// scope would otherwise be local to this file.
const std::uint32_t kUp = KEY_UP, kDown = KEY_DOWN, kLeft = KEY_LEFT, kRight = KEY_RIGHT,
                    kHome = KEY_HOME, kEnd = KEY_END, kPageUp = KEY_PPAGE, kPageDown = KEY_NPAGE,
                    kInsert = KEY_IC, kDelete = KEY_DC, kBackspace = KEY_BACKSPACE,
                    kEnter = KEY_ENTER, kBackTab = KEY_BTAB, kResize = KEY_RESIZE, kF1 = KEY_F(1),
                    kMouse = KEY_MOUSE;
}  // namespace keycodes

namespace {

std::optional<Event> decode_function_key(std::uint32_t v) {
  using K = KeyCode;
  const auto key = [](K code, Modifiers m = Modifiers::None) -> std::optional<Event> {
    return Event{KeyEvent::key(code, m)};
  };
  switch (v) {
    case KEY_RESIZE:
      return Event{ResizeEvent{}};
    case KEY_MOUSE:
      return std::nullopt;
    case KEY_UP:
      return key(K::Up);
    case KEY_DOWN:
      return key(K::Down);
    case KEY_LEFT:
      return key(K::Left);
    case KEY_RIGHT:
      return key(K::Right);
    case KEY_SR:  // shifted up arrow
      return key(K::Up, Modifiers::Shift);
    case KEY_SF:  // shifted down arrow
      return key(K::Down, Modifiers::Shift);
    case KEY_SLEFT:
      return key(K::Left, Modifiers::Shift);
    case KEY_SRIGHT:
      return key(K::Right, Modifiers::Shift);
    case KEY_HOME:
      return key(K::Home);
    case KEY_END:
      return key(K::End);
    case KEY_PPAGE:
      return key(K::PageUp);
    case KEY_NPAGE:
      return key(K::PageDown);
    case KEY_IC:
      return key(K::Insert);
    case KEY_DC:
      return key(K::Delete);
    case KEY_BACKSPACE:
      return key(K::Backspace);
    case KEY_ENTER:
      return key(K::Enter);
    case KEY_BTAB:
      // Curses reports Shift-Tab as a code of its own, so Shift is added here by hand.
      return key(K::BackTab, Modifiers::Shift);
    default:
      break;
  }
  if (v >= static_cast<std::uint32_t>(KEY_F(1)) && v <= static_cast<std::uint32_t>(KEY_F(63))) {
    // KEY_F(n) is KEY_F0 + n, so the subtraction gives the key's number: 5 for F5. The event is
    // built directly because KeyEvent::key would set ch to 0.
    return Event{KeyEvent{K::Function, static_cast<char32_t>(v - KEY_F0), Modifiers::None}};
  }
  // An unnamed key still becomes an event, unlike a mouse report.
  return key(K::Other);
}

}  // namespace

std::string KeyEvent::utf8() const {
  std::string out;
  if (code == KeyCode::Char) unicode::append_utf8(out, ch);
  return out;
}

std::optional<Event> decode_key(RawKey raw) {
  if (raw.function_key) return decode_function_key(raw.value);

  const char32_t c = raw.value;
  // These bytes must be matched before the range below, which also covers 0x08, 0x09, 0x0A and
  // 0x0D and would turn Tab into Ctrl-I and Enter into Ctrl-M or Ctrl-J.
  switch (c) {
    case '\r':
    case '\n':
      return Event{KeyEvent::key(KeyCode::Enter)};
    case '\t':
      return Event{KeyEvent::key(KeyCode::Tab)};
    case 0x08:  // Ctrl-H: what many terminals send for Backspace
    case 0x7F:
      return Event{KeyEvent::key(KeyCode::Backspace)};
    case 0x1B:
      return Event{KeyEvent::key(KeyCode::Esc)};
    case 0x00:  // Ctrl-Space
      return Event{KeyEvent::character(U' ', Modifiers::Control)};
    default:
      break;
  }
  // 0x03 gives 'a' + 2, Ctrl-C; 0x1A gives Ctrl-Z, the event the UI loop compares with to suspend.
  if (c >= 0x01 && c <= 0x1A) {
    // Ctrl-A .. Ctrl-Z arrive as the letter with Control (raw mode: Ctrl-C is a byte, no signal).
    return Event{KeyEvent::character(U'a' + (c - 1), Modifiers::Control)};
  }
  if (c >= 0x1C && c <= 0x1F) {
    // Ctrl-\ Ctrl-] Ctrl-^ Ctrl-_ share their bytes with Ctrl-4 .. Ctrl-7.
    return Event{KeyEvent::character(U'4' + (c - 0x1C), Modifiers::Control)};
  }
  // Surrogates, values past the Unicode range and the control characters 0x80 to 0x9F become
  // Other, so they never reach a text field as characters.
  if (!core::utf8::is_scalar(c) || (c >= 0x80 && c < 0xA0)) return Event{KeyEvent::key(KeyCode::Other)};
  return Event{KeyEvent::character(c)};
}

// Keeps the modifiers already set: Ctrl-A after an Esc carries both Control and Alt.
KeyEvent with_alt(KeyEvent key) {
  key.modifiers = key.modifiers | Modifiers::Alt;
  return key;
}

}  // namespace depthscope::tui::term
