/*
 * These tests drive handle_key, which takes the current mode, a KeyContext and one key and returns
 * a Transition with the next mode and the effects asked for. Most tests are tables run by
 * run_cases, which compares whole transitions, so an unexpected side effect fails a case as surely
 * as a missing one. The expected values start from unchanged(), which has no effects, and set only
 * what a key should do. type_keys chains single steps, passing the mode of one transition on to
 * the next, to check whole typed sequences.
 */
#include "tui/keymap.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace depthscope::tui {
namespace {

using term::KeyCode;
using term::KeyEvent;
using term::Modifiers;
using M = Modifiers;

KeyEvent chr(char32_t c, Modifiers m = M::None) { return KeyEvent::character(c, m); }
KeyEvent key(KeyCode c, Modifiers m = M::None) { return KeyEvent::key(c, m); }

// The default depth of 5 lies between the limits, so + and - both have room. Host, port and key
// are the values that the settings box is expected to open with.
KeyContext context(std::size_t depth = 5, std::size_t max_depth = 10) {
  return KeyContext{depth, max_depth, "127.0.0.1", 7497, "secret"};
}

// A transition that keeps `mode` and changes nothing else.
Transition unchanged(Mode mode) { return Transition{std::move(mode), {}, false, false, {}, {}}; }

// One row of a table: the mode, context and key that go in, and the complete transition that must
// come out.
struct Case {
  const char* label;
  Mode mode;
  KeyContext ctx;
  KeyEvent key;
  Transition expected;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one failing row does not hide the ones after it; the label
    // tells which row it was.
    EXPECT_EQ(handle_key(c.mode, c.ctx, c.key), c.expected) << c.label;
  }
}

// The transition carries the new depth itself, not a step: "-" at depth 15 expects 14.
Transition with_depth(std::size_t d) {
  Transition t = unchanged(Mode::Normal{});
  t.depth = d;
  return t;
}
// The mode is the one the key was pressed in: an action does not close the box by itself.
Transition ending(Mode mode, TuiAction action) {
  Transition t = unchanged(std::move(mode));
  t.action = std::move(action);
  return t;
}

