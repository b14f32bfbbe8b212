// The driver of one client QUIC connection: the ngtcp2 connection with its callbacks, the
// packets read and written through the UDP port, and the one timer that follows the
// connection's expiry. It owns the parts the connection is made of (the TLS session, the UDP
// port, the stream table, the datagrams waiting to be taken) and wakes the tasks that wait on
// them. Private to the QUIC transport.
//
// Thread rules: everything runs on the connection's strand; ngtcp2's callbacks are static
// functions (quic_driver.cpp) that forward to the on_* members here.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "relay/quic/quic_buffers.hpp"
#include "relay/quic/quic_streams.hpp"
#include "relay/quic/quic_tls.hpp"
#include "relay/quic/quic_transport.hpp"
#include "relay/quic/quic_udp.hpp"
#include "relay/quic/quic_waiter.hpp"

namespace depthscope::quic_transport {

// What arrived for the application and waits to be taken (datagrams here, peer-opened streams
// in the stream table), with the tasks to wake once per batch of packets.
struct Arrivals {
  quic_buffers::DatagramQueue datagrams;
  bool pending = false;  // datagrams or peer streams queued since the last notification
  std::function<void()> notify;
  Waiter datagram_waiter;
  Waiter uni_waiter;
  Waiter room_waiter;  // the reader, paused while the datagram queue is past its pause mark
};

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  enum class State { Handshaking, Open, Closed };
  using Clock = std::chrono::steady_clock;

  Impl(boost::asio::any_io_executor executor, ClientConfig cfg);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Opens the socket, sets up TLS and the QUIC connection, starts the read and timer loops and
  // sends the Initial packet; the reason when any of it fails.
  core::Result<void> start(const boost::asio::ip::udp::endpoint& remote, std::string name);

  // The socket is not read while the datagram queue is past its pause mark, unless a stream
  // read waits for bytes: datagrams are then read on (and the oldest dropped once the queue is
  // full), since the stream's rest may be behind them.
  bool reading_paused() const { return stream_waits == 0 && arrivals.datagrams.above_pause_mark(); }

  // Takes the oldest queued datagram, and lets a paused reader go on once the queue is below its
  // pause mark.
  std::optional<std::span<const std::uint8_t>> take_datagram() {
    auto d = arrivals.datagrams.take();
    if (d && !arrivals.datagrams.above_pause_mark()) arrivals.room_waiter.wake();
    return d;
  }

  // Counts a stream read that waits for bytes while it waits.
  struct StreamWait {
    Impl& c;
    explicit StreamWait(Impl& conn) : c(conn) {
      if (c.stream_waits++ == 0) c.arrivals.room_waiter.wake();
    }
    ~StreamWait() { --c.stream_waits; }
    StreamWait(const StreamWait&) = delete;
    StreamWait& operator=(const StreamWait&) = delete;
  };

  // Writes what is due (the streams' bytes first), then sets the timer.
  void write_pending();
  // Closes with an application error code and reason (CONNECTION_CLOSE sent at once).
  void close_app(std::uint64_t code, std::string_view reason);
  // Ends the connection with `reason`, sending a CONNECTION_CLOSE with `ccerr` when given.
  void terminate(std::string reason, const ngtcp2_connection_close_error* ccerr);

  // The application lets go of a stream, or stops reading it.
  void release(const std::shared_ptr<StreamState>& st);
  void stop_reading(StreamState& st, std::uint64_t code);

  // ngtcp2 callbacks (called from inside ngtcp2_conn_* on this connection's strand).
  int on_stream_open(std::int64_t id);
  int on_stream_data(std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                     const std::uint8_t* data, std::size_t len);
  int on_stream_close(std::int64_t id);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_datagram(const std::uint8_t* data, std::size_t len);
  int on_handshake_completed();

  boost::asio::any_io_executor ex;
  ClientConfig config;
  UdpPort udp;
  TlsSession tls;
  ngtcp2_conn* conn = nullptr;
  StreamTable streams;
  Arrivals arrivals;

  boost::asio::steady_timer timer;  // the connection's expiry (loss detection, ACK delay, idle)
  // What the timer waits for: never later than the connection's expiry (see arm_timer). The
  // timer starts at the epoch, so the first wait ends at once and sets it.
  Clock::time_point armed = Clock::time_point::min();

  State state = State::Handshaking;
  std::string close_reason;
  bool stateless_reset = false;
  bool flush_posted = false;
  // Stream reads waiting for bytes: while one waits, the socket is read whatever the datagram
  // queue holds (the stream's rest comes through the same socket).
  std::size_t stream_waits = 0;

  Waiter handshake_waiter;
  Waiter bidi_waiter;

 private:
  core::Result<void> setup_quic();

  static boost::asio::awaitable<void> read_loop(std::shared_ptr<Impl> self);
  static boost::asio::awaitable<void> timer_loop(std::shared_ptr<Impl> self);

  // Wakes the waits for datagrams and streams and rings the arrival hook after a batch of
  // packets queued something.
  void notify_arrivals() {
    if (!arrivals.pending) return;
    arrivals.pending = false;
    arrivals.datagram_waiter.wake();
    arrivals.uni_waiter.wake();
    if (arrivals.notify) arrivals.notify();
  }

  bool on_readable();
  void on_expiry();
  bool write_packets();
  void schedule_flush();
  void arm_timer();

  void handle_error(int rv);
  void wake_all();
  std::string peer_close_text();
};

struct Stream::Impl {
  Impl(std::shared_ptr<Connection::Impl> c, std::shared_ptr<StreamState> s)
      : conn(std::move(c)), st(std::move(s)) {}
  ~Impl() {
    try {
      conn->release(st);
    } catch (...) {
      // Releasing only updates counters and queues a flush; nothing to report.
    }
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::shared_ptr<Connection::Impl> conn;
  std::shared_ptr<StreamState> st;
};

}  // namespace depthscope::quic_transport
