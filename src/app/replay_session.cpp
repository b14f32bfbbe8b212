#include "app/replay_session.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "app/endpoint.hpp"
#include "app/error.hpp"
#include "app/session_parts.hpp"
#include "config/settings.hpp"
#include "core/replay_control.hpp"
#include "log/log.hpp"
#include "relay/feed.hpp"
#include "replay/record_file.hpp"
#include "runtime/io_runtime.hpp"

namespace depthscope::app {

namespace {

using namespace session_parts;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// How often a waiting feed looks at the user's requests (pause, speed, jumps) and the shutdown
// signal: short enough that a key feels immediate.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// Records fed without a wait between two looks at the requests when the feed runs ahead of
// real time (unlimited speed or a jump forward).
constexpr std::uint32_t kRecordsPerCheck = 256;
constexpr std::size_t kLuldCapacity = 64;
constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

std::string quoted_path(const std::string& path) { return log::net_text(path); }

replay::RecordReader open_reader(const std::string& path) {
  auto reader = replay::RecordReader::open(path);
  if (!reader) throw AppError(reader.error());  // the text names the file
  return std::move(*reader);
}

// The channels and forwarders of one pass over the session's records. A jump back ends the
// pass (its forwarders drain and end), clears the cells and starts a new one.
struct Pass {
  l2_types::FeedSenders senders;
  runtime::Sender<core::LuldUpdate> luld;
  runtime::Receiver<int> ended;  // one value per forwarder that has ended
  int forwarders = 0;

