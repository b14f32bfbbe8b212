/*
 * Adds up traded volume per price key, split by aggressor, for a bounded number of prices, next to
 * a session sum that also keeps the volume of evicted prices. An index maps a key to a slot in
 * entries_, and a min-heap of slot ids, ordered by heap_total, yields the price to evict. Adding
 * to a known price leaves the heap alone, so heap_total may lag behind total until room is needed.
 */
#include "core/volume_at_price.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/book.hpp"
#include "core/records.hpp"

namespace depthscope::core {
std::int64_t PriceVolume::total() const noexcept {
  return saturating_add(saturating_add(buy, sell), unknown);
}

void PriceVolume::add(std::int64_t size, Aggressor aggressor) noexcept {
  switch (aggressor) {
    case Aggressor::Buy:
      buy = saturating_add(buy, size);
      break;
    case Aggressor::Sell:
      sell = saturating_add(sell, size);
      break;
    case Aggressor::Unknown:
      unknown = saturating_add(unknown, size);
      break;
  }
}

// At least 1, so a full table has a heap root to evict; the upper bound keeps every slot id below
// kNone, the "not found" result.
VolumeAtPrice::VolumeAtPrice(std::size_t max_prices)
    : max_prices_(std::clamp<std::size_t>(max_prices, 1, FlatIndex::kNone - 1)) {}

void VolumeAtPrice::add(double price, std::int64_t size, Aggressor aggressor) {
  if (!std::isfinite(price)) return;
  add_key(book::price_key(price), size, aggressor);
}

void VolumeAtPrice::add_key(std::int64_t price_key, std::int64_t size, Aggressor aggressor) {
  // With positive sizes only, totals never fall, so an outdated heap_total is never above the real
  // total and a root that is current is a true minimum.
  if (size <= 0) return;
  session_.add(size, aggressor);
  const FlatKey key{price_key, 0};
  std::uint32_t id = index_.find(key);
  if (id != FlatIndex::kNone) {
    Entry& e = entries_[id];
    e.volume.add(size, aggressor);
    e.total = e.volume.total();  // the heap catches up when this entry reaches its root
    return;
  }
  if (entries_.size() < max_prices_) {
    id = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back({});
    heap_.push_back(id);
    // entries_ and heap_ grow together, so the new id is also its heap position.
    entries_[id].heap_pos = id;
  } else {
    // The least traded price makes room. A root whose total grew since it was placed may not
    // be the least any more: place it again by its current total until the root is current.
    while (entries_[heap_[0]].heap_total != entries_[heap_[0]].total) {
      // Example: a root placed at 100 but now at 500 sinks below a child at 300, which is evicted
      // if its own total is still 300.
      entries_[heap_[0]].heap_total = entries_[heap_[0]].total;
      sift_down(0);
    }
    id = heap_[0];
    index_.erase(FlatKey{entries_[id].key, 0});
    ++dropped_;
  }
  index_.insert(key, id);
  Entry& e = entries_[id];
  e.key = price_key;
  e.volume = PriceVolume{};
  e.volume.add(size, aggressor);
  e.total = e.heap_total = e.volume.total();
  // A new last leaf can only rise and a reused root can only sink, so one of these two calls
  // changes nothing.
  sift_up(e.heap_pos);
  sift_down(entries_[id].heap_pos);
}

const PriceVolume* VolumeAtPrice::find(std::int64_t price_key) const noexcept {
  const std::uint32_t id = index_.find(FlatKey{price_key, 0});
  return id == FlatIndex::kNone ? nullptr : &entries_[id].volume;
}

PriceVolume VolumeAtPrice::at(double price) const noexcept {
  if (!std::isfinite(price)) return {};
  const PriceVolume* v = find(book::price_key(price));
  return v != nullptr ? *v : PriceVolume{};
}

void VolumeAtPrice::clear() noexcept {
  entries_.clear();
  heap_.clear();
  index_.clear();
  session_ = {};
  dropped_ = 0;
}

void VolumeAtPrice::place(std::size_t pos, std::uint32_t id) noexcept {
  heap_[pos] = id;
  entries_[id].heap_pos = static_cast<std::uint32_t>(pos);
}

void VolumeAtPrice::sift_up(std::size_t pos) noexcept {
  const std::uint32_t id = heap_[pos];
  const std::int64_t total = entries_[id].heap_total;
  while (pos > 0) {
    const std::size_t parent = (pos - 1) / 2;
    if (entries_[heap_[parent]].heap_total <= total) break;
    place(pos, heap_[parent]);
    pos = parent;
  }
  place(pos, id);
}

void VolumeAtPrice::sift_down(std::size_t pos) noexcept {
  const std::uint32_t id = heap_[pos];
  const std::int64_t total = entries_[id].heap_total;
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t child = 2 * pos + 1;
    if (child >= n) break;
    // The smaller child moves up, otherwise it would end up below its larger sibling.
    if (child + 1 < n &&
        entries_[heap_[child + 1]].heap_total < entries_[heap_[child]].heap_total) {
      ++child;
    }
    if (entries_[heap_[child]].heap_total >= total) break;
    place(pos, heap_[child]);
    pos = child;
  }
  place(pos, id);
}

}  // namespace depthscope::core
