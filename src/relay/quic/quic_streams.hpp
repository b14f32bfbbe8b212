// The streams of one client QUIC connection as its driver sees them: per-stream state (the
// receive side with its credit, the bytes written and not yet acknowledged) and the table that
// owns them, hands peer-opened streams out, gives credit back and retires finished streams.
// Private to the QUIC transport.
//
// Thread rules: used on the connection's strand only; the on_* calls come from inside ngtcp2's
// callbacks.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/quic/quic_buffers.hpp"
#include "relay/quic/quic_waiter.hpp"

namespace depthscope::quic_transport {

// Bytes written to a stream, kept until the peer has acknowledged them (ngtcp2 retransmits
// from the caller's memory).
struct SendChunk {
  std::uint64_t offset = 0;  // stream offset of data[0]
  std::vector<std::uint8_t> data;
};

// One stream. The application's Stream refers to it; the table holds it until ngtcp2 has closed
// the stream and the application has let go of it.
struct StreamState {
  std::int64_t id = 0;
  bool local = false;  // opened by this endpoint
  bool bidi = false;

  // Receive side: bytes delivered by ngtcp2 and not yet read, credited back as they arrive
  // (quic_buffers).
  quic_buffers::StreamReceive rx;

  // Send side.
  std::deque<SendChunk> chunks;
  std::uint64_t send_total = 0;    // bytes handed to write_all
  std::uint64_t send_written = 0;  // bytes put into packets
  std::uint64_t send_acked = 0;
  bool fin_requested = false;
  bool fin_written = false;
  bool blocked = false;  // stream flow control
  std::optional<std::string> write_error;

  bool quic_closed = false;  // ngtcp2 has closed the stream
  bool released = false;     // the application has dropped its Stream
  bool retired = false;      // removed from the table (and MAX_STREAMS given back)

  Waiter reader;
  Waiter writer;

  bool has_unsent() const {
    return !write_error && (send_written < send_total || (fin_requested && !fin_written));
  }

  // The unsent bytes of the chunk that holds the next byte to write (empty when none).
  std::span<const std::uint8_t> unsent() const;
};

// Every stream of one connection, the unread bytes they hold against the limits, and the frames
// about them that wait for the next write. Calls that return true have made a write due (credit,
// STOP_SENDING, MAX_STREAMS): the driver then schedules a flush.
class StreamTable {
 public:
  explicit StreamTable(quic_buffers::Limits limits) : budget_(limits) {}

  // The connection the table's frames go to.
  void attach(ngtcp2_conn* conn) { conn_ = conn; }

  quic_buffers::Budget& budget() { return budget_; }
  StreamState* find(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // A bidirectional stream this endpoint has just opened.
  std::shared_ptr<StreamState> add_local(std::int64_t id);
  // The oldest peer-opened stream not yet accepted; null when none.
  std::shared_ptr<StreamState> take_uni();
  // Peer streams not yet accepted are not handed out after a close of our own.
  void drop_unaccepted() { uni_queue_.clear(); }

  // Queues a stream with bytes to write (once).
  void queue_send(const std::shared_ptr<StreamState>& st);
  // The streams with bytes to write, in the order they asked.
  const std::vector<std::shared_ptr<StreamState>>& send_queue() const { return send_queue_; }
  // Drops the streams that have written everything (or are closed) from the send queue.
  void prune_send_queue();
  // Shuts down what ngtcp2 would not take from inside its callbacks: refused streams
  // (STOP_SENDING) and peer-opened bidirectional streams (this client serves none).
  void shut_down_pending();

  // The connection is closed or lost: nothing more is sent or credited.
  void on_connection_closed();
  // Wakes every waiting read and write (they then find the connection closed).
  void wake_all();

  // The application stops reading the stream (STOP_SENDING with `code` if the peer has more).
  bool stop_reading(StreamState& st, std::uint64_t code);
  // The application has dropped its Stream.
  bool release(const std::shared_ptr<StreamState>& st);

  // ngtcp2's stream events. on_open sets `queued` when a peer-opened stream waits to be
  // accepted; on_data fails (NGTCP2_ERR_CALLBACK_FAILURE) when memory runs out.
  int on_open(std::int64_t id, bool& queued);
  int on_data(std::uint32_t flags, std::int64_t id, std::uint64_t offset,
              std::span<const std::uint8_t> data, bool& flush);
  bool on_close(std::int64_t id);
  bool on_reset(std::int64_t id, std::uint64_t code);
  void on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);

 private:
  void give_credit(StreamState& st, const quic_buffers::Credit& credit);
  bool maybe_retire(StreamState& st);

  ngtcp2_conn* conn_ = nullptr;
  bool closed_ = false;
  quic_buffers::Budget budget_;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> uni_queue_;    // peer streams not yet accepted
  std::vector<std::shared_ptr<StreamState>> send_queue_;  // streams with bytes to write
  // Streams refused while ngtcp2 was delivering their bytes; STOP_SENDING goes out with the next
  // write (ngtcp2 does not take a stream's shutdown from inside its own callback).
  std::vector<std::int64_t> refused_streams_;
  std::vector<std::int64_t> rejected_bidi_;  // peer-opened bidirectional streams to shut down
};

}  // namespace depthscope::quic_transport
