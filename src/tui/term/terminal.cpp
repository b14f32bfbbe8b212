#include "tui/term/terminal.hpp"

#include <curses.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "tui/term/output.hpp"

// term.h defines a macro for every terminfo capability; these two collide with names below.
#undef lines
#undef columns

namespace depthscope::tui::term {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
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
volatile std::sig_atomic_t g_stop_signal = 0;
std::atomic<bool> g_open{false};

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need a lock-free flag");
static_assert(kMaxCellChars <= CCHARW_MAX, "a cell's characters must fit one curses cell");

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

// Wide characters (box drawing, blocks, braille) need a UTF-8 character type: the user's
// locale when it is one, else C.UTF-8.
void ensure_utf8_locale() {
  if (codeset_is_utf8()) return;
  std::setlocale(LC_CTYPE, "");
  if (!codeset_is_utf8()) std::setlocale(LC_CTYPE, "C.UTF-8");
}

// Appends a terminfo string capability of the current terminal, without padding marks.
void append_cap(std::string& out, const char* name) {
  const char* s = tigetstr(const_cast<char*>(name));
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
  int colors = 0;
  DoubleBuffer frames;
  std::optional<Event> pending;

  void put_cell(std::uint16_t x, std::uint16_t y, const Cell& cell) const {
    const Glyph g = cell_glyph(cell.symbol);
    if (g.count == 0) return;  // the right half of a wide character: drawn with it
    wchar_t text[kMaxCellChars + 1] = {};
    for (std::size_t i = 0; i < g.count; ++i) text[i] = static_cast<wchar_t>(g.chars[i]);
    const TermStyle st = map_style(cell.fg, cell.bold, colors);
    cchar_t cc;
    setcchar(&cc, text, st.bold ? A_BOLD : A_NORMAL,
             static_cast<short>(st.color < 0 ? 0 : st.color + 1), nullptr);
    // Writing the bottom-right cell reports an error (the cursor cannot advance) but the cell
    // is placed, so the result is not looked at.
    mvwadd_wch(stdscr, y, x, &cc);
  }

  void setup_colors() {
    colors = 0;
    if (!has_colors() || start_color() == ERR) return;
    const bool default_bg = use_default_colors() == OK;
    int n = std::min(COLORS, 16);
    n = std::min(n, COLOR_PAIRS - 1);
    for (int i = 0; i < n; ++i) {
      init_pair(static_cast<short>(i + 1), static_cast<short>(i),
                static_cast<short>(default_bg ? -1 : COLOR_BLACK));
    }
    colors = std::max(n, 0);
  }

  void take_over() {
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

    ensure_utf8_locale();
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

    struct termios raw_modes = g_emergency.termios;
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

    // From here on a signal handler can give the terminal back on its own.
    screen = newterm(type, out, in);
    if (screen == nullptr) throw TerminalError("cannot set up the terminal");
    set_term(screen);
    std::string reset;
    append_cap(reset, "rmkx");
    append_cap(reset, "sgr0");
    append_cap(reset, "cnorm");
    append_cap(reset, "rmcup");
    g_emergency.reset_len = std::min(reset.size(), kResetMax);
    std::memcpy(g_emergency.reset, reset.data(), g_emergency.reset_len);
    g_emergency.active.store(1);

    if (raw() == ERR) throw TerminalError("cannot enable raw mode");
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    leaveok(stdscr, TRUE);
    set_escdelay(25);
    curs_set(0);
    setup_colors();
    if (wclear(stdscr) == ERR || wrefresh(stdscr) == ERR) {
      throw TerminalError("cannot clear the terminal");
    }
  }

  // Gives the terminal back; returns what could not be restored (empty when all went well).
  std::string give_back() {
    if (!open) return {};
    open = false;
    std::string failed;
    g_emergency.active.store(0);
    if (screen != nullptr) {
      set_term(screen);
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

Rect Terminal::area() const {
  if (!impl_->open) return Rect{};
  int h = 0;
  int w = 0;
  getmaxyx(stdscr, h, w);
  return Rect{0, 0, static_cast<std::uint16_t>(std::clamp(w, 0, 0xffff)),
              static_cast<std::uint16_t>(std::clamp(h, 0, 0xffff))};
}

Buffer& Terminal::begin_frame() { return impl_->frames.begin(area()); }

std::size_t Terminal::flush() {
  if (!impl_->open) throw TerminalError("the terminal is closed");
  const std::size_t changed = impl_->frames.commit(
      [this](std::uint16_t x, std::uint16_t y, const Cell& c) { impl_->put_cell(x, y, c); });
  if (changed == 0) return 0;
  if (wnoutrefresh(stdscr) == ERR || doupdate() == ERR) {
    throw TerminalError("cannot draw to the terminal");
  }
  return changed;
}

std::optional<Event> Terminal::poll(std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  if (!im.open) throw TerminalError("the terminal is closed");
  const auto read = [&](int ms) -> std::optional<std::pair<RawKey, Event>> {
    wtimeout(stdscr, ms);
    wint_t wch = 0;
    const int rc = wget_wch(stdscr, &wch);
    if (rc == ERR) return std::nullopt;
    const RawKey raw{rc == KEY_CODE_YES, static_cast<std::uint32_t>(wch)};
    auto ev = decode_key(raw);
    if (!ev) return std::nullopt;
    if (std::holds_alternative<ResizeEvent>(*ev)) {
      // The terminal may have reflowed what was on it: repaint every cell next time.
      im.frames.invalidate();
      clearok(curscr, TRUE);
    }
    return std::make_pair(raw, *ev);
  };

  if (im.pending) {
    auto ev = std::move(im.pending);
    im.pending.reset();
    return ev;
  }
  const long long ms = std::clamp<long long>(timeout.count(), 0, 1'000'000'000);
  auto first = read(static_cast<int>(ms));
  if (!first) {
    check_input(im.options.in_fd);
    return std::nullopt;
  }
  const auto* key = std::get_if<KeyEvent>(&first->second);
  if (key == nullptr || key->code != KeyCode::Esc) return first->second;

  // Alt-x arrives as a lone Esc followed at once by x.
  auto next = read(0);
  if (!next) return first->second;
  const auto* next_key = std::get_if<KeyEvent>(&next->second);
  if (next_key != nullptr && !next->first.function_key && next_key->code != KeyCode::Esc) {
    return Event{with_alt(*next_key)};
  }
  im.pending = next->second;
  return first->second;
}

int stop_signal() { return g_stop_signal; }

void raise_stop_signal() {
  const int sig = g_stop_signal;
  if (sig == 0 || g_open.load()) return;
  g_stop_signal = 0;
  ::raise(sig);  // the handlers are gone: the program's own disposition applies
}

}  // namespace depthscope::tui::term
