// Replay of a recording (--replay): a source beside the relay transports and direct mode that
// feeds the same channels, forwarders and UI from a file, with the recorded timing scaled by a
// speed the user can change; and --dump, which prints a recording as JSON lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/session.hpp"
#include "config/args.hpp"
#include "replay/record_file.hpp"

namespace depthscope::runtime {
class IoRuntime;
}

namespace depthscope::app {

// One symbol session inside a recording.
struct RecordedSession {
  std::string symbol;
  std::string transport;       // what it was recorded from: "ws", "quic", "direct"
  std::uint64_t offset = 0;    // file offset of the first record after its marker
  std::uint64_t start_ns = 0;  // receive time of its marker
};

// The sessions of the recording at `path`, in file order. Throws AppError when the file cannot
// be read as a recording (missing, not a recording, a newer format). A recording that is cut
// off or corrupt after some whole records logs one WARN line and keeps what comes before.
std::vector<RecordedSession> index_recording(const std::string& path);
// The same over a recording already open; `path` names it in the log. Each record that does
// not decode is skipped with one WARN line naming its offset (rate-limited).
std::vector<RecordedSession> index_recording(replay::RecordReader& reader, const std::string& path);

// Writes every record of the recording at `path` to `out` as one JSON object per line. Returns
// the exit status: 0, also for a recording cut off at its end (a warning goes to `err`) or with
// records that do not decode (skipped, and counted in a warning on `err` at the end), or 1 when
// the file cannot be read as a recording (the error goes to `err`).
int dump_recording(const std::string& path, std::FILE* out, std::FILE* err);

// One replayed session: fresh cells, forwarders fed from the `recording`'s `session` (through a
// reader of its own on the same open file) at args.speed, and the UI with the replay's keys and
// status. `notice`, when not empty, is shown as the depth status until the recording replaces it.
// Returns the UI's action once it ends; `speed_out`, when given, receives the speed the user left
// the replay at.
tui::TuiAction run_symbol_replay(const replay::RecordReader& recording,
                                 const RecordedSession& session, const config::Args& args,
                                 runtime::IoRuntime& rt, const UiRunner& ui = {},
                                 std::string notice = {}, double* speed_out = nullptr,
                                 std::string endpoint = {});

// The replay's session loop: starts with the first recorded session (of args.symbol when
// given), and on a symbol switch moves to the next recorded session of that symbol (from the
// start again after the last), or restarts the current one with a notice that there is none.
// The speed the user chose carries over to the next session.
// Throws AppError when the recording cannot be read or holds no session to play.
void run_replay_loop(config::Args& args, const std::string& path, runtime::IoRuntime& rt,
                     const UiRunner& ui = {});

}  // namespace depthscope::app
