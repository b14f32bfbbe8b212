// RowList: a positional list (rows at 0..n-1) in which inserting or removing at any position
// moves a bounded number of rows, for the list-reading sides of the Level II book. A broker's
// depth stream inserts and deletes in the middle of its list; in one flat array every such
// operation would move all the rows behind it.
//
// The rows live in chunks of at most kChunkRows, kept in list order. An operation finds its
// chunk by walking the chunks' sizes (a small contiguous array) and then moves rows inside that
// one chunk only. A full chunk splits in two halves; a shrinking chunk merges with a neighbour
// when the two together hold at most half a chunk, so any two neighbouring chunks hold more than
// half a chunk and n rows never take more than 4n/kChunkRows + 1 chunks. Emptied chunks are
// kept for reuse: once a list has reached its working size it stops allocating.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace depthscope::book {

template <typename T>
class RowList {
 public:
  static constexpr std::size_t kChunkRows = 256;

  static_assert(std::is_nothrow_move_assignable_v<T>);

  RowList() = default;
  // A copy holds the same rows in chunks of its own (none kept for reuse).
  RowList(const RowList& other) : sizes_(other.sizes_), size_(other.size_) {
    chunks_.reserve(other.chunks_.size());
    for (const auto& chunk : other.chunks_) chunks_.push_back(std::make_unique<Chunk>(*chunk));
  }
  RowList& operator=(const RowList& other) {
    if (this != &other) {
      RowList copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  RowList(RowList&&) noexcept = default;
  RowList& operator=(RowList&&) noexcept = default;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Rows held in allocated chunks (in use or kept for reuse).
  std::size_t capacity() const noexcept { return (chunks_.size() + spare_.size()) * kChunkRows; }
  std::size_t chunk_count() const noexcept { return chunks_.size(); }

  // Chunk c's rows, in list order (c < chunk_count()).
  const T* chunk_rows(std::size_t c) const noexcept { return chunks_[c]->data(); }
  std::size_t chunk_size(std::size_t c) const noexcept { return sizes_[c]; }

  // Where position p lies: its chunk and its index inside the chunk (p < size()).
  struct Place {
    std::size_t chunk;
    std::size_t index;
  };
  Place locate(std::size_t p) const noexcept {
    std::size_t c = 0;
    while (p >= sizes_[c]) p -= sizes_[c++];
    return {c, p};
  }

  T& operator[](std::size_t p) noexcept {
    const Place at = locate(p);
    return (*chunks_[at.chunk])[at.index];
  }
  const T& operator[](std::size_t p) const noexcept {
    return const_cast<RowList*>(this)->operator[](p);
  }

  // Makes room for a row at position p (p <= size()), moving the rows at p and after it one
  // place on, and returns the new row's slot (holding a moved-from or default T).
  T& insert(std::size_t p) {
    // Everything that may allocate happens before the list changes.
    reserve_chunk_slot();
    if (chunks_.empty()) {
      chunks_.push_back(take_chunk());
      sizes_.push_back(0);
    }
    Place at = p == size_ ? Place{chunks_.size() - 1, sizes_.back()} : locate(p);
    if (sizes_[at.chunk] == kChunkRows) {
      if (at.index == kChunkRows) {
        // Appending to a full last chunk opens a new one, so a list built by appending keeps
        // its chunks full.
        chunks_.push_back(take_chunk());
        sizes_.push_back(0);
        ++at.chunk;
        at.index = 0;
      } else {
        split(at.chunk);
        if (at.index > kChunkRows / 2) {
          ++at.chunk;
          at.index -= kChunkRows / 2;
        }
      }
    }
    Chunk& chunk = *chunks_[at.chunk];
    const std::size_t n = sizes_[at.chunk];
    std::move_backward(chunk.begin() + static_cast<std::ptrdiff_t>(at.index),
                       chunk.begin() + static_cast<std::ptrdiff_t>(n),
                       chunk.begin() + static_cast<std::ptrdiff_t>(n + 1));
    ++sizes_[at.chunk];
    ++size_;
    return chunk[at.index];
  }

  // Removes the row at position p (p < size()), moving the rows after it one place back.
  void erase(std::size_t p) noexcept {
    const Place at = locate(p);
    Chunk& chunk = *chunks_[at.chunk];
    const std::size_t n = sizes_[at.chunk];
    std::move(chunk.begin() + static_cast<std::ptrdiff_t>(at.index + 1),
              chunk.begin() + static_cast<std::ptrdiff_t>(n),
              chunk.begin() + static_cast<std::ptrdiff_t>(at.index));
    chunk[n - 1] = T{};  // gives back what the moved-from row still holds
    --sizes_[at.chunk];
    --size_;
    const std::size_t c = at.chunk;
    if (sizes_[c] == 0) {
      drop(c);
    } else if (c > 0 && sizes_[c - 1] + sizes_[c] <= kChunkRows / 2) {
      merge_into_previous(c);
    } else if (c + 1 < chunks_.size() && sizes_[c] + sizes_[c + 1] <= kChunkRows / 2) {
      merge_into_previous(c + 1);
    }
  }

  // Removes every row and keeps the chunks for reuse.
  void clear() noexcept {
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      std::fill_n(chunks_[c]->begin(), sizes_[c], T{});
      spare_.push_back(std::move(chunks_[c]));
    }
    chunks_.clear();
    sizes_.clear();
    size_ = 0;
  }

 private:
  using Chunk = std::array<T, kChunkRows>;

  // Room in the bookkeeping vectors for one more chunk, and a spare chunk, so that insert's
  // split cannot fail half way.
  void reserve_chunk_slot() {
    if (spare_.empty()) spare_.push_back(std::make_unique<Chunk>());
    const std::size_t want = chunks_.size() + 1;
    if (chunks_.capacity() < want) chunks_.reserve(std::max<std::size_t>(want, chunks_.size() * 2));
    if (sizes_.capacity() < want) sizes_.reserve(chunks_.capacity());
    if (spare_.capacity() < chunks_.capacity() + 1) spare_.reserve(chunks_.capacity() + 1);
  }

  std::unique_ptr<Chunk> take_chunk() noexcept {
    std::unique_ptr<Chunk> chunk = std::move(spare_.back());
    spare_.pop_back();
    return chunk;
  }

  // Moves the upper half of full chunk c into a new chunk right after it.
  void split(std::size_t c) noexcept {
    constexpr std::size_t kHalf = kChunkRows / 2;
    std::unique_ptr<Chunk> upper = take_chunk();
    std::move(chunks_[c]->begin() + kHalf, chunks_[c]->end(), upper->begin());
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(c + 1), std::move(upper));
    sizes_.insert(sizes_.begin() + static_cast<std::ptrdiff_t>(c + 1), kChunkRows - kHalf);
    sizes_[c] = kHalf;
  }

  // Appends chunk c's rows to chunk c - 1 and drops chunk c.
  void merge_into_previous(std::size_t c) noexcept {
    Chunk& to = *chunks_[c - 1];
    Chunk& from = *chunks_[c];
    std::move(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(sizes_[c]),
              to.begin() + static_cast<std::ptrdiff_t>(sizes_[c - 1]));
    std::fill_n(from.begin(), sizes_[c], T{});
    sizes_[c - 1] += sizes_[c];
    drop(c);
  }

  // Removes the (emptied) chunk c from the list and keeps it for reuse. spare_ has room: its
  // capacity exceeds the number of chunks ever in use.
  void drop(std::size_t c) noexcept {
    spare_.push_back(std::move(chunks_[c]));
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(c));
    sizes_.erase(sizes_.begin() + static_cast<std::ptrdiff_t>(c));
  }

  std::vector<std::unique_ptr<Chunk>> chunks_;  // in list order, none empty
  std::vector<std::uint32_t> sizes_;            // rows per chunk, parallel to chunks_
  std::vector<std::unique_ptr<Chunk>> spare_;   // emptied chunks kept for reuse
  std::size_t size_ = 0;
};

}  // namespace depthscope::book
