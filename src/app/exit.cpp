/*
 * Stops the runtime within a bound, then ends in one of two ways: a normal return to main, or an
 * immediate process exit when workers remain busy.
 */
#include "app/exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "log/log.hpp"

namespace depthscope::app {

int finish_process(std::optional<runtime::IoRuntime>& rt, int status, const std::string& report,
                   std::chrono::milliseconds grace, std::chrono::milliseconds limit) {
  std::vector<runtime::IoRuntime::StuckWorker> stuck;
  if (rt) stuck = rt->shutdown_within(grace, limit);
  // An empty `rt` also takes this branch, since `stuck` was never filled.
  if (stuck.empty()) {
    rt.reset();
    std::cerr << report << std::flush;
    return status;
  }
  std::string threads;
  for (const auto& w : stuck) {
    if (!threads.empty()) threads += ", ";
    threads += "thread " + std::to_string(w.tid);
    if (!w.waiting_in.empty()) threads += " in " + w.waiting_in;
  }
  log::get(log::kApp).warn("Exiting with {} runtime worker(s) still busy after {} ms: {}",
                           stuck.size(), limit.count(), threads);
  std::cerr << report << std::flush;
  // std::_Exit flushes no stdio buffers, so text still buffered for stdout would be lost.
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace depthscope::app
