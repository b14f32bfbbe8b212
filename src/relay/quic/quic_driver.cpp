#include "relay/quic/quic_driver.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <exception>
#include <utility>

namespace depthscope::quic_transport {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// UDP datagrams read per wake-up before the pending packets are written and the other tasks on
// the strand get a turn.
constexpr std::size_t kMaxReadsPerWake = 256;
// Packets written per flush; more are written by a flush posted behind it.
constexpr std::size_t kMaxPacketsPerFlush = 64;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(ts))));
}

ngtcp2_addr ngaddr(const udp::endpoint& ep) {
  return ngtcp2_addr{
      const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data())),
      static_cast<ngtcp2_socklen>(ep.size())};
}

// ---- ngtcp2 callbacks: each forwards to the connection it was registered for ---------------

using ConnImpl = Connection::Impl;

ConnImpl* self_of(void* user_data) { return static_cast<ConnImpl*>(user_data); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* user_data) {
  return self_of(user_data)->on_stream_open(id);
}

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  return self_of(user_data)->on_stream_data(flags, id, offset, data, len);
}

int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data,
                    void*) {
  return self_of(user_data)->on_stream_close(id);
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                    void* user_data, void*) {
  return self_of(user_data)->on_stream_reset(id, code);
}

int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                std::uint64_t len, void* user_data, void*) {
  self_of(user_data)->streams.on_acked(id, offset, len);
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data,
                              void*) {
  if (StreamState* st = self_of(user_data)->streams.find(id)) st->blocked = false;
  return 0;
}

int extend_max_local_streams_bidi_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  self_of(user_data)->bidi_waiter.wake();
  return 0;
}

int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                     void* user_data) {
  return self_of(user_data)->on_datagram(data, len);
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  return self_of(user_data)->on_handshake_completed();
}

int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  self_of(user_data)->stateless_reset = true;
  return 0;
}

}  // namespace

// ---- set-up ----------------------------------------------------------------------------------

Connection::Impl::Impl(asio::any_io_executor executor, ClientConfig cfg)
    : ex(std::move(executor)),
      config(std::move(cfg)),
      udp(ex),
      streams(quic_buffers::Limits{config.stream_buffer_limit, config.receive_buffer_limit}),
      timer(ex) {}

Connection::Impl::~Impl() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
}

core::Result<void> Connection::Impl::start(const udp::endpoint& remote, std::string name) {
  tls.set_server_name(std::move(name));
  if (auto opened = udp.open(remote); !opened) return opened;
  if (auto tls_ready = tls.setup(config); !tls_ready) return tls_ready;
  if (auto quic_ready = setup_quic(); !quic_ready) return quic_ready;

  auto self = shared_from_this();
  asio::co_spawn(ex, read_loop(self), asio::detached);
  asio::co_spawn(ex, timer_loop(self), asio::detached);
  write_pending();  // the Initial packet
  if (state == State::Closed) return core::fail(close_reason);
  return core::ok();
}

core::Result<void> Connection::Impl::setup_quic() {
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.acked_stream_data_offset = acked_stream_data_offset_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi_cb;
  cb.recv_datagram = recv_datagram_cb;
  cb.recv_stateless_reset = recv_stateless_reset_cb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.ack_thresh = std::max<std::size_t>(config.ack_threshold, 1);
  if (config.handshake_timeout.count() > 0) {
    settings.handshake_timeout =
        static_cast<ngtcp2_duration>(config.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  }

  // What a relay relies on from a mainstream QUIC stack (ngtcp2's own defaults let the peer
  // open no streams and send no datagrams).
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config.stream_window;
  params.initial_max_stream_data_bidi_remote = config.stream_window;
  params.initial_max_stream_data_uni = config.stream_window;
  params.initial_max_data = config.connection_window;
  params.initial_max_streams_bidi = config.max_streams_bidi;
  params.initial_max_streams_uni = config.max_streams_uni;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(config.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.max_datagram_frame_size = config.max_datagram_frame_size;

  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  dcid.datalen = 18;
  scid.datalen = 17;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
    return core::fail("cannot make connection IDs");
  }
  ngtcp2_path path{ngaddr(udp.local()), ngaddr(udp.remote()), nullptr};
  const int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                        &settings, &params, nullptr, this);
  if (rv != 0) {
    conn = nullptr;
    return core::fail(std::string("cannot create the QUIC connection: ") + ngtcp2_strerror(rv));
  }
  tls.attach(conn);
  streams.attach(conn);
  ngtcp2_conn_set_tls_native_handle(conn, tls.native());
  // A PING after this much quiet keeps a live but quiet relay's connection open (its answer
  // resets both idle timers); a relay that is gone still ends in the idle timeout.
  if (config.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn, static_cast<ngtcp2_duration>(config.keep_alive.count()) * NGTCP2_MILLISECONDS);
  }
  return core::ok();
}

