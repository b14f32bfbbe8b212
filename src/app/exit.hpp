#pragma once
// The end of the process after the terminal is restored: the runtime's workers get a bounded
// time to finish, and a worker that does not (blocked in a system call) never holds the exit.

#include <chrono>
#include <optional>
#include <string>

#include "runtime/io_runtime.hpp"

namespace depthscope::app {

// Time the feeds get to close their connections once the last session has ended.
inline constexpr std::chrono::milliseconds kExitGrace{1000};
// Longest time the runtime may take to stop at exit, the grace included.
inline constexpr std::chrono::milliseconds kExitLimit{2000};

// Stops `rt` within `limit`, then writes `report` (the final error text, possibly empty) to
// standard error and returns `status` for main to return. When workers are still busy at the
// limit it logs them ("Exiting with N runtime worker(s) still busy ...") and ends the process
// itself with `status` (std::_Exit: the stuck threads still use the runtime, which therefore
// is never destroyed). Main thread only.
int finish_process(std::optional<runtime::IoRuntime>& rt, int status, const std::string& report,
                   std::chrono::milliseconds grace = kExitGrace,
                   std::chrono::milliseconds limit = kExitLimit);

}  // namespace depthscope::app
