// The full-screen UI of one symbol session: the event loop over the terminal backend.
#pragma once

#include "tui/state.hpp"
#include "tui/term/terminal.hpp"

namespace depthscope::tui {

// Runs the UI on the calling thread until the user quits, asks for another symbol or saves new
// settings, and returns that action. Owns the terminal for its whole duration: takes it over at
// the start and gives it back before returning or throwing. Redraws after every key and at least
// every 100 ms; holds no lock across the input wait. Throws term::TerminalError when the
// terminal cannot be set up, drawn or read (keyboard input at its end or failing included), and
// when it cannot be given back at the end (instead of returning the action). A
// SIGINT/SIGTERM/SIGHUP ends the loop; after the terminal is restored the signal is raised again
// (by default ending the process). Ctrl-Z, in any mode, suspends the program
// (term::Terminal::suspend) and never reaches the key map.
TuiAction run(TuiState state);

// The same on a given terminal (tests use a pseudo-terminal).
TuiAction run(TuiState state, const term::TerminalOptions& options);

}  // namespace depthscope::tui
