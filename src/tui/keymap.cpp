/*
 * Works out what one input event does and returns it as a Transition, the next mode plus the
 * changes to make, without making any change itself. handle_event passes keys to handle_key, which
 * picks the handler by the mode's current alternative. The mode travels by value: each handler
 * moves it on or replaces it, so the caller has to take it back from the Transition. Text typed in
 * a pop-up lives inside the mode and is dropped when the mode returns to Normal.
 */
#include "tui/keymap.hpp"

#include <string>

#include "config/args.hpp"
#include "core/utf8.hpp"
#include "tui/widgets/unicode.hpp"

namespace depthscope::tui {

namespace {

using term::KeyCode;
using term::KeyEvent;
using term::Modifiers;

// Both limits count bytes, not characters, and are compared before a character is added: with 9
// bytes typed, a two-byte "É" still goes in and makes 11.
constexpr std::size_t kSymbolMaxBytes = 10;
constexpr std::size_t kSettingsFieldMaxBytes = 64;

// A fixed ASCII set, so the answer does not depend on the locale and the bytes of multi-byte
// characters never match.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result is a view into the caller's text and must not outlive it; text of white space alone
// gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Removes the last UTF-8 encoded character of `s`, if any.
void pop_char(std::string& s) {
  if (s.empty()) return;
  // Steps back over continuation bytes to the lead byte: "é" is two bytes, so i goes from 1 to 0
  // and both are erased. The i > 0 test ends the walk on text made of continuation bytes alone.
  std::size_t i = s.size() - 1;
  while (i > 0 && core::utf8::is_continuation(static_cast<unsigned char>(s[i]))) --i;
  s.erase(i);
}

// The initialisers follow Transition's declaration order from mode to action; the replay and map
// members keep their defaults. A member inserted among the first six would shift the values here.
Transition stay(Mode mode) { return Transition{std::move(mode), {}, false, false, {}, {}}; }

Transition end_with(Mode mode, TuiAction action) {
  Transition t = stay(std::move(mode));
  t.action = std::move(action);
  return t;
}

Transition normal_key(Mode mode, const KeyContext& ctx, const KeyEvent& key) {
  if (key.code != KeyCode::Char) return stay(std::move(mode));
  const bool control = term::has(key.modifiers, Modifiers::Control);
  Transition t = stay(std::move(mode));
  switch (key.ch) {
    case U'+':
    case U'=':
      // Testing before stepping keeps the depth within max_depth; at the limit t.depth stays unset
      // and nothing is stored.
      if (ctx.depth < ctx.max_depth) t.depth = ctx.depth + 1;
      break;
    case U'-':
      // The lowest depth reached is 1, and an unsigned 0 cannot wrap around.
      if (ctx.depth >= 2) t.depth = ctx.depth - 1;
      break;
    case U'/':
    case U's':
      t.mode = Mode::SymbolInput{};
      break;
    case U'?':
    case U'h':
      t.mode = Mode::Help{};
      break;
    case U'l':
      t.toggle_luld = true;
      break;
    case U'c':
      // Needs Control and nothing else: Ctrl-C quits, Ctrl-Alt-C does nothing, and c without
      // Control toggles the chart.
      if (key.modifiers == Modifiers::Control) {
        t.action = TuiAction::Quit{};
      } else if (!control) {
        t.toggle_chart = true;
      }
      break;
    case U'm':
      t.toggle_map = true;
      break;
    case U'o':
      // ctx holds only views, so the pop-up gets its own copies to edit; editing starts in field
      // 0, the host.
      t.mode = Mode::Settings{std::string(ctx.host), std::to_string(ctx.port),
                              std::string(ctx.api_key), 0};
      break;
    case U'q':
      if (!control) t.action = TuiAction::Quit{};
      break;
    // The replay keys, live only during a replay.
    case U' ':
      t.replay_pause = ctx.replay;
      break;
    case U'>':
      if (ctx.replay) t.replay_speed_step = 1;
      break;
    case U'<':
      if (ctx.replay) t.replay_speed_step = -1;
      break;
    case U'[':
      if (ctx.replay) t.replay_jump_seconds = -kReplayJumpSeconds;
      break;
    case U']':
      if (ctx.replay) t.replay_jump_seconds = kReplayJumpSeconds;
      break;
    default:
      break;
  }
  return t;
}

Transition symbol_key(Mode::SymbolInput input, const KeyEvent& key) {
  switch (key.code) {
    case KeyCode::Char:
      if (input.text.size() < kSymbolMaxBytes) {
        // The same upper-casing as the command line's symbol, so "é" becomes "É" here too.
        input.text += config::to_upper_symbol(key.utf8());
      }
      return stay(std::move(input));
    case KeyCode::Backspace:
      pop_char(input.text);
      return stay(std::move(input));
    case KeyCode::Enter: {
      // Trimming waits until Enter, so spaces can be typed; text of spaces alone closes the pop-up
      // without an action.
      std::string symbol = config::to_upper_symbol(trim(input.text));
      if (symbol.empty()) return stay(Mode::Normal{});
      return end_with(std::move(input), TuiAction::ChangeSymbol{std::move(symbol)});
    }
    case KeyCode::Esc:
      return stay(Mode::Normal{});
    default:
      return stay(std::move(input));
  }
}

// Refers into `s` itself, so edits land in the mode; a field number other than 1 or 2 means the
// host.
std::string& active_text(Mode::Settings& s) {
  switch (s.active_field) {
    case 1:
      return s.port;
    case 2:
      return s.api_key;
    default:
      return s.host;
  }
}

Transition settings_key(Mode::Settings fields, const KeyEvent& key) {
  switch (key.code) {
    case KeyCode::Char: {
      std::string& text = active_text(fields);
      if (text.size() < kSettingsFieldMaxBytes) unicode::append_utf8(text, key.ch);
      return stay(std::move(fields));
    }
    case KeyCode::Backspace:
      pop_char(active_text(fields));
      return stay(std::move(fields));
    case KeyCode::Tab:
      fields.active_field = (fields.active_field + 1) % 3;
      return stay(std::move(fields));
    case KeyCode::BackTab:
      // Adding 2 modulo 3 steps back without going negative: 0 to 2, 2 to 1, 1 to 0.
      fields.active_field = (fields.active_field + 2) % 3;
      return stay(std::move(fields));
    case KeyCode::Enter: {
      // The record has to be built before `fields` is moved into the transition. With an invalid
      // port the pop-up stays open, its texts unchanged.
      auto record = settings_to_save(fields);
      if (!record) return stay(std::move(fields));
      Transition t = end_with(std::move(fields), TuiAction::SettingsChanged{});
      t.save = std::move(record);
      return t;
    }
    case KeyCode::Esc:
      return stay(Mode::Normal{});
    default:
      return stay(std::move(fields));
  }
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so this catches both "" and "+".
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps value at 65535 or less before the next multiplication, so
    // text of any length cannot overflow 32 bits. "65536" reaches 6553, then 65536, and is
    // refused; "0080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<config::SavedSettings> settings_to_save(const Mode::Settings& fields) {
  // The port is passed on untrimmed, unlike the other two texts, so " 80" yields no record.
  const auto port = parse_port(fields.port);
  if (!port) return std::nullopt;
  config::SavedSettings s;
  if (auto host = trim(fields.host); !host.empty()) s.host = std::string(host);
  s.port = *port;
  if (auto key = trim(fields.api_key); !key.empty()) s.api_key = std::string(key);
  return s;
}

Transition handle_key(Mode mode, const KeyContext& ctx, const term::KeyEvent& key) {
  // The handlers take the pop-up's contents out of `mode`, which is why both branches return at
  // once.
  if (auto* input = std::get_if<Mode::SymbolInput>(&mode.value)) {
    return symbol_key(std::move(*input), key);
  }
  if (auto* fields = std::get_if<Mode::Settings>(&mode.value)) {
    return settings_key(std::move(*fields), key);
  }
  // Whichever key closes the help is used up by that: q or Ctrl-C here returns to the plain view
  // and does not quit.
  if (mode.is<Mode::Help>()) return stay(Mode::Normal{});
  return normal_key(std::move(mode), ctx, key);
}

Transition handle_event(Mode mode, const KeyContext& ctx, const term::Event& event) {
  if (const auto* key = std::get_if<term::KeyEvent>(&event)) {
    return handle_key(std::move(mode), ctx, *key);
  }
  return stay(std::move(mode));
}

}  // namespace depthscope::tui
