// The relay protocol of one simulated QUIC connection, on top of the endpoint's server
// connection (quic_endpoint.hpp): the control stream's auth and subscribe lines and their
// answers, the synthetic market's envelopes as datagrams or unidirectional streams, the faults
// the QuicScript asks for (bad and oversized envelopes, held stream tails, floods, loss,
// closes), and the pump that produces what is due while the connection's queue has room.
//
// Thread rules: runs on the endpoint's strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "market.hpp"
#include "quic_endpoint.hpp"
#include "relay/wire/l2_codec.hpp"

namespace depthscope::relay_sim {

class RelayConn final : public ServerConn {
 public:
  RelayConn(QuicServer::Impl& server, std::uint64_t id) : ServerConn(server, id) {}

 private:
  enum class Phase { Auth, Subscribe, Streaming, Refused };

  struct Item {
    QuicPath path = QuicPath::Datagram;
    std::vector<std::uint8_t> bytes;  // a stream's whole content (length prefix included)
    const char* kind = "datagram";
    bool group = false;         // opened together with the group items right behind it
    std::size_t held_tail = 0;  // bytes at the end held back (HeldStreamTail)
    std::uint64_t flood = 0;
    std::chrono::milliseconds hold{0};
  };
  enum class Source { None, Control, Stream, Datagram };
  // The streams being written, a packet's worth each in turn: one at a time, except for a group
  // of concurrent streams, which are opened and written side by side.
  struct Writing {
    std::int64_t id = -1;
    std::size_t off = 0;
    bool blocked = false;  // by the stream's flow control, in this flush
  };
  // A stream whose last bytes wait (HeldStreamTail): they go once `flood` datagrams have been
  // sent and then `until` has passed.
  struct Held {
    std::int64_t id = -1;
    std::size_t tail = 0;
    std::uint64_t flood = 0;
    std::chrono::milliseconds hold{0};
    std::optional<std::chrono::steady_clock::time_point> until;
  };

  void handshake_completed(const ngtcp2_transport_params* remote) override;
  int stream_data(std::int64_t stream_id, const std::uint8_t* data, std::size_t len) override;
  void stream_closed(std::int64_t stream_id) override;
  void packets_read() override;
  void write_due() override { flush(); }
  void on_app_timer() override;

  void handle_line(std::string line);
  void flush();
  void pump();
  bool apply_faults();
  void enqueue_envelope(l2_types::L2Message message, std::optional<QuicPath> forced);
  void enqueue(Item item);
  Writing* next_writing();
  bool open_streams();
  bool tail_released() const;
  bool flooding_past_held() const;

  Phase phase_ = Phase::Auth;
  bool datagrams_ok_ = false;
  bool line_too_long_ = false;

  // Control stream: the client's first bidirectional stream.
  std::int64_t ctl_id_ = -1;
  std::string line_;
  std::size_t lines_seen_ = 0;
  std::deque<std::string> ctl_out_;  // never modified once queued: ngtcp2 keeps pointers
  std::size_t ctl_idx_ = 0;
  std::size_t ctl_off_ = 0;
  bool ctl_fin_ = false;
  bool ctl_done_ = false;

  // Data.
  QuicScript script_;
  std::optional<SyntheticMarket> market_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t seq_ = 1;
  std::uint64_t sent_ = 0;
  std::optional<std::pair<std::uint64_t, std::string>> close_pending_;
  std::deque<Item> outbox_;
  std::size_t outbox_bytes_ = 0;
  std::map<std::int64_t, std::vector<std::uint8_t>> streams_;  // until the client acknowledged
  std::size_t stream_bytes_ = 0;
  std::vector<Writing> writing_;
  std::size_t next_writing_ = 0;
  std::optional<Held> held_;
  std::vector<std::uint8_t> frame_;
};

}  // namespace depthscope::relay_sim
