// The terminal backend over ncursesw: takes the terminal over, draws frames by sending only the
// cells that changed, reads key events, and always gives the terminal back. No curses header
// here; everything curses stays in terminal.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tui/term/keys.hpp"
#include "tui/widgets/buffer.hpp"

namespace depthscope::tui::term {

// A terminal operation failed (set-up, drawing).
class TerminalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the terminal is and how to take it over.
struct TerminalOptions {
  int in_fd = 0;               // keyboard
  int out_fd = 1;              // screen
  std::string term_type;       // terminfo name; empty: $TERM
  bool handle_signals = true;  // restore the terminal on SIGINT/SIGTERM/SIGHUP and crash signals
  // The colour depth to draw with; empty: from $COLORTERM and the terminal type's colour count
  // (detect_color_depth).
  std::optional<ColorDepth> color_depth = std::nullopt;
  // Whether characters beyond ASCII may be written; empty: when the character set of the
  // locale the environment names (LC_ALL, LC_CTYPE, LANG) is UTF-8. Without, every glyph is
  // drawn as its ASCII stand-in of the same width (append_ascii), the window title too, and no
  // byte above 0x7F reaches the terminal.
  std::optional<bool> utf8 = std::nullopt;
  // Whether colours may be used; empty: unless NO_COLOR is set and not empty. Without, no
  // colour is sent at all (colors() is 0, color_depth() Eight); bold stays.
  std::optional<bool> color = std::nullopt;
};

// The whole screen as one double-buffered frame. Construction takes the terminal over (raw
// mode first, then the alternate screen, hidden cursor, keypad keys, 25 ms escape delay) and
// clears it; the destructor gives it back (cursor shown, alternate screen left, modes restored)
// on every path.
// While one is open, SIGINT/SIGTERM/SIGHUP only record the signal (see stop_signal()); a second
// one, or a crash signal (SIGSEGV, SIGBUS, SIGFPE, SIGABRT), restores the terminal with
// async-signal-safe calls and re-raises the signal. At most one Terminal exists at a time; it
// belongs to the thread that made it.
class Terminal {
 public:
  // Throws TerminalError, after undoing what was already done, when the terminal cannot be
  // taken over: the screen output or the keyboard input is not a terminal (nothing is written
  // then; see require_terminal), the terminal type is unknown or cannot address the cursor
  // (e.g. "dumb"), or a mode cannot be set.
  explicit Terminal(const TerminalOptions& options = {});
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The screen's current size, at (0, 0).
  Rect area() const;

  // The next frame: a blank buffer covering the whole screen. Draw into it, then flush().
  // With `blank` false the cells are left as they are, for a caller that resets or overwrites
  // every cell itself.
  Buffer& begin_frame(bool blank = true);

  // Sends the cells of the frame that differ from the last flushed frame (every cell after a
  // resize) and returns how many were sent; an unchanged frame sends nothing. Throws
  // TerminalError when the output fails.
  std::size_t flush();

  // True when the screen must be drawn again although nothing on it changed: the process was
  // stopped and continued, and the terminal may have been used meanwhile. The next flush()
  // repaints every cell and clears it.
  bool repaint_pending() const;

  // Waits up to `timeout` for an input event. Nothing when the time ran out or a signal
  // interrupted the wait. A resize is reported as ResizeEvent and makes the next flush repaint
  // every cell. Throws TerminalError when the keyboard input has ended (end of file, the
  // terminal hung up) or failed, so that a caller's loop cannot spin on it.
  std::optional<Event> poll(std::chrono::milliseconds timeout);

  // Shows `title` as the window title (OSC 2) where the terminal has one: its terminfo entry
  // has a status line (`tsl`) or its type is an xterm-like one. Control characters are left out.
  // An xterm's title before the program started comes back when the terminal is given back.
  // Does nothing elsewhere, or when the title is the one shown already.
  void set_title(std::string_view title);

  // The number of colours used for text (0 without colour support, at most 16).
  int colors() const;

  // The colour depth cells' backgrounds are drawn with (see TerminalOptions::color_depth).
  // Backgrounds the terminal cannot show are drawn as the default background (see map_bg).
  ColorDepth color_depth() const;

  // The suspend key's work (raw mode delivers Ctrl-Z as a key, not as a signal): gives the
  // terminal back as restore() does, stops the process group with SIGTSTP as the terminal
  // would, and once continued takes the terminal over again; the next flush repaints every cell
  // (repaint_pending). Where the stop cannot happen (SIGTSTP ignored when the terminal was
  // taken over), does nothing; where the system drops it (a process group without a shell to
  // continue it), the terminal is simply taken back. Throws TerminalError when the terminal
  // cannot be taken over again.
  void suspend();

  // Gives the terminal back now; the destructor does it otherwise (and stays silent). Throws
  // TerminalError when part of it failed (modes not restored, the terminal gone), after doing
  // all it could. Idempotent: later calls do nothing.
  void restore();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Throws TerminalError, having written nothing, when `fd` is not a terminal (a file, a pipe).
// Terminal's constructor checks its output with it first.
void require_terminal(int fd);

// The stop signal (SIGINT, SIGTERM or SIGHUP) recorded while a Terminal was open, 0 if none.
// Async-signal-safe to read; the UI loop polls it.
int stop_signal();

// Call after the Terminal is gone: when a stop signal was recorded, clears the record and
// raises it again under the disposition the program had before the Terminal was opened (by
// default that ends the process). Returns when there was none, or when that disposition
// handled it.
void raise_stop_signal();

}  // namespace depthscope::tui::term