  void publish() {
    senders.publish();
    luld.publish();
  }
  void close() {
    senders.depth.close();
    senders.trade.close();
    senders.volume.close();
    senders.company.close();
    senders.status.close();
    luld.close();
  }
};

Pass start_pass(const asio::any_io_executor& ex, const SessionCells& cells,
                const tui::SharedCell<std::string>& depth_status, bool list_reading) {
  auto channels = l2_types::make_feed_channels();
  auto [luld_tx, luld_rx] = runtime::make_channel<core::LuldUpdate>(kLuldCapacity);
  // Not a structured binding: lambdas below capture the sender (clang 14 refuses bindings).
  auto ended = runtime::make_channel<int>(8);
  runtime::Sender<int> ended_tx = std::move(ended.first);
  Pass pass{std::move(channels.senders), std::move(luld_tx), std::move(ended.second), 0};
  auto spawn = [&](asio::awaitable<void> task) {
    ++pass.forwarders;
    asio::co_spawn(ex, std::move(task), [tx = ended_tx](std::exception_ptr) mutable {
      int one = 1;
      tx.try_send(one);
    });
  };
  auto& rx = channels.receivers;
  spawn(list_reading ? forward_depth_list(std::move(rx.depth), cells.book)
                     : forward_depth(std::move(rx.depth), cells.book));
  spawn(forward_trades(std::move(rx.trade), cells.price_history, cells.trades, cells.book,
                       cells.depth_map));
  spawn(forward_volume(std::move(rx.volume), cells.total_volume, cells.vwap));
  spawn(forward_company(std::move(rx.company), cells.company));
  spawn(forward_status(std::move(rx.status), depth_status));
  spawn(forward_luld(std::move(luld_rx), cells.limit_up, cells.limit_down));
  pass.senders.defer_wakeups(true);
  pass.luld.defer_wakeups(true);
  return pass;
}

// Everything drawn from a session's records goes back to how a session starts.
void clear_cells(const SessionCells& cells, const std::string& symbol,
                 const tui::SharedCell<std::string>& depth_status) {
  cells.book->set(book::L2Book(symbol));
  cells.metrics->set(metrics::MetricsTracker());
  cells.trades->set(core::TradeTape());
  cells.price_history->set(core::PriceHistory());
  cells.total_volume->set(0.0);
  cells.vwap->set(0.0);
  cells.company->set(std::nullopt);
  cells.limit_up->set(0.0);
  cells.limit_down->set(0.0);
  cells.luld_live->store(false);
  cells.depth_map->lock()->clear();
  depth_status->set(std::string());
}

// Sends one record to its channel, waiting for room (the recording's pace never drops one).
asio::awaitable<void> feed_record(Pass& pass, replay::Record& record, const SessionCells& cells) {
  auto& p = record.payload;
  if (auto* u = std::get_if<core::DepthUpdate>(&p)) {
    if (!pass.senders.depth.try_send(*u)) co_await pass.senders.depth.send(std::move(*u));
  } else if (auto* t = std::get_if<core::TradeUpdate>(&p)) {
    if (!pass.senders.trade.try_send(*t)) co_await pass.senders.trade.send(std::move(*t));
  } else if (auto* v = std::get_if<core::RtVolumeUpdate>(&p)) {
    if (!pass.senders.volume.try_send(*v)) co_await pass.senders.volume.send(*v);
  } else if (auto* c = std::get_if<core::CompanyMessage>(&p)) {
    co_await pass.senders.company.send(std::move(*c));
  } else if (auto* s = std::get_if<replay::DepthStatusText>(&p)) {
    co_await pass.senders.status.send(std::move(s->text));
  } else if (auto* l = std::get_if<core::LuldUpdate>(&p)) {
    cells.luld_live->store(true);
    if (!pass.luld.try_send(*l)) co_await pass.luld.send(*l);
  }
}

struct FeedTask {
  replay::RecordReader reader;  // of its own, on the recording's one open file
  RecordedSession session;
  SessionCells cells;
  tui::SharedCell<std::string> depth_status;
  std::shared_ptr<core::ReplayControl> control;
  runtime::WatchReceiver shutdown;
};

bool stopping(const runtime::WatchReceiver& shutdown) {
  return shutdown.borrow() || shutdown.closed();
}

// Plays the session's records into the channels until the session's shutdown signal: paced by
// the recorded receive times over the control's speed, paused, moved forward (records fed
// without waiting until the target time) or back (the cells cleared and the session fed again
// from its start, without waiting, up to the target time).
asio::awaitable<void> replay_feed(FeedTask t) {
  auto ex = co_await asio::this_coro::executor;
  auto& logger = log::get(log::kApp);
  asio::steady_timer timer(ex);
  const auto wait = [&timer](Clock::duration d) -> asio::awaitable<void> {
    timer.expires_after(std::min<Clock::duration>(d, kPollInterval));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };

  replay::RecordReader* reader = &t.reader;
  const bool list_reading = t.session.transport == "direct";
  core::ReplayControl& control = *t.control;
  Pass pass = start_pass(ex, t.cells, t.depth_status, list_reading);
  reader->seek(t.session.offset);

  std::optional<replay::Record> pending;  // read, not yet fed
  std::uint64_t position = t.session.start_ns;
  std::uint64_t fast_until = 0;  // records before this recorded time are fed without waiting
  bool based = false;            // whether base_* hold the pace's reference point
  std::uint64_t base_t = 0;
  Clock::time_point base_w;
  double base_speed = 0;
  bool at_end = false;
  std::uint32_t unchecked = 0;

  while (!stopping(t.shutdown)) {
    // The user's requests, taken between records.
    if (const std::int64_t jump = control.take_jump(); jump != 0) {
      const std::uint64_t step = static_cast<std::uint64_t>(jump < 0 ? -jump : jump) * kNsPerSecond;
      if (jump > 0) {
        fast_until = std::max(fast_until, position) + step;
        based = false;
      } else {
        // Back: the book can only be rebuilt from the session's start.
        const std::uint64_t target =
            position - t.session.start_ns > step ? position - step : t.session.start_ns;
        pass.close();
        for (int i = 0; i < pass.forwarders; ++i) co_await pass.ended.recv();
        clear_cells(t.cells, t.session.symbol, t.depth_status);
        pass = start_pass(ex, t.cells, t.depth_status, list_reading);
        if (!reader->seek(t.session.offset)) {
          logger.error("Replay: {}", reader->end_error());
          break;
        }
        pending.reset();
        position = t.session.start_ns;
        fast_until = target;
        based = false;
        at_end = false;
        control.set_finished(false);
        control.set_position(position);
        control.set_clock(position);
      }
      continue;
    }
    if (at_end || control.paused()) {
      pass.publish();
      based = false;
      co_await wait(kPollInterval);
      continue;
    }
    if (!pending) {
      pending = reader->next();
      if (!pending || std::holds_alternative<replay::SessionMarker>(pending->payload)) {
        // The session's records end at the next session's marker or at the file's end.
        pending.reset();
        at_end = true;
        control.set_finished(true);
        pass.publish();
        continue;
      }
    }
    const std::uint64_t when = pending->time_ns;
    const double speed = control.speed();
    if (when >= fast_until && speed > 0.0) {
      if (!based || speed != base_speed) {
        based = true;
        base_t = when;
        base_w = Clock::now();
        base_speed = speed;
      }
      // Receive times that go backwards (a clock step while recording) play at once.
      const double ahead_ns = when > base_t ? static_cast<double>(when - base_t) / speed : 0.0;
      const auto due =
          base_w +
          std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double, std::nano>(std::min(
                  ahead_ns, static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2))));
      const auto now = Clock::now();
      if (due > now) {
        // The recorded time reached so far, for the screen's data age.
        const double played_ns =
            std::chrono::duration<double, std::nano>(now - base_w).count() * speed;
        const double reached = static_cast<double>(base_t) + played_ns;
        if (reached < static_cast<double>(when)) {
          control.set_clock(std::max(control.clock(), static_cast<std::uint64_t>(reached)));
        }
        pass.publish();
        co_await wait(due - now);
        continue;
      }
    } else if (++unchecked < kRecordsPerCheck) {
      // Running ahead of real time: look at the requests only every so many records.
    } else {
      unchecked = 0;
      co_await asio::post(ex, asio::use_awaitable);  // let the forwarders run on this thread
    }
    co_await feed_record(pass, *pending, t.cells);
    position = std::max(position, when);
    control.set_position(when);
    control.set_clock(std::max(control.clock(), when));
    pending.reset();
  }
  pass.publish();
  if (!at_end && reader->end() != replay::RecordReader::End::None &&
      reader->end() != replay::RecordReader::End::Clean) {
    logger.warn("Replay: {}", reader->end_error());
  }
}

}  // namespace

