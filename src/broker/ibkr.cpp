/*
 * Connects to TWS and turns its request streams into the program's own records. Each start
 * function builds a stock contract and spawns a feed task; the task hands drain a way to make its
 * request and a pass that converts the stream's items and sends them down a channel. A pass tells
 * drain through PassEnd whether to request again or stop, while failures and delays go to the
 * shared DirectStatus through a StreamStatus. Messages about the connection itself take a separate
 * path, from the client's handler straight into the status notes. Company details are a single
 * request without a channel.
 */
#include "broker/ibkr.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "log/log.hpp"

namespace depthscope::ibkr {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// The text of whatever is being handled, for a log line; call only inside a catch block.
std::string current_exception_text() {
  try {
    // A bare throw rethrows the exception being handled so that the handlers below can sort it by
    // type; with none being handled it would end the program through std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Compares characters directly, so the result depends neither on the locale nor on the sign of
// char.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- What the feed tasks share ----

// How one pass over a request's stream ended.
enum class PassEnd {
  Ended,         // the stream ended (the connection closed, or the request was halted twice)
  ReceiverGone,  // the channel's consumer is gone
  Again,         // the broker lost the request's data: request it again
};

// The stream's most recent failure in the session's status, cleared once data flows again; the
// flag saves a lock per row while nothing is shown.
class StreamStatus {
 public:
  StreamStatus(SharedStatus status, FeedStream stream)
      : status_(std::move(status)), stream_(stream) {}
  void failed(std::string text) {
    // Without a status the flag stays false, which is why flowing can use status_ without testing
    // it.
    if (!status_) return;
    status_->set_stream(stream_, std::move(text));
    showing_ = true;
  }
  void flowing() {
    if (!showing_) return;
    showing_ = false;
    status_->clear_stream(stream_);
  }
  // What the broker says about the stream's data; the change is logged once.
  void delay(core::DataDelay delay, std::string_view symbol, std::string_view why) {
    // The held value starts as Live, so a stream that is real-time from the start logs nothing;
    // only a change gets past this line. A repeated 10167 is dropped here too.
    if (delay == delay_) return;
    delay_ = delay;
    if (status_) status_->set_delay(stream_, delay);
    auto& log = log::get(log::kIbkr);
    if (delay == core::DataDelay::Live) {
      log.info("Real-time market data again on the {} stream for {}", stream_log_name(stream_),
               symbol);
    } else {
      log.warn("{} market data on the {} stream for {}: {}",
               delay == core::DataDelay::Delayed ? "Delayed" : "Frozen", stream_log_name(stream_),
               symbol, log::net_text(why));
    }
  }
  // A notice on the stream: 10167 says the data shown is delayed.
  void notice(const tws::Notice& n, std::string_view symbol) {
    if (n.code == kDelayedDataCode) delay(core::DataDelay::Delayed, symbol, n.message);
  }

 private:
  SharedStatus status_;
  FeedStream stream_;
  bool showing_ = false;
  core::DataDelay delay_ = core::DataDelay::Live;
};

// The log texts of one feed task: "Failed to subscribe to <subscribe> for ...", "<name>
// subscription active for ...", "<again> requested again for ...", "<task> task for ...
// failed: ...", "<name> stream ended for ...".
struct FeedTexts {
  const char* subscribe;
  const char* name;
  const char* again;
  const char* task;
};

// The skeleton of every feed task: makes the request, runs one pass over its stream, releases
// it, and makes the request again (a new request id) while the pass ends with Again. A request
// that fails is logged and shown in the status and ends the task; so does a pass that ends
// otherwise, logged as the stream's end. `request()` gives the request's awaitable, `pass(stream)`
// the pass's, and `live()` runs each time a request is live.
template <typename Request, typename Pass, typename Live>
asio::awaitable<void> drain(const FeedTexts& texts, const std::string& symbol, StreamStatus& status,
                            Request request, Pass pass, Live live) {
  auto& log = log::get(log::kIbkr);
  // The flag only selects the log line: the first round reports an active subscription, later ones
  // a repeated request.
  for (bool first = true;; first = false) {
    // Declared outside the try block because the pass below needs it, and given a failure as a
    // placeholder until the request answers. A request that throws is turned into the same kind of
    // failure, so one check covers both.
    typename std::invoke_result_t<Request&>::value_type stream = core::fail(std::string());
    try {
      stream = co_await request();
    } catch (...) {
      stream = core::fail(current_exception_text());
    }
    if (!stream) {
      log.error("Failed to subscribe to {} for {}: {}", texts.subscribe, symbol,
                log::net_text(stream.error()));
      status.failed(stream.error());
      // A failed repeat request ends the task just as a failed first one does; nothing here tries
      // again.
      co_return;
    }
    if (first) {
      log.info("{} subscription active for {}", texts.name, symbol);
    } else {
      log.info("{} requested again for {}", texts.again, symbol);
    }
    // Runs before the pass takes its first item, and again after each repeated request.
    live();

    // A pass that throws leaves this value in place, so the exception is logged, the stream is
    // released and the loop ends instead of requesting again.
    PassEnd end = PassEnd::Ended;
    try {
      end = co_await pass(*stream);
    } catch (...) {
      log.error("{} task for {} failed: {}", texts.task, symbol,
                log::net_text(current_exception_text()));
    }
    // Runs after a normal end and after an exception alike, and before the next round, so the old
    // request is given up before its replacement is made.
    stream->release();
    if (end != PassEnd::Again) break;
  }
  log.warn("{} stream ended for {}", texts.name, symbol);
}

// ---- Market-depth task ----

// Most rows the depth task takes from the broker stream at once.
constexpr std::size_t kDepthBatchRows = 256;

core::DepthUpdate reset_update() {
  core::DepthUpdate u;
  u.operation = core::DepthOperation::Reset;
  return u;
}

// One pass over a depth request's stream: rows and resets go to the channel in order, errors
// to the log and the status. `last_halt` is the time of the broker's last 316.
asio::awaitable<PassEnd> depth_pass(
    tws::Subscription<tws::DepthItem>& stream, const std::string& symbol,
    runtime::Sender<core::DepthUpdate>& tx, StreamStatus& status,
    std::optional<std::chrono::steady_clock::time_point>& last_halt) {
  auto& log = log::get(log::kIbkr);
  // Rows are taken in batches and the forwarder is woken once per batch, not once per row.
  tx.defer_wakeups(true);
  std::vector<tws::DepthItem> batch;
  // Plain flags rather than an optional: the loop's test must not be fused with the wait.
  PassEnd end = PassEnd::Ended;
  // Set together with end wherever the pass must stop; it leaves the inner loop at once and the
  // outer loop after the publish below.
  bool over = false;
  while (!over) {
    const bool more = co_await stream.next_batch(batch, kDepthBatchRows);
    // No more items means the stream is over, and end still holds Ended. Earlier batches have been
    // published by then, so nothing is left waiting for a wakeup.
    if (!more) break;
    for (tws::DepthItem& item : batch) {
      // An item gives at most one update; errors that are neither a reset nor a loss, and notices,
      // leave it empty and send nothing.
      std::optional<core::DepthUpdate> update;
      if (auto* l2 = std::get_if<tws::MarketDepthL2>(&item)) {
        update = convert_depth_l2(*l2);
        status.flowing();
      } else if (auto* plain = std::get_if<tws::MarketDepth>(&item)) {
        update = convert_depth(*plain);
        status.flowing();
      } else if (auto* error = std::get_if<tws::TwsError>(&item)) {
        // Both codes send a Reset so that the consumer does not keep the old rows. After a plain
        // reset the pass goes on reading the same stream; only a halt ends it.
        if (error->code == kDepthResetCode || error->code == kDepthHaltedCode) {
          log.warn("Depth reset by the broker for {}: {}", symbol, log::net_text(error->message));
          update = reset_update();
          if (error->code == kDepthHaltedCode) {
            const auto now = std::chrono::steady_clock::now();
            // The first halt asks for the data again. A second one within the window gives up and
            // shows the error, which keeps a broker that halts each new request from causing an
            // endless loop; a halt after the window counts as a first one again. The time lives in
            // depth_task because each repeated request starts a new pass.
            if (last_halt && now - *last_halt < kDepthHaltWindow) {
              status.failed(error->text());
              end = PassEnd::Ended;
              over = true;
            } else {
              last_halt = now;
              end = PassEnd::Again;
              over = true;
            }
          }
        } else if (error->code == kDataLostCode) {
          // The Reset goes out before the pass ends, so it stands in the channel ahead of the
          // first row of the new request.
          update = reset_update();
          end = PassEnd::Again;
          over = true;
        } else {
          // The limiter is static, so depth tasks for different symbols share one allowance.
          static log::RateLimit limit;
          limit.log(log, log::Level::warn, "Depth error for {}: {}", symbol,
                    log::net_text(error->text()));
          status.failed(error->text());
        }
      } else if (auto* notice = std::get_if<tws::Notice>(&item)) {
        if (notice->code == kDelayedDataCode) {
          status.notice(*notice, symbol);  // its own warning, once
        } else {
          static log::RateLimit limit;
          limit.log(log, log::Level::warn, "Depth notice for {}: {}", symbol,
                    log::net_text(notice->message));
        }
      }
      // Also runs when over is already set: the Reset of a halt or a loss still has to be sent
      // before the loop is left.
      if (update) {
        const bool sent = co_await tx.send(std::move(*update));
        if (!sent) {
          log.debug("Depth receiver dropped for {}", symbol);
          // Replaces an Again set above, because without a consumer a new request would serve
          // nobody.
          end = PassEnd::ReceiverGone;
          over = true;
        }
      }
      // What follows a halt or a loss in the same batch belongs to the request being replaced.
      if (over) break;
    }
    batch.clear();
    // Wakes the forwarder for what this batch sent. It is reached after an early exit from the
    // inner loop too, otherwise a final Reset could sit in the channel unannounced.
    tx.publish();
  }
  co_return end;
}

asio::awaitable<void> depth_task(ClientRef client, tws::Contract contract, std::int32_t rows,
                                 std::string symbol, runtime::Sender<core::DepthUpdate> tx,
                                 SharedFlag connected, SharedStatus shared_status) {
  // The status and the time of the last halt belong to the task, not to a pass, so both carry over
  // when the request is made again. The lambdas below capture locals by reference, which holds
  // because drain is awaited before they go out of scope.
  StreamStatus status(std::move(shared_status), FeedStream::Depth);
  std::optional<std::chrono::steady_clock::time_point> last_halt;
  static constexpr FeedTexts kTexts{"market depth", "Market depth", "Market depth", "Market depth"};
  co_await drain(
      kTexts, symbol, status, [&] { return client->market_depth(contract, rows, true); },
      [&](tws::Subscription<tws::DepthItem>& stream) {
        return depth_pass(stream, symbol, tx, status, last_halt);
      },
      // Live again after a reconnection or a request made again.
      [&] { connected->store(true); });
  // Reached once drain has returned, whether the request failed, the stream ended or the consumer
  // left; from here on the header no longer shows the feed as connected.
  connected->store(false);
  // Gives up the task's hold on the client before the coroutine completes, so the completion
  // callback of start_depth_task runs with it already gone.
  client.reset();
}

// ---- Trade task ----

asio::awaitable<PassEnd> trade_pass(tws::Subscription<tws::TickByTickItem>& stream,
                                    const std::string& symbol,
                                    runtime::Sender<core::TradeUpdate>& tx, StreamStatus& status) {
  auto& log = log::get(log::kIbkr);
  for (;;) {
    std::optional<tws::TickByTickItem> item = co_await stream.next();
    // An empty item marks the end of the stream.
    if (!item) co_return PassEnd::Ended;
    if (auto* trade = std::get_if<tws::TickByTickTrade>(&*item)) {
      status.flowing();
      core::TradeUpdate update = convert_trade(std::move(*trade));
      const bool sent = co_await tx.send(std::move(update));
      if (!sent) {
        log.debug("Trade receiver dropped for {}", symbol);
        co_return PassEnd::ReceiverGone;
      }
    } else if (auto* error = std::get_if<tws::TwsError>(&*item)) {
      // Unlike depth, nothing is sent to the consumer before the new request: trades already
      // delivered are left as they are.
      if (error->code == kDataLostCode) co_return PassEnd::Again;
      static log::RateLimit limit;
      limit.log(log, log::Level::warn, "Trade tick error for {}: {}", symbol,
                log::net_text(error->text()));
      // The pass goes on after other errors, and the text stays on screen until the next trade
      // calls flowing.
      status.failed(error->text());
    } else if (auto* notice = std::get_if<tws::Notice>(&*item)) {
      // Notices carry nothing for the tape; 10167 says the trades are delayed.
      status.notice(*notice, symbol);
    }
  }
}

asio::awaitable<void> trade_task(ClientRef client, tws::Contract contract, std::string symbol,
                                 runtime::Sender<core::TradeUpdate> tx,
                                 SharedStatus shared_status) {
  StreamStatus status(std::move(shared_status), FeedStream::Trades);
  static constexpr FeedTexts kTexts{"trades", "Trade tick", "Trade ticks", "Trade"};
  co_await drain(
      kTexts, symbol, status,
      [&] {
        std::string tick_type = "AllLast";
        return client->tick_by_tick(contract, std::move(tick_type), 0, false);
      },
      [&](tws::Subscription<tws::TickByTickItem>& stream) {
        return trade_pass(stream, symbol, tx, status);
      },
      [] {});
  client.reset();
}

// ---- RT Volume task ----

asio::awaitable<PassEnd> rtvolume_pass(tws::Subscription<tws::MarketDataItem>& stream,
                                       const std::string& symbol,
                                       runtime::Sender<core::RtVolumeUpdate>& tx,
                                       StreamStatus& status, core::RtVolumeUpdate& latest) {
  auto& log = log::get(log::kIbkr);
  for (;;) {
    std::optional<tws::MarketDataItem> item = co_await stream.next();
    if (!item) co_return PassEnd::Ended;
    // Worked out before the item is sorted by type, because it also brings latest up to date.
    // Errors, notices and market data type messages give no update, so those branches only touch
    // the status.
    const std::optional<core::RtVolumeUpdate> update = volume_update(*item, latest);
    if (auto* error = std::get_if<tws::TwsError>(&*item)) {
      if (error->code == kDataLostCode) co_return PassEnd::Again;
      static log::RateLimit limit;
      limit.log(log, log::Level::warn, "RT Volume tick error for {}: {}", symbol,
                log::net_text(error->text()));
      status.failed(error->text());
    } else if (auto* notice = std::get_if<tws::Notice>(&*item)) {
      status.notice(*notice, symbol);
    } else if (auto* other = std::get_if<tws::OtherMarketData>(&*item)) {
      // The broker states the delay as a type number here, while notice 10167 can report it as
      // well; both end in StreamStatus::delay, which logs only a change.
      if (other->message_id == kMarketDataTypeMessage) {
        status.delay(delay_of_market_data_type(other->value), symbol,
                     fmt::format("market data type {}", other->value));
      }
    } else {
      // Other ticks count as flowing data even when volume_update finds nothing in them, so a
      // shown failure is cleared by the first such tick.
      status.flowing();
    }
    if (update) {
      const bool sent = co_await tx.send(*update);
      if (!sent) {
        // Only a TickSize or a TickString can give an update, so this test is enough to name the
        // kind in the log.
        const bool volume_tick = std::holds_alternative<tws::TickSize>(*item);
        log.debug("{} receiver dropped for {}", volume_tick ? "Volume" : "RtVolume", symbol);
        co_return PassEnd::ReceiverGone;
      }
    }
  }
}

asio::awaitable<void> rtvolume_task(ClientRef client, tws::Contract contract, std::string symbol,
                                    runtime::Sender<core::RtVolumeUpdate> tx,
                                    SharedStatus shared_status) {
  StreamStatus status(std::move(shared_status), FeedStream::Volume);
  // Kept outside the passes: after a repeated request the first volume tick still goes out with
  // the VWAP known before the loss.
  core::RtVolumeUpdate latest;  // the last day volume and VWAP the broker reported
  static constexpr FeedTexts kTexts{"RT Volume", "RT Volume", "RT Volume", "RT Volume"};
  co_await drain(
      kTexts, symbol, status,
      [&] {
        std::string generic_ticks = "233";  // RT Volume
        return client->market_data(contract, std::move(generic_ticks), false, false);
      },
      [&](tws::Subscription<tws::MarketDataItem>& stream) {
        return rtvolume_pass(stream, symbol, tx, status, latest);
      },
      [] {});
  client.reset();
}

// The farm a farm notice names: the text after its last colon, trimmed ("Market data farm
// connection is OK:usfarm" names usfarm); the whole text when it has no colon.
std::string_view farm_name(std::string_view message) {
  const std::size_t colon = message.rfind(':');
  std::string_view name = colon == std::string_view::npos ? message : message.substr(colon + 1);
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return name;
}

}  // namespace

// ---- Connection ----

std::int32_t attempt_client_id(std::int32_t base, int attempt) noexcept {
  // Unsigned arithmetic wraps; the conversion back is modular (C++20).
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(base) +
                                   static_cast<std::uint32_t>(attempt));
}

// A connection closed during the handshake counts as well, so connect also tries the next id when
// the refusal comes without a stated reason.
bool is_client_id_refusal(tws::ConnectFailure failure) noexcept {
  return failure == tws::ConnectFailure::ClientIdInUse ||
         failure == tws::ConnectFailure::ClosedDuringHandshake;
}

asio::awaitable<tws::ConnectResult> connect(std::string host, std::uint16_t port,
                                            std::int32_t client_id, tws::ConnectOptions options) {
  auto& log = log::get(log::kIbkr);
  auto executor = co_await asio::this_coro::executor;
  const std::string address = fmt::format("{}:{}", host, port);
  // With a client_id of 7 the attempts use 7, 8, 9 and so on, one at a time, up to
  // kConnectAttempts in total.
  for (int attempt = 0;; ++attempt) {
    const std::int32_t id = attempt_client_id(client_id, attempt);
    // The count includes the first attempt, so the second one is logged as "retry 2/" and the
    // limit.
    const std::string suffix =
        attempt == 0 ? std::string() : fmt::format(", retry {}/{}", attempt + 1, kConnectAttempts);
    log.info("Connecting to IBKR at {} (client_id={}{})", address, id, suffix);
    tws::ConnectResult client = co_await tws::Client::connect(executor, host, port, id, options);
    if (client) {
      if (attempt == 0) {
        log.info("Connected to IBKR at {}", address);
      } else {
        log.warn("Connected with alternate client_id={} (original {} was in use)", id, client_id);
      }
      co_return client;
    }
    // The last attempt fails the first test and returns its failure to the caller. Failures that
    // do not point to the client id return at once, since another id would not help.
    if (attempt + 1 < kConnectAttempts && is_client_id_refusal(client.failure().kind)) {
      log.warn("Client ID {} in use, trying {}", id, attempt_client_id(client_id, attempt + 1));
      continue;
    }
    co_return client;
  }
}

// The notes behave like a set of open problems: a "lost" or "broken" message adds one under a key,
// and the matching "restored" or "OK" message removes it under the same key. A null status leaves
// only the logging.
void handle_connection_message(int code, std::string_view message, std::string_view symbol,
                               DirectStatus* status) {
  auto& log = log::get(log::kIbkr);
  const std::string text = log::net_text(message);
  // Notes are keyed so that the offline note comes before the farms'.
  constexpr const char* kOfflineNote = "1 offline";
  // Gives keys such as "2 md usfarm". The kind keeps a market data farm and a security definition
  // farm of the same name apart, and the leading digit sorts them after "1 offline" in the
  // status's map.
  const auto farm_note = [&](std::string_view kind) {
    return fmt::format("2 {} {}", kind, farm_name(message));
  };
  switch (code) {
    case kOfflineCode:
      log.warn("TWS has lost its connection to IB (1100): {}", text);
      if (status) {
        status->set_note(kOfflineNote, "Broker offline: TWS has lost its connection to IB (1100)");
      }
      break;
    case kDataLostCode:
      log.warn(
          "TWS connection to IB restored, data lost (1101): {}; requesting the data for {} again",
          text, symbol);
      // Only the note is cleared here. The new requests come from the feed passes, which see the
      // same code on their own streams and return Again.
      if (status) status->clear_note(kOfflineNote);
      break;
    case kDataKeptCode:
      log.info("TWS connection to IB restored, data kept (1102): {}", text);
      if (status) status->clear_note(kOfflineNote);
      break;
    case 2103:
    case 2157:
      log.warn("Broker data farm connection broken ({}): {}", code, text);
      if (status) {
        // The key depends on the farm's name in the message, so the OK message must name the same
        // farm for the note to go away.
        status->set_note(farm_note(code == 2103 ? "md" : "secdef"),
                         fmt::format("{} ({})", text, code));
      }
      break;
    case 2104:
    case 2158:
      log.info("Broker data farm connection OK ({}): {}", code, text);
      if (status) status->clear_note(farm_note(code == 2104 ? "md" : "secdef"));
      break;
    // These states are logged only; a note about a broken farm stays until 2104 or 2158 arrives
    // for it.
    case 2105:
    case 2106:
    case 2108:
      log.info("Broker data farm state ({}): {}", code, text);
      break;
    default: {
      static log::RateLimit limit;
      limit.log(log, log::Level::debug, "TWS message {} about the connection: {}", code, text);
      break;
    }
  }
}

// The handler owns the symbol and a share of the status, so the status lives at least as long as
// the client keeps the handler.
void watch_connection(tws::Client& client, std::string symbol, SharedStatus status) {
  client.on_connection_message([symbol = std::move(symbol), status = std::move(status)](
                                   int code, const std::string& message) {
    handle_connection_message(code, message, symbol, status.get());
  });
}

// Describes a US dollar stock routed through SMART by its symbol alone; a con_id of 0 leaves the
// contract's id open. The feeds and the company lookup build their contracts here, so they ask
// about the same instrument.
tws::Contract stock_contract(const std::string& symbol) {
  tws::Contract c;
  c.con_id = 0;
  c.symbol = symbol;
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

// ---- Market depth ----

namespace {

// The fields both kinds of depth row carry.
template <typename Row>
core::DepthUpdate convert_row(const Row& row) {
  core::DepthUpdate u;
  u.position = row.position;
  u.operation = core::operation_from_code(row.operation);
  u.side = core::side_from_tws(row.side);
  u.price = row.price;
  u.size = core::size_from_double(row.size);
  return u;
}

}  // namespace

core::DepthUpdate convert_depth_l2(const tws::MarketDepthL2& row) {
  core::DepthUpdate u = convert_row(row);
  u.market_maker = row.market_maker;
  return u;
}

// A plain row names no market maker, so that field keeps its default.
core::DepthUpdate convert_depth(const tws::MarketDepth& row) { return convert_row(row); }

asio::awaitable<DepthFeed> subscribe_depth(ClientRef client, std::string symbol, std::int32_t rows,
                                           SharedStatus status) {
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = runtime::make_channel<core::DepthUpdate>(kDepthCapacity);
  // Starts as true, before the broker has answered; the task sets it to false if the request fails
  // or the stream ends.
  auto connected = std::make_shared<std::atomic<bool>>(true);
  // The flag is copied, not moved, because the returned feed shares it with the task.
  start_depth_task(executor, std::move(client), std::move(symbol), rows, std::move(tx), connected,
                   std::move(status));
  co_return DepthFeed{std::move(rx), std::move(connected)};
}

void start_depth_task(const asio::any_io_executor& ex, ClientRef client, std::string symbol,
                      std::int32_t rows, runtime::Sender<core::DepthUpdate> tx,
                      SharedFlag connected, SharedStatus status, std::function<void()> done) {
  // Built first, because the symbol is moved into the coroutine below.
  tws::Contract contract = stock_contract(symbol);
  log::get(log::kIbkr)
      .info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
  asio::co_spawn(ex,
                 depth_task(std::move(client), std::move(contract), rows, std::move(symbol),
                            std::move(tx), std::move(connected), std::move(status)),
                 [done = std::move(done)](const std::exception_ptr&) {
                   // Runs once the task is over, whether it returned or threw; an exception goes
                   // no further than this handler.
                   if (done) done();
                 });
}

// ---- Trades and RT Volume ----

std::string trade_time_text(std::int64_t unix_seconds) {
  // Seconds into the UTC day; the remainder of a negative time is negative, so fold it back.
  std::int64_t of_day = unix_seconds % kSecondsPerDay;
  // One second before the epoch gives -1, which becomes 86399 and prints as 23:59:59.
  if (of_day < 0) of_day += kSecondsPerDay;
  // For 52245 the hours are 52245 / 3600 = 14, the minutes 870 % 60 = 30 and the seconds 45,
  // printed as 14:30:45.
  return fmt::format("{:02}:{:02}:{:02}", of_day / 3600, of_day / 60 % 60, of_day % 60);
}

core::TradeUpdate convert_trade(tws::TickByTickTrade&& trade) {
  core::TradeUpdate t;
  t.time = trade_time_text(trade.time);
  t.price = trade.price;
  t.size = core::size_from_double(trade.size);
  t.exchange = std::move(trade.exchange);
  return t;
}

asio::awaitable<runtime::Receiver<core::TradeUpdate>> subscribe_trades(ClientRef client,
                                                                       std::string symbol,
                                                                       SharedStatus status) {
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = runtime::make_channel<core::TradeUpdate>(kTradeCapacity);
  start_trade_task(executor, std::move(client), std::move(symbol), std::move(tx), std::move(status));
  // The move is needed: a structured binding is not moved implicitly on return. The caller gets
  // the receiver without waiting for the broker, so a failed request shows up in the log and the
  // status, not here.
  co_return std::move(rx);
}

void start_trade_task(const asio::any_io_executor& ex, ClientRef client, std::string symbol,
                      runtime::Sender<core::TradeUpdate> tx, SharedStatus status) {
  tws::Contract contract = stock_contract(symbol);
  log::get(log::kIbkr).info("Subscribing to tick-by-tick trades for {}", symbol);
  asio::co_spawn(ex,
                 trade_task(std::move(client), std::move(contract), std::move(symbol),
                            std::move(tx), std::move(status)),
                 asio::detached);
}

asio::awaitable<runtime::Receiver<core::RtVolumeUpdate>> subscribe_rtvolume(ClientRef client,
                                                                            std::string symbol,
                                                                            SharedStatus status) {
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = runtime::make_channel<core::RtVolumeUpdate>(kVolumeCapacity);
  start_rtvolume_task(executor, std::move(client), std::move(symbol), std::move(tx),
                      std::move(status));
  co_return std::move(rx);
}

void start_rtvolume_task(const asio::any_io_executor& ex, ClientRef client, std::string symbol,
                         runtime::Sender<core::RtVolumeUpdate> tx, SharedStatus status) {
  tws::Contract contract = stock_contract(symbol);
  log::get(log::kIbkr).info("Subscribing to RT Volume for {}", symbol);
  asio::co_spawn(ex,
                 rtvolume_task(std::move(client), std::move(contract), std::move(symbol),
                               std::move(tx), std::move(status)),
                 asio::detached);
}

// Returns both values whenever either one changes, so a consumer can replace its pair as a whole:
// a volume of 5000 followed by a VWAP of 12.5 gives a second update with 5000 and 12.5. A VWAP
// that does not parse changes nothing and gives no update.
std::optional<core::RtVolumeUpdate> volume_update(const tws::MarketDataItem& item,
                                                  core::RtVolumeUpdate& latest) {
  if (const auto* size = std::get_if<tws::TickSize>(&item)) {
    if (size->tick_type == kVolumeTick) {
      latest.total_volume = size->size;
      return latest;
    }
  } else if (const auto* text = std::get_if<tws::TickString>(&item)) {
    if (text->tick_type == kRtVolumeTick) {
      if (const std::optional<double> vwap = parse_rtvolume_vwap(text->value)) {
        latest.vwap = *vwap;
        return latest;
      }
    }
  }
  return std::nullopt;
}

// Accepts an optional sign, digits with at most one point, and an optional exponent: "12.", ".5"
// and "+1e-3" pass, while "", ".", "1e", "inf" and " 1" do not.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  for (; i < n && is_digit(s[i]); ++i) ++digits;
  if (i < n && s[i] == '.') {
    for (++i; i < n && is_digit(s[i]); ++i) ++digits;
  }
  // Counts the digits on both sides of the point together, so one on either side is enough.
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    for (; i < n && is_digit(s[i]); ++i) ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Text left over after the number, such as the "x" in "12x", makes the whole string invalid.
  return i == n;
}

// In "10.5;100;1700000000000;5000;10.42;true" the four skipped fields end before 10.42, which is
// the result. Text with fewer than four semicolons gives nothing.
std::optional<double> parse_rtvolume_vwap(std::string_view text) {
  // Skip the first four fields; the fifth runs to the next semicolon or the end.
  std::size_t start = 0;
  for (int field = 0; field < 4; ++field) {
    const std::size_t semicolon = text.find(';', start);
    if (semicolon == std::string_view::npos) return std::nullopt;
    start = semicolon + 1;
  }
  // Without a further semicolon find returns npos; the length is then far larger than what
  // remains, and substr stops at the end of the text.
  std::string_view vwap = text.substr(start, text.find(';', start) - start);
  // Comes before from_chars, which would also accept "inf" and "nan". It rejects an empty field
  // too, so front() below has a character to read.
  if (!is_decimal_number(vwap)) return std::nullopt;
  // from_chars takes no leading '+'.
  if (vwap.front() == '+') vwap.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] =
      std::from_chars(vwap.data(), vwap.data() + vwap.size(), value, std::chars_format::general);
  // A well-formed number can still be out of range for a double, as 1e999 is; it gives no value.
  if (ec != std::errc() || end != vwap.data() + vwap.size()) return std::nullopt;
  return value;
}

