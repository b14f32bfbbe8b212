// The end of the process does not wait for a runtime worker that is blocked in a system call:
// a child process runs the program's exit path with one worker stuck in read() on a pipe that
// nobody writes, and still ends with its status, its final message and a log line naming the
// stuck thread.
#include "app/exit.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "log/log.hpp"
#include "process/process_helpers.hpp"
#include "runtime/io_runtime.hpp"

namespace {

using namespace depthscope;
using namespace std::chrono_literals;

// In the child: one worker blocks in read(), another is idle; then the exit path runs.
[[noreturn]] void child(const std::string& log_path, int err_fd, bool block) {
  ::dup2(err_fd, 2);
  log::install(log::open_log_file(log_path), [] {
    log::Filter f;
    f.add(log::Directive::parse("info"));
    return f;
  }());
  std::optional<runtime::IoRuntime> rt(std::in_place, 2);
  int never_written[2];
  if (::pipe(never_written) != 0) ::_exit(120);
  if (block) {
    boost::asio::post(rt->executor(), [fd = never_written[0]] {
      char byte;
      (void)!::read(fd, &byte, 1);
    });
  }
  ::_exit(app::finish_process(rt, 7, "Error: the final message\n", 50ms, 300ms));
}

TEST(ProcessExit, AWorkerBlockedInASystemCallDoesNotHoldTheExit) {
  for (const bool block : {true, false}) {
    SCOPED_TRACE(block ? "a worker blocked in read()" : "idle workers");
    ds_test::TempDir dir;
    const std::string log_path = (dir.path() / "exit.log").string();
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) child(log_path, err[1], block);
    ::close(err[1]);

    // Polled with a generous deadline; a child that is still there is killed and the test fails.
    int wstatus = 0;
    pid_t got = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while ((got = ::waitpid(pid, &wstatus, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    if (got != pid) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      ::close(err[0]);
      FAIL() << "the process did not exit";
    }
    std::string stderr_text;
    ds_test::drain_until_closed({err[0]}, {&stderr_text});
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 7);
    EXPECT_EQ(stderr_text, "Error: the final message\n");

    std::string stuck_line;
    for (const auto& line : ds_test::read_lines(log_path)) {
      if (line.find("still busy") != std::string::npos) stuck_line = line;
    }
    if (block) {
      EXPECT_NE(stuck_line.find(" WARN depthscope_tui: Exiting with 1 runtime worker(s) still "
                                "busy after 300 ms: thread "),
                std::string::npos)
          << stuck_line;
    } else {
      EXPECT_EQ(stuck_line, "");
    }
  }
}

}  // namespace
