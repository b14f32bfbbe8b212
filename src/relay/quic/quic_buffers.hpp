// The receive side of one QUIC connection, free of the QUIC library so that its limits can be
// tested and fuzzed on their own: the bytes of the peer's streams as the library hands them over
// (in order, at their offsets, then FIN or a reset), and the datagrams waiting to be taken.
//
// Flow control cannot deadlock: every byte a stream receives is credited back to the peer as it
// arrives (connection and stream credit), because from then on it sits in our own bounded
// buffers instead of the peer's window. A stream that would hold more unread bytes than its
// limit, or push all streams past the connection's limit, is refused instead: its bytes are
// dropped, the peer is asked to stop sending (STOP_SENDING), and the connection credit is
// returned all the same. Bytes of a stream nobody reads any more are dropped as they arrive and
// credited likewise. The connection window then only bounds the bytes in flight, and no stream
// (nor the control stream, drained after its exchange) can hold another one back.
//
// Thread rules: none of its own; the transport uses it from the connection's strand.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace depthscope::quic_buffers {

// How much the streams of one connection may hold unread.
struct Limits {
  // One stream: a relay envelope's 4-byte length and the largest payload the client accepts.
  std::size_t stream_bytes = 1'000'004;
  // All streams of the connection together.
  std::size_t total_bytes = 16u << 20;
};

// What the transport owes the peer after a stream event: credit to give back (MAX_DATA and the
// stream's MAX_STREAM_DATA), and whether to ask the peer to stop sending on the stream.
struct Credit {
  std::uint64_t connection = 0;
  std::uint64_t stream = 0;
  bool stop_sending = false;
};

// The unread bytes of all streams of one connection, against the limits.
class Budget {
 public:
  explicit Budget(Limits limits = {}) : limits_(limits) {}
  const Limits& limits() const { return limits_; }
  std::size_t used() const { return used_; }

 private:
  friend class StreamReceive;
  Limits limits_;
  std::size_t used_ = 0;
};

// The receive side of one stream.
class StreamReceive {
 public:
  // Bytes at `offset` (FIN after them when `fin`). The QUIC library hands a stream's bytes over
  // in order; bytes at any other offset, or after the FIN, are a fault of the peer's and refuse
  // the stream. Every byte handed in is credited to the connection, here or never.
  Credit on_data(Budget& budget, std::uint64_t offset, std::span<const std::uint8_t> data,
                 bool fin);
  // The peer reset the stream: what it held is dropped.
  void on_reset(Budget& budget, std::uint64_t code);
  // The application stops reading: what the stream holds is dropped and later bytes are dropped
  // as they come. stop_sending is set when the peer should be told (it has more to send).
  Credit stop(Budget& budget);
  // The application has no use for the stream's input but keeps the stream (a control stream
  // after its exchange): held and later bytes are dropped and credited, and the peer may go on
  // writing (stream credit returned too).
  void discard(Budget& budget);

  // Copies up to out.size() held bytes into `out`, in order; the number copied.
  std::size_t read(Budget& budget, std::span<std::uint8_t> out);

  std::size_t available() const { return buf_.size() - pos_; }
  std::uint64_t received() const { return received_; }  // the next offset expected
  bool fin() const { return fin_; }                     // every byte of the stream arrived
  bool was_reset() const { return reset_; }
  std::uint64_t reset_code() const { return reset_code_; }
  bool refused() const { return refused_; }
  bool stopped() const { return stopped_; }
  bool discarding() const { return discard_; }
  // Nothing arriving is kept any more (stopped, refused, reset or discarding).
  bool dropping() const { return stopped_ || refused_ || reset_ || discard_; }

 private:
  void drop(Budget& budget);

  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;  // the first unread byte in buf_
  std::uint64_t received_ = 0;
  std::uint64_t reset_code_ = 0;
  bool fin_ = false;
  bool reset_ = false;
  bool refused_ = false;
  bool stopped_ = false;
  bool discard_ = false;
};

// Datagrams waiting to be taken: a ring of buffers that keep their capacity, so that steady
// state allocates nothing. Beyond either bound the oldest are dropped (counted), so that a peer
// that sends faster than the application takes cannot grow memory without limit; a datagram
// larger than the byte bound is dropped at once.
class DatagramQueue {
 public:
  static constexpr std::size_t kMaxCount = 4096;
  static constexpr std::size_t kMaxBytes = 8u << 20;

  explicit DatagramQueue(std::size_t max_count = kMaxCount, std::size_t max_bytes = kMaxBytes)
      : ring_(std::max<std::size_t>(max_count, 1)), max_bytes_(max_bytes) {}

  // Queues a copy of `data` (std::bad_alloc when memory runs out).
  void push(std::span<const std::uint8_t> data) {
    if (data.size() > max_bytes_) {
      ++dropped_;
      return;
    }
    while (count_ > 0 && (count_ >= ring_.size() || bytes_ + data.size() > max_bytes_)) {
      bytes_ -= ring_[head_].size();
      head_ = (head_ + 1) % ring_.size();
      --count_;
      ++dropped_;
    }
    std::vector<std::uint8_t>& slot = ring_[(head_ + count_) % ring_.size()];
    if (slot.capacity() < data.size()) slot.reserve(std::max(data.size(), kSlotReserve));
    slot.assign(data.begin(), data.end());
    ++count_;
    bytes_ += data.size();
  }

  // The oldest datagram, taken; nothing when none is queued. The bytes stay valid until the
  // next take or clear.
  std::optional<std::span<const std::uint8_t>> take() {
    if (count_ == 0) return std::nullopt;
    std::vector<std::uint8_t>& slot = ring_[head_];
    std::swap(taken_, slot);
    if (slot.capacity() > kKeptCapacity) std::vector<std::uint8_t>().swap(slot);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    bytes_ -= taken_.size();
    return std::span<const std::uint8_t>(taken_);
  }

  void clear() {
    head_ = 0;
    count_ = 0;
    bytes_ = 0;
  }

  // At or above half of either bound: the transport stops reading the socket here (unless a
  // stream is awaited), so that a peer that outpaces the application is slowed by its own
  // congestion control rather than having datagrams dropped. Never while empty: with bounds so
  // small that half of one is zero, the reader would wait for a take that cannot come.
  bool above_pause_mark() const {
    return count_ > 0 && (count_ >= ring_.size() / 2 || bytes_ >= max_bytes_ / 2);
  }

  std::size_t count() const { return count_; }
  std::size_t bytes() const { return bytes_; }
  std::uint64_t dropped() const { return dropped_; }
  std::size_t max_count() const { return ring_.size(); }
  std::size_t max_bytes() const { return max_bytes_; }

 private:
  // A slot keeps its buffer for the next datagram up to this capacity (so the retained memory
  // stays within a few MiB whatever sizes the peer sends), and reserves at least this much when
  // it must grow (envelopes vary a little in size).
  static constexpr std::size_t kKeptCapacity = 2048;
  static constexpr std::size_t kSlotReserve = 256;

  std::vector<std::vector<std::uint8_t>> ring_;
  std::size_t max_bytes_;
  std::size_t head_ = 0;  // ring index of the oldest queued datagram
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::vector<std::uint8_t> taken_;
  std::uint64_t dropped_ = 0;
};

}  // namespace depthscope::quic_buffers
