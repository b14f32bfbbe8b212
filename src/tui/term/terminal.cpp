#include "tui/term/terminal.hpp"

#include <curses.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "tui/term/output.hpp"
#include "tui/widgets/unicode.hpp"

// term.h defines a macro for every terminfo capability; these two collide with names below.
#undef lines
#undef columns

namespace depthscope::tui::term {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// xterm's window title stack: save the title shown before, and bring it back.
constexpr std::string_view kTitlePush = "\x1b[22;2t";
constexpr std::string_view kTitlePop = "\x1b[23;2t";

// Terminal types that show an OSC 2 title although their terminfo entry has no status line.
bool titled_type(const std::string& type) {
  for (const char* prefix : {"xterm", "rxvt", "screen", "tmux", "alacritty", "kitty", "foot",
                             "wezterm", "vte", "gnome", "konsole", "st-"}) {
    if (type.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The current terminfo entry has a status line (`tsl`): it can show a title.
bool entry_has_tsl() {
  const char* tsl = tigetstr(const_cast<char*>("tsl"));
  return tsl != nullptr && tsl != reinterpret_cast<char*>(-1);
}
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGABRT};
constexpr int kMaxSignal = 65;
constexpr std::size_t kResetMax = 512;

// What the signal handlers need to give the terminal back without curses: filled while the
// terminal is taken over, published by `active`.
struct Emergency {
  std::atomic<int> active{0};
  int out_fd = -1;
  int in_fd = -1;
  bool have_termios = false;
  struct termios termios {};
  char reset[kResetMax] = {};
  std::size_t reset_len = 0;
  struct sigaction old[kMaxSignal] = {};
  bool installed[kMaxSignal] = {};
};

Emergency g_emergency;
// Written by signal handlers, which may run on any of the process's threads, and read by the UI
// thread: lock-free atomics (a volatile sig_atomic_t is only safe within one thread).
std::atomic<int> g_stop_signal{0};
// Set when the process was continued after a stop: whatever was on the screen may be gone.
std::atomic<int> g_continued{0};
std::atomic<bool> g_open{false};

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need a lock-free flag");

// Writes the reset sequence and the saved terminal modes back; async-signal-safe.
void emergency_restore() {
  if (g_emergency.active.exchange(0) != 1) return;
  const char* p = g_emergency.reset;
  std::size_t left = g_emergency.reset_len;
  while (left > 0) {
    const ssize_t n = ::write(g_emergency.out_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (g_emergency.have_termios) ::tcsetattr(g_emergency.in_fd, TCSANOW, &g_emergency.termios);
}

void on_stop_signal(int sig) {
  const int saved_errno = errno;
  if (g_stop_signal == 0) {
    // First request: the UI loop sees it within one input wait and ends the normal way.
    g_stop_signal = sig;
    errno = saved_errno;
    return;
  }
  // Asked again: the loop may be stuck, so give the terminal back here and go.
  emergency_restore();
  ::sigaction(sig, &g_emergency.old[sig], nullptr);
  ::raise(sig);
  errno = saved_errno;
}

void on_crash_signal(int sig) {
  emergency_restore();
  ::sigaction(sig, &g_emergency.old[sig], nullptr);
  ::raise(sig);  // delivered under the old disposition when this handler returns
}

void on_continue(int) {
  const int saved_errno = errno;
  g_continued = 1;
  errno = saved_errno;
}

void install_handlers() {
  const auto install = [](int sig, void (*handler)(int), bool skip_ignored) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) return;
    if (skip_ignored && old.sa_handler == SIG_IGN) return;  // e.g. SIGHUP under nohup
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    g_emergency.old[sig] = old;
    if (::sigaction(sig, &sa, nullptr) == 0) g_emergency.installed[sig] = true;
  };
  for (int sig : kStopSignals) install(sig, on_stop_signal, true);
  for (int sig : kCrashSignals) install(sig, on_crash_signal, false);
  install(SIGCONT, on_continue, true);
}

void uninstall_handlers() {
  for (int sig = 1; sig < kMaxSignal; ++sig) {
    if (!g_emergency.installed[sig]) continue;
    ::sigaction(sig, &g_emergency.old[sig], nullptr);
    g_emergency.installed[sig] = false;
  }
}

bool codeset_is_utf8() {
  const char* cs = nl_langinfo(CODESET);
  return cs != nullptr && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
}

// True when a locale name ("en_US.UTF-8", "de_DE.utf8") names the UTF-8 character set.
bool names_utf8(const char* name) {
  std::string lower;
  for (const char* p = name; *p != '\0'; ++p) {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

// Takes the character type from the environment and returns whether its character set is
// UTF-8 (a locale that is named but not installed counts by its name). Curses then reads keys
// under a UTF-8 character type in any case, C.UTF-8 when the user's is another.
bool adopt_locale() {
  bool utf8 = false;
  if (std::setlocale(LC_CTYPE, "") != nullptr) {
    utf8 = codeset_is_utf8();
  } else {
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* value = std::getenv(var);
      if (value == nullptr || *value == '\0') continue;
      utf8 = names_utf8(value);
      break;
    }
  }
  if (!codeset_is_utf8()) std::setlocale(LC_CTYPE, "C.UTF-8");
  return utf8;
}

// NO_COLOR set and not empty asks for no colour at all.
bool no_color_asked() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && *value != '\0';
}

// Appends a terminal string without its padding marks ($<...>), which are delays for the
// terminal, not characters for it.
void append_unpadded(std::string& out, const char* s) {
  if (s == nullptr || s == reinterpret_cast<char*>(-1)) return;
  for (const char* p = s; *p != '\0'; ++p) {
    if (p[0] == '$' && p[1] == '<') {
      const char* end = std::strchr(p, '>');
      if (end != nullptr) {
        p = end;
        continue;
      }
    }
    out += *p;
  }
}

// Appends a terminfo string capability of the current terminal, without padding marks.
void append_cap(std::string& out, const char* name) {
  append_unpadded(out, tigetstr(const_cast<char*>(name)));
}

// The terminfo string of `name` with padding marks removed; empty when the terminal lacks it.
std::string cap(const char* name) {
  std::string out;
  append_cap(out, name);
  return out;
}

// True when the terminal's cursor address is the ANSI one (ESC [ row ; col H, 1-based), which
// is then formatted here instead of through the terminfo interpreter for every cursor move.
bool ansi_cursor_address() {
  const char* cup = tigetstr(const_cast<char*>("cup"));
  if (cup == nullptr || cup == reinterpret_cast<char*>(-1)) return false;
  const char* a = tiparm(cup, 0, 0);
  if (a == nullptr || std::string_view(a) != "\x1b[1;1H") return false;
  const char* b = tiparm(cup, 41, 172);
  return b != nullptr && std::string_view(b) == "\x1b[42;173H";
}

void append_decimal(std::string& out, unsigned v) {
  char digits[10];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out += digits[--n];
}

// True when writing to `fd` can no longer reach a terminal (hung up or in error).
bool output_gone(int fd) {
  struct pollfd p {
    fd, POLLOUT, 0
  };
  int r = 0;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Called when a read from curses brought no key: tells a plain timeout from keyboard input that
// ended or failed (curses reports all of them alike, at once), and throws TerminalError for the
// latter, so that the event loop ends instead of spinning.
void check_input(int fd) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  const int r = ::poll(&p, 1, 0);
  if (r < 0) {
    if (errno == EINTR) return;
    throw TerminalError(std::string("cannot read the keyboard: ") + std::strerror(errno));
  }
  if (r == 0) return;  // nothing to read: the wait simply ran out
  if ((p.revents & POLLNVAL) != 0) throw TerminalError("cannot read the keyboard: input closed");
  if ((p.revents & (POLLHUP | POLLERR)) != 0) {
    throw TerminalError("cannot read the keyboard: the terminal was closed");
  }
  // Readable, yet curses read nothing: either a key arrived just after the wait ran out, or
  // the input is at its end.
  int pending = 0;
  if (::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) return;
  throw TerminalError("cannot read the keyboard: end of input");
}

}  // namespace

struct Terminal::Impl {
  TerminalOptions options;
  SCREEN* screen = nullptr;
  FILE* out = nullptr;
  FILE* in = nullptr;
  bool open = false;
  bool signals = false;
  bool utf8 = true;             // characters beyond ASCII may be written
  bool can_suspend = true;      // SIGTSTP was not ignored when the terminal was taken over
  struct termios raw_modes {};  // the modes the terminal is driven in
  int colors = 0;
  int term_colors = 0;  // the terminal type's own colour count (backgrounds may use all)
  ColorDepth depth = ColorDepth::Eight;
  DoubleBuffer frames;
  EscPairing esc_pairing;  // an event read after a lone Esc waits here

  // What a frame is drawn with. Frames go out as one write of our own: curses, which would
  // move the cursor with a flush of its output each time (one system call per move), and diff
  // the screen a second time, only sets the terminal up, reads keys and gives it back.
  struct Caps {
    std::string sgr0;                // all attributes off
    std::string bold;                // bold on
    std::string setaf[16];           // foreground colour n (for n below the colour count)
    std::string setab_black;         // black background, when the default one cannot be kept
    std::vector<std::string> setab;  // background colour n, for n below the colour count
    std::string clear;               // clear the whole screen
    bool ansi_cup = false;           // cursor addresses are formatted here
    bool skip_bottom_right = false;  // writing there would scroll the screen
    bool titles = false;             // OSC 2 window titles are understood
    bool title_stack = false;        // xterm's title stack: saved at start, restored at the end
  };
  std::string title;  // the window title last set
  Caps caps;
  bool default_bg = true;
  WINDOW* keys = nullptr;  // keys are read here: a pad, which reading never redraws
  std::string frame_out;   // the bytes of the frame being sent, reused
  // The terminal's cursor and attributes as the last frame left them.
  bool cursor_known = false;
  std::uint16_t cursor_x = 0;
  std::uint16_t cursor_y = 0;
  bool style_known = false;
  TermStyle style;
  bool blank_screen = false;  // the frame being sent starts from a cleared screen

  void load_caps() {
    caps.sgr0 = cap("sgr0");
    caps.clear = cap("clear");
    caps.bold = cap("bold");
    const char* setaf = tigetstr(const_cast<char*>("setaf"));
    const bool have_setaf = setaf != nullptr && setaf != reinterpret_cast<char*>(-1);
    for (int i = 0; i < colors && i < 16; ++i) {
      caps.setaf[i].clear();
      if (have_setaf) append_unpadded(caps.setaf[i], tiparm(setaf, i));
    }
    const char* setab = tigetstr(const_cast<char*>("setab"));
    const bool have_setab = setab != nullptr && setab != reinterpret_cast<char*>(-1);
    if (!default_bg && have_setab) append_unpadded(caps.setab_black, tiparm(setab, COLOR_BLACK));
    caps.setab.assign(have_setab ? static_cast<std::size_t>(std::clamp(term_colors, 0, 256)) : 0,
                      std::string());
    for (std::size_t i = 0; i < caps.setab.size(); ++i) {
      append_unpadded(caps.setab[i], tiparm(setab, static_cast<int>(i)));
    }
    caps.ansi_cup = ansi_cursor_address();
    caps.skip_bottom_right =
        tigetflag(const_cast<char*>("am")) > 0 && tigetflag(const_cast<char*>("xenl")) <= 0;
  }

  void move_to(std::uint16_t x, std::uint16_t y) {
    if (caps.ansi_cup) {
      frame_out += "\x1b[";
      append_decimal(frame_out, y + 1u);
      frame_out += ';';
      append_decimal(frame_out, x + 1u);
      frame_out += 'H';
    } else {
      append_unpadded(frame_out, tiparm(cursor_address, y, x));
    }
  }

  // The attributes `cell` is drawn with on this terminal.
  TermStyle term_style(const Cell& cell) const {
    TermStyle st = map_style(cell.fg, cell.bold, colors);
    st.bg = map_bg(cell.bg, term_colors, depth);
    return st;
  }

  // Appends the string that sets background `bg` (not the default one).
  void append_bg(const Bg& bg) {
    if (bg.kind == Bg::Kind::Rgb) {
      frame_out += "\x1b[48;2;";
      append_decimal(frame_out, bg.r);
      frame_out += ';';
      append_decimal(frame_out, bg.g);
      frame_out += ';';
      append_decimal(frame_out, bg.b);
      frame_out += 'm';
    } else if (bg.kind == Bg::Kind::Indexed) {
      if (bg.r < caps.setab.size() && !caps.setab[bg.r].empty()) {
        frame_out += caps.setab[bg.r];
      } else {
        frame_out += "\x1b[48;5;";
        append_decimal(frame_out, bg.r);
        frame_out += 'm';
      }
    }
  }

  void set_style(const TermStyle& st) {
    if (style_known && st == style) return;
    // Attributes are only ever added; going back to plain, to the default colour or to the
    // default background starts over.
    if (!style_known || (style.bold && !st.bold) || (style.color >= 0 && st.color < 0) ||
        (!style.bg.is_default() && st.bg.is_default())) {
      frame_out += caps.sgr0;
      style = TermStyle{};
    }
    if (st.bold && !style.bold) frame_out += caps.bold;
    bool bg_lost = false;
    if (st.color >= 0 && st.color != style.color && st.color < 16) {
      frame_out += caps.setaf[st.color];
      frame_out += caps.setab_black;
      bg_lost = !caps.setab_black.empty();
    }
    if (!st.bg.is_default() && (st.bg != style.bg || bg_lost)) append_bg(st.bg);
    style = st;
    style_known = true;
  }

  // Moves the cursor right along its row to `x`: a relative move where the terminal speaks
  // ANSI (shorter than an address), else an address.
  void step_right(std::uint16_t x, std::uint16_t y) {
    if (!caps.ansi_cup) return move_to(x, y);
    frame_out += "\x1b[";
    append_decimal(frame_out, static_cast<unsigned>(x - cursor_x));
    frame_out += 'C';
  }

  // Moves the cursor right along its row to `x` by writing the few unchanged cells in between
  // again, when they are plain ASCII in the current attributes (cheaper than any move).
  // Returns false, having written nothing, otherwise. Call from within a commit only (the
  // cells are read from the frame being committed).
  bool rewrite_gap(std::uint16_t x, std::uint16_t y) {
    constexpr std::uint16_t kMaxGap = 3;
    if (!style_known || x - cursor_x > kMaxGap) return false;
    const Buffer& next = frames.next();
    for (std::uint16_t cx = cursor_x; cx < x; ++cx) {
      const Cell& c = next.at(cx, y);
      if (c.symbol.size() != 1 || c.symbol[0] < 0x20 || c.symbol[0] >= 0x7F) return false;
      if (!(term_style(c) == style)) return false;
    }
    for (std::uint16_t cx = cursor_x; cx < x; ++cx) frame_out += next.at(cx, y).symbol[0];
    return true;
  }

  // Appends what puts `cell` at (x, y) on screen: a cursor move unless the cursor is there
  // already, the attributes when they change, and the cell's glyph.
  void put_cell(std::uint16_t x, std::uint16_t y, const Cell& cell, Rect area) {
    const std::string& sym = cell.symbol;
    const bool ascii = sym.size() == 1 && sym[0] >= 0x20 && sym[0] < 0x7F;
    const Glyph g = ascii ? Glyph{} : cell_glyph(sym);
    if (!ascii && g.count == 0) return;  // the right half of a wide character: drawn with it
    const TermStyle st = term_style(cell);
    // A cleared screen already shows a blank in the default colours.
    if (blank_screen && ascii && sym[0] == ' ' && st.color < 0 && !st.bold && st.bg.is_default())
      return;
    const auto end_x = static_cast<std::uint16_t>(x + (ascii ? 1 : g.width));
    if (caps.skip_bottom_right && y + 1u == area.bottom() && end_x >= area.right()) return;
    if (!cursor_known || cursor_y != y || x < cursor_x) {
      move_to(x, y);
    } else if (x > cursor_x && !rewrite_gap(x, y)) {
      step_right(x, y);
    }
    set_style(st);
    if (ascii) {
      frame_out += sym[0];
    } else if (!utf8) {
      append_ascii(frame_out, g);
    } else {
      for (std::size_t i = 0; i < g.count; ++i) unicode::append_utf8(frame_out, g.chars[i]);
    }
    // At the right edge the terminal waits to wrap: where the cursor is depends on it.
    cursor_known = end_x < area.right();
    cursor_x = end_x;
    cursor_y = y;
  }

  // Sends the frame's bytes; a terminal that cannot take them any more is an error.
  void send(std::string_view bytes) {
    const int fd = options.out_fd;
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        struct pollfd p {
          fd, POLLOUT, 0
        };
        ::poll(&p, 1, -1);
        continue;
      }
      cursor_known = style_known = false;
      if (output_gone(fd))
        throw TerminalError("cannot draw to the terminal: the terminal was closed");
      throw TerminalError(std::string("cannot draw to the terminal: ") +
                          (n < 0 ? std::strerror(errno) : "nothing written"));
    }
  }