// ---- driver ----------------------------------------------------------------------------------

asio::awaitable<void> Connection::Impl::read_loop(std::shared_ptr<Impl> self) {
  bool drained = true;  // the last read found the socket empty
  while (self->state != State::Closed) {
    while (self->state != State::Closed && self->reading_paused()) {
      co_await wait_on(self->ex, self->arrivals.room_waiter);
    }
    if (self->state == State::Closed) break;
    if (drained) {
      auto [ec] = co_await self->udp.socket().async_wait(udp::socket::wait_read,
                                                         asio::as_tuple(asio::use_awaitable));
      if (self->state == State::Closed) break;
      if (ec) {
        self->terminate("UDP socket error: " + ec.message(), nullptr);
        break;
      }
    } else {
      // Packets were left in the socket (read limit or pause). The socket's readiness is
      // reported by edges, so waiting for it could wait for the next packet: read on directly,
      // after the other work on the strand has had a turn.
      co_await asio::post(self->ex, asio::use_awaitable);
      if (self->state == State::Closed) break;
    }
    try {
      drained = self->on_readable();
    } catch (const std::exception& e) {
      self->terminate(std::string("QUIC receive failed: ") + e.what(), nullptr);
    }
  }
}

asio::awaitable<void> Connection::Impl::timer_loop(std::shared_ptr<Impl> self) {
  while (self->state != State::Closed) {
    auto [ec] = co_await self->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (self->state == State::Closed) break;
    if (ec) continue;  // moved to an earlier expiry
    // The expiry may have moved later since the timer was set (arm_timer leaves a later expiry
    // for this check): then only wait on.
    const Clock::time_point due = to_time_point(ngtcp2_conn_get_expiry(self->conn));
    if (due > Clock::now()) {
      self->armed = due;
      self->timer.expires_at(due);
      continue;
    }
    self->armed = Clock::time_point::max();
    self->timer.expires_at(Clock::time_point::max());
    try {
      self->on_expiry();  // sets the next expiry
    } catch (const std::exception& e) {
      self->terminate(std::string("QUIC timer failed: ") + e.what(), nullptr);
    }
  }
}

// Reads packets, a batch per system call, until the socket is empty, kMaxReadsPerWake packets
// are read or the datagram queue reaches its pause mark; then writes what is due (ACKs). True
// when the socket was found empty.
bool Connection::Impl::on_readable() {
  std::size_t reads = 0;
  bool drained = false;
  while (!drained && reads < kMaxReadsPerWake && state != State::Closed && !reading_paused()) {
    const int got = udp.receive_batch();
    if (got < 0) {
      const int err = -got;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        drained = true;
        break;
      }
      ++reads;  // bounds the loop whatever the socket reports
      // ICMP errors surface here on some systems; QUIC's own timers decide about the peer.
      if (err == EINTR || err == ECONNREFUSED || err == ECONNRESET || err == EHOSTUNREACH ||
          err == ENETUNREACH) {
        continue;
      }
      const boost::system::error_code ec(err, boost::system::system_category());
      terminate("UDP receive error: " + ec.message(), nullptr);
      return true;
    }
    // Fewer than asked for: the socket is empty now, and a packet that comes later raises a
    // new readiness edge.
    drained = static_cast<std::size_t>(got) < UdpPort::kReadBatch;
    reads += static_cast<std::size_t>(got);
    const ngtcp2_tstamp ts = now_ts();
    for (int i = 0; i < got && state != State::Closed; ++i) {
      udp::endpoint from;
      std::span<const std::uint8_t> packet;
      if (!udp.packet(static_cast<std::size_t>(i), from, packet)) continue;
      ngtcp2_path path{ngaddr(udp.local()), ngaddr(from), nullptr};
      ngtcp2_pkt_info pi{};
      const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, packet.data(), packet.size(), ts);
      if (rv != 0) {
        handle_error(rv);
        return true;
      }
    }
  }
  notify_arrivals();
  write_pending();
  return drained;
}

void Connection::Impl::on_expiry() {
  if (state == State::Closed) return;
  const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  write_pending();
}

