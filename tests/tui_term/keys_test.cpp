/*
 * Checks how raw keyboard reads become events. decode_key turns one read, either a character or a
 * curses key code, into a key event, a resize event or nothing; with_alt then adds the Alt
 * modifier to a decoded key, and utf8 turns a character event back into bytes for text input.
 * Every check works on plain values and needs no terminal.
 */
#include "tui/term/keys.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace depthscope::tui::term {
namespace {

using M = Modifiers;

struct DecodeCase {
  const char* label;
  // The flag says how to read the number: true for a curses key code, false for a character. The
  // two ranges overlap, so the number alone is ambiguous.
  RawKey raw;
  // Empty when the read should produce no event at all, which differs from KeyCode::Other, a key
  // without a name.
  std::optional<Event> expected;
};

TEST(DecodeKey, MapsRawReadsToEvents) {
  namespace kc = keycodes;
  const auto key = [](KeyCode c, M m = M::None) {
    return std::optional<Event>(KeyEvent::key(c, m));
  };
  const auto chr = [](char32_t c, M m = M::None) {
    return std::optional<Event>(KeyEvent::character(c, m));
  };
  // Control bytes 0x01 to 0x1A stand for letters at an offset of 0x60, so 0x03 gives 0x63, 'c'.
  // Backspace, Tab, LF and CR lie in that range too and must be picked out first, or Enter would
  // arrive as Ctrl-M. 0x1C follows another offset: 0x1C + 0x18 is 0x34, '4'.
  const std::vector<DecodeCase> cases = {
      {"letter", {false, 'q'}, chr('q')},
      {"upper-case letter stays upper-case", {false, 'Q'}, chr('Q')},
      {"punctuation", {false, '?'}, chr('?')},
      {"non-ASCII character", {false, 0xE9}, chr(0xE9)},
      {"Ctrl-C is the letter c with Control", {false, 0x03}, chr('c', M::Control)},
      {"Ctrl-A", {false, 0x01}, chr('a', M::Control)},
      {"Ctrl-Z", {false, 0x1A}, chr('z', M::Control)},
      {"Ctrl-Space", {false, 0x00}, chr(' ', M::Control)},
      {"Ctrl-backslash", {false, 0x1C}, chr('4', M::Control)},
      {"CR is Enter", {false, '\r'}, key(KeyCode::Enter)},
      {"LF is Enter", {false, '\n'}, key(KeyCode::Enter)},
      {"HT is Tab", {false, '\t'}, key(KeyCode::Tab)},
      {"DEL is Backspace", {false, 0x7F}, key(KeyCode::Backspace)},
      {"BS is Backspace", {false, 0x08}, key(KeyCode::Backspace)},
      {"ESC is Esc", {false, 0x1B}, key(KeyCode::Esc)},
      {"C1 control is not a character", {false, 0x9B}, key(KeyCode::Other)},
      {"surrogate is not a character", {false, 0xD800}, key(KeyCode::Other)},
      {"curses Backspace", {true, kc::kBackspace}, key(KeyCode::Backspace)},
      {"curses Enter", {true, kc::kEnter}, key(KeyCode::Enter)},
      {"back-tab is Shift-Tab", {true, kc::kBackTab}, key(KeyCode::BackTab, M::Shift)},
      {"up", {true, kc::kUp}, key(KeyCode::Up)},
      {"down", {true, kc::kDown}, key(KeyCode::Down)},
      {"left", {true, kc::kLeft}, key(KeyCode::Left)},
      {"right", {true, kc::kRight}, key(KeyCode::Right)},
      {"delete", {true, kc::kDelete}, key(KeyCode::Delete)},
      {"F1", {true, kc::kF1}, std::optional<Event>(KeyEvent{KeyCode::Function, 1, M::None})},
      {"resize is not a key", {true, kc::kResize}, std::optional<Event>(ResizeEvent{})},
      {"mouse report is dropped", {true, kc::kMouse}, std::nullopt},
      {"unnamed curses key", {true, 0x1FF}, key(KeyCode::Other)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_key(c.raw), c.expected) << c.label;
  }
}

TEST(DecodeKey, AltAddsToTheFollowingKey) {
  EXPECT_EQ(with_alt(KeyEvent::character('x')), KeyEvent::character('x', M::Alt));
  // Alt is added to the modifiers already there; replacing them would lose the Control.
  EXPECT_EQ(with_alt(KeyEvent::character('c', M::Control)),
            KeyEvent::character('c', M::Control | M::Alt));
}

// One character for each UTF-8 length from one to four bytes, then a key that is not a character,
// which gives an empty string.
TEST(KeyEvent, CharacterAsUtf8) {
  EXPECT_EQ(KeyEvent::character('a').utf8(), "a");
  EXPECT_EQ(KeyEvent::character(0xE9).utf8(), "\xC3\xA9");
  EXPECT_EQ(KeyEvent::character(0x20AC).utf8(), "\xE2\x82\xAC");
  EXPECT_EQ(KeyEvent::character(0x1F600).utf8(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(KeyEvent::key(KeyCode::Enter).utf8(), "");
}

}  // namespace
}  // namespace depthscope::tui::term
