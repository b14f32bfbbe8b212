// One client QUIC connection to the relay, on ngtcp2 with GnuTLS, driven from the Asio runtime:
// one UDP socket read in batches (recvmmsg), one timer that follows the connection's expiry, no
// extra thread. ngtcp2 and GnuTLS stay inside the transport's own .cpp files (the TLS session,
// the UDP port, the stream table and the driver that owns them).
//
// Thread rules: a Connection and its Streams are used from one task on one strand (the executor
// the connection was made on). At most one wait per kind may be in flight at a time (one
// next_datagram, one accept_uni_stream, one read per stream); every wait may be cancelled
// (awaitable `||`) without losing data: datagrams and peer-opened streams that arrive while
// nobody waits are queued (bounded) and handed out by the next wait. While the datagram queue is
// half full the socket is not read, so a relay that outpaces the task is slowed by its own
// congestion control rather than having datagrams dropped here; but while a stream read waits
// for bytes the socket is read on (its rest may be behind the datagrams), and datagrams beyond
// the queue's bound are dropped. Stream bytes are credited back to the peer as they arrive in
// the stream's bounded buffer (quic_buffers.hpp), so no stream waits for another to be read.
//
// A reader that takes everything in one place uses the non-waiting calls instead (take_datagram,
// take_uni_stream, close_reason) and parks on its own event, which on_arrival rings: then a
// burst of datagrams costs one wake-up and no allocation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "relay/quic/quic_close.hpp"
#include "relay/tls.hpp"

namespace depthscope::quic_transport {

// Client settings. The defaults are what a relay relies on from a mainstream QUIC stack.
struct ClientConfig {
  std::string alpn = "brindlebay-l2";  // the only application protocol offered
  std::chrono::milliseconds idle_timeout{30000};
  std::uint64_t max_datagram_frame_size = 65535;  // datagrams accepted up to this size
  std::uint64_t max_streams_uni = 100;            // peer-opened streams at once, replenished
  std::uint64_t max_streams_bidi = 100;
  std::uint64_t stream_window = 1'250'000;      // receive window per stream, bytes
  std::uint64_t connection_window = 2'500'000;  // receive window of the connection, bytes
  // Unread bytes one stream may hold (default: a relay envelope's 4-byte length and the largest
  // payload the client accepts), and all streams together. Bytes are credited back to the peer
  // as they arrive within these; a stream that would exceed either is refused (STOP_SENDING).
  std::size_t stream_buffer_limit = 1'000'004;
  std::size_t receive_buffer_limit = 16u << 20;
  // Longest time the handshake may take.
  std::chrono::milliseconds handshake_timeout{10000};
  // A PING after this much quiet while connected (0: none), well inside the idle timeout.
  std::chrono::milliseconds keep_alive{10000};
  // Ack-eliciting packets received before an ACK goes out at once. Fewer are acknowledged when
  // the ACK delay has passed (an eighth of the smoothed RTT, at most the advertised 25 ms), and
  // a packet that arrives out of order (a loss) is acknowledged at once, so the relay's loss
  // detection and congestion control keep working. Under a flood an ACK every second packet
  // (the library's default) costs the relay about as much as the data it sends: each ACK is a
  // packet to read, decrypt and re-arm timers for, and the relay sends correspondingly less.
  // QUIC recommends an ACK every second packet but allows fewer, as high-rate receivers do.
  // The threshold only decides when a packet carrying nothing but an ACK is due: credit
  // (MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS) and STOP_SENDING go out in the write that follows
  // the read or the drop that made them due. A local setting of the receiver, not a transport
  // parameter: the relay sees only fewer, larger ACK frames.
  std::size_t ack_threshold = 16;
  // Extra trusted authorities besides the system store, which is always trusted: `ca_bundle`,
  // already read (the relay CA bundle, read once per feed task), or else the PEM file
  // `ca_file`, read at each connection with the same checks (a file that cannot be used is an
  // error). Neither: the system store alone. Verification cannot be switched off.
  std::shared_ptr<const tls::CaBundle> ca_bundle;
  std::optional<std::string> ca_file;
};

class Connection;

// One stream: the bidirectional control stream the client opened, or a unidirectional stream
// the peer opened (then write_all fails).
class Stream {
 public:
  struct Impl;
  explicit Stream(std::shared_ptr<Impl> impl);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  // Dropping a stream that was not read to its end stops it (STOP_SENDING) and drops its unread
  // bytes.
  ~Stream();