  void setup_colors() {
    colors = 0;
    term_colors = 0;
    default_bg = true;
    const char* colorterm = std::getenv("COLORTERM");
    depth = options.color_depth.value_or(detect_color_depth(colorterm, 0));
    if (!options.color.value_or(!no_color_asked())) {
      depth = ColorDepth::Eight;  // with no colour number, every background is the default
      return;
    }
    if (!has_colors() || start_color() == ERR) return;
    term_colors = std::max(COLORS, 0);
    depth = options.color_depth.value_or(detect_color_depth(colorterm, term_colors));
    default_bg = use_default_colors() == OK;
    int n = std::min(COLORS, 16);
    n = std::min(n, COLOR_PAIRS - 1);
    for (int i = 0; i < n; ++i) {
      init_pair(static_cast<short>(i + 1), static_cast<short>(i),
                static_cast<short>(default_bg ? -1 : COLOR_BLACK));
    }
    colors = std::max(n, 0);
  }

  void take_over() {
    require_terminal(options.out_fd);
    // Raw mode comes first: when the input is not a terminal nothing has been written yet.
    if (::tcgetattr(options.in_fd, &g_emergency.termios) != 0) {
      throw TerminalError(std::string("cannot enable raw mode: the keyboard input is not a "
                                      "terminal (") +
                          std::strerror(errno) + ")");
    }
    g_emergency.have_termios = true;
    g_emergency.in_fd = options.in_fd;
    g_emergency.out_fd = options.out_fd;

    const int in_dup = ::dup(options.in_fd);
    const int out_dup = ::dup(options.out_fd);
    if (in_dup >= 0) in = ::fdopen(in_dup, "r");
    if (out_dup >= 0) out = ::fdopen(out_dup, "w");
    if (in == nullptr || out == nullptr) {
      if (in == nullptr && in_dup >= 0) ::close(in_dup);
      if (out == nullptr && out_dup >= 0) ::close(out_dup);
      throw TerminalError(std::string("cannot open the terminal: ") + std::strerror(errno));
    }

    const bool locale_utf8 = adopt_locale();
    utf8 = options.utf8.value_or(locale_utf8);
    const char* type = options.term_type.empty() ? nullptr : options.term_type.c_str();
    const char* name = type != nullptr ? type : std::getenv("TERM");
    const std::string shown = name != nullptr ? name : "";
    // Look the terminal type up first: newterm() leaks its half-made screen when it fails.
    int lookup = 0;
    if (setupterm(type, options.out_fd, &lookup) != OK) {
      throw TerminalError("unknown terminal type \"" + shown + "\"");
    }
    const char* cup = tigetstr(const_cast<char*>("cup"));
    const bool addressable = cup != nullptr && cup != reinterpret_cast<char*>(-1);
    del_curterm(cur_term);
    if (!addressable) {
      throw TerminalError("terminal type \"" + shown +
                          "\" cannot move the cursor; run in a full-screen terminal (for "
                          "example TERM=xterm-256color)");
    }

    raw_modes = g_emergency.termios;
    raw_modes.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw_modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw_modes.c_cc[VMIN] = 1;
    raw_modes.c_cc[VTIME] = 0;
    if (::tcsetattr(options.in_fd, TCSANOW, &raw_modes) != 0) {
      throw TerminalError(std::string("cannot enable raw mode: ") + std::strerror(errno));
    }

    if (options.handle_signals) {
      install_handlers();
      signals = true;
    }

    // Curses catches SIGTSTP itself unless it is ignored; suspend() stops under the default.
    struct sigaction tstp {};
    can_suspend = ::sigaction(SIGTSTP, nullptr, &tstp) == 0 && tstp.sa_handler != SIG_IGN;

    // From here on a signal handler can give the terminal back on its own.
    screen = newterm(type, out, in);
    if (screen == nullptr) throw TerminalError("cannot set up the terminal");
    set_term(screen);
    std::string reset;
    append_cap(reset, "rmkx");
    append_cap(reset, "sgr0");
    append_cap(reset, "cnorm");
    append_cap(reset, "rmcup");
    // xterm-like terminals keep the title they had before on a stack (pushed below).
    const bool xterm_like = shown.rfind("xterm", 0) == 0;
    if (xterm_like) reset += kTitlePop;
    g_emergency.reset_len = std::min(reset.size(), kResetMax);
    std::memcpy(g_emergency.reset, reset.data(), g_emergency.reset_len);
    g_emergency.active.store(1);

    if (raw() == ERR) throw TerminalError("cannot enable raw mode");
    noecho();
    nonl();
    leaveok(stdscr, TRUE);
    set_escdelay(25);
    curs_set(0);
    setup_colors();
    load_caps();
    caps.titles = xterm_like || entry_has_tsl() || titled_type(shown);
    caps.title_stack = xterm_like;
    if (caps.title_stack) send(kTitlePush);
    keys = newpad(1, 1);
    if (keys == nullptr) throw TerminalError("cannot set up the terminal");
    keypad(keys, TRUE);
    if (wclear(stdscr) == ERR || wrefresh(stdscr) == ERR) {
      throw TerminalError("cannot clear the terminal");
    }
    cursor_known = style_known = false;
  }

