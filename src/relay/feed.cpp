#include "relay/feed.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <utility>
#include <variant>
#include <vector>

namespace depthscope::l2_types {

void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, std::string_view gap_format,
                    spdlog::logger& logger, log::RateLimit& limit) {
  // Written without `last_seq + 1`, which would wrap at the top of the u64 range.
  if (last_seq != 0 && seq > last_seq && seq - last_seq > 1) {
    const std::uint64_t gap = seq - last_seq - 1;
    if (logger.should_log(log::Level::warn) && limit.admit(logger, log::Level::warn)) {
      logger.warn(fmt::runtime(gap_format), gap, last_seq, seq);
    }
  }
  last_seq = seq;
}

void track_sequence(std::uint64_t seq, std::uint64_t& last_seq, std::string_view gap_format,
                    spdlog::logger& logger) {
  static log::RateLimit limit;
  track_sequence(seq, last_seq, gap_format, logger, limit);
}

FeedChannels make_feed_channels() {
  auto [depth_tx, depth_rx] = runtime::make_channel<core::DepthUpdate>(kDepthCapacity);
  auto [trade_tx, trade_rx] = runtime::make_channel<core::TradeUpdate>(kTradeCapacity);
  auto [volume_tx, volume_rx] = runtime::make_channel<core::RtVolumeUpdate>(kVolumeCapacity);
  auto [company_tx, company_rx] = runtime::make_channel<core::CompanyMessage>(kCompanyCapacity);
  auto [status_tx, status_rx] = runtime::make_channel<std::string>(kStatusCapacity);
  return FeedChannels{FeedSenders{std::move(depth_tx), std::move(trade_tx), std::move(volume_tx),
                                  std::move(company_tx), std::move(status_tx)},
                      FeedReceivers{std::move(depth_rx), std::move(trade_rx), std::move(volume_rx),
                                    std::move(company_rx), std::move(status_rx)}};
}

namespace {

// Records built from a message. Strings are copied, not moved, so that the message stays whole
// for the waiting path when a non-waiting send finds no room (participant codes and trade
// times fit the small-string buffer, so the copy does not allocate).
core::DepthUpdate depth_record(const Depth& d) {
  return core::DepthUpdate{d.position,
                           core::operation_from_code(d.operation),
                           core::side_from_text(d.side),
                           d.price,
                           d.size,
                           d.exchange.value_or("")};
}

core::DepthUpdate entry_record(const SnapshotEntry& e) {
  return core::DepthUpdate{
      e.position, core::DepthOperation::Insert, core::side_from_text(e.side), e.price,
      e.size,     e.exchange.value_or("")};
}

core::TradeUpdate trade_record(const Trade& t) {
  return core::TradeUpdate{t.time, t.price, t.size, t.exchange.value_or("")};
}

}  // namespace

// Company and status texts always take the waiting path: they are rare and their strings are
// moved there.
bool try_dispatch_l2_message(const L2Message& message, FeedSenders& senders, std::size_t& sent,
                             bool& stop) {
  stop = false;
  if (const auto* d = std::get_if<Depth>(&message)) {
    core::DepthUpdate u = depth_record(*d);
    return senders.depth.try_send(u);
  }
  if (const auto* t = std::get_if<Trade>(&message)) {
    core::TradeUpdate u = trade_record(*t);
    return senders.trade.try_send(u);
  }
  if (const auto* v = std::get_if<RtVolume>(&message)) {
    core::RtVolumeUpdate u{v->total_volume, v->vwap};
    return senders.volume.try_send(u);
  }
  if (const auto* snap = std::get_if<Snapshot>(&message)) {
    for (const auto* list : {&snap->bids, &snap->asks}) {
      for (const auto& e : *list) {
        core::DepthUpdate u = entry_record(e);
        if (!senders.depth.try_send(u)) return false;
        ++sent;
      }
    }
    return true;
  }
  return false;
}

// The full dispatch, awaiting room in each channel. Records are built into named locals
// before each co_await: GCC 12 mishandles temporaries created inside a co_await expression.
// GCC 12 (at -O1 with sanitizers) inlines Asio's frame allocation into the coroutine but not
// the matching release, and then wrongly reports a mismatched new/delete pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<bool> dispatch_l2_message_rest(L2Message message, FeedSenders& senders,
                                                      std::size_t skip_entries) {
  if (auto* d = std::get_if<Depth>(&message)) {
    core::DepthUpdate u = depth_record(*d);
    const bool sent = co_await senders.depth.send(std::move(u));
    co_return !sent;
  }
  if (auto* t = std::get_if<Trade>(&message)) {
    core::TradeUpdate u = trade_record(*t);
    const bool sent = co_await senders.trade.send(std::move(u));
    co_return !sent;
  }
  if (auto* v = std::get_if<RtVolume>(&message)) {
    core::RtVolumeUpdate u{v->total_volume, v->vwap};
    const bool sent = co_await senders.volume.send(u);
    co_return !sent;
  }
  if (auto* c = std::get_if<ContractInfo>(&message)) {
    core::CompanyMessage info =
        core::CompanyInfo{std::move(c->long_name), std::move(c->industry), std::move(c->category)};
    co_await senders.company.send(std::move(info));  // a gone receiver is ignored
    co_return false;
  }
  if (auto* s = std::get_if<Snapshot>(&message)) {
    // Bids first, then asks; each entry's own side text decides its side.
    std::size_t index = 0;
    for (std::vector<SnapshotEntry>* list : {&s->bids, &s->asks}) {
      for (SnapshotEntry& e : *list) {
        if (index++ < skip_entries) continue;
        core::DepthUpdate u = entry_record(e);
        const bool sent = co_await senders.depth.send(std::move(u));
        if (!sent) co_return false;  // the remaining rows are dropped
      }
    }
    co_return false;
  }
  if (auto* st = std::get_if<DepthStatus>(&message)) {
    std::string text = std::move(st->message);
    co_await senders.status.send(std::move(text));  // a gone receiver is ignored
  }
  co_return false;
}
#pragma GCC diagnostic pop

// Kept small on purpose: Asio recycles coroutine frames of up to about 1 KB per thread, so the
// common case (every record finds room) allocates nothing; the larger waiting coroutine runs
// only when a channel is full, a receiver is gone, or for company and status messages.
boost::asio::awaitable<bool> dispatch_l2_message(L2Message message, FeedSenders& senders) {
  std::size_t sent = 0;
  bool stop = false;
  if (try_dispatch_l2_message(message, senders, sent, stop)) co_return stop;
  const bool result = co_await dispatch_l2_message_rest(std::move(message), senders, sent);
  co_return result;
}

}  // namespace depthscope::l2_types