// ---- Company information ----

asio::awaitable<std::optional<core::CompanyInfo>> fetch_company_info(ClientRef client,
                                                                     std::string symbol,
                                                                     SharedStatus status) {
  auto& log = log::get(log::kIbkr);
  const tws::Contract contract = stock_contract(symbol);
  // A placeholder failure until the request answers; an exception is stored the same way, so the
  // check below handles both.
  core::Result<std::vector<tws::ContractDetails>> answer = core::fail(std::string());
  try {
    answer = co_await client->contract_details(contract);
  } catch (...) {
    answer = core::fail(current_exception_text());
  }
  if (!answer) {
    log.warn("Failed to fetch contract details for {}: {}", symbol, log::net_text(answer.error()));
    // The text stays in the status until something clears it, as this function does not do so on
    // success.
    if (status) status->set_stream(FeedStream::Company, answer.error());
    co_return std::nullopt;
  }
  const std::vector<tws::ContractDetails>& details = *answer;
  // An answer without entries is a success for the request but not for the caller, so it is
  // reported like a failure; it also protects the front() below.
  if (details.empty()) {
    log.warn("No contract details found for {}", symbol);
    if (status) status->set_stream(FeedStream::Company, "no contract details found");
    co_return std::nullopt;
  }
  // When several contracts match, the first one supplies the company's name, industry and
  // category.
  const tws::ContractDetails& first = details.front();
  log.info("{}: {} | {} / {}", symbol, log::net_text(first.long_name),
           log::net_text(first.industry), log::net_text(first.category));
  co_return core::CompanyInfo{first.long_name, first.industry, first.category};
}

}  // namespace depthscope::ibkr