  // Sends the window title `title` holds.
  void send_title() {
    std::string text = "\x1b]2;";
    if (utf8) {
      for (const char c : title) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) text += c;  // a control byte could end the sequence early
      }
    } else {
      for (std::size_t i = 0; i < title.size();) {
        const char32_t c = unicode::next_char(title, i);
        if (c < 0x20 || c == 0x7F) continue;
        const char stand_in = ascii_stand_in(c);
        text += stand_in != '\0' ? stand_in : '?';
      }
    }
    text += '\a';
    send(text);
  }

  // See Terminal::suspend. The terminal is given back as at the end (attributes, title,
  // keypad, cursor, alternate screen, then the modes found at the start), but curses keeps its
  // screen, which its next refresh takes over again.
  void suspend() {
    g_emergency.active.store(0);
    set_term(screen);
    if (style_known && !caps.sgr0.empty()) {
      (void)!::write(options.out_fd, caps.sgr0.data(), caps.sgr0.size());
    }
    if (caps.title_stack) (void)!::write(options.out_fd, kTitlePop.data(), kTitlePop.size());
    (void)endwin();
    ::tcsetattr(options.in_fd, TCSANOW, &g_emergency.termios);

    // Stopped as the terminal's own suspend key would stop it: the whole process group (so a
    // wrapper script and its shell's job stop too), under the default action. The signal is
    // taken at the return from kill() when this is the main thread.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction old {};
    const bool swapped = ::sigaction(SIGTSTP, &dfl, &old) == 0;
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    sigset_t mask;
    ::pthread_sigmask(SIG_UNBLOCK, &tstp, &mask);
    ::kill(0, SIGTSTP);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (swapped) ::sigaction(SIGTSTP, &old, nullptr);

    // Continued (or the stop was dropped): the terminal is taken over again from scratch.
    const bool moded = ::tcsetattr(options.in_fd, TCSANOW, &raw_modes) == 0;
    g_emergency.active.store(1);
    cursor_known = style_known = false;
    frames.invalidate();
    g_continued = 1;
    if (!moded) throw TerminalError(std::string("cannot enable raw mode: ") + std::strerror(errno));
    if (wrefresh(stdscr) == ERR) throw TerminalError("cannot take the terminal over again");
    if (caps.title_stack) send(kTitlePush);
    if (caps.titles && !title.empty()) send_title();
  }

  // Gives the terminal back; returns what could not be restored (empty when all went well).
  std::string give_back() {
    if (!open) return {};
    open = false;
    std::string failed;
    g_emergency.active.store(0);
    if (screen != nullptr) {
      set_term(screen);
      // Curses does not know what our frames left switched on.
      if (style_known && !caps.sgr0.empty()) {
        (void)!::write(options.out_fd, caps.sgr0.data(), caps.sgr0.size());
      }
      if (caps.title_stack) (void)!::write(options.out_fd, kTitlePop.data(), kTitlePop.size());
      if (keys != nullptr) delwin(keys);
      keys = nullptr;
      if (endwin() == ERR) failed = "cannot leave the alternate screen";
      delscreen(screen);
      screen = nullptr;
    }
    if (out != nullptr) std::fclose(out);
    if (in != nullptr) std::fclose(in);
    out = in = nullptr;
    // endwin() puts back the modes curses found, which were raw already: the modes saved
    // before raw mode go back last. This also covers a set-up that failed early.
    if (g_emergency.have_termios &&
        ::tcsetattr(options.in_fd, TCSANOW, &g_emergency.termios) != 0 && failed.empty()) {
      failed = std::string("cannot switch raw mode off: ") + std::strerror(errno);
    }
    g_emergency.have_termios = false;
    if (failed.empty() && output_gone(options.out_fd)) {
      failed = "the terminal was closed before it could be restored";
    }
    if (signals) uninstall_handlers();
    signals = false;
    g_open.store(false);
    return failed;
  }
};