void Connection::Impl::schedule_flush() {
  if (flush_posted || state == State::Closed) return;
  flush_posted = true;
  asio::post(ex, [self = shared_from_this()] {
    self->flush_posted = false;
    try {
      self->write_pending();
    } catch (const std::exception& e) {
      self->terminate(std::string("QUIC send failed: ") + e.what(), nullptr);
    }
  });
}

// Writes what is due, then sets the timer. Sending leaves ngtcp2's pacing mark at about the
// time of the send, so right after a write the connection's expiry is usually due although
// nothing else is: that expiry is handled here at once (one round), which spares a timer update
// and a timer wake-up per write.
void Connection::Impl::write_pending() {
  if (state == State::Closed) return;
  bool more = write_packets();
  if (state == State::Closed) return;
  if (!more && ngtcp2_conn_get_expiry(conn) <= now_ts()) {
    const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
    if (rv != 0) {
      handle_error(rv);
      return;
    }
    more = write_packets();
    if (state == State::Closed) return;
  }
  arm_timer();
  if (more) schedule_flush();
}

// Writes up to kMaxPacketsPerFlush packets; true when that limit was reached (more may be due).
bool Connection::Impl::write_packets() {
  streams.shut_down_pending();

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  const std::span<std::uint8_t> txbuf = udp.send_buffer();
  const std::size_t max_len =
      std::min(txbuf.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
  const auto& send_queue = streams.send_queue();
  std::size_t qi = 0;
  std::size_t packets = 0;
  while (packets < kMaxPacketsPerFlush) {
    StreamState* st = nullptr;
    for (; qi < send_queue.size(); ++qi) {
      StreamState* s = send_queue[qi].get();
      if (s->has_unsent() && !s->blocked) {
        st = s;
        break;
      }
    }
    std::int64_t sid = -1;
    ngtcp2_vec vec{};
    std::size_t vcnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (st != nullptr) {
      sid = st->id;
      const std::span<const std::uint8_t> unsent = st->unsent();
      vec.base = const_cast<std::uint8_t*>(unsent.data());
      vec.len = unsent.size();
      vcnt = unsent.empty() ? 0 : 1;
      if (st->fin_requested && st->send_written + unsent.size() == st->send_total) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn, &ps.path, &pi, txbuf.data(), max_len, &ndatalen, flags, sid,
                                  vcnt > 0 ? &vec : nullptr, vcnt, ts);
    if (n < 0) {
      if (st != nullptr && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        st->blocked = true;
        ++qi;
        continue;
      }
      if (st != nullptr && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        st->write_error = "stream closed for writing";
        st->writer.wake();
        ++qi;
        continue;
      }
      handle_error(static_cast<int>(n));
      return false;
    }
    if (st != nullptr && ndatalen >= 0) {
      st->send_written += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && st->send_written == st->send_total) {
        st->fin_written = true;
      }
      st->writer.wake();
    }
    if (n == 0) break;
    udp.send(txbuf.data(), static_cast<std::size_t>(n));
    ++packets;
  }
  streams.prune_send_queue();
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  return packets == kMaxPacketsPerFlush;
}

// Moves the timer only when the connection's expiry comes earlier than what it waits for. A
// later expiry (the ACK delay and idle timers move on with every packet) is left for the timer
// loop to find when the armed time comes, which spares a timer update, and with it a system
// call, per packet.
void Connection::Impl::arm_timer() {
  if (state == State::Closed) return;
  const Clock::time_point tp = to_time_point(ngtcp2_conn_get_expiry(conn));
  if (tp >= armed) return;
  armed = tp;
  timer.expires_at(tp);  // cancels the pending wait; the timer loop waits again
}

// ---- errors and closing ----------------------------------------------------------------------

