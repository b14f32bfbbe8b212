// depthscope-tui-preview: runs the full-screen UI on a fixed market picture, without any feed,
// for looking at the screen and for driving it in tests. Exits 0 when the user quits.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "preview_state.hpp"
#include "tui/run.hpp"

namespace {

// The defaults quoted here are plain text; the values in effect come from PreviewOptions, so
// change both together.
constexpr const char* kUsage =
    "Usage: depthscope-tui-preview [--chart] [--luld] [--live] [--symbol SYM] [--depth N]\n"
    "                              [--levels N] [--status TEXT]\n"
    "  --chart        show the price chart at start\n"
    "  --luld         show the LULD band line at start\n"
    "  --live         keep changing the book and the tape while running\n"
    "  --symbol SYM   symbol in the titles (default ABAT)\n"
    "  --depth N      display depth at start (default 10)\n"
    "  --levels N     price levels per side in the book (default 20)\n"
    "  --status TEXT  depth status message to show\n";

// Accepts a whole decimal number and leaves out untouched on failure. "12" gives 12; "12x" fails
// on the leftover character, "" because no digit was read, and a number too large through errno.
// The check for a leading minus is needed because strtoull would turn "-1" into a huge value.
bool parse_count(const char* text, std::size_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return false;
  out = static_cast<std::size_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using depthscope::tui::TuiAction;
  depthscope::preview::PreviewOptions options;
  bool live = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--chart") {
      options.chart = true;
    } else if (a == "--luld") {
      options.luld = true;
    } else if (a == "--live") {
      live = true;
    } else if (a == "--symbol" && has_value) {
      options.symbol = argv[++i];
    } else if (a == "--status" && has_value) {
      // The number is parsed before i moves on. With "--depth x" the condition fails, control
      // falls to the last branch, and the message names --depth rather than x.
      options.depth_status = argv[++i];
    } else if (a == "--depth" && has_value && parse_count(argv[i + 1], options.depth)) {
      ++i;
    } else if (a == "--levels" && has_value && parse_count(argv[i + 1], options.levels)) {
      ++i;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "depthscope-tui-preview: unexpected argument '%s'\n%s", argv[i], kUsage);
      return 2;
    }
  }

  // Each pass builds a new state from options and runs the UI once; what should survive a restart
  // must therefore be kept in options.
  while (true) {
    depthscope::tui::TuiState state = depthscope::preview::make_preview_state(options);
    std::atomic<bool> stop{false};
    std::thread activity;
    if (live) {
      // The copy is taken here because state is moved into run below. stop is captured by
      // reference, so the thread must be joined before this pass ends.
      activity = std::thread([&stop, cells = state] {
        for (std::uint64_t step = 0; !stop.load(); ++step) {
          depthscope::preview::apply_activity(cells, step);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
    TuiAction action;
    try {
      action = depthscope::tui::run(std::move(state));
    } catch (const std::exception& e) {
      // Destroying a thread that is still joinable terminates the program, so this path stops and
      // joins it just as the normal one does. The wait is short, since the loop checks stop after
      // each 20 ms sleep.
      stop.store(true);
      if (activity.joinable()) activity.join();
      std::fprintf(stderr, "Error: %s\n", e.what());
      return 1;
    }
    stop.store(true);
    if (activity.joinable()) activity.join();

    // Only the symbol changes; depth, levels and the other options carry over to the next pass.
    if (const auto* change = std::get_if<TuiAction::ChangeSymbol>(&action.value)) {
      options.symbol = change->symbol;  // start again with the new symbol
      continue;
    }
    if (action.is<TuiAction::SettingsChanged>()) continue;  // start again with the same picture
    return 0;
  }
}