// The depth moves one step at a time between 1 and max_depth. A depth already above the maximum,
// such as 15 of 10, is not pulled down by +, but - lowers it to 14.
TEST(KeyMap, NormalMode) {
  const Mode normal = Mode::Normal{};
  Transition luld = unchanged(normal);
  luld.toggle_luld = true;
  Transition chart = unchanged(normal);
  chart.toggle_chart = true;
  Transition map = unchanged(normal);
  map.toggle_map = true;
  // The settings box edits text, so the context's port 7497 becomes the string "7497"; the last
  // value, 0, makes the host the active field.
  const Mode settings = Mode::Settings{"127.0.0.1", "7497", "secret", 0};
  // Modifiers matter for two letters only, and differently. For c, Control alone quits, no Control
  // toggles the chart, and Control with Alt does nothing. For q, a press without Control quits,
  // even with Alt, and Ctrl-Q does nothing. Bindings are case-sensitive, so M, Q, C and S are
  // unbound.
  run_cases({
      {"+ raises the depth", normal, context(5, 10), chr('+'), with_depth(6)},
      {"= raises the depth", normal, context(5, 10), chr('='), with_depth(6)},
      {"+ at max_depth does nothing", normal, context(10, 10), chr('+'), unchanged(normal)},
      {"+ above max_depth does nothing", normal, context(15, 10), chr('+'), unchanged(normal)},
      {"- above max_depth lowers it", normal, context(15, 10), chr('-'), with_depth(14)},
      {"- from 2 gives 1", normal, context(2, 10), chr('-'), with_depth(1)},
      {"- at depth 1 does nothing", normal, context(1, 10), chr('-'), unchanged(normal)},
      {"/ opens the symbol box", normal, context(), chr('/'), unchanged(Mode::SymbolInput{})},
      {"s opens the symbol box", normal, context(), chr('s'), unchanged(Mode::SymbolInput{})},
      {"Ctrl-S opens it too (only c and q look at modifiers)", normal, context(),
       chr('s', M::Control), unchanged(Mode::SymbolInput{})},
      {"? opens the help", normal, context(), chr('?'), unchanged(Mode::Help{})},
      {"h opens the help", normal, context(), chr('h'), unchanged(Mode::Help{})},
      {"l toggles LULD", normal, context(), chr('l'), luld},
      {"c toggles the chart", normal, context(), chr('c'), chart},
      {"Alt-c toggles the chart (no Control)", normal, context(), chr('c', M::Alt), chart},
      {"m toggles the depth map", normal, context(), chr('m'), map},
      {"upper-case M does nothing", normal, context(), chr('M'), unchanged(normal)},
      {"Ctrl-C quits", normal, context(), chr('c', M::Control), ending(normal, TuiAction::Quit{})},
      {"Ctrl-Alt-C is ignored", normal, context(), chr('c', M::Control | M::Alt),
       unchanged(normal)},
      {"o opens the settings pre-filled", normal, context(), chr('o'), unchanged(settings)},
      {"q quits", normal, context(), chr('q'), ending(normal, TuiAction::Quit{})},
      {"Alt-q quits (no Control)", normal, context(), chr('q', M::Alt),
       ending(normal, TuiAction::Quit{})},
      {"Ctrl-Q is ignored", normal, context(), chr('q', M::Control), unchanged(normal)},
      {"upper-case Q does nothing", normal, context(), chr('Q'), unchanged(normal)},
      {"upper-case C does nothing", normal, context(), chr('C'), unchanged(normal)},
      {"upper-case S does nothing", normal, context(), chr('S'), unchanged(normal)},
      {"unbound character", normal, context(), chr('x'), unchanged(normal)},
      {"Enter is ignored", normal, context(), key(KeyCode::Enter), unchanged(normal)},
      {"Esc is ignored", normal, context(), key(KeyCode::Esc), unchanged(normal)},
      {"arrows are ignored", normal, context(), key(KeyCode::Up), unchanged(normal)},
  });
}

// The replay keys are bound only when the context says that a replay runs, and only in Normal
// mode. Text boxes and the help get the key first, so a space typed there never pauses.
TEST(KeyMap, ReplayKeys) {
  const Mode normal = Mode::Normal{};
  KeyContext replay = context();
  replay.replay = true;
  Transition pause = unchanged(normal);
  pause.replay_pause = true;
  Transition faster = unchanged(normal);
  // The step is a direction, 1 or -1; the key map leaves the new speed to the receiver of the
  // transition.
  faster.replay_speed_step = 1;
  Transition slower = unchanged(normal);
  slower.replay_speed_step = -1;
  Transition back = unchanged(normal);
  // Jumps are signed seconds, so one field covers both directions.
  back.replay_jump_seconds = -10;
  Transition forward = unchanged(normal);
  forward.replay_jump_seconds = 10;
  // The keys are tried with and without a replay. The second half of the table guards the
  // precedence: an ordinary key keeps its meaning during a replay, and a text box takes the replay
  // characters as text.
  run_cases({
      {"space pauses or resumes", normal, replay, chr(' '), pause},
      {"> doubles the speed", normal, replay, chr('>'), faster},
      {"< halves the speed", normal, replay, chr('<'), slower},
      {"[ jumps back", normal, replay, chr('['), back},
      {"] jumps forward", normal, replay, chr(']'), forward},
      {"Ctrl-Space pauses too (only c and q look at modifiers)", normal, replay,
       chr(' ', M::Control), pause},
      {"space without a replay does nothing", normal, context(), chr(' '), unchanged(normal)},
      {"> without a replay does nothing", normal, context(), chr('>'), unchanged(normal)},
      {"< without a replay does nothing", normal, context(), chr('<'), unchanged(normal)},
      {"[ without a replay does nothing", normal, context(), chr('['), unchanged(normal)},
      {"] without a replay does nothing", normal, context(), chr(']'), unchanged(normal)},
      {"the other keys work as usual in a replay", normal, replay, chr('+'), with_depth(6)},
      {"q quits a replay", normal, replay, chr('q'), ending(normal, TuiAction::Quit{})},
      {"space in the symbol box is typed", Mode::SymbolInput{"A"}, replay, chr(' '),
       unchanged(Mode::SymbolInput{"A "})},
      {"] in the settings is typed", Mode::Settings{"h", "1", "k", 0}, replay, chr(']'),
       unchanged(Mode::Settings{"h]", "1", "k", 0})},
      {"space closes the help without pausing", Mode::Help{}, replay, chr(' '), unchanged(normal)},
  });
}

