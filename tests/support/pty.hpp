// A pseudo-terminal for the terminal and UI loop tests (header only): the code under test gets
// the slave side as its terminal, the test reads what it wrote from the master side and types
// keys into it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace depthscope::testing {

class Pty {
 public:
  // Opens a pair with the given window size. Throws std::runtime_error on failure.
  Pty(int cols, int rows);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }

  // Types `bytes` as if from the keyboard.
  void type(std::string_view bytes) const;
  // Writes `bytes` on the terminal side, as the program under test would.
  void emit(std::string_view bytes) const;
  // Changes the window size the slave reports.
  void set_size(int cols, int rows) const;
  // Closes the master side: the terminal hangs up, as when its window is closed.
  void hang_up();

  // Reads what the terminal side wrote until `needle` has been seen or `deadline` passed;
  // returns everything read (the needle included when it was found).
  std::string read_until(std::string_view needle, std::chrono::milliseconds deadline) const;

  // Everything written to the slave since the last read: writes a marker to the slave and
  // reads up to it, so no waiting on a quiet period is needed. The marker is not returned.
  std::string drain() const;

 private:
  static constexpr std::string_view kMarker = "<<drain-marker-5f3a>>";
  int master_ = -1;
  int slave_ = -1;
};

inline Pty::Pty(int cols, int rows) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    throw std::runtime_error("cannot open a pseudo-terminal");
  }
  const char* name = ::ptsname(master_);
  if (name == nullptr) throw std::runtime_error("no pseudo-terminal name");
  slave_ = ::open(name, O_RDWR | O_NOCTTY);
  if (slave_ < 0) throw std::runtime_error("cannot open the pseudo-terminal slave");
  set_size(cols, rows);
}

inline Pty::~Pty() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

inline void Pty::type(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot type into the pseudo-terminal");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline void Pty::hang_up() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

inline void Pty::set_size(int cols, int rows) const {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(master_, TIOCSWINSZ, &ws);
}

inline std::string Pty::read_until(std::string_view needle,
                                   std::chrono::milliseconds deadline) const {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buf[4096];
  while (out.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {
      master_, POLLIN, 0
    };
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline void Pty::emit(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(slave_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write to the pseudo-terminal slave");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline std::string Pty::drain() const {
  emit(kMarker);
  std::string out = read_until(kMarker, std::chrono::seconds(20));
  const auto pos = out.find(kMarker);
  if (pos == std::string::npos) throw std::runtime_error("marker never arrived");
  out.erase(pos);
  return out;
}

}  // namespace depthscope::testing
