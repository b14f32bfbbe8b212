#include "relay/quic/quic_streams.hpp"

#include <algorithm>
#include <utility>

namespace depthscope::quic_transport {

std::span<const std::uint8_t> StreamState::unsent() const {
  for (const auto& c : chunks) {
    const std::uint64_t end = c.offset + c.data.size();
    if (send_written >= c.offset && send_written < end) {
      return std::span<const std::uint8_t>(c.data.data() + (send_written - c.offset),
                                           static_cast<std::size_t>(end - send_written));
    }
  }
  return {};
}

std::shared_ptr<StreamState> StreamTable::add_local(std::int64_t id) {
  auto st = std::make_shared<StreamState>();
  st->id = id;
  st->local = true;
  st->bidi = true;
  streams_[id] = st;
  return st;
}

std::shared_ptr<StreamState> StreamTable::take_uni() {
  if (uni_queue_.empty()) return nullptr;
  std::shared_ptr<StreamState> st = std::move(uni_queue_.front());
  uni_queue_.pop_front();
  return st;
}

void StreamTable::queue_send(const std::shared_ptr<StreamState>& st) {
  if (std::find(send_queue_.begin(), send_queue_.end(), st) == send_queue_.end()) {
    send_queue_.push_back(st);
  }
}

void StreamTable::prune_send_queue() {
  std::erase_if(send_queue_, [](const std::shared_ptr<StreamState>& s) {
    return !s->has_unsent() || s->quic_closed;
  });
}

void StreamTable::shut_down_pending() {
  for (const std::int64_t id : rejected_bidi_) {
    (void)ngtcp2_conn_shutdown_stream(conn_, id, 0);
  }
  rejected_bidi_.clear();
  for (const std::int64_t id : refused_streams_) {
    (void)ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
  }
  refused_streams_.clear();
}

void StreamTable::on_connection_closed() {
  closed_ = true;
  send_queue_.clear();
}

void StreamTable::wake_all() {
  for (auto& [id, st] : streams_) {
    st->reader.wake();
    st->writer.wake();
  }
}

// Credit for bytes that arrived (called from ngtcp2's stream callback, so the STOP_SENDING of a
// refused stream waits for the next write). The frames go out with the write that follows the
// packets being read.
void StreamTable::give_credit(StreamState& st, const quic_buffers::Credit& credit) {
  if (closed_) return;
  if (credit.connection > 0) ngtcp2_conn_extend_max_offset(conn_, credit.connection);
  if (credit.stream > 0 && !st.quic_closed) {
    (void)ngtcp2_conn_extend_max_stream_offset(conn_, st.id, credit.stream);
  }
  if (credit.stop_sending && !st.quic_closed) refused_streams_.push_back(st.id);
}

bool StreamTable::stop_reading(StreamState& st, std::uint64_t code) {
  if (st.rx.stopped()) return false;
  // The bytes it held were credited as they arrived; only the peer's rest is refused.
  const quic_buffers::Credit credit = st.rx.stop(budget_);
  st.reader.wake();
  if (closed_) return false;
  if (credit.stop_sending && !st.quic_closed) {
    (void)ngtcp2_conn_shutdown_stream_read(conn_, st.id, code);
  }
  return true;
}

bool StreamTable::release(const std::shared_ptr<StreamState>& st) {
  if (st->released) return false;
  const bool stopped = stop_reading(*st, 0);
  st->released = true;
  const bool retired = maybe_retire(*st);
  return stopped || retired;
}

bool StreamTable::maybe_retire(StreamState& st) {
  // The peer is done with a stream once its FIN or RESET_STREAM has arrived (ngtcp2 0.12 does
  // not report the close of a finished peer-opened unidirectional stream, so its close callback
  // cannot be the only signal).
  //
  // A peer-opened stream the application has let go of is retired at once, without waiting for
  // its FIN: once we have stopped reading, ngtcp2 drops a FIN that arrives late (retransmitted
  // after a loss) without telling us, and a stream that waited for it would hold one of the
  // peer's stream credits forever. Bytes that still arrive for a retired stream find no entry
  // and have their connection credit given back (on_data).
  const bool peer_done = st.quic_closed || st.rx.fin() || st.rx.was_reset() || !st.local;
  if (st.retired || !peer_done || !st.released) return false;
  st.retired = true;
  bool flush = false;
  if (!st.local && !closed_) {
    // The peer may open one more stream of this kind.
    if (st.bidi) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
    flush = true;
  }
  streams_.erase(st.id);  // may destroy `st`
  return flush;
}

int StreamTable::on_open(std::int64_t id, bool& queued) {
  try {
    auto st = std::make_shared<StreamState>();
    st->id = id;
    st->local = false;
    st->bidi = ngtcp2_is_bidi_stream(id) != 0;
    streams_[id] = st;
    if (st->bidi) {
      (void)st->rx.stop(budget_);
      st->released = true;
      rejected_bidi_.push_back(id);
    } else {
      uni_queue_.push_back(std::move(st));
      queued = true;
    }
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int StreamTable::on_data(std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                         std::span<const std::uint8_t> data, bool& flush) {
  StreamState* st = find(id);
  if (st == nullptr) {
    // A stream already retired: nobody will read these bytes, so their credit goes back at once.
    if (!data.empty()) ngtcp2_conn_extend_max_offset(conn_, data.size());
    return 0;
  }
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  quic_buffers::Credit credit;
  try {
    credit = st->rx.on_data(budget_, offset, data, fin);
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  give_credit(*st, credit);
  st->reader.wake();
  if (fin) flush = maybe_retire(*st);
  return 0;
}

bool StreamTable::on_close(std::int64_t id) {
  StreamState* st = find(id);
  if (st == nullptr) return false;
  st->quic_closed = true;
  if (st->has_unsent()) st->write_error = "stream closed before all bytes were sent";
  st->reader.wake();
  st->writer.wake();
  return maybe_retire(*st);
}

bool StreamTable::on_reset(std::int64_t id, std::uint64_t code) {
  StreamState* st = find(id);
  if (st == nullptr) return false;
  st->rx.on_reset(budget_, code);
  st->reader.wake();
  return maybe_retire(*st);
}

void StreamTable::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  StreamState* st = find(id);
  if (st == nullptr) return;
  st->send_acked = std::max(st->send_acked, offset + len);
  while (!st->chunks.empty() &&
         st->chunks.front().offset + st->chunks.front().data.size() <= st->send_acked) {
    st->chunks.pop_front();
  }
}

}  // namespace depthscope::quic_transport