// Letters are upper-cased as they are typed, and once more on Enter for text that got into the box
// another way. Quit keys are plain text here: Ctrl-C adds a C and q adds a Q.
TEST(KeyMap, SymbolInputMode) {
  const auto input = [](std::string text) { return Mode{Mode::SymbolInput{std::move(text)}}; };
  // The limit of 10 counts bytes, and a key over it leaves the text as it was. Backspace works on
  // whole characters, so it removes both bytes of \xC3\xA9 and all four of the longer one; cutting
  // a single byte would leave invalid UTF-8. Upper-casing can lengthen the text, as ß becomes SS.
  // Enter trims only the symbol in the action and keeps the box's text, but blank text closes the
  // box without an action.
  run_cases({
      {"a letter is upper-cased", input(""), context(), chr('a'), unchanged(input("A"))},
      {"digits and dots as typed", input("BRK"), context(), chr('.'), unchanged(input("BRK."))},
      {"upper-case letter as typed", input(""), context(), chr('Z'), unchanged(input("Z"))},
      {"9 bytes take a 10th", input("ABCDEFGHI"), context(), chr('j'),
       unchanged(input("ABCDEFGHIJ"))},
      {"10 bytes take no 11th", input("ABCDEFGHIJ"), context(), chr('k'),
       unchanged(input("ABCDEFGHIJ"))},
      {"Ctrl-C types C", input("AB"), context(), chr('c', M::Control), unchanged(input("ABC"))},
      {"q types Q", input(""), context(), chr('q'), unchanged(input("Q"))},
      {"Backspace removes the last character", input("AB"), context(), key(KeyCode::Backspace),
       unchanged(input("A"))},
      {"Backspace removes a whole multi-byte character", input("A\xC3\xA9"), context(),
       key(KeyCode::Backspace), unchanged(input("A"))},
      {"Backspace removes a whole four-byte character", input("A\xF0\x9F\x98\x80"), context(),
       key(KeyCode::Backspace), unchanged(input("A"))},
      {"non-ASCII letter upper-cased as on the command line", input("A"), context(), chr(U'é'),
       unchanged(input("AÉ"))},
      {"Greek letter upper-cased", input(""), context(), chr(U'ω'), unchanged(input("Ω"))},
      {"sharp s becomes SS", input(""), context(), chr(U'ß'), unchanged(input("SS"))},
      {"Enter upper-cases non-ASCII letters too", input("ébc"), context(), key(KeyCode::Enter),
       ending(input("ébc"), TuiAction::ChangeSymbol{"ÉBC"})},
      {"Backspace on empty text", input(""), context(), key(KeyCode::Backspace),
       unchanged(input(""))},
      {"Enter ends with the trimmed upper-case symbol", input(" ab\t"), context(),
       key(KeyCode::Enter), ending(input(" ab\t"), TuiAction::ChangeSymbol{"AB"})},
      {"Enter on three spaces closes the box", input("   "), context(), key(KeyCode::Enter),
       unchanged(Mode::Normal{})},
      {"Enter on nothing closes the box", input(""), context(), key(KeyCode::Enter),
       unchanged(Mode::Normal{})},
      {"Esc closes the box", input("AB"), context(), key(KeyCode::Esc), unchanged(Mode::Normal{})},
      {"Tab is ignored", input("AB"), context(), key(KeyCode::Tab), unchanged(input("AB"))},
      {"arrows are ignored", input("AB"), context(), key(KeyCode::Left), unchanged(input("AB"))},
  });
}

