// The asynchronous runtime: one io_context run by a pool of worker threads (one per CPU core by
// default). Feed tasks and forwarders are spawned onto it; the main thread stays free for the
// main task and the UI loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace depthscope::runtime {

class IoRuntime {
 public:
  // Starts `threads` worker threads (0 means one per CPU core). Throws std::system_error when a
  // thread cannot be started.
  explicit IoRuntime(unsigned threads = 0);
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::any_io_executor executor();
  boost::asio::io_context& context() { return ctx_; }
  std::size_t thread_count() const { return workers_.size(); }

  // Lets running tasks finish for up to `grace` (the workers return once no spawned task is
  // left), then stops the context, dropping whatever still runs, and joins the workers.
  // Idempotent. A task dropped while parked on a channel or watch is leaked with it, so callers
  // end their tasks (shutdown signal, closed channels) before shutting down.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  // A worker thread still inside a handler when shutdown_within gave up on it.
  struct StuckWorker {
    long tid = 0;            // the kernel's thread id
    std::string waiting_in;  // where the kernel shows it waiting ("pipe_read"), or empty
  };

  // Like shutdown(grace), but the whole stop takes at most `limit` (measured from the call):
  // workers still busy then, typically blocked in a system call, are detached and returned.
  // When the result is not empty the detached threads still use this runtime: the caller must
  // end the process without destroying it (std::_Exit). Call from the main thread, once.
  std::vector<StuckWorker> shutdown_within(std::chrono::milliseconds grace,
                                           std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::vector<long> tids_;      // per worker, set when it starts
  std::vector<bool> finished_;  // per worker, set when its run() returns
  boost::asio::io_context ctx_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

}  // namespace depthscope::runtime
