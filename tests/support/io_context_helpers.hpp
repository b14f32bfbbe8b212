// Driving a single-threaded io_context from a test, step by step: run handlers until a
// condition holds, or run only those that are ready now. Shared by the runtime primitives' tests.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>

namespace depthscope::testing {

// Runs the context until `done()` holds or until nothing is ready for 2 s. A context that ran
// out of work stops, so it is restarted first.
template <class Pred>
void run_until(boost::asio::io_context& ctx, Pred done) {
  ctx.restart();
  while (!done()) {
    if (ctx.run_one_for(std::chrono::seconds(2)) == 0) break;
  }
}

// Runs every handler that is ready now.
inline void pump(boost::asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

}  // namespace depthscope::testing
