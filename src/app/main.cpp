// depthscope-tui entry point: builds the runtime, runs the main task on the main thread and turns
// its outcome into the exit status (0 quit, 1 error, 2 usage error).

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "app/error.hpp"
#include "app/exit.hpp"
#include "app/replay_session.hpp"
#include "app/session.hpp"
#include "config/args.hpp"
#include "config/settings.hpp"
#include "config/version.hpp"
#include "log/log.hpp"
#include "relay/relay_url.hpp"
#include "replay/recorder.hpp"
#include "runtime/io_runtime.hpp"
#include "tui/term/terminal.hpp"

namespace {

using namespace depthscope;

// Ends the process early with a status after the parser printed help or a usage error.
struct EarlyExit {
  int status;
};

void main_task(int argc, const char* const* argv, runtime::IoRuntime& rt) {
  // Command line; help and usage errors end the process here.
  config::ParseResult parsed = config::parse_args(argc, argv);
  if (!parsed.args) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    throw EarlyExit{parsed.exit_status};
  }
  config::Args args = std::move(*parsed.args);

  // --dump prints the recording and ends before anything else is set up.
  if (args.replay && args.dump) throw EarlyExit{app::dump_recording(*args.replay, stdout, stderr)};

  // Saved settings win over the command line for host, port and API key.
  config::SavedSettings::load().apply_to(args);

  // A replay starts with the recording's first session when no symbol is given.
  if (!args.symbol && !args.replay) {
    throw app::AppError("Symbol is required. Usage: depthscope-tui ABAT");
  }
  std::string symbol = args.symbol ? config::to_upper_symbol(*args.symbol) : std::string();

  // Logging: the file is created (or truncated) before the level is checked.
  log::LogFile file;
  try {
    file = log::open_log_file(args.log_file);
  } catch (const std::system_error& e) {
    // The system's error text, with what the opener adds (a refused symbolic link is named).
    throw app::AppError(e.what());
  }
  log::Filter filter = log::filter_from_env();
  const std::string directive = "depthscope=" + args.log_level;
  try {
    filter.add(log::Directive::parse(directive));
  } catch (const log::DirectiveError& e) {
    throw app::AppError("invalid log filter directive `" + directive + "`", {e.what()});
  }
  log::install(std::move(file), std::move(filter));

  if (args.replay) {
    app::run_replay_loop(args, *args.replay, rt);
    return;
  }

  // The recording, when asked for, exists before the first session starts.
  std::shared_ptr<replay::Recorder> recorder;
  if (args.record) {
    // A run that cannot draw (see below) leaves no recording behind, which would refuse the
    // next run.
    tui::term::require_terminal(STDOUT_FILENO);
    auto opened = replay::Recorder::open(*args.record, args.record_overwrite, config::kVersion);
    if (!opened) throw app::AppError(opened.error());
    recorder = std::move(*opened);
  }

  // The transport and the relay URLs are fixed for the whole run.
  const std::string ws_url = args.remote;
  const std::string quic_url = args.quic_url;
  const std::string transport = args.direct ? "direct" : args.protocol;
  // A URL may carry the API key (?api_key=...): the log only ever sees it masked.
  auto& logger = log::get(log::kApp);
  if (transport == "direct") {
    logger.info("Direct IBKR mode: {}:{} (client_id={})", args.host, args.port, args.client_id);
  } else if (transport == "quic") {
    logger.info("QUIC relay mode: {}", relay_url::mask_api_key(quic_url));
  } else {
    logger.info("WebSocket relay mode: {}", relay_url::mask_api_key(ws_url));
  }

  try {
    // Every session draws on standard output: without a terminal there, that is the error,
    // before a feed is connected (a replay finds it when its first session starts the UI).
    tui::term::require_terminal(STDOUT_FILENO);
    app::run_session_loop(args, std::move(symbol), transport, ws_url, quic_url, rt, {}, recorder);
  } catch (...) {
    if (recorder) recorder->close();
    throw;
  }
  // Records still in flight after the last session are not wanted; what is queued is written.
  if (recorder) recorder->close();
}

}  // namespace

int main(int argc, char** argv) {
  // Two malloc arenas instead of one per thread (up to eight per core): the feeds' bursts and
  // each session's buffers otherwise leave memory spread over a dozen arenas that is never
  // handed back, and resident memory grows with every reconnect and symbol switch. Set before
  // the first thread starts, so every thread shares these.
  mallopt(M_ARENA_MAX, 2);
  std::optional<runtime::IoRuntime> rt;
  try {
    rt.emplace();
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << '\n';
    return 1;
  }

  int status = 0;
  std::string report;
  try {
    main_task(argc, argv, *rt);
  } catch (const EarlyExit& e) {
    status = e.status;
  } catch (const app::AppError& e) {
    status = 1;
    report = e.report();
  } catch (const std::exception& e) {
    status = 1;
    report = app::AppError(e.what()).report();
  }
  // The session's feeds and forwarders end on their own once its shutdown signal is raised;
  // they get a moment to close their connections, then the workers are stopped, dropping
  // whatever still runs, before the final message. A worker blocked in a system call does not
  // hold the exit.
  return app::finish_process(rt, status, report);
}