std::string Connection::Impl::peer_close_text() {
  if (stateless_reset) return "connection reset by the peer (stateless reset)";
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_conn_get_connection_close_error(conn, &ce);
  std::string_view reason;
  if (ce.reason != nullptr && ce.reasonlen > 0) {
    reason = std::string_view(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
  }
  PeerClose kind = PeerClose::Transport;
  switch (ce.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      kind = PeerClose::Application;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      kind = PeerClose::Transport;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      kind = PeerClose::VersionNegotiation;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      kind = PeerClose::IdleClose;
      break;
  }
  return quic_transport::peer_close_text(kind, ce.error_code, reason, state == State::Handshaking);
}

void Connection::Impl::handle_error(int rv) {
  if (state == State::Closed) return;
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      terminate(peer_close_text(), nullptr);
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      terminate("idle timeout", nullptr);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      terminate("QUIC handshake timed out", nullptr);
      return;
    case NGTCP2_ERR_DROP_CONN:
      terminate("QUIC connection dropped", nullptr);
      return;
    case NGTCP2_ERR_CLOSING:
      terminate("connection closed", nullptr);
      return;
    case NGTCP2_ERR_CRYPTO: {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      if (alert != 0) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert, nullptr, 0);
      } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
      }
      terminate(tls.failure_text(), &ce);
      return;
    }
    default:
      break;
  }
  std::string text;
  const std::string& callback_error = tls.callback_error();
  if (rv == NGTCP2_ERR_CALLBACK_FAILURE && !callback_error.empty()) {
    text = state == State::Handshaking ? "TLS handshake failed: " + callback_error : callback_error;
  } else if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
    text = "no QUIC version in common with the peer";
  } else {
    text = std::string("QUIC error: ") + ngtcp2_strerror(rv);
  }
  ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
  terminate(std::move(text), &ce);
}

void Connection::Impl::terminate(std::string reason, const ngtcp2_connection_close_error* ccerr) {
  if (state == State::Closed) return;
  if (ccerr != nullptr && conn != nullptr && !ngtcp2_conn_is_in_draining_period(conn) &&
      !ngtcp2_conn_is_in_closing_period(conn)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const std::span<std::uint8_t> txbuf = udp.send_buffer();
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, txbuf.data(),
                                                              txbuf.size(), ccerr, now_ts());
    if (n > 0) udp.send(txbuf.data(), static_cast<std::size_t>(n));
  }
  state = State::Closed;
  close_reason = std::move(reason);
  udp.close();
  timer.cancel();
  streams.on_connection_closed();
  wake_all();
}

void Connection::Impl::close_app(std::uint64_t code, std::string_view reason) {
  if (state == State::Closed) return;
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_connection_close_error_set_application_error(
      &ce, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  std::string text = "connection closed: application error " + std::to_string(code);
  if (!reason.empty()) text += " (" + std::string(reason) + ")";
  // What was queued is not handed out after a close of our own.
  arrivals.datagrams.clear();
  streams.drop_unaccepted();
  terminate(std::move(text), &ce);
}

void Connection::Impl::wake_all() {
  handshake_waiter.wake();
  arrivals.datagram_waiter.wake();
  arrivals.uni_waiter.wake();
  arrivals.room_waiter.wake();
  bidi_waiter.wake();
  streams.wake_all();
  arrivals.pending = false;
  if (arrivals.notify) arrivals.notify();
}

// ---- streams and datagrams -------------------------------------------------------------------

void Connection::Impl::stop_reading(StreamState& st, std::uint64_t code) {
  if (streams.stop_reading(st, code)) schedule_flush();
}

void Connection::Impl::release(const std::shared_ptr<StreamState>& st) {
  if (streams.release(st)) schedule_flush();
}

int Connection::Impl::on_stream_open(std::int64_t id) {
  bool queued = false;
  const int rv = streams.on_open(id, queued);
  if (queued) arrivals.pending = true;  // woken after the batch of packets (notify_arrivals)
  return rv;
}

int Connection::Impl::on_stream_data(std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                     const std::uint8_t* data, std::size_t len) {
  bool flush = false;
  const int rv =
      streams.on_data(flags, id, offset, std::span<const std::uint8_t>(data, len), flush);
  if (flush) schedule_flush();
  return rv;
}

int Connection::Impl::on_stream_close(std::int64_t id) {
  if (streams.on_close(id)) schedule_flush();
  return 0;
}

int Connection::Impl::on_stream_reset(std::int64_t id, std::uint64_t code) {
  if (streams.on_reset(id, code)) schedule_flush();
  return 0;
}

int Connection::Impl::on_datagram(const std::uint8_t* data, std::size_t len) {
  try {
    arrivals.datagrams.push(std::span<const std::uint8_t>(data, len));
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  arrivals.pending = true;  // woken after the batch of packets (notify_arrivals)
  return 0;
}

int Connection::Impl::on_handshake_completed() {
  if (!tls.check_alpn(config.alpn)) return NGTCP2_ERR_CALLBACK_FAILURE;
  state = State::Open;
  handshake_waiter.wake();
  return 0;
}

}  // namespace depthscope::quic_transport