std::vector<RecordedSession> index_recording(const std::string& path) {
  replay::RecordReader reader = open_reader(path);
  return index_recording(reader, path);
}

std::vector<RecordedSession> index_recording(replay::RecordReader& reader,
                                             const std::string& path) {
  // Each damaged record is named once, here: the feeds that play the sessions later read the
  // same records again without a word.
  reader.on_corrupt([&path](std::uint64_t offset, const std::string& reason) {
    static log::RateLimit limit;
    limit.log(log::get(log::kApp), log::Level::warn,
              "Replay of {}: skipped the corrupt record at offset {}: {}", quoted_path(path),
              offset, reason);
  });
  std::vector<RecordedSession> sessions;
  while (auto record = reader.next()) {
    if (const auto* marker = std::get_if<replay::SessionMarker>(&record->payload)) {
      sessions.push_back(
          RecordedSession{marker->symbol, marker->transport, reader.end_offset(), record->time_ns});
    }
  }
  reader.on_corrupt({});
  if (reader.end() != replay::RecordReader::End::Clean) {
    log::get(log::kApp).warn("Replay of {}: {}; the records before it are played",
                             quoted_path(path), reader.end_error());
  }
  return sessions;
}

int dump_recording(const std::string& path, std::FILE* out, std::FILE* err) {
  auto reader = replay::RecordReader::open(path);
  if (!reader) {
    std::fprintf(err, "Error: %s\n", reader.error().c_str());  // the text names the file
    return 1;
  }
  std::uint64_t first_corrupt = 0;
  reader->on_corrupt([&](std::uint64_t offset, const std::string&) {
    if (reader->skipped_corrupt() == 1) first_corrupt = offset;
  });
  std::string line;
  while (auto record = reader->next()) {
    line.clear();
    replay::append_json_line(*record, line);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) {
      std::fprintf(err, "Error: writing the records failed\n");
      return 1;
    }
  }
  if (std::fflush(out) != 0) {
    std::fprintf(err, "Error: writing the records failed\n");
    return 1;
  }
  if (reader->skipped_corrupt() > 0) {
    std::fprintf(err, "Warning: %s: skipped %llu corrupt record(s), the first at offset %llu\n",
                 quoted_path(path).c_str(),
                 static_cast<unsigned long long>(reader->skipped_corrupt()),
                 static_cast<unsigned long long>(first_corrupt));
  }
  if (reader->end() != replay::RecordReader::End::Clean) {
    std::fprintf(err, "Warning: %s: %s; the records before it were written\n",
                 quoted_path(path).c_str(), reader->end_error().c_str());
  }
  return 0;
}

