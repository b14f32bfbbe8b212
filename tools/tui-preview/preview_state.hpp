// A fixed, deterministic market picture for the UI: a book with several participants per level,
// a tape, a price history, volume, company and LULD band. Used by depthscope-tui-preview and the
// frame benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tui/state.hpp"

namespace depthscope::preview {

struct PreviewOptions {
  std::string symbol = "ABAT";
  std::size_t depth = 10;      // display depth at start
  std::size_t max_depth = 20;  // limit for +
  std::size_t levels = 20;     // price levels per side in the book
  std::size_t trades = 200;    // tape length
  std::size_t prices = 300;    // price history length
  bool chart = false;
  bool luld = false;
  std::string depth_status;  // empty: none
};

// A state with fresh cells filled with the fixed picture; connected, LULD feed live.
tui::TuiState make_preview_state(const PreviewOptions& options);

// One step of simulated activity, applied the way the session's forwarders do (one cell lock at
// a time): a book change, and every few steps a trade and a volume update. `step` picks which.
void apply_activity(const tui::TuiState& state, std::uint64_t step);

}  // namespace depthscope::preview
