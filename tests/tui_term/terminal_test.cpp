// The backend against a pseudo-terminal: what it writes, what it reads, and that the terminal
// always comes back as it was.
#include "tui/term/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include "support/pty.hpp"

namespace depthscope::tui::term {
namespace {

using namespace std::chrono_literals;
using depthscope::testing::Pty;

// Mode 1049 switches to the alternate screen and saves the cursor. The matching reset on the next
// line goes back, so the shell's own screen reappears.
constexpr std::string_view kEnterAlt = "\x1b[?1049h";
constexpr std::string_view kLeaveAlt = "\x1b[?1049l";
// Mode 25 is the cursor's visibility: `l` hides it, `h` shows it again.
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";

// Uses the slave for input and output alike and pins what the environment could otherwise decide.
// The options carry a bare descriptor, so the Pty has to outlive the Terminal built from them; the
// tests declare it first for that reason.
TerminalOptions options_for(const Pty& pty, std::string term = "xterm-256color") {
  TerminalOptions options{pty.slave(), pty.slave(), std::move(term), true};
  // Whatever the locale and NO_COLOR of the test run say.
  options.utf8 = true;
  // A test that needs either of these switched off overwrites the field after this call.
  options.color = true;
  return options;
}

// Tells whether the slave is in the shell's line mode. The tests call it before, during and after
// a Terminal's life to see the modes change and come back.
bool canonical(const Pty& pty) {
  // Zeroed first, so the answer is false if tcgetattr fails and leaves it untouched.
  struct termios t {};
  ::tcgetattr(pty.slave(), &t);
  // Both flags have to be set: a terminal that got its line editing back but not its echo does not
  // count as restored.
  return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0;
}

// The inner scope ends the Terminal while the Pty lives on, so what the destructor wrote and the
// modes it left can still be examined.
TEST(Terminal, TakesTheTerminalOverAndGivesItBack) {
  Pty pty(40, 10);
  // The baseline: without it the last expectation could not tell a restored terminal from one that
  // was never in line mode.
  ASSERT_TRUE(canonical(pty));
  {
    Terminal t(options_for(pty));
    // Draining here also empties the pty, so `teardown` below holds just what the destructor
    // wrote.
    const std::string setup = pty.drain();
    EXPECT_NE(setup.find(kEnterAlt), std::string::npos);
    EXPECT_NE(setup.find(kHideCursor), std::string::npos);
    EXPECT_FALSE(canonical(pty)) << "raw mode: no line editing, no echo";
    EXPECT_EQ(t.area(), (Rect{0, 0, 40, 10}));
    // The terminfo entry describes 256 colours, yet the count expected is 16. Plain "xterm" gives
    // 8 in a test further down.
    EXPECT_EQ(t.colors(), 16);
  }
  const std::string teardown = pty.drain();
  EXPECT_NE(teardown.find(kLeaveAlt), std::string::npos);
  EXPECT_NE(teardown.find(kShowCursor), std::string::npos);
  EXPECT_TRUE(canonical(pty));
}

// An unknown type has to make the constructor throw with the type's name in the message, leave the
// modes alone, and free the one-Terminal-per-process slot that the last two statements exercise.
TEST(Terminal, FailedSetUpLeavesTheTerminalAlone) {
  Pty pty(40, 10);
  try {
    Terminal t(options_for(pty, "no-such-terminal-type"));
    FAIL() << "expected an error";
  } catch (const TerminalError& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-terminal-type"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(canonical(pty));
  // The failure released the terminal: it can be taken over again.
  Terminal again(options_for(pty));
  // `again` is still alive here and holds the terminal, so constructing a second one has to throw
  // even with options that worked a moment ago.
  EXPECT_THROW(Terminal(options_for(pty)), TerminalError) << "only one at a time";
}

TEST(Terminal, EightColourTerminalsReportEightColours) {
  Pty pty(40, 10);
  Terminal t(options_for(pty, "xterm"));
  EXPECT_EQ(t.colors(), 8);
}

// flush() returns the number of cells it sent, which shows how much of a frame was found to differ
// from the one before.
TEST(Terminal, UnchangedFrameWritesNothing) {
  Pty pty(40, 10);
  Terminal t(options_for(pty));
  // Discards the set-up sequences, so that the next drain holds nothing but the frame.
  pty.drain();

  // Draws the complete frame on each call and returns flush()'s count. Just `text` varies between
  // calls, so a difference between two frames can come from row 1 alone.
  const auto draw = [&](std::string_view text) {
    Buffer& b = t.begin_frame();
    b.set_string(1, 1, text, Style::fg_of(Color::Green).with_bold());
    b.set_string(0, 9, "│ ▲ █ ⣿", Style::fg_of(Color::Gray));
    return t.flush();
  };

  // The first frame has no predecessor to compare with, so all 40 x 10 = 400 cells go out, blanks
  // included.
  EXPECT_EQ(draw("Hello"), 400u);
  const std::string first = pty.drain();
  EXPECT_NE(first.find("Hello"), std::string::npos);
  EXPECT_NE(first.find("│"), std::string::npos) << "wide characters go out as UTF-8";

  // Equal content: not even a cursor move or an attribute reset may be written, which the empty
  // drain confirms.
  EXPECT_EQ(draw("Hello"), 0u);
  EXPECT_EQ(pty.drain(), "");

  // "Hello" and "Jello" differ in their first letter, so one cell is sent.
  EXPECT_EQ(draw("Jello"), 1u);
  const std::string one = pty.drain();
  EXPECT_NE(one.find('J'), std::string::npos);
  // Forty bytes leave room for a move, bold, a colour and one letter, but not for repainting a row
  // of 40 cells.
  EXPECT_LT(one.size(), 40u) << "one changed cell costs a cursor move and the character";
}

// Sends one frame through several terminfo entries and checks properties that hold for all of
// them, as the exact bytes differ from type to type.
TEST(Terminal, FramesSpeakEachTerminalTypesLanguage) {
  for (const char* type : {"xterm-256color", "xterm", "vt100", "screen", "linux"}) {
    Pty pty(40, 10);
    Terminal t(options_for(pty, type));
    pty.drain();
    Buffer& b = t.begin_frame();
    // "Hi" fills columns 2 and 3 and "x" follows in column 4. With no gap between them, the bytes
    // from one to the other need to hold an attribute reset but no cursor move.
    b.set_string(2, 3, "Hi", Style::fg_of(Color::Green).with_bold());
    b.set_string(4, 3, "x", Style::plain());
    t.flush();
    const std::string out = pty.drain();
    const auto hi = out.find("Hi");
    ASSERT_NE(hi, std::string::npos) << type;
    // terminfo writes delays as $<n> inside its strings, as in vt100's entry. They have to be
    // taken out before a string is sent, or they would show up on the screen.
    EXPECT_EQ(out.find("$<"), std::string::npos) << type << ": padding marks are not characters";
    // Searched from `hi` on, so that an x in an earlier sequence is not taken for the cell.
    const auto x = out.find('x', hi);
    ASSERT_NE(x, std::string::npos) << type;
    EXPECT_NE(out.substr(hi, x - hi).find("\x1b[m"), std::string::npos)
        << type << ": bold and colour are switched off before a plain cell";
    // Starting at 1 skips the H of "Hi" itself. A later H would be the final byte of a cursor
    // position sequence, ESC [ row ; column H.
    EXPECT_EQ(out.substr(hi, x - hi).find('H', 1), std::string::npos)
        << type << ": no cursor move between neighbouring cells";
  }
}

// True when `out` sets a background: an SGR whose parameters start with 4x or 10x (ESC [ 4n m,
// ESC [ 10n m) or hold an extended background (48;...).
bool has_background_sequence(std::string_view out) {
  // Looked for anywhere, since the extended form may follow other parameters of the same sequence,
  // as in ESC [ 1;48;5;9 m, where the scan below would miss it.
  if (out.find("48;") != std::string_view::npos) return true;
  // Visits each ESC [ in turn and lets `j` run over the prefix and the digits after it. ESC [ 44 m
  // ends at the m and counts; the cursor move ESC [ 4;10 H stops at the semicolon and does not.
  for (std::size_t i = out.find("\x1b["); i != std::string_view::npos;
       i = out.find("\x1b[", i + 1)) {
    std::size_t j = i + 2;
    // substr() accepts a start equal to the length, so output that ends in ESC [ yields an empty
    // piece here instead of throwing.
    if (out.substr(j, 1) == "4") {
      j += 1;
    } else if (out.substr(j, 2) == "10") {
      j += 2;
    } else {
      continue;
    }
    while (j < out.size() && out[j] >= '0' && out[j] <= '9') ++j;
    // The final byte decides: other sequences can begin with the same digits, but an SGR ends in
    // m.
    if (j < out.size() && out[j] == 'm') return true;
  }
  return false;
}

// Each case draws p on the background, q without it, s in green on the background and u in green
// without it. Cutting the output at these letters shows what was sent between the cells: the
// background right before p and s, a reset before q and u.
TEST(Terminal, BackgroundsInEachColourDepth) {
  // ESC ( B selects the ASCII character set and ESC [ m resets the attributes.
  constexpr std::string_view kSgr0 = "\x1b(B\x1b[m";  // xterm's and xterm-256color's
  struct Case {
    const char* label;
    const char* term;
    ColorDepth depth;
    Bg bg;
    const char* expected;  // the bytes that set the background; "" for none
  };
  // Indexes 0-7 become 40-47 (4 gives 44) and 8-15 become 100-107 (9 gives 101). An rgb value in
  // 256 colours goes to the 6x6x6 cube with the levels 0, 95, 135, 175, 215 and 255: (255, 0, 95)
  // is 16 + 36*5 + 6*0 + 1 = 197.
  const Case cases[] = {
      {"rgb in truecolor", "xterm-256color", ColorDepth::TrueColor, Bg::rgb(10, 20, 30),
       "\x1b[48;2;10;20;30m"},
      {"rgb on an 8-colour type in truecolor", "xterm", ColorDepth::TrueColor, Bg::rgb(1, 2, 3),
       "\x1b[48;2;1;2;3m"},
      {"rgb in 256 colours: the nearest cube colour through setab", "xterm-256color",
       ColorDepth::Indexed256, Bg::rgb(255, 0, 95), "\x1b[48;5;197m"},
      {"a base colour through setab", "xterm-256color", ColorDepth::Indexed256, Bg::indexed(4),
       "\x1b[44m"},
      {"a bright colour through setab", "xterm-256color", ColorDepth::Indexed256, Bg::indexed(9),
       "\x1b[101m"},
      {"a base colour on an 8-colour type", "xterm", ColorDepth::Eight, Bg::indexed(4), "\x1b[44m"},
      {"beyond the type's colours in 256 colours: the 256-colour escape", "xterm",
       ColorDepth::Indexed256, Bg::indexed(100), "\x1b[48;5;100m"},
      {"beyond the type's colours in eight colours: none", "xterm", ColorDepth::Eight,
       Bg::indexed(100), ""},
      {"rgb in eight colours: none", "xterm", ColorDepth::Eight, Bg::rgb(200, 0, 0), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Pty pty(40, 10);
    TerminalOptions options = options_for(pty, c.term);
    // The depth is set apart from the type, so TrueColor holds even for the eight-colour "xterm";
    // the check on color_depth() below expects it back unchanged.
    options.color_depth = c.depth;
    Terminal t(options);
    EXPECT_EQ(t.color_depth(), c.depth);
    pty.drain();
    Buffer& b = t.begin_frame();
    // Letters that no escape sequence here contains.
    b.set_string(2, 3, "p", Style::plain().with_bg(c.bg));
    b.set_string(3, 3, "q", Style::plain());
    // Column 4 is left undrawn, so the background has to be set afresh for s after the gap, this
    // time together with a foreground colour.
    b.set_string(5, 3, "s", Style::fg_of(Color::Green).with_bg(c.bg));
    b.set_string(6, 3, "u", Style::fg_of(Color::Green));
    t.flush();
    const std::string out = pty.drain();
    const auto a = out.find('p');
    // Each search starts at the previous hit, so the letters have to come out in the order drawn.
    // A letter that is missing passes npos on to the later searches, and the assertion below stops
    // the case before substr() is reached.
    const auto bb = out.find('q', a);
    const auto cc = out.find('s', bb);
    const auto d = out.find('u', cc);
    ASSERT_TRUE(a != std::string::npos && bb != std::string::npos && cc != std::string::npos &&
                d != std::string::npos)
        << out;
    const std::string before_a = out.substr(0, a);
    const std::string a_to_b = out.substr(a, bb - a);
    const std::string b_to_c = out.substr(bb, cc - bb);
    const std::string c_to_d = out.substr(cc, d - cc);
    // An empty `expected` marks a colour that this depth cannot show; then no background at all
    // may appear in the output.
    if (*c.expected != '\0') {
      // ends_with rather than find: the background has to be in force when the letter arrives,
      // with no reset between the two.
      EXPECT_TRUE(before_a.ends_with(c.expected)) << before_a;
      EXPECT_NE(a_to_b.find(kSgr0), std::string::npos) << "no background after p: " << a_to_b;
      EXPECT_TRUE(b_to_c.ends_with(c.expected)) << b_to_c;
      EXPECT_NE(c_to_d.find(kSgr0), std::string::npos) << "none after s: " << c_to_d;
    } else {
      EXPECT_FALSE(has_background_sequence(out)) << out;
    }
  }
}

// Terminals commonly fill a cleared area with the current background, so a red left in force would
// spread over the whole screen after a resize, or into the shell after restore().
TEST(Terminal, BackgroundsStayOutOfTheClearedScreenAndTheShell) {
  Pty pty(20, 5);
  TerminalOptions options = options_for(pty);
  options.color_depth = ColorDepth::TrueColor;
  Terminal t(options);
  pty.drain();
  // Paints the first 20 columns of row 2 and touches no symbols. After the resize to 22 columns
  // the last two keep the default background.
  const auto fill = [&t] {
    Buffer& b = t.begin_frame();
    for (std::uint16_t x = 0; x < 20; ++x) b.at(x, 2).bg = Bg::rgb(200, 0, 0);
  };
  fill();
  t.flush();
  // Makes sure that a background really went out; otherwise the checks below would have nothing to
  // show.
  ASSERT_NE(pty.drain().find("\x1b[48;2;200;0;0m"), std::string::npos);

  // A resize repaints from a cleared screen: the clear comes after the attributes are reset,
  // so that it clears to the default background.
  pty.set_size(22, 6);
  std::raise(SIGWINCH);  // the pty is nobody's controlling terminal, so the kernel sends none
  std::optional<Event> ev;
  // Up to 200 waits of 100 ms, 20 s in all, ending at the first event: a slow machine costs time
  // instead of failing the test.
  for (int i = 0; i < 200 && !ev; ++i) ev = t.poll(100ms);
  ASSERT_EQ(ev, std::optional<Event>(ResizeEvent{}));
  fill();
  t.flush();
  const std::string repaint = pty.drain();
  // rfind() with position 0 is a prefix test: the repaint has to open with the reset, then the
  // cursor home, then the clear, in that order.
  EXPECT_EQ(repaint.rfind("\x1b(B\x1b[m\x1b[H\x1b[2J", 0), 0u) << repaint;

  t.restore();
  const std::string teardown = pty.drain();
  const auto reset = teardown.find("\x1b(B\x1b[m");
  ASSERT_NE(reset, std::string::npos) << "the attributes are reset before the shell gets it back";
  EXPECT_LT(reset, teardown.find(kLeaveAlt));
}

// The cell text carries a title sequence, ESC ] 0 ; text BEL. The checks look for its introducer
// and its BEL, not for the printable characters between them.
TEST(Terminal, ControlCharactersInCellsNeverReachTheTerminal) {
  Pty pty(40, 10);
  Terminal t(options_for(pty));
  pty.drain();
  Buffer& b = t.begin_frame();
  b.set_string(0, 0, "a\x1b]0;pwned\x07z", Style::plain());
  t.flush();
  const std::string out = pty.drain();
  EXPECT_EQ(out.find("\x1b]0;"), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
}

// The raw bytes of one key and the single event they have to become.
struct TypedCase {
  const char* label;
  std::string bytes;
  Event expected;
};

TEST(Terminal, ReadsKeysAsTyped) {
  using M = Modifiers;
  // Ctrl-C is byte 3 and has to arrive as a key, not as a signal. ESC O A is the arrow in the form
  // that xterm's terminfo entry lists. 0xC3 0xA9 decodes to (0x03 << 6) | 0x29 = 0xE9.
  const std::vector<TypedCase> cases = {
      {"letter", "q", KeyEvent::character('q')},
      {"upper-case letter", "Q", KeyEvent::character('Q')},
      {"Ctrl-C", "\x03", KeyEvent::character('c', M::Control)},
      {"Enter", "\r", KeyEvent::key(KeyCode::Enter)},
      {"Backspace", "\x7f", KeyEvent::key(KeyCode::Backspace)},
      {"Tab", "\t", KeyEvent::key(KeyCode::Tab)},
      {"Shift-Tab", "\x1b[Z", KeyEvent::key(KeyCode::BackTab, M::Shift)},
      {"up arrow", "\x1bOA", KeyEvent::key(KeyCode::Up)},
      {"lone Esc", "\x1b", KeyEvent::key(KeyCode::Esc)},
      {"Alt-x", "\x1bx", KeyEvent::character('x', M::Alt)},
      {"UTF-8 character", "\xC3\xA9", KeyEvent::character(0xE9)},
  };
  Pty pty(40, 10);
  Terminal t(options_for(pty));
  EXPECT_EQ(t.poll(1ms), std::nullopt) << "nothing typed";
  // One Terminal reads the whole list, so bytes left over from one key would spoil the next.
  // Waiting for each event before typing on also keeps the lone Esc apart from the ESC x that
  // follows it.
  for (const auto& c : cases) {
    pty.type(c.bytes);
    std::optional<Event> ev;
    for (int i = 0; i < 200 && !ev; ++i) ev = t.poll(100ms);
    EXPECT_EQ(ev, std::optional<Event>(c.expected)) << c.label;
  }
}

// The same "x" is drawn before and after the resize, so the count at the end comes from the
// changed size and not from changed content.
TEST(Terminal, ResizeIsAnEventAndRepaintsEveryCell) {
  Pty pty(40, 10);
  Terminal t(options_for(pty));
  t.begin_frame().set_string(0, 0, "x", Style::plain());
  t.flush();

  pty.set_size(50, 12);
  std::raise(SIGWINCH);  // the pty is nobody's controlling terminal, so the kernel sends none
  std::optional<Event> ev;
  for (int i = 0; i < 200 && !ev; ++i) ev = t.poll(100ms);
  EXPECT_EQ(ev, std::optional<Event>(ResizeEvent{}));
  // area() already has the new size by the time the event has been returned, so a caller can lay
  // out the next frame at once.
  EXPECT_EQ(t.area(), (Rect{0, 0, 50, 12}));
  t.begin_frame().set_string(0, 0, "x", Style::plain());
  // 50 x 12 = 600: after a resize, cells that look the same are sent too.
  EXPECT_EQ(t.flush(), 600u);
}

// A plain function pointer serves as the handler and cannot capture, hence the global; volatile
// sig_atomic_t is the type a handler may write.
volatile std::sig_atomic_t g_handled = 0;

// The test's own SIGTERM handler goes in before the Terminal, which has to keep it from running
// while open and put it back on destruction. The recorded signal outlives the Terminal, so it can
// be raised for that handler afterwards.
TEST(Terminal, StopSignalIsRecordedAndRaisedAgainAfterRestore) {
  struct sigaction counting {
  }, old{};
  // Spelled out because ++ on a volatile object is deprecated in C++20.
  counting.sa_handler = [](int) { g_handled = g_handled + 1; };
  sigemptyset(&counting.sa_mask);
  // `old` is put back at the end, so that later tests in this process find SIGTERM as it was.
  ASSERT_EQ(::sigaction(SIGTERM, &counting, &old), 0);

  Pty pty(40, 10);
  {
    Terminal t(options_for(pty));
    std::raise(SIGTERM);
    EXPECT_EQ(stop_signal(), SIGTERM);
    EXPECT_EQ(g_handled, 0) << "while the terminal is open the signal is only recorded";
    raise_stop_signal();
    EXPECT_EQ(g_handled, 0) << "not raised again while the terminal is open";
  }
  EXPECT_TRUE(canonical(pty));
  // raise() returns after the handler has run, so the count can be checked at once. Raising it
  // also clears the record, as stop_signal() shows.
  raise_stop_signal();
  EXPECT_EQ(g_handled, 1) << "the program's own disposition gets the signal";
  EXPECT_EQ(stop_signal(), 0);
  ::sigaction(SIGTERM, &old, nullptr);
}

// A child process takes the terminal over and dies; the terminal must come back all the same.
TEST(Terminal, RestoredWhenTheProcessDiesOfASignal) {
  // `die` is a plain function pointer, which the capture-free lambdas below convert to. It runs in
  // the child while its Terminal is open and has a frame on the screen.
  struct Case {
    const char* label;
    void (*die)();
    int signal;
  };
  const Case cases[] = {
      {"abort", [] { std::abort(); }, SIGABRT},
      {"SIGTERM twice",
       [] {
         std::raise(SIGTERM);  // recorded for the loop
         std::raise(SIGTERM);  // the loop did not react: restore and go
       },
       SIGTERM},
  };
  for (const auto& c : cases) {
    Pty pty(40, 10);
    // Parent and child both hold the pty's descriptors, so the parent can still read the output
    // and the modes after the child's death.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must not run on into gtest. Either die() ends it by a signal or it reaches
    // _exit(3), which fails the WIFSIGNALED check in the parent.
    if (pid == 0) {
      try {
        Terminal t(options_for(pty));
        t.begin_frame().set_string(0, 0, "alive", Style::plain());
        t.flush();
        c.die();
      } catch (...) {
      }
      ::_exit(3);
    }
    // Read before waiting: a child whose output nobody collects can block on a full pty and would
    // then never end.
    const std::string out = pty.read_until(kLeaveAlt, 20s);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << c.label;
    // WTERMSIG has a meaning just for a child that a signal ended.
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), c.signal) << c.label;
    }
    const auto enter = out.find(kEnterAlt);
    const auto leave = out.find(kLeaveAlt);
    EXPECT_NE(enter, std::string::npos) << c.label;
    EXPECT_NE(leave, std::string::npos) << c.label;
    EXPECT_LT(enter, leave) << c.label;
    EXPECT_NE(out.find(kShowCursor, enter), std::string::npos) << c.label;
    EXPECT_TRUE(canonical(pty)) << c.label;
  }
}

// A terminal that cannot be used is refused before anything reaches it: no alternate screen, no
// mode change.
TEST(Terminal, UnusableTerminalIsRefusedBeforeAnythingIsWritten) {
  // `message` is the part of the error text that tells the two refusals apart.
  struct Case {
    const char* label;
    bool input_is_null;
    std::string term;
    std::string message;
  };
  // The "dumb" entry has no cursor addressing, without which cells cannot be placed.
  const std::vector<Case> cases = {
      {"keyboard input not a terminal", true, "xterm-256color", "not a terminal"},
      {"terminal without cursor addressing", false, "dumb", "\"dumb\" cannot move the cursor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Pty pty(40, 10);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    TerminalOptions options = options_for(pty, c.term);
    // Just the input is swapped. The output still goes to the pty, so whatever was written before
    // the refusal would turn up in the drain below.
    if (c.input_is_null) options.in_fd = null_fd;
    try {
      Terminal t(options);
      // ADD_FAILURE carries on where FAIL would return, so the descriptor is still closed and the
      // checks below still run.
      ADD_FAILURE() << "expected an error";
    } catch (const TerminalError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    ::close(null_fd);
    EXPECT_EQ(pty.drain(), "");
    EXPECT_TRUE(canonical(pty));
  }
}

// The window closed while the hang-up signal is ignored: reading the keyboard must fail rather
// than report an empty wait over and over, and giving the terminal back reports that it could
// not be done.
TEST(Terminal, HungUpTerminalFailsTheReadAndTheRestore) {
  Pty pty(40, 10);
  Terminal t(options_for(pty));
  // Comes after a successful set-up, so the errors below are those of poll() and restore() and not
  // of the constructor.
  pty.hang_up();
  try {
    (void)t.poll(100ms);
    ADD_FAILURE() << "expected an error";
  } catch (const TerminalError& e) {
    EXPECT_NE(std::string(e.what()).find("the terminal was closed"), std::string::npos) << e.what();
  }
  // The first call reports the failure but still counts as the one hand-back, so the next call has
  // nothing left to do.
  EXPECT_THROW(t.restore(), TerminalError);
  EXPECT_NO_THROW(t.restore()) << "given back once; a second call does nothing";
}

TEST(Terminal, WideCharactersReachTheTerminalWhole) {
  Pty pty(20, 4);
  Terminal t(options_for(pty));
  pty.drain();
  Buffer& b = t.begin_frame();
  // The two ideographs and the emoji take two columns each, while e and its combining accent share
  // one. Finding each of them as an unbroken run of bytes shows that no sequence was put in the
  // middle.
  b.set_string(0, 0, "漢字 e\u0301 😀", Style::plain());
  b.set_string(0, 1, "a\x1b]0;x\x07", Style::plain());
  t.flush();
  const std::string out = pty.drain();
  EXPECT_NE(out.find("漢字"), std::string::npos) << "no cursor move between the two";
  EXPECT_NE(out.find("e\u0301"), std::string::npos);
  EXPECT_NE(out.find("😀"), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_EQ(out.find("\x1b]"), std::string::npos);
}

}  // namespace
}  // namespace depthscope::tui::term

namespace depthscope::tui::term {
namespace {

TEST(Terminal, WindowTitleWhereTheTerminalHasOneAndTheOldOneBack) {
  // Window operation 22;2 saves the window title on the terminal's own stack, and 23;2 below takes
  // it back.
  constexpr std::string_view kPush = "\x1b[22;2t";
  constexpr std::string_view kPop = "\x1b[23;2t";
  {
    Pty pty(40, 10);
    {
      Terminal t(options_for(pty));
      EXPECT_NE(pty.drain().find(kPush), std::string::npos) << "the shell's title is kept";
      t.set_title("depthscope ABAT\x07\x1b]2;evil");
      // BEL and ESC are dropped and the printable "]2;evil" stays as text. The one BEL left is the
      // one that ends the title.
      EXPECT_EQ(pty.drain(), "\x1b]2;depthscope ABAT]2;evil\a") << "no control byte gets through";
      t.set_title("depthscope ABAT\x07\x1b]2;evil");
      EXPECT_EQ(pty.drain(), "") << "the same title is not sent again";
      // The middle dot is not ASCII but passes unchanged, as these options have UTF-8 on.
      t.set_title("depthscope ABAT · DISCONNECTED");
      EXPECT_EQ(pty.drain(), "\x1b]2;depthscope ABAT · DISCONNECTED\a");
    }
    // The saved title comes back when the Terminal is destroyed, hence the inner scope.
    EXPECT_NE(pty.drain().find(kPop), std::string::npos);
  }
  // A terminal without a title: nothing is sent.
  Pty pty(40, 10);
  {
    // vt100 has no title, so the save, the title and the restore all have to be left out; each of
    // the three is checked.
    Terminal t(options_for(pty, "vt100"));
    EXPECT_EQ(pty.drain().find(kPush), std::string::npos);
    t.set_title("depthscope ABAT");
    EXPECT_EQ(pty.drain().find("]2;"), std::string::npos);
  }
  EXPECT_EQ(pty.drain().find(kPop), std::string::npos);
}

}  // namespace
}  // namespace depthscope::tui::term

namespace depthscope::tui::term {
namespace {

// True when `out` holds a byte above 0x7F.
bool has_high_byte(std::string_view out) {
  // char may be signed, and then a byte above 0x7F is negative and would fail the comparison
  // without the cast.
  for (const char c : out) {
    if (static_cast<unsigned char>(c) > 0x7F) return true;
  }
  return false;
}

// Ctrl-Z's work in a child of its own process group (this test, its parent, can continue it):
// the terminal is given back as at the end, the process stops, and once continued the terminal
// is taken over again and the next frame repaints every cell.
TEST(Terminal, SuspendGivesTheTerminalBackStopsAndTakesItOverAgain) {
  Pty pty(40, 10);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    // The exit code tells the parent how far the child got: 3 when something threw, 4 when the
    // repaint was not pending or not complete, 0 when all went well.
    int code = 3;
    try {
      Terminal t(options_for(pty));
      const auto draw = [&t] {
        t.begin_frame().set_string(0, 0, "drawn", Style::fg_of(Color::Green).with_bold());
        return t.flush();
      };
      draw();
      // Stops the child here; the call returns after the parent's SIGCONT further down.
      t.suspend();
      const bool pending = t.repaint_pending();
      // draw() runs just when a repaint is pending. The frame is the same as before, so the full
      // count of 40 x 10 = 400 has to come from the repaint.
      code = pending && draw() == 400u ? 0 : 4;
    } catch (...) {
    }
    ::_exit(code);
  }
  const std::string before = pty.read_until(kLeaveAlt, 20s);
  int status = 0;
  // WUNTRACED makes waitpid report a stopped child as well. Without it the call would wait for an
  // end that cannot come before SIGCONT.
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "stopped, not ended: " << status;
  EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
  // The searches below start at the frame's text, so they find what was sent on giving the
  // terminal back and not the set-up.
  const std::size_t drawn = before.find("drawn");
  ASSERT_NE(drawn, std::string::npos) << before;
  EXPECT_NE(before.find("\x1b(B\x1b[m", drawn), std::string::npos) << "attributes off";
  EXPECT_NE(before.find(kShowCursor, drawn), std::string::npos);
  EXPECT_TRUE(canonical(pty)) << "the shell's modes are back while stopped";

  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // The child's Terminal is destroyed after the second frame, so a second leave sequence closes
  // this part of the output.
  const std::string after = pty.read_until(kLeaveAlt, 20s);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::size_t enter = after.find(kEnterAlt);
  EXPECT_NE(enter, std::string::npos) << after;
  EXPECT_NE(after.find(kHideCursor, enter), std::string::npos);
  EXPECT_NE(after.find("drawn", enter), std::string::npos) << "the same frame, drawn again";
  EXPECT_TRUE(canonical(pty));
}

// Without UTF-8 every glyph goes out as its ASCII stand-in, in its own column, the title too.
TEST(Terminal, WithoutUtf8NothingAboveAsciiIsWritten) {
  Pty pty(20, 4);
  TerminalOptions options = options_for(pty);
  options.utf8 = false;
  // Declared outside the scope to gather set-up, frame, title and teardown: the check for high
  // bytes covers the whole life of the Terminal.
  std::string out;
  {
    Terminal t(options);
    Buffer& b = t.begin_frame();
    // The accented letter falls back to its base letter, and the two-column ideograph becomes two
    // question marks, so that the x after it keeps its column.
    b.set_string(0, 0, "┌─▲1.5 é漢x┐", Style::fg_of(Color::Green));
    // The glyphs map one to one, in order, to | # % + . * . and a final dot.
    b.set_string(0, 1, "│█▓▒░⣿⠁·", Style::plain());
    t.flush();
    t.set_title("depthscope ÉTÉ · DISCONNECTED");
    out = pty.drain();
  }
  out += pty.drain();
  EXPECT_FALSE(has_high_byte(out)) << out;
  EXPECT_NE(out.find("+-^1.5 e??x+"), std::string::npos) << out;
  EXPECT_NE(out.find("|#%+.*.."), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b]2;depthscope ETE . DISCONNECTED\a"), std::string::npos) << out;
}

// Without colour (NO_COLOR) cells keep bold and nothing sets a colour, for text or background.
TEST(Terminal, WithoutColourOnlyBoldIsSent) {
  Pty pty(20, 4);
  TerminalOptions options = options_for(pty);
  options.color = false;
  // Asks for true colour on purpose: `color` set to false has to win, giving no colours and the
  // lowest depth.
  options.color_depth = ColorDepth::TrueColor;
  Terminal t(options);
  EXPECT_EQ(t.colors(), 0);
  EXPECT_EQ(t.color_depth(), ColorDepth::Eight);
  // Kept and searched together with the frame, as the set-up may not set a colour either.
  const std::string setup = pty.drain();
  Buffer& b = t.begin_frame();
  b.set_string(0, 0, "up", Style::fg_of(Color::LightGreen).with_bold());
  b.set_string(3, 0, "dn", Style::fg_of(Color::Red).with_bg(Bg::rgb(80, 0, 0)));
  b.set_string(6, 0, "ix", Style::plain().with_bg(Bg::indexed(4)));
  t.flush();
  const std::string out = setup + pty.drain();
  EXPECT_NE(out.find("\x1b[1m"), std::string::npos) << "bold stays: " << out;
  EXPECT_FALSE(has_background_sequence(out)) << out;
  // SGR 30-38 set a text colour and 90-97 its bright variant, so these two prefixes cover the
  // foregrounds.
  EXPECT_EQ(out.find("\x1b[3"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b[9"), std::string::npos) << out;
}

}  // namespace
}  // namespace depthscope::tui::term
