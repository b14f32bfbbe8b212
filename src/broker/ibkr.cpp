#include "broker/ibkr.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <exception>
#include <system_error>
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
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- Market-depth task ----

// Most rows the depth task takes from the broker stream at once.
constexpr std::size_t kDepthBatchRows = 256;

asio::awaitable<void> depth_task(ClientRef client, tws::Contract contract, std::int32_t rows,
                                 std::string symbol, runtime::Sender<core::DepthUpdate> tx,
                                 SharedFlag connected) {
  auto& log = log::get(log::kIbkr);
  std::optional<tws::Subscription<tws::DepthItem>> stream;
  std::string failure;
  try {
    stream.emplace(co_await client->market_depth(contract, rows, true));
  } catch (...) {
    failure = current_exception_text();
  }
  if (!stream) {
    log.error("Failed to subscribe to market depth for {}: {}", symbol, log::net_text(failure));
    connected->store(false);
    co_return;
  }
  log.info("Market depth subscription active for {}", symbol);

  try {
    // Rows are taken in batches and the forwarder is woken once per batch, not once per row.
    tx.defer_wakeups(true);
    std::vector<tws::DepthItem> batch;
    bool receiver_gone = false;
    while (!receiver_gone && co_await stream->next_batch(batch, kDepthBatchRows)) {
      for (tws::DepthItem& item : batch) {
        std::optional<core::DepthUpdate> update;
        if (auto* l2 = std::get_if<tws::MarketDepthL2>(&item)) {
          update = convert_depth_l2(*l2);
        } else if (auto* plain = std::get_if<tws::MarketDepth>(&item)) {
          update = convert_depth(*plain);
        } else if (auto* error = std::get_if<tws::TwsError>(&item)) {
          static log::RateLimit limit;
          limit.log(log, log::Level::warn, "Depth error for {}: {}", symbol,
                    log::net_text(error->text()));
        } else if (auto* notice = std::get_if<tws::Notice>(&item)) {
          static log::RateLimit limit;
          limit.log(log, log::Level::warn, "Depth notice for {}: {}", symbol,
                    log::net_text(notice->message));
        }
        if (update) {
          const bool sent = co_await tx.send(std::move(*update));
          if (!sent) {
            log.debug("Depth receiver dropped for {}", symbol);
            receiver_gone = true;
            break;
          }
        }
      }
      batch.clear();
      tx.publish();
    }
  } catch (...) {
    log.error("Market depth task for {} failed: {}", symbol,
              log::net_text(current_exception_text()));
  }
  log.warn("Market depth stream ended for {}", symbol);
  connected->store(false);
  stream->release();
  client.reset();
}

// ---- Trade task ----

asio::awaitable<void> trade_task(ClientRef client, tws::Contract contract, std::string symbol,
                                 runtime::Sender<core::TradeUpdate> tx) {
  auto& log = log::get(log::kIbkr);
  std::optional<tws::Subscription<tws::TickByTickItem>> stream;
  std::string failure;
  try {
    std::string tick_type = "AllLast";
    stream.emplace(co_await client->tick_by_tick(contract, std::move(tick_type), 0, false));
  } catch (...) {
    failure = current_exception_text();
  }
  if (!stream) {
    log.error("Failed to subscribe to trades for {}: {}", symbol, log::net_text(failure));
    co_return;
  }
  log.info("Trade tick subscription active for {}", symbol);

  try {
    for (;;) {
      std::optional<tws::TickByTickItem> item = co_await stream->next();
      if (!item) break;
      if (auto* trade = std::get_if<tws::TickByTickTrade>(&*item)) {
        core::TradeUpdate update = convert_trade(std::move(*trade));
        const bool sent = co_await tx.send(std::move(update));
        if (!sent) {
          log.debug("Trade receiver dropped for {}", symbol);
          break;
        }
      } else if (auto* error = std::get_if<tws::TwsError>(&*item)) {
        static log::RateLimit limit;
        limit.log(log, log::Level::warn, "Trade tick error for {}: {}", symbol,
                  log::net_text(error->text()));
      }
      // Notices carry nothing for the tape.
    }
  } catch (...) {
    log.error("Trade task for {} failed: {}", symbol, log::net_text(current_exception_text()));
  }
  log.warn("Trade tick stream ended for {}", symbol);
  stream->release();
  client.reset();
}

