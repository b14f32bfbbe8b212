#pragma once
// Runs a built program as a child process with a controlled environment and collects its
// standard output, standard error and exit status.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/ports.hpp"

extern char** environ;

namespace ds_test {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  // Environment changes on top of the parent's environment: a value sets the variable, nothing
  // removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;  // empty: the parent's
};

// The argument and environment vectors of one execve call, owning their strings.
class ExecVectors {
 public:
  ExecVectors(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!options.env.contains(name)) env_strings_.push_back(entry);
    }
    for (const auto& [name, value] : options.env) {
      if (value) env_strings_.push_back(name + "=" + *value);
    }
    argv_strings_.push_back(program);
    argv_strings_.insert(argv_strings_.end(), args.begin(), args.end());
    for (auto& s : argv_strings_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
    for (auto& s : env_strings_) envp_.push_back(s.data());
    envp_.push_back(nullptr);
  }
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> env_strings_, argv_strings_;
  std::vector<char*> argv_, envp_;
};

inline int wait_status(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Reads `fds` into `sinks` until every one reports end of file or an error (a pseudo-terminal
// master reports EIO once the last slave descriptor is closed).
inline void drain_until_closed(std::vector<int> fds, std::vector<std::string*> sinks) {
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  std::size_t open_fds = polls.size();
  while (open_fds > 0) {
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(polls[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(polls[i].fd);
        polls[i].fd = -1;
        --open_fds;
      }
    }
  }
}

// Runs `program` with `args` (argv[0] is the program path), standard input from /dev/null, and
// waits for it to end.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& options = {}) {
  ExecVectors exec(program, args, options);
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setsid();  // no controlling terminal: the program cannot reach the tester's terminal
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(program.c_str(), exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(devnull);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  RunResult result;
  drain_until_closed({out_pipe[0], err_pipe[0]}, {&result.out, &result.err});
  result.status = wait_status(pid);
  return result;
}

// The program running in a pseudo-terminal of its own (its controlling terminal, standard input
// and output), standard error to a pipe, so that a whole session with its UI can run. Output is
// collected on a thread of its own so that the program never blocks on a full terminal.
class TerminalRun {
 public:
  TerminalRun(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {}, int cols = 120, int rows = 40) {
    ExecVectors exec(program, args, options);
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("cannot open a pseudo-terminal");
    }
    // Opened here, before the fork, so that the slave side is never without an open descriptor
    // until the program ends (a master whose slave was never opened reports an error at once).
    const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error("cannot open the pseudo-terminal slave");
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master_, TIOCSWINSZ, &ws);
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);  // the program's controlling terminal
      if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(err_pipe[1], 2);
      ::execve(program.c_str(), exec.argv(), exec.envp());
      ::_exit(127);
    }
    ::close(slave);
    ::close(err_pipe[1]);
    const int master_copy = ::fcntl(master_, F_DUPFD_CLOEXEC, 0);
    reader_ = std::thread([this, master_copy, err = err_pipe[0]] {
      drain_until_closed({master_copy, err}, {&screen_, &result_.err});
    });
  }

  ~TerminalRun() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (master_ >= 0) ::close(master_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  // Types `keys` as if from the keyboard.
  void type(std::string_view keys) const {
    while (!keys.empty()) {
      const ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The program's process id.
  pid_t pid() const { return pid_; }

  // Sends `sig` to the program (unless it has been waited for).
  void signal(int sig) const {
    if (pid_ > 0 && !waited_) ::kill(pid_, sig);
  }

  // Waits at most `limit` for the program to end; nothing when it is still running then.
  std::optional<RunResult> wait_for(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!waited_) {
      int wstatus = 0;
      const pid_t got = ::waitpid(pid_, &wstatus, WNOHANG);
      if (got == pid_) {
        result_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        waited_ = true;
        if (reader_.joinable()) reader_.join();
        result_.out = screen_;
        break;
      }
      if (got < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // poll interval
    }
    return result_;
  }

  // Waits for the program to end; `out` holds everything it wrote to its terminal.
  RunResult wait() {
    if (!waited_) {
      result_.status = wait_status(pid_);
      waited_ = true;
      // The master reports the end once the last descriptor of the slave side is closed.
      if (reader_.joinable()) reader_.join();
      result_.out = screen_;
    }
    return result_;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool waited_ = false;
  std::string screen_;
  RunResult result_;
  std::thread reader_;
};

using depthscope::testing::closed_port;
using depthscope::testing::read_lines;
using depthscope::testing::TempDir;
using depthscope::testing::write_file;

}  // namespace ds_test