  // The stream id (for logs and tests).
  std::int64_t id() const;

  // Writes all bytes (flow control permitting); with `fin` the write side is then closed.
  boost::asio::awaitable<core::Result<void>> write_all(std::span<const std::uint8_t> data,
                                                       bool fin = false);

  // Reads exactly out.size() bytes. Fails with a text when the stream ends first ("stream
  // ended after N of M bytes"), is reset by the peer, or the connection goes.
  boost::asio::awaitable<core::Result<void>> read_exact(std::span<std::uint8_t> out);

  // Reads what is available, at least one byte, at most out.size(); 0 at the end of the stream.
  boost::asio::awaitable<core::Result<std::size_t>> read_some(std::span<std::uint8_t> out);

  // Stops reading now: STOP_SENDING with `app_error_code`, unread bytes dropped.
  void stop(std::uint64_t app_error_code = 0) noexcept;

  // Keeps the stream (its write side stays usable) but drops what it holds and whatever still
  // arrives, crediting it to the peer, which may go on writing; reads fail from now on.
  void discard_input() noexcept;

 private:
  std::shared_ptr<Impl> impl_;
};

class Connection {
 public:
  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  // Dropping an open connection closes it with application error code 1 and the reason
  // "connection dropped" (CONNECTION_CLOSE sent at once, no answer waited for).
  ~Connection();

  // The peer's address as connected to ("127.0.0.1:4433", "[::1]:4433").
  std::string peer_text() const;

  // Opens a bidirectional stream.
  boost::asio::awaitable<core::Result<Stream>> open_bidi_stream();

  // The next datagram the peer sent. Fails (with the connection's close reason) once the
  // connection is closed or lost.
  boost::asio::awaitable<core::Result<std::vector<std::uint8_t>>> next_datagram();

  // A datagram already queued, taken without waiting; nothing when none is queued. The bytes
  // stay valid until the next datagram is taken (here or by next_datagram) or the connection is
  // destroyed; the connection reuses their buffer, so taking datagrams this way allocates nothing.
  std::optional<std::span<const std::uint8_t>> take_datagram();

  // The next unidirectional stream the peer opened. Fails like next_datagram.
  boost::asio::awaitable<core::Result<Stream>> accept_uni_stream();

  // A peer-opened stream already queued, taken without waiting; nothing when none is queued.
  std::optional<Stream> take_uni_stream();

  // Nothing while the connection is open; once it is closed or lost, the reason (the text that
  // next_datagram and accept_uni_stream fail with once nothing is queued).
  std::optional<std::string> close_reason() const;

  // Has `notify` called on the connection's strand after datagrams or peer-opened streams were
  // queued (once per batch of packets read, not per datagram) and when the connection closes;
  // an empty function stops the calls. `notify` must not call into the connection.
  void on_arrival(std::function<void()> notify);

  // Closes with an application error code and reason (CONNECTION_CLOSE sent at once); later
  // operations fail.
  void close(std::uint64_t app_error_code, std::string_view reason) noexcept;

 private:
  std::shared_ptr<Impl> impl_;
};

// Binds a UDP socket to the unspecified address of `remote`'s family (0.0.0.0:0 or [::]:0),
// performs the QUIC + TLS 1.3 handshake with `server_name` (sent as SNI unless it is an IP
// address; the certificate must be valid for it) and returns the connection, or the reason the
// handshake failed (GnuTLS's or ngtcp2's text). Cancellable: a cancelled connect sends nothing
// more and drops the socket.
boost::asio::awaitable<core::Result<Connection>> connect(boost::asio::ip::udp::endpoint remote,
                                                         std::string server_name,
                                                         ClientConfig config = {});

}  // namespace depthscope::quic_transport