// ---- RT Volume task ----

asio::awaitable<void> rtvolume_task(ClientRef client, tws::Contract contract, std::string symbol,
                                    runtime::Sender<core::RtVolumeUpdate> tx) {
  auto& log = log::get(log::kIbkr);
  std::optional<tws::Subscription<tws::MarketDataItem>> stream;
  std::string failure;
  try {
    std::string generic_ticks = "233";  // RT Volume
    stream.emplace(co_await client->market_data(contract, std::move(generic_ticks), false, false));
  } catch (...) {
    failure = current_exception_text();
  }
  if (!stream) {
    log.error("Failed to subscribe to RT Volume for {}: {}", symbol, log::net_text(failure));
    co_return;
  }
  log.info("RT Volume subscription active for {}", symbol);

  core::RtVolumeUpdate latest;  // the last day volume and VWAP the broker reported
  try {
    for (;;) {
      std::optional<tws::MarketDataItem> item = co_await stream->next();
      if (!item) break;
      const std::optional<core::RtVolumeUpdate> update = volume_update(*item, latest);
      if (auto* error = std::get_if<tws::TwsError>(&*item)) {
        static log::RateLimit limit;
        limit.log(log, log::Level::warn, "RT Volume tick error for {}: {}", symbol,
                  log::net_text(error->text()));
      }
      if (update) {
        const bool sent = co_await tx.send(*update);
        if (!sent) {
          const bool volume_tick = std::holds_alternative<tws::TickSize>(*item);
          log.debug("{} receiver dropped for {}", volume_tick ? "Volume" : "RtVolume", symbol);
          break;
        }
      }
    }
  } catch (...) {
    log.error("RT Volume task for {} failed: {}", symbol, log::net_text(current_exception_text()));
  }
  log.warn("RT Volume stream ended for {}", symbol);
  stream->release();
  client.reset();
}

}  // namespace

// ---- Connection ----

std::int32_t attempt_client_id(std::int32_t base, int attempt) noexcept {
  // Unsigned arithmetic wraps; the conversion back is modular (C++20).
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(base) +
                                   static_cast<std::uint32_t>(attempt));
}

bool is_client_id_refusal(std::string_view error_text) noexcept {
  return error_text.find("326") != std::string_view::npos ||
         error_text.find("already in use") != std::string_view::npos ||
         error_text.find("early eof") != std::string_view::npos;
}

asio::awaitable<ClientRef> connect(std::string host, std::uint16_t port, std::int32_t client_id) {
  auto& log = log::get(log::kIbkr);
  auto executor = co_await asio::this_coro::executor;
  const std::string address = fmt::format("{}:{}", host, port);
  for (int attempt = 0;; ++attempt) {
    const std::int32_t id = attempt_client_id(client_id, attempt);
    const std::string suffix =
        attempt == 0 ? std::string() : fmt::format(", retry {}/{}", attempt + 1, kConnectAttempts);
    log.info("Connecting to IBKR at {} (client_id={}{})", address, id, suffix);
    std::exception_ptr error;
    std::string text;
    try {
      ClientRef client = co_await tws::Client::connect(executor, host, port, id);
      if (attempt == 0) {
        log.info("Connected to IBKR at {}", address);
      } else {
        log.warn("Connected with alternate client_id={} (original {} was in use)", id, client_id);
      }
      co_return client;
    } catch (...) {
      error = std::current_exception();
      text = current_exception_text();
    }
    if (attempt + 1 < kConnectAttempts && is_client_id_refusal(text)) {
      log.warn("Client ID {} in use, trying {}", id, attempt_client_id(client_id, attempt + 1));
      continue;
    }
    std::rethrow_exception(error);
  }
}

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

core::DepthUpdate convert_depth_l2(const tws::MarketDepthL2& row) {
  core::DepthUpdate u;
  u.position = row.position;
  u.operation = core::operation_from_code(row.operation);
  u.side = core::side_from_tws(row.side);
  u.price = row.price;
  u.size = core::size_from_double(row.size);
  u.market_maker = row.market_maker;
  return u;
}

core::DepthUpdate convert_depth(const tws::MarketDepth& row) {
  core::DepthUpdate u;
  u.position = row.position;
  u.operation = core::operation_from_code(row.operation);
  u.side = core::side_from_tws(row.side);
  u.price = row.price;
  u.size = core::size_from_double(row.size);
  return u;
}

