// Input events of the terminal backend: key events (code, character, modifiers) and resize.
// Decoding from what the curses wide-character read returns is a plain function so that it is
// tested without a terminal. No curses header here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace depthscope::tui::term {

// Which key was pressed. `Char` carries a character in KeyEvent::ch.
enum class KeyCode : std::uint8_t {
  Char,
  Enter,
  Backspace,
  Tab,
  BackTab,  // Shift-Tab
  Esc,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  Function,  // F1..F63; the number is in KeyEvent::ch
  Other,     // a key the decoder does not name
};

// Modifier keys as a bit set.
enum class Modifiers : std::uint8_t { None = 0, Shift = 1, Control = 2, Alt = 4 };

constexpr Modifiers operator|(Modifiers a, Modifiers b) {
  return static_cast<Modifiers>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr Modifiers operator&(Modifiers a, Modifiers b) {
  return static_cast<Modifiers>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
constexpr bool has(Modifiers set, Modifiers m) { return (set & m) != Modifiers::None; }

// One key press. Ctrl-letter arrives as the lower-case letter with Control.
struct KeyEvent {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;  // the character for Char keys (Unicode scalar), 0 otherwise
  Modifiers modifiers = Modifiers::None;

  // A character key.
  static KeyEvent character(char32_t c, Modifiers m = Modifiers::None) {
    return KeyEvent{KeyCode::Char, c, m};
  }
  // A non-character key.
  static KeyEvent key(KeyCode code, Modifiers m = Modifiers::None) { return KeyEvent{code, 0, m}; }

  // The character as UTF-8 (empty for non-character keys).
  std::string utf8() const;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// The terminal changed size; the next frame picks the new size up.
struct ResizeEvent {
  friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

// What polling the terminal may deliver.
using Event = std::variant<KeyEvent, ResizeEvent>;

// One result of the curses wide-character read: a character (`function_key` false) or a
// curses key code (`function_key` true).
struct RawKey {
  bool function_key = false;
  std::uint32_t value = 0;
};

// Turns one raw read into an event. Control bytes become their keys (CR/LF Enter, HT Tab,
// BS/DEL Backspace, ESC Esc) or Ctrl-letter; curses key codes become named keys or a resize.
// Returns nothing for reads that carry no event (e.g. a mouse report we never asked for).
std::optional<Event> decode_key(RawKey raw);

// Adds Alt to a key that arrived right after a lone Esc (how terminals send Alt-x).
KeyEvent with_alt(KeyEvent key);

// Pairs a lone Esc with the key that follows it at once into that key with Alt (terminals send
// Alt-x as Esc then x). `read(ms)` makes one raw read waiting at most `ms` milliseconds and
// gives the raw key with its decoded event, or nothing when no event came. An Esc followed at
// once by a character key (not a function key, not another Esc) becomes that key with Alt;
// otherwise the Esc is delivered alone and what followed it is kept for the next call, so no
// event is lost or delivered twice.
class EscPairing {
 public:
  template <class Read>
  std::optional<Event> next(Read&& read, int timeout_ms) {
    if (pending_) {
      std::optional<Event> ev = std::move(pending_);
      pending_.reset();
      return ev;
    }
    std::optional<std::pair<RawKey, Event>> first = read(timeout_ms);
    if (!first) return std::nullopt;
    const auto* key = std::get_if<KeyEvent>(&first->second);
    if (key == nullptr || key->code != KeyCode::Esc) return first->second;
    std::optional<std::pair<RawKey, Event>> then = read(0);
    if (!then) return first->second;
    const auto* next_key = std::get_if<KeyEvent>(&then->second);
    if (next_key != nullptr && !then->first.function_key && next_key->code != KeyCode::Esc) {
      return Event{with_alt(*next_key)};
    }
    pending_ = then->second;
    return first->second;
  }

  // True while an event read after a lone Esc waits for the next call.
  bool holds_event() const { return pending_.has_value(); }

 private:
  std::optional<Event> pending_;
};

// The curses key codes the decoder names, so that tests need no curses header.
namespace keycodes {
extern const std::uint32_t kUp, kDown, kLeft, kRight, kHome, kEnd, kPageUp, kPageDown, kInsert,
    kDelete, kBackspace, kEnter, kBackTab, kResize, kF1, kMouse;
}  // namespace keycodes

}  // namespace depthscope::tui::term