Terminal::Terminal(const TerminalOptions& options) : impl_(std::make_unique<Impl>()) {
  if (g_open.exchange(true)) throw TerminalError("the terminal is already in use");
  impl_->options = options;
  impl_->open = true;
  try {
    impl_->take_over();
  } catch (...) {
    impl_->give_back();
    throw;
  }
}

Terminal::~Terminal() { (void)impl_->give_back(); }

void Terminal::restore() {
  const std::string failed = impl_->give_back();
  if (!failed.empty()) throw TerminalError(failed);
}

int Terminal::colors() const { return impl_->colors; }

ColorDepth Terminal::color_depth() const { return impl_->depth; }

bool Terminal::repaint_pending() const { return g_continued != 0; }

Rect Terminal::area() const {
  if (!impl_->open) return Rect{};
  int h = 0;
  int w = 0;
  getmaxyx(stdscr, h, w);
  return Rect{0, 0, static_cast<std::uint16_t>(std::clamp(w, 0, 0xffff)),
              static_cast<std::uint16_t>(std::clamp(h, 0, 0xffff))};
}

void Terminal::set_title(std::string_view title) {
  Impl& im = *impl_;
  if (!im.open || !im.caps.titles || title == im.title) return;
  im.title.assign(title);
  im.send_title();
}