// The keys are chosen because they do something in Normal mode or in the boxes. In the help they
// must close it and nothing more, so even q and Ctrl-C do not quit.
TEST(KeyMap, HelpModeClosesOnAnyKeyWithoutOtherEffect) {
  const Mode help = Mode::Help{};
  for (const KeyEvent& k : {chr('q'), chr('c', M::Control), chr('+'), chr('l'), chr('/'),
                            key(KeyCode::Esc), key(KeyCode::Enter), key(KeyCode::Down)}) {
    EXPECT_EQ(handle_key(help, context(), k), unchanged(Mode::Normal{})) << k.utf8();
  }
}

// Edits go to the field whose index is active: 0 is the host, 1 the port and 2 the API key. Unlike
// the symbol box, these fields keep the case as typed.
TEST(KeyMap, SettingsModeEditing) {
  const auto fields = [](std::string host, std::string port, std::string api_key, int active) {
    return Mode{Mode::Settings{std::move(host), std::move(port), std::move(api_key), active}};
  };
  // The two lengths around the limit of 64 bytes: one more byte fits after 63, none after 64.
  const std::string b63(63, 'x');
  const std::string b64(64, 'x');
  // Tab and Shift-Tab walk the three fields as a ring, so 2 goes on to 0 and 0 goes back to 2.
  // Typing into the port is not restricted to digits here; the port text is judged on Enter.
  run_cases({
      {"typing goes to the host", fields("h", "1", "k", 0), context(), chr('Q'),
       unchanged(fields("hQ", "1", "k", 0))},
      {"typing goes to the port", fields("h", "1", "k", 1), context(), chr('2'),
       unchanged(fields("h", "12", "k", 1))},
      {"typing goes to the API key", fields("h", "1", "k", 2), context(), chr('z'),
       unchanged(fields("h", "1", "kz", 2))},
      {"63 bytes take a 64th", fields(b63, "1", "k", 0), context(), chr('x'),
       unchanged(fields(b64, "1", "k", 0))},
      {"64 bytes take no more", fields(b64, "1", "k", 0), context(), chr('y'),
       unchanged(fields(b64, "1", "k", 0))},
      {"Ctrl-C types c", fields("h", "1", "k", 2), context(), chr('c', M::Control),
       unchanged(fields("h", "1", "kc", 2))},
      {"q types q", fields("h", "1", "k", 0), context(), chr('q'),
       unchanged(fields("hq", "1", "k", 0))},
      {"Backspace edits the active field", fields("h", "12", "k", 1), context(),
       key(KeyCode::Backspace), unchanged(fields("h", "1", "k", 1))},
      {"Backspace on an empty field", fields("", "1", "k", 0), context(), key(KeyCode::Backspace),
       unchanged(fields("", "1", "k", 0))},
      {"Tab 0 -> 1", fields("h", "1", "k", 0), context(), key(KeyCode::Tab),
       unchanged(fields("h", "1", "k", 1))},
      {"Tab 1 -> 2", fields("h", "1", "k", 1), context(), key(KeyCode::Tab),
       unchanged(fields("h", "1", "k", 2))},
      {"Tab 2 -> 0", fields("h", "1", "k", 2), context(), key(KeyCode::Tab),
       unchanged(fields("h", "1", "k", 0))},
      {"Shift-Tab 0 -> 2", fields("h", "1", "k", 0), context(), key(KeyCode::BackTab, M::Shift),
       unchanged(fields("h", "1", "k", 2))},
      {"Shift-Tab 2 -> 1", fields("h", "1", "k", 2), context(), key(KeyCode::BackTab, M::Shift),
       unchanged(fields("h", "1", "k", 1))},
      {"Shift-Tab 1 -> 0", fields("h", "1", "k", 1), context(), key(KeyCode::BackTab, M::Shift),
       unchanged(fields("h", "1", "k", 0))},
      {"Esc closes without saving", fields("h", "1", "k", 1), context(), key(KeyCode::Esc),
       unchanged(Mode::Normal{})},
      {"arrows are ignored", fields("h", "1", "k", 1), context(), key(KeyCode::Up),
       unchanged(fields("h", "1", "k", 1))},
  });
}

