// libFuzzer target for what follows the relay envelope decoder on a connection: whatever
// decodes must pass the sequence check and dispatch onto the feed channels with exactly the
// records it holds, whichever receivers are gone. Its seeds are the envelope decoder's.
//
// The harness reads the connection's previous sequence number from the last 8 bytes and the set
// of gone receivers from the last byte (the decoder ignores bytes after the envelope's map).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <variant>

#include "log/log.hpp"
#include "relay/feed.hpp"
#include "relay/wire/l2_codec.hpp"

namespace {

using namespace depthscope;

// Receivers that may be gone, one bit each.
enum : unsigned { kDepth = 1, kTrade = 2, kVolume = 4, kCompany = 8, kStatus = 16 };

template <typename T>
std::size_t drain(runtime::Receiver<T>& rx) {
  std::size_t n = 0;
  while (rx.try_recv()) ++n;
  return n;
}

void check_dispatch(const l2_types::L2Message& message, unsigned gone) {
  auto [tx, rx] = l2_types::make_feed_channels();
  if (gone & kDepth) rx.depth.close();
  if (gone & kTrade) rx.trade.close();
  if (gone & kVolume) rx.volume.close();
  if (gone & kCompany) rx.company.close();
  if (gone & kStatus) rx.status.close();

  boost::asio::io_context ctx;
  std::optional<bool> result;
  boost::asio::co_spawn(ctx, l2_types::dispatch_l2_message(message, tx),
                        [&](std::exception_ptr e, bool r) {
                          if (e) std::abort();  // dispatch never throws
                          result = r;
                        });
  std::size_t depth = 0, trade = 0, volume = 0, company = 0, status = 0;
  // A snapshot larger than the depth channel needs one round per channel-full of rows.
  for (int round = 0; !result; ++round) {
    if (round > 100000) std::abort();  // dispatch stopped making progress
    ctx.restart();
    ctx.poll();
    if (!(gone & kDepth)) depth += drain(rx.depth);
    if (!(gone & kTrade)) trade += drain(rx.trade);
    if (!(gone & kVolume)) volume += drain(rx.volume);
    if (!(gone & kCompany)) company += drain(rx.company);
    if (!(gone & kStatus)) status += drain(rx.status);
  }

  using namespace l2_types;
  bool stops = false;
  std::size_t want_depth = 0, want_trade = 0, want_volume = 0, want_company = 0, want_status = 0;
  if (std::holds_alternative<Depth>(message)) {
    stops = gone & kDepth;
    want_depth = stops ? 0 : 1;
  } else if (std::holds_alternative<Trade>(message)) {
    stops = gone & kTrade;
    want_trade = stops ? 0 : 1;
  } else if (std::holds_alternative<RtVolume>(message)) {
    stops = gone & kVolume;
    want_volume = stops ? 0 : 1;
  } else if (std::holds_alternative<ContractInfo>(message)) {
    want_company = (gone & kCompany) ? 0 : 1;
  } else if (const auto* s = std::get_if<Snapshot>(&message)) {
    want_depth = (gone & kDepth) ? 0 : s->bids.size() + s->asks.size();
  } else {
    want_status = (gone & kStatus) ? 0 : 1;
  }
  if (*result != stops) std::abort();
  if (depth != want_depth || trade != want_trade || volume != want_volume ||
      company != want_company || status != want_status) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = l2_types::decode_envelope(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  const auto& env = *decoded;

  // The sequence check always takes the new number, whatever came before.
  std::uint64_t last_seq = 0;
  if (size >= 8) {
    for (std::size_t i = size - 8; i < size; ++i) last_seq = (last_seq << 8) | data[i];
  }
  static log::RateLimit limit;
  l2_types::track_sequence(env.seq, last_seq, l2_types::kWsSeqGapFormat, log::get(log::kWsClient),
                           limit);
  if (last_seq != env.seq) std::abort();

  check_dispatch(env.message, size > 0 ? data[size - 1] & 31u : 0u);
  return 0;
}