void Terminal::suspend() {
  Impl& im = *impl_;
  if (!im.open) throw TerminalError("the terminal is closed");
  if (im.can_suspend) im.suspend();
}

Buffer& Terminal::begin_frame(bool blank) { return impl_->frames.begin(area(), blank); }

std::size_t Terminal::flush() {
  Impl& im = *impl_;
  if (!im.open) throw TerminalError("the terminal is closed");
  if (g_continued != 0) {
    // Back from a stop: the screen may have been used or cleared meanwhile.
    g_continued = 0;
    im.frames.invalidate();
    im.cursor_known = im.style_known = false;
  }
  const Rect area = im.frames.next().area();
  im.frame_out.clear();
  // A whole repaint starts from a cleared screen and leaves its blank cells out.
  im.blank_screen =
      im.frames.repaint_next() && !im.caps.clear.empty() && !im.caps.sgr0.empty() && im.default_bg;
  if (im.blank_screen) {
    im.frame_out += im.caps.sgr0;
    im.frame_out += im.caps.clear;
    im.style = TermStyle{};
    im.style_known = true;
    im.cursor_known = false;
  }
  const std::size_t changed = im.frames.commit(
      [&im, area](std::uint16_t x, std::uint16_t y, const Cell& c) { im.put_cell(x, y, c, area); });
  if (changed == 0 || im.frame_out.empty()) return changed;
  im.send(im.frame_out);
  return changed;
}

