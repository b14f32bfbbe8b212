/*
 * Keeps a rolling sum of size changes per price and side, leaving out decreases that trades
 * account for. Depth and trade updates expire old ring entries, match the change against a credit
 * or a pending pull, then make room, find or create the level and record what remains. Entries
 * name their level by id and levels name entries by sequence number; a level's net equals the sum
 * of its live entries, and its id is freed with the last one.
 */
#include "core/flow_tracker.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/book.hpp"

namespace depthscope::core {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

FlowOptions checked(FlowOptions o) noexcept {
  o.window_ns = std::clamp(o.window_ns, FlowOptions::kMinWindowNs, FlowOptions::kMaxWindowNs);
  o.match_allowance_ns = std::max<std::int64_t>(o.match_allowance_ns, 0);
  o.max_levels_per_side = std::clamp<std::size_t>(o.max_levels_per_side, 1, 1u << 24);
  // The power of two lets event() find a slot by masking and lets the doubling ring land exactly
  // on its bound: 1000 becomes 1024, reached from 64 in four doublings.
  o.max_events = std::bit_ceil(std::clamp<std::size_t>(o.max_events, 2, std::size_t{1} << 30));
  return o;
}

}  // namespace

// The default 10 s window gives a merge_ns_ of 10,000,000,000 / 4096 = 2,441,406 ns, about 2.4 ms.
// options_ is declared first, so the window is already clamped here.
FlowTracker::FlowTracker(FlowOptions options)
    : options_(checked(options)), merge_ns_(options_.window_ns / 4096) {}

bool FlowTracker::within_allowance(std::int64_t since, std::int64_t now) const noexcept {
  return saturating_sub(now, since) <= options_.match_allowance_ns;
}

void FlowTracker::on_depth(BookSide side, double price, std::int64_t size_change,
                           std::int64_t now_ns) {
  if (!std::isfinite(price)) return;
  on_depth_key(side, book::price_key(price), size_change, now_ns);
}

void FlowTracker::on_trade(double price, std::int64_t size, std::int64_t now_ns) {
  if (!std::isfinite(price)) return;
  on_trade_key(book::price_key(price), size, now_ns);
}

void FlowTracker::on_depth_key(BookSide side, std::int64_t price_key, std::int64_t size_change,
                               std::int64_t now_ns) {
  advance(now_ns);
  if (size_change == 0) return;
  // Raising the i64 minimum to -kMax keeps -amount representable below.
  std::int64_t amount = std::max(size_change, -kMax);
  if (amount < 0) {
    // A decrease takes from a recent trade's credit at this price first.
    const std::uint32_t credit_id = index_.find(FlatKey{price_key, kCreditTag});
    if (credit_id != FlatIndex::kNone) {
      Level& credit = levels_[credit_id];
      if (credit.credit > 0 && within_allowance(credit.credit_time, now_ns)) {
        // With a credit of 30 and a decrease of 50, amount goes from -50 to -20.
        const std::int64_t explained = std::min(credit.credit, -amount);
        credit.credit -= explained;
        amount += explained;
      }
    }
    if (amount == 0) return;
  }
  // Room comes first because expiring the oldest entry can free a level, which would invalidate an
  // id already looked up. record() must follow level_for(), since a level without entries would
  // never be freed.
  make_room();
  const std::uint32_t id = level_for(FlatKey{price_key, static_cast<std::uint8_t>(side)});
  if (id == FlatIndex::kNone) return;
  const std::uint64_t seq = record(id, amount, now_ns);
  if (amount < 0) {
    Level& level = levels_[id];
    // A decrease merged into the entry that already holds a pending pull adds to it; any other
    // entry starts a new pending pull (an older one can no longer be taken back).
    level.pending = seq == level.pending_seq ? saturating_sub(level.pending, amount) : -amount;
    level.pending_seq = seq;
    level.pending_time = now_ns;
  }
}

void FlowTracker::on_trade_key(std::int64_t price_key, std::int64_t size, std::int64_t now_ns) {
  advance(now_ns);
  if (size <= 0) return;
  std::int64_t remaining = size;
  // A trade takes back the recent pulls at its price that it explains.
  for (const std::uint8_t tag : {std::uint8_t{0}, std::uint8_t{1}}) {
    const std::uint32_t id = index_.find(FlatKey{price_key, tag});
    if (id == FlatIndex::kNone) continue;
    Level& level = levels_[id];
    // The pull's entry must still be in the ring; once it has left, its slot may hold another
    // change.
    if (level.pending <= 0 || !live(level.pending_seq) ||
        !within_allowance(level.pending_time, now_ns)) {
      continue;
    }
    const std::int64_t explained = std::min(level.pending, remaining);
    Event& e = event(level.pending_seq);
    // Entry and net change together so that expiry later subtracts exactly what is left: a pull of
    // 50 met by a trade of 30 leaves -20 in the entry and 20 pending.
    e.amount += explained;
    level.net += explained;
    level.pending -= explained;
    remaining -= explained;
    if (remaining == 0) return;
  }
  make_room();
  const std::uint32_t id = level_for(FlatKey{price_key, kCreditTag});
  if (id == FlatIndex::kNone) return;
  Level& credit = levels_[id];
  // A stale remainder is discarded; a recent one is added to, and the new time then applies to the
  // whole credit.
  if (!within_allowance(credit.credit_time, now_ns)) credit.credit = 0;
  credit.credit = saturating_add(credit.credit, remaining);
  credit.credit_time = now_ns;
  // An empty entry keeps the credit level alive until it leaves the window.
  record(id, 0, now_ns);
}