tui::TuiAction run_symbol_replay(const replay::RecordReader& recording,
                                 const RecordedSession& session, const config::Args& args,
                                 runtime::IoRuntime& rt, const UiRunner& ui, std::string notice,
                                 double* speed_out, std::string endpoint) {
  auto ex = rt.executor();
  SessionCells cells(session.symbol, args);
  auto [shutdown, shutdown_rx] = runtime::make_watch(false);
  auto depth_status = make_cell(std::move(notice));
  auto control = std::make_shared<core::ReplayControl>(args.speed);
  control->set_position(session.start_ns);
  control->set_clock(session.start_ns);
  // The map is sampled on the wall clock, like a live session, whatever the replay's pace.
  spawn_depth_sampler(ex, cells, shutdown_rx);

  asio::co_spawn(ex,
                 replay_feed(FeedTask{recording.share(), session, cells, depth_status, control,
                                      std::move(shutdown_rx)}),
                 [](std::exception_ptr e) {
                   if (e) log_forwarder_end("Replay", std::move(e));
                 });

  // A recording is always "connected"; the relay's API key has no use here.
  tui::TuiState state =
      make_tui_state(cells, args, args.api_key.value_or(""), make_flag(true), depth_status);
  state.replay = control;
  state.endpoint = std::move(endpoint);
  // A direct session's status texts name their streams, as they did on its screen.
  state.status_names_stream = session.transport == "direct";
  tui::TuiAction action = run_ui_then_stop(ui, std::move(state), shutdown);
  if (speed_out != nullptr) *speed_out = control->speed();
  return action;
}

void run_replay_loop(config::Args& args, const std::string& path, runtime::IoRuntime& rt,
                     const UiRunner& ui) {
  auto& logger = log::get(log::kApp);
  // One open serves the index and every session's feed; a FIFO or a device is refused here,
  // before the UI starts.
  replay::RecordReader recording = open_reader(path);
  const std::vector<RecordedSession> sessions = index_recording(recording, path);
  if (sessions.empty()) {
    throw AppError("cannot replay " + quoted_path(path) + ": it holds no recorded session");
  }
  std::size_t current = 0;
  if (args.symbol) {
    const std::string wanted = config::to_upper_symbol(*args.symbol);
    const auto it = std::find_if(sessions.begin(), sessions.end(),
                                 [&](const RecordedSession& s) { return s.symbol == wanted; });
    if (it == sessions.end()) {
      throw AppError("cannot replay " + quoted_path(path) + ": it holds no session of " +
                     log::net_text(wanted));
    }
    current = static_cast<std::size_t>(it - sessions.begin());
  }
  logger.info("Replay mode: {} ({} recorded sessions)", quoted_path(path), sessions.size());

  std::string notice;
  for (;;) {
    const RecordedSession& s = sessions[current];
    logger.info("Replaying session {} of {}: {} ({}, recorded {})", current + 1, sessions.size(),
                log::net_text(s.symbol), log::net_text(s.transport), replay::utc_text(s.start_ns));
    tui::TuiAction action = run_symbol_replay(recording, s, args, rt, ui, std::exchange(notice, {}),
                                              &args.speed, replay_endpoint_text(path));
    if (action.is<tui::TuiAction::Quit>()) return;
    if (const auto* change = std::get_if<tui::TuiAction::ChangeSymbol>(&action.value)) {
      // The next session of that symbol after this one, from the start again after the last.
      std::optional<std::size_t> next;
      for (std::size_t i = 1; i <= sessions.size() && !next; ++i) {
        const std::size_t k = (current + i) % sessions.size();
        if (sessions[k].symbol == change->symbol) next = k;
      }
      if (next) {
        logger.info("Switching symbol: {} -> {}", s.symbol, change->symbol);
        current = *next;
      } else {
        logger.info("Replay: no recorded session of {}", change->symbol);
        notice = "no recorded session of " + change->symbol;
      }
      continue;
    }
    config::SavedSettings::load().apply_to(args);
    logger.info("Settings reloaded");
  }
}

}  // namespace depthscope::app