std::optional<Event> Terminal::poll(std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  if (!im.open) throw TerminalError("the terminal is closed");
  const auto read = [&](int ms) -> std::optional<std::pair<RawKey, Event>> {
    wtimeout(im.keys, ms);
    wint_t wch = 0;
    const int rc = wget_wch(im.keys, &wch);
    if (rc == ERR) return std::nullopt;
    const RawKey raw{rc == KEY_CODE_YES, static_cast<std::uint32_t>(wch)};
    auto ev = decode_key(raw);
    if (!ev) return std::nullopt;
    if (std::holds_alternative<ResizeEvent>(*ev)) {
      // The terminal may have reflowed what was on it: repaint every cell next time.
      im.frames.invalidate();
      im.cursor_known = false;
    }
    return std::make_pair(raw, *ev);
  };

  const long long ms = std::clamp<long long>(timeout.count(), 0, 1'000'000'000);
  auto ev = im.esc_pairing.next(read, static_cast<int>(ms));
  if (!ev) check_input(im.options.in_fd);
  return ev;
}

void require_terminal(int fd) {
  if (::isatty(fd) == 1) return;
  if (fd == STDOUT_FILENO) {
    throw TerminalError(
        "standard output is not a terminal; depthscope-tui draws a full-screen view");
  }
  throw TerminalError("cannot draw: the screen output is not a terminal");
}

int stop_signal() { return g_stop_signal; }

void raise_stop_signal() {
  const int sig = g_stop_signal;
  if (sig == 0 || g_open.load()) return;
  g_stop_signal = 0;
  ::raise(sig);  // the handlers are gone: the program's own disposition applies
}

}  // namespace depthscope::tui::term
