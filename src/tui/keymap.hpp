// The key map: what one input event does in each UI mode, as a plain function of the mode, the
// values the keys read and the event. No terminal, no shared cells, no file writes here; the
// UI loop applies the returned transition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "tui/state.hpp"
#include "tui/term/keys.hpp"

namespace depthscope::tui {

// The values of the shared state the keys look at, read once before the key is handled.
struct KeyContext {
  std::size_t depth = 1;
  std::size_t max_depth = 1;
  std::string_view host;
  std::uint16_t port = 0;
  std::string_view api_key;
  bool replay = false;  // a replay is shown: its keys are live
};

// How far one replay jump key moves, in seconds of recorded time.
inline constexpr std::int64_t kReplayJumpSeconds = 10;

// The effect of one event: the mode afterwards and the changes to make, in this order: set the
// depth, flip the toggles, write the settings, pass the replay requests to the replay control,
// then end the loop with the action if any.
struct Transition {
  Mode mode;
  std::optional<std::size_t> depth;  // new display depth
  bool toggle_luld = false;
  bool toggle_chart = false;
  std::optional<config::SavedSettings> save;  // settings to write (outcome not looked at)
  std::optional<TuiAction> action;            // ends the loop
  bool replay_pause = false;                  // pause or resume the replay
  int replay_speed_step = 0;                  // +n doubles the speed n times, -n halves it
  std::int64_t replay_jump_seconds = 0;       // recorded time to move, negative is back
  bool toggle_map = false;                    // flip the depth map (with the other toggles)

  friend bool operator==(const Transition&, const Transition&) = default;
};

// Handles one key in `mode`.
Transition handle_key(Mode mode, const KeyContext& ctx, const term::KeyEvent& key);

// Handles one input event: keys go to handle_key, anything else (resize) changes nothing.
Transition handle_event(Mode mode, const KeyContext& ctx, const term::Event& event);

// A port text is valid when it is a decimal number from 0 to 65535 with an optional leading
// "+" and nothing else (no spaces, no sign alone, not empty).
std::optional<std::uint16_t> parse_port(std::string_view text);

// The record the settings pop-up saves: host and API key trimmed of white space, absent when
// empty. Nothing when the port text is not valid.
std::optional<config::SavedSettings> settings_to_save(const Mode::Settings& fields);

}  // namespace depthscope::tui