// The port may have one leading plus and leading zeros, and must be a whole number from 0 to
// 65535. Blanks are refused rather than trimmed, which differs from the host and the API key.
TEST(KeyMap, SettingsEnterSavesOnlyAValidPort) {
  struct SaveCase {
    const char* port;
    std::optional<std::uint16_t> saved;  // absent: Enter does nothing
  };
  // The edges: 65535 is the largest value that fits and 65536 the first that does not, while the
  // twenty-digit number would not fit in 64 bits either and must be refused rather than wrap
  // round. "0x10" shows that digits followed by other text are refused as a whole.
  const SaveCase cases[] = {
      {"7497", 7497}, {"+8080", 8080},
      {"0", 0},       {"65535", 65535},
      {"007", 7},     {"-1", {}},
      {"+", {}},      {"", {}},
      {" 7497", {}},  {"7497 ", {}},
      {"65536", {}},  {"++1", {}},
      {"0x10", {}},   {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    const Mode mode = Mode::Settings{"gw.local", c.port, "key", 1};
    const Transition t = handle_key(mode, context(), key(KeyCode::Enter));
    // A refused port leaves the box open with its text, so the user can correct it; there is
    // neither a save nor an action.
    if (!c.saved) {
      EXPECT_EQ(t, unchanged(mode)) << "port text \"" << c.port << "\"";
      continue;
    }
    // An accepted port gives two effects at once: the values to store in `save`, and the action
    // that tells the caller the settings changed.
    Transition expected = ending(mode, TuiAction::SettingsChanged{});
    expected.save = config::SavedSettings{"gw.local", *c.saved, "key"};
    EXPECT_EQ(t, expected) << "port text \"" << c.port << "\"";
  }
}

// Blank text is saved as an absent value, not as an empty string, so a reader can tell "not set"
// from a set value.
TEST(KeyMap, SettingsSaveTrimsAndDropsEmptyTexts) {
  struct TrimCase {
    const char* label;
    Mode::Settings fields;
    config::SavedSettings expected;
  };
  // The active field is 0 in some rows and 2 in another: Enter saves the whole box from whichever
  // field it is pressed in.
  const TrimCase cases[] = {
      {"empty host saves an absent host", {"", "4002", "k", 0}, {std::nullopt, 4002, "k"}},
      {"blank host saves an absent host", {"  \t", "4002", "k", 0}, {std::nullopt, 4002, "k"}},
      {"texts are trimmed", {" gw ", "4002", "\tk1 ", 0}, {"gw", 4002, "k1"}},
      {"empty API key saves an absent key", {"gw", "4002", "", 2}, {"gw", 4002, std::nullopt}},
  };
  for (const auto& c : cases) {
    const Transition t = handle_key(c.fields, context(), key(KeyCode::Enter));
    // ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(t.save.has_value()) << c.label;
    EXPECT_EQ(*t.save, c.expected) << c.label;
    EXPECT_EQ(t.action, std::optional<TuiAction>(TuiAction::SettingsChanged{})) << c.label;
  }
}

// A resize concerns the screen and not the keys, so even a half-typed text has to survive it. The
// last check makes sure that handle_event still passes key events on to handle_key.
TEST(KeyMap, ResizeChangesNothingInAnyMode) {
  const Mode modes[] = {Mode::Normal{}, Mode::SymbolInput{"AB"}, Mode::Help{},
                        Mode::Settings{"h", "1", "k", 2}};
  for (const auto& m : modes) {
    EXPECT_EQ(handle_event(m, context(), term::ResizeEvent{}), unchanged(m));
  }
  EXPECT_EQ(handle_event(Mode::Normal{}, context(), chr('q')),
            ending(Mode::Normal{}, TuiAction::Quit{}))
      << "keys go through";
}

// Feeds keys from Normal mode one after the other, as the loop does.
Transition type_keys(const std::vector<KeyEvent>& keys, KeyContext ctx = context()) {
  // Only the last transition is returned, so the effects of earlier keys, such as a toggle, are
  // lost. The context stays fixed as well: two presses of + from depth 5 would both ask for 6.
  Transition t = unchanged(Mode::Normal{});
  for (const auto& k : keys) {
    t = handle_key(std::move(t.mode), ctx, k);
    // An action ends the sequence, and the keys after it are not fed.
    if (t.action) break;
  }
  return t;
}

// The tables start from a given mode; these sequences check that the modes really lead into each
// other, from opening a box to the action on Enter.
TEST(KeyMap, TypedSequences) {
  EXPECT_EQ(type_keys({chr('/'), chr('a'), chr('b'), chr('c'), key(KeyCode::Enter)}).action,
            std::optional<TuiAction>(TuiAction::ChangeSymbol{"ABC"}));

  // One letter more than the box takes: k is dropped without an error, and Enter sends the first
  // ten letters.
  std::vector<KeyEvent> eleven = {chr('s')};
  for (char c : std::string("abcdefghijk")) eleven.push_back(chr(static_cast<char32_t>(c)));
  eleven.push_back(key(KeyCode::Enter));
  EXPECT_EQ(type_keys(eleven).action,
            std::optional<TuiAction>(TuiAction::ChangeSymbol{"ABCDEFGHIJ"}));

  EXPECT_EQ(type_keys({chr('/'), chr(U'é'), chr('b'), chr('c'), key(KeyCode::Enter)}).action,
            std::optional<TuiAction>(TuiAction::ChangeSymbol{"ÉBC"}));
  // The two characters take two and three bytes in UTF-8, yet two Backspaces empty the box, so
  // that only the X typed afterwards is left.
  EXPECT_EQ(type_keys({chr('/'), chr(U'é'), chr(U'漢'), key(KeyCode::Backspace),
                       key(KeyCode::Backspace), chr('x'), key(KeyCode::Enter)})
                .action,
            std::optional<TuiAction>(TuiAction::ChangeSymbol{"X"}))
      << "each Backspace removes one whole typed character";

  // Compares the whole transition: the box closes and no ChangeSymbol is sent for a blank symbol.
  EXPECT_EQ(type_keys({chr('/'), chr(' '), chr(' '), chr(' '), key(KeyCode::Enter)}),
            unchanged(Mode::Normal{}));

  EXPECT_EQ(type_keys({chr('?'), chr('q')}), unchanged(Mode::Normal{}))
      << "q in the help only closes it";

  // Open settings, move to the port, replace 7497 by +8080, save.
  std::vector<KeyEvent> keys = {chr('o'), key(KeyCode::Tab)};
  // One Backspace for each digit of the pre-filled 7497; the Tab before has moved from the host to
  // the port.
  for (int i = 0; i < 4; ++i) keys.push_back(key(KeyCode::Backspace));
  for (char c : std::string("+8080")) keys.push_back(chr(static_cast<char32_t>(c)));
  keys.push_back(key(KeyCode::Enter));
  const Transition saved = type_keys(keys);
  // The host and the key were not touched and come back as the context gave them, while "+8080" is
  // saved as the number 8080.
  EXPECT_EQ(saved.save, std::optional(config::SavedSettings{"127.0.0.1", 8080, "secret"}));
  EXPECT_EQ(saved.action, std::optional<TuiAction>(TuiAction::SettingsChanged{}));
}

}  // namespace
}  // namespace depthscope::tui
