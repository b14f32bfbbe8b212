// FlowTracker: liquidity pulled and stacked per price (the book's 4-decimal price key) and side,
// over a rolling window (10 s by default, 1 to 600 s).
//
// It is fed the size change each applied depth update made to the resting size at its price
// and side, and the trades (price, size), each with a steady-clock time in nanoseconds that the
// caller supplies (tests use a fake clock; times must not go backwards). An increase counts as
// stacked (+); a decrease counts as pulled (-) unless a trade at that price explains it. A
// level's figure is the sum of what was stacked and pulled there within the window: a change
// recorded at time t counts while now < t + window and leaves when now reaches t + window.
//
// Matching trades with decreases. Feeds send the trade and the depth decrease it caused in
// either order, often on different channels, so each price has a short matching allowance
// (500 ms by default):
// - Trade first: the traded size becomes a credit at that price; a decrease at the price
//   within the allowance after the trade takes from the credit first, and only the rest of it
//   is a pull. A credit explains decreases on either side (the tracker does not know the book).
// - Decrease first: the decrease is recorded as a pull at once; a trade at the price within the
//   allowance after it takes that pull back, up to the traded size (bid side first, then ask),
//   and credits whatever of the trade is left.
// Each unit of a trade explains at most one unit of decrease.
//
// Cost and bounds. Every update is O(1) amortised: changes go into one time-ordered ring that
// expires from its head, and a level's change is merged into its newest ring entry when that is
// less than window / 4096 old (so a merged change may leave up to that much early). The ring
// holds at most `max_events` entries: beyond that the oldest leaves early and is counted in
// expired_early(). Each side holds at most `max_levels_per_side` prices, like the book's sides
// (and as many trade credits); a change at a new price on a full side is ignored and counted in
// dropped(). A level with nothing left in the window is forgotten. The arrays grow by doubling
// up to their bounds and are then reused: a tracker at its working size allocates nothing.
// Sizes are network numbers: the sums are kept in 128 bits, where no feed can overflow them, so
// that what leaves the window takes away exactly what it added; the figures read are saturated
// to the i64 range. Not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/flat_index.hpp"
#include "core/records.hpp"

namespace depthscope::core {

struct FlowOptions {
  static constexpr std::int64_t kSecond = 1'000'000'000;
  static constexpr std::int64_t kMinWindowNs = kSecond;
  static constexpr std::int64_t kMaxWindowNs = 600 * kSecond;

  std::int64_t window_ns = 10 * kSecond;          // clamped to [kMinWindowNs, kMaxWindowNs]
  std::int64_t match_allowance_ns = kSecond / 2;  // at least 0
  std::size_t max_levels_per_side = 65536;        // at least 1
  std::size_t max_events = std::size_t{1} << 19;  // rounded up to a power of two, at least 2
};

class FlowTracker {
 public:
  explicit FlowTracker(FlowOptions options = {});

  // The resting size at (side, price) changed by `size_change` at `now_ns`.
  void on_depth(BookSide side, double price, std::int64_t size_change, std::int64_t now_ns);
  void on_depth_key(BookSide side, std::int64_t price_key, std::int64_t size_change,
                    std::int64_t now_ns);

  // A trade of `size` at `price` at `now_ns`.
  void on_trade(double price, std::int64_t size, std::int64_t now_ns);
  void on_trade_key(std::int64_t price_key, std::int64_t size, std::int64_t now_ns);

  // Lets the changes recorded at or before now_ns - window leave. The updates do this
  // themselves; a view calls it before reading when no update came for a while.
  void advance(std::int64_t now_ns) noexcept;

  // The windowed net size stacked (> 0) or pulled (< 0) at a price and side, as of the latest
  // update or advance().
  std::int64_t net(BookSide side, double price) const noexcept;
  std::int64_t net_key(BookSide side, std::int64_t price_key) const noexcept;

  // Calls f(BookSide, price_key, net) for every price held with a non-zero figure, in no
  // particular order.
  template <typename F>
  void for_each(F&& f) const {
    for (const Level& l : levels_) {
      if (l.live != 0 && l.key.tag < kCreditTag && l.net != 0) {
        f(static_cast<BookSide>(l.key.tag), l.key.price, l.figure());
      }
    }
  }

  std::int64_t window_ns() const noexcept { return options_.window_ns; }
  // Changes ignored because their side (or the trade credits) held max_levels_per_side prices.
  std::uint64_t dropped() const noexcept { return dropped_; }
  // Ring entries that left before their time because the ring was full.
  std::uint64_t expired_early() const noexcept { return expired_early_; }
  // Prices held per side (trade credits not included).
  std::size_t levels(BookSide side) const noexcept {
    return tag_count_[static_cast<std::size_t>(side)];
  }

  // Forgets everything (a book reset, a new symbol) and keeps the arrays.
  void clear() noexcept;

 private:
  static constexpr std::uint8_t kCreditTag = 2;  // tags 0 and 1 are BookSide::Bid and Ask
  static constexpr std::uint64_t kNoSeq = ~std::uint64_t{0};

  __extension__ using Wide = __int128;

  struct Level {
    FlatKey key;
    Wide net = 0;                     // sum of this level's entries in the ring
    std::uint32_t live = 0;           // its entries in the ring
    std::uint64_t last_seq = kNoSeq;  // its newest entry
    // The pull a later trade may still take back: the part of entry pending_seq's decrease
    // recorded at pending_time that no trade has explained yet.
    std::int64_t pending = 0;
    std::uint64_t pending_seq = kNoSeq;
    std::int64_t pending_time = 0;
    // Trade credit levels only: traded size not yet matched with a decrease.
    std::int64_t credit = 0;
    std::int64_t credit_time = 0;

    std::int64_t figure() const noexcept {
      using Limits = std::numeric_limits<std::int64_t>;
      if (net > Limits::max()) return Limits::max();
      if (net < Limits::min()) return Limits::min();
      return static_cast<std::int64_t>(net);
    }
  };

  struct Event {
    Wide amount = 0;
    std::int64_t time = 0;
    std::uint32_t level = 0;
  };

  bool live(std::uint64_t seq) const noexcept { return seq != kNoSeq && seq >= head_; }
  Event& event(std::uint64_t seq) noexcept { return ring_[seq & (ring_.size() - 1)]; }
  bool within_allowance(std::int64_t since, std::int64_t now) const noexcept;

  // Makes room for one more ring entry: grows the ring up to its bound, then lets the oldest
  // entry leave early.
  void make_room();
  // The level of `key`, created when absent; FlatIndex::kNone when its tag is full.
  std::uint32_t level_for(FlatKey key);
  // Adds `amount` to the level, in its newest ring entry or a new one; returns that entry.
  std::uint64_t record(std::uint32_t level, std::int64_t amount, std::int64_t now);
  void expire_head() noexcept;

  FlowOptions options_;
  std::int64_t merge_ns_;
  std::vector<Level> levels_;
  std::vector<std::uint32_t> free_levels_;
  FlatIndex index_;
  std::size_t tag_count_[3] = {0, 0, 0};
  std::vector<Event> ring_;  // power-of-two size; entries head_..tail_-1 are live
  std::uint64_t head_ = 0;
  std::uint64_t tail_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t expired_early_ = 0;
};

}  // namespace depthscope::core
