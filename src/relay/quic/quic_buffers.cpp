/*
 * Keeps a stream's unread bytes in one vector with a read position, and counts them in a budget
 * shared by the connection's streams. Arriving bytes raise that count, while reading or dropping
 * lowers it, so each call for a stream must get the same budget. Once a stream is dropping, it
 * stores nothing more, but its offset still advances with in-order data.
 */
#include "relay/quic/quic_buffers.hpp"

namespace depthscope::quic_buffers {

namespace {

// A drained buffer keeps up to this much capacity for the stream's next bytes.
constexpr std::size_t kKeptStreamCapacity = 64 * 1024;

}  // namespace

Credit StreamReceive::on_data(Budget& budget, std::uint64_t offset,
                              std::span<const std::uint8_t> data, bool fin) {
  Credit credit;
  credit.connection = data.size();
  if (offset != received_ || (fin_ && !data.empty())) {
    // Not what the library hands over; nothing of the stream can be trusted any more.
    if (!dropping()) {
      drop(budget);
      refused_ = true;
      credit.stop_sending = !fin_;
    }
    return credit;
  }
  received_ += data.size();
  if (fin) fin_ = true;
  if (dropping()) {
    // Only a discarding stream gets its window back; a stopped, refused or reset one earns
    // connection credit alone.
    if (discard_ && !fin_) credit.stream = data.size();
    return credit;
  }
  const std::size_t n = data.size();
  // Exactly reaching a limit is allowed: with 1,000,000 bytes unread and the default stream limit,
  // 4 more fit and 5 refuse the stream.
  if (available() + n > budget.limits_.stream_bytes ||
      budget.used_ + n > budget.limits_.total_bytes) {
    drop(budget);
    refused_ = true;
    credit.stop_sending = !fin_;
    return credit;
  }
  if (n > 0) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    budget.used_ += n;
  }
  if (!fin_) credit.stream = n;
  return credit;
}

void StreamReceive::on_reset(Budget& budget, std::uint64_t code) {
  if (reset_) return;
  drop(budget);
  reset_ = true;
  reset_code_ = code;
}

Credit StreamReceive::stop(Budget& budget) {
  Credit credit;
  if (stopped_) return credit;
  // Worked out before stopped_ is set; a refused stream already asked when it was refused.
  credit.stop_sending = !fin_ && !reset_ && !refused_;
  drop(budget);
  stopped_ = true;
  return credit;
}

void StreamReceive::discard(Budget& budget) {
  drop(budget);
  discard_ = true;
}

std::size_t StreamReceive::read(Budget& budget, std::span<std::uint8_t> out) {
  const std::size_t n = std::min(available(), out.size());
  if (n == 0) return 0;
  std::memcpy(out.data(), buf_.data() + pos_, n);
  pos_ += n;
  budget.used_ -= n;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
    if (buf_.capacity() > kKeptStreamCapacity) std::vector<std::uint8_t>().swap(buf_);
  } else if (pos_ > kKeptStreamCapacity && pos_ * 2 > buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return n;
}

void StreamReceive::drop(Budget& budget) {
  // Must precede the swap, which makes available() zero; a repeated drop therefore subtracts
  // nothing.
  budget.used_ -= available();
  std::vector<std::uint8_t>().swap(buf_);
  pos_ = 0;
}

}  // namespace depthscope::quic_buffers