// Merged entries keep their first time, so the ring stays in time order and the loop can stop at
// the first entry inside the window. With a 10 s window and now at 25 s, entries from 15 s or
// earlier leave.
void FlowTracker::advance(std::int64_t now_ns) noexcept {
  const std::int64_t cutoff = saturating_sub(now_ns, options_.window_ns);
  while (head_ != tail_ && event(head_).time <= cutoff) expire_head();
}

std::int64_t FlowTracker::net(BookSide side, double price) const noexcept {
  if (!std::isfinite(price)) return 0;
  return net_key(side, book::price_key(price));
}

std::int64_t FlowTracker::net_key(BookSide side, std::int64_t price_key) const noexcept {
  const std::uint32_t id = index_.find(FlatKey{price_key, static_cast<std::uint8_t>(side)});
  return id == FlatIndex::kNone ? 0 : levels_[id].figure();
}

void FlowTracker::clear() noexcept {
  levels_.clear();
  free_levels_.clear();
  index_.clear();
  std::fill(std::begin(tag_count_), std::end(tag_count_), 0);
  // Restarting the sequence numbers works because the levels that remembered old ones are gone
  // too.
  head_ = tail_ = 0;
}

void FlowTracker::make_room() {
  if (tail_ - head_ < ring_.size()) return;
  if (ring_.size() < options_.max_events) {
    std::vector<Event> grown(ring_.empty() ? std::min<std::size_t>(64, options_.max_events)
                                           : ring_.size() * 2);
    const std::size_t mask = grown.size() - 1;
    // Sequence numbers held by levels stay valid and only the slots move: entry 70 goes from slot
    // 6 of 64 to slot 70 of 128.
    for (std::uint64_t seq = head_; seq != tail_; ++seq) grown[seq & mask] = event(seq);
    ring_.swap(grown);
    return;
  }
  expire_head();
  ++expired_early_;
}

std::uint32_t FlowTracker::level_for(FlatKey key) {
  std::uint32_t id = index_.find(key);
  if (id != FlatIndex::kNone) return id;
  if (tag_count_[key.tag] >= options_.max_levels_per_side) {
    ++dropped_;
    return FlatIndex::kNone;
  }
  if (free_levels_.empty()) {
    // Reserve the free list with the levels, so that freeing a level never allocates.
    if (levels_.size() == levels_.capacity()) {
      levels_.reserve(std::min(std::max<std::size_t>(64, levels_.capacity() * 2),
                               3 * options_.max_levels_per_side));
      free_levels_.reserve(levels_.capacity());
    }
    id = static_cast<std::uint32_t>(levels_.size());
    levels_.emplace_back();
  } else {
    id = free_levels_.back();
    free_levels_.pop_back();
    levels_[id] = Level{};
  }
  levels_[id].key = key;
  index_.insert(key, id);
  ++tag_count_[key.tag];
  return id;
}

// Needs a free ring slot from make_room() beforehand, or a new entry at tail_ would overwrite the
// oldest.
std::uint64_t FlowTracker::record(std::uint32_t id, std::int64_t amount, std::int64_t now) {
  Level& level = levels_[id];
  level.net += amount;
  if (live(level.last_seq) && saturating_sub(now, event(level.last_seq).time) < merge_ns_) {
    Event& e = event(level.last_seq);
    e.amount += amount;
    return level.last_seq;
  }
  const std::uint64_t seq = tail_++;
  event(seq) = Event{amount, now, id};
  level.last_seq = seq;
  ++level.live;
  return seq;
}

void FlowTracker::expire_head() noexcept {
  const Event& e = event(head_++);
  Level& level = levels_[e.level];
  level.net -= e.amount;
  // Other ring entries still refer to this id until live reaches 0, so it cannot be reused sooner.
  if (--level.live != 0) return;
  index_.erase(level.key);
  --tag_count_[level.key.tag];
  free_levels_.push_back(e.level);
}

}  // namespace depthscope::core
