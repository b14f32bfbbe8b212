#include "runtime/io_runtime.hpp"

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <fstream>

namespace depthscope::runtime {

namespace {

// Where the kernel shows thread `tid` of this process waiting: the function of its wait channel
// ("pipe_read", "fifo_open"), else the number of the system call it is in; empty when the
// system does not tell (no /proc, or the thread is running).
std::string waiting_in(long tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::string wchan;
  if (std::ifstream(task + "/wchan") >> wchan; !wchan.empty() && wchan != "0") return wchan;
  std::string syscall;
  if (std::ifstream(task + "/syscall") >> syscall; !syscall.empty() && syscall != "running") {
    if (syscall.find_first_not_of("0123456789") == std::string::npos) {
      return "system call " + syscall;
    }
  }
  return {};
}

}  // namespace

IoRuntime::IoRuntime(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      ctx_.get_executor());
  workers_.reserve(threads);
  tids_.assign(threads, 0);
  finished_.assign(threads, false);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      {
        std::lock_guard lock(mutex_);
        ++running_;
      }
      workers_.emplace_back([this, i] {
        {
          std::lock_guard lock(mutex_);
          tids_[i] = static_cast<long>(::gettid());
        }
        ctx_.run();
        std::lock_guard lock(mutex_);
        --running_;
        finished_[i] = true;
        idle_.notify_all();
      });
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

IoRuntime::~IoRuntime() { shutdown(); }

boost::asio::any_io_executor IoRuntime::executor() { return ctx_.get_executor(); }

void IoRuntime::shutdown(std::chrono::milliseconds grace) {
  work_.reset();
  if (grace.count() > 0) {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, grace, [this] { return running_ == 0; });
  }
  ctx_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

}  // namespace depthscope::runtime

namespace depthscope::runtime {

std::vector<IoRuntime::StuckWorker> IoRuntime::shutdown_within(std::chrono::milliseconds grace,
                                                               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  work_.reset();
  std::unique_lock lock(mutex_);
  idle_.wait_for(lock, std::min(grace, limit), [this] { return running_ == 0; });
  ctx_.stop();
  idle_.wait_until(lock, deadline, [this] { return running_ == 0; });
  std::vector<StuckWorker> stuck;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (!finished_[i]) stuck.push_back({tids_[i], waiting_in(tids_[i])});
  }
  std::vector<bool> finished = finished_;
  lock.unlock();
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (!workers_[i].joinable()) continue;
    // A finished worker is joined; one that is stuck is let go, the process ends around it.
    if (finished[i]) {
      workers_[i].join();
    } else {
      workers_[i].detach();
    }
  }
  workers_.clear();
  return stuck;
}

}  // namespace depthscope::runtime
