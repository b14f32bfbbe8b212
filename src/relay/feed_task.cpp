/*
 * Pauses a feed between two attempts; the mark is a local of the coroutine, so it spans the whole
 * wait and ends with it.
 */
#include "relay/feed_task.hpp"

#include <utility>

#include "runtime/task.hpp"

namespace depthscope::feed_task {

boost::asio::awaitable<bool> pause_before_retry(core::SharedTime retry_at,
                                                runtime::WatchReceiver& shutdown,
                                                std::chrono::milliseconds pause) {
  const core::PauseMark mark(std::move(retry_at), pause);
  co_return co_await runtime::sleep_or_changed(shutdown, pause);
}

}  // namespace depthscope::feed_task