asio::awaitable<DepthFeed> subscribe_depth(ClientRef client, std::string symbol,
                                           std::int32_t rows) {
  auto executor = co_await asio::this_coro::executor;
  tws::Contract contract = stock_contract(symbol);
  auto [tx, rx] = runtime::make_channel<core::DepthUpdate>(kDepthCapacity);
  auto connected = std::make_shared<std::atomic<bool>>(true);
  log::get(log::kIbkr)
      .info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
  asio::co_spawn(executor,
                 depth_task(std::move(client), std::move(contract), rows, std::move(symbol),
                            std::move(tx), connected),
                 asio::detached);
  co_return DepthFeed{std::move(rx), std::move(connected)};
}

// ---- Trades and RT Volume ----

std::string trade_time_text(std::int64_t unix_seconds) {
  // Seconds into the UTC day; the remainder of a negative time is negative, so fold it back.
  std::int64_t of_day = unix_seconds % kSecondsPerDay;
  if (of_day < 0) of_day += kSecondsPerDay;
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
                                                                       std::string symbol) {
  auto executor = co_await asio::this_coro::executor;
  tws::Contract contract = stock_contract(symbol);
  auto [tx, rx] = runtime::make_channel<core::TradeUpdate>(kTradeCapacity);
  log::get(log::kIbkr).info("Subscribing to tick-by-tick trades for {}", symbol);
  asio::co_spawn(
      executor,
      trade_task(std::move(client), std::move(contract), std::move(symbol), std::move(tx)),
      asio::detached);
  co_return std::move(rx);
}

asio::awaitable<runtime::Receiver<core::RtVolumeUpdate>> subscribe_rtvolume(ClientRef client,
                                                                            std::string symbol) {
  auto executor = co_await asio::this_coro::executor;
  tws::Contract contract = stock_contract(symbol);
  auto [tx, rx] = runtime::make_channel<core::RtVolumeUpdate>(kVolumeCapacity);
  log::get(log::kIbkr).info("Subscribing to RT Volume for {}", symbol);
  asio::co_spawn(
      executor,
      rtvolume_task(std::move(client), std::move(contract), std::move(symbol), std::move(tx)),
      asio::detached);
  co_return std::move(rx);
}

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

bool is_decimal_number(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  for (; i < n && is_digit(s[i]); ++i) ++digits;
  if (i < n && s[i] == '.') {
    for (++i; i < n && is_digit(s[i]); ++i) ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    for (; i < n && is_digit(s[i]); ++i) ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == n;
}

std::optional<double> parse_rtvolume_vwap(std::string_view text) {
  // Skip the first four fields; the fifth runs to the next semicolon or the end.
  std::size_t start = 0;
  for (int field = 0; field < 4; ++field) {
    const std::size_t semicolon = text.find(';', start);
    if (semicolon == std::string_view::npos) return std::nullopt;
    start = semicolon + 1;
  }
  std::string_view vwap = text.substr(start, text.find(';', start) - start);
  if (!is_decimal_number(vwap)) return std::nullopt;
  // from_chars takes no leading '+'.
  if (vwap.front() == '+') vwap.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] =
      std::from_chars(vwap.data(), vwap.data() + vwap.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != vwap.data() + vwap.size()) return std::nullopt;
  return value;
}

// ---- Company information ----

asio::awaitable<std::optional<core::CompanyInfo>> fetch_company_info(ClientRef client,
                                                                     std::string symbol) {
  auto& log = log::get(log::kIbkr);
  std::vector<tws::ContractDetails> details;
  std::optional<std::string> failure;
  const tws::Contract contract = stock_contract(symbol);
  try {
    details = co_await client->contract_details(contract);
  } catch (...) {
    failure = current_exception_text();
  }
  if (failure) {
    log.warn("Failed to fetch contract details for {}: {}", symbol, log::net_text(*failure));
    co_return std::nullopt;
  }
  if (details.empty()) {
    log.warn("No contract details found for {}", symbol);
    co_return std::nullopt;
  }
  const tws::ContractDetails& first = details.front();
  log.info("{}: {} | {} / {}", symbol, log::net_text(first.long_name),
           log::net_text(first.industry), log::net_text(first.category));
  co_return core::CompanyInfo{first.long_name, first.industry, first.category};
}

}  // namespace depthscope::ibkr
