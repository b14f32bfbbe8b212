#include "tui/run.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "tui/draw.hpp"
#include "tui/keymap.hpp"

namespace depthscope::tui {

namespace {

constexpr std::chrono::milliseconds kInputWait{100};

// Applies a transition's changes to the shared state; returns the action that ends the loop.
std::optional<TuiAction> apply(Transition& t, TuiState& state) {
  constexpr auto relaxed = std::memory_order_relaxed;
  if (t.depth) state.depth->store(*t.depth, relaxed);
  if (t.toggle_luld) state.luld_enabled->store(!state.luld_enabled->load(relaxed), relaxed);
  if (t.toggle_chart) state.chart_enabled->store(!state.chart_enabled->load(relaxed), relaxed);
  // A state without the map's cells (an older caller) has no map to show.
  if (t.toggle_map && state.map_enabled && state.depth_map) {
    state.map_enabled->store(!state.map_enabled->load(relaxed), relaxed);
  }
  if (t.save) {
    // A failed write is not reported: the session restarts and reloads whatever the file holds.
    try {
      (void)t.save->save();
    } catch (const std::exception&) {
    }
  }
  if (state.replay) {
    core::ReplayControl& replay = *state.replay;
    if (t.replay_pause) replay.toggle_pause();
    for (int i = 0; i < t.replay_speed_step; ++i) replay.faster();
    for (int i = 0; i > t.replay_speed_step; --i) replay.slower();
    if (t.replay_jump_seconds != 0) replay.request_jump(t.replay_jump_seconds);
  }
  return std::move(t.action);
}

}  // namespace

TuiAction run(TuiState state) { return run(std::move(state), term::TerminalOptions{}); }

TuiAction run(TuiState state, const term::TerminalOptions& options) {
  std::optional<TuiAction> action;
  term::Terminal terminal(options);
  try {
    Mode mode;
    DrawCache cache;
    cache.color_depth = terminal.color_depth();
    // The window title names the symbol, and the state while the feed is down; it is made anew
    // only when that changes.
    const std::string symbol = state.book->read()->symbol();
    std::optional<bool> titled_connected;
    while (!action) {
      if (term::stop_signal() != 0) break;
      const bool connected = state.connected->load(std::memory_order_relaxed);
      if (titled_connected != connected) {
        titled_connected = connected;
        terminal.set_title(connected ? "depthscope " + symbol
                                     : "depthscope " + symbol + " · DISCONNECTED");
      }
      // A frame that would come out as the last one is neither drawn nor sent. Rendering
      // resets every cell itself, so the frame's buffer is not blanked first.
      const auto begin = [&terminal]() -> Buffer& { return terminal.begin_frame(false); };
      if (draw_frame_if_changed(state, mode, cache, terminal.area(), terminal.repaint_pending(),
                                begin)) {
        terminal.flush();
      }

      // Throws when the keyboard input ended or failed: that ends the loop with the error.
      const auto event = terminal.poll(kInputWait);
      if (!event) continue;
      // Ctrl-Z suspends, whatever the mode: the key means nothing else here.
      if (*event == term::Event{term::KeyEvent::character(U'z', term::Modifiers::Control)}) {
        terminal.suspend();
        continue;
      }
      const KeyContext ctx{state.depth->load(std::memory_order_relaxed),
                           state.max_depth,
                           state.host,
                           state.port,
                           state.api_key,
                           state.replay != nullptr};
      Transition t = handle_event(std::move(mode), ctx, *event);
      action = apply(t, state);
      mode = std::move(t.mode);
    }
  } catch (...) {
    // Restore what can be restored; the loop's error is the one to report.
    try {
      terminal.restore();
    } catch (const term::TerminalError&) {
    }
    throw;
  }
  std::exception_ptr restore_error;
  try {
    terminal.restore();
  } catch (const term::TerminalError&) {
    restore_error = std::current_exception();
  }
  if (!action) {
    // Stopped by a signal: deliver it now that the terminal is back.
    term::raise_stop_signal();
    action = TuiAction::Quit{};
  }
  // A terminal that could not be given back is reported instead of the action.
  if (restore_error) std::rethrow_exception(restore_error);
  return std::move(*action);
}

}  // namespace depthscope::tui
