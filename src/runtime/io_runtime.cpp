#include "runtime/io_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

namespace depthscope::runtime {

IoRuntime::IoRuntime(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      ctx_.get_executor());
  workers_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      {
        std::lock_guard lock(mutex_);
        ++running_;
      }
      workers_.emplace_back([this] {
        ctx_.run();
        std::lock_guard lock(mutex_);
        --running_;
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
