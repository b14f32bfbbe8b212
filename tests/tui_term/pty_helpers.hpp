// A pseudo-terminal for backend tests: the backend gets the slave side as its terminal, the test
// reads what it wrote from the master side and types keys into it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace depthscope::tui::term::testing {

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
  // Changes the window size the slave reports.
  void set_size(int cols, int rows) const;

  // Reads what the terminal side wrote until `needle` has been seen or `deadline` passed;
  // returns everything read (the needle included when it was found).
  std::string read_until(std::string_view needle, std::chrono::milliseconds deadline) const;

  // Everything written to the slave since the last read: writes a marker to the slave and
  // reads up to it, so no waiting on a quiet period is needed. The marker is not returned.
  std::string drain() const;

 private:
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace depthscope::tui::term::testing
