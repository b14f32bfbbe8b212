/*
 * Serves QUIC on one UDP socket: start_receive hands each datagram to on_datagram, which finds the
 * connection by destination ID or makes one for a client's Initial, and then lets it read the
 * packet. The routing table holds weak references, while conns owns the connections. A connection
 * does not remove itself from either; it sets dead_, and the code that called into it passes it to
 * reap, which drops its routes and the owning entry. init() must succeed before a connection is
 * stored and routed. Writing is left to the hooks that run after a packet was read or a timer went
 * off.
 */
#include "quic_endpoint.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace depthscope::relay_sim {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr std::string_view kAlpn = "brindlebay-l2";
// Length of the connection IDs this server issues; short-header packets are routed by it.
constexpr std::size_t kScidLen = 18;
// Counted against conns, so a connection in its closing or draining period still takes a place
// until it is reaped.
constexpr std::size_t kMaxConnections = 256;
constexpr int kMaxCloseResends = 16;
constexpr std::size_t kUdpPayload = 1452;
// QUIC runs on TLS 1.3 alone, so every version is removed and that one added back; ciphers and
// groups are cleared and listed in the same way. The compatibility mode of TLS 1.3 is switched off
// because QUIC does not allow it.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1";

void random_bytes(std::uint8_t* dest, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) {
    // Only reachable when the system's random source fails; connection IDs need no secrecy
    // in a simulator, only uniqueness.
    static std::atomic<std::uint64_t> counter{0x9e3779b97f4a7c15ULL};
    // Each byte is the top byte of the counter before its step, so the first two bytes of a
    // process are 0x9e and 0x01. The counter is static and atomic: a later call continues the
    // sequence instead of repeating it.
    for (std::size_t i = 0; i < len; ++i) {
      dest[i] = static_cast<std::uint8_t>(counter.fetch_add(0x632be59bd9b4e019ULL) >> 56);
    }
  }
}

// The key is the raw bytes with their length, so zero bytes inside an ID count and IDs of
// different lengths stay distinct.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Steps the caller's state and scrambles a copy of it. The result depends on the state alone, so
// the same seed and connection number give the same sequence of loss draws.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Looks at the kind alone; a fault's position in the message sequence plays no part here.
bool has_fault(const QuicScript& s, QuicFault::Kind kind) {
  return std::any_of(s.faults.begin(), s.faults.end(),
                     [kind](const QuicFault& f) { return f.kind == kind; });
}

// Accepts a ClientHello only when it offers our protocol name.
int check_alpn(gnutls_session_t session, unsigned int, unsigned, unsigned int,
               const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  // A client that offered no protocol at all has none selected and is refused as well.
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 ||
      std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != kAlpn) {
    // The error fails the handshake, which on_packet then sees as NGTCP2_ERR_CRYPTO.
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

}  // namespace

// Taken from the steady clock, so a change of the wall time cannot move a deadline. Expiries,
// close deadlines and the times given to ngtcp2 must all come from here to be comparable.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// ---- ServerConn ----------------------------------------------------------------------------

ServerConn::ServerConn(QuicServer::Impl& server, std::uint64_t id)
    : server_(server), timer_(server.strand), app_timer_(server.strand) {
  buf_.resize(kUdpPayload);
  // The multiplier is odd, so different ids give different starting states under one seed; id 0
  // starts from the seed itself.
  loss_state_ = server.cfg.seed ^ (id * 0x2545f4914f6cdd1dULL);
}

// Counters not yet published go out first, which needs the server's config to be still alive.
// conn_ holds session_ as its TLS handle and is therefore deleted before it. Either may be null
// when init stopped half way.
ServerConn::~ServerConn() {
  flush_counters();
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
}

// The way back from the TLS session to the connection: the session stores a pointer to conn_ref_,
// and that holds this object.
ngtcp2_conn* ServerConn::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ServerConn*>(ref->user_data)->conn_;
}

void ServerConn::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}

bool ServerConn::init(const ngtcp2_pkt_hd& hd, const udp::endpoint& remote,
                      std::weak_ptr<ServerConn> self) {
  // Weak, so that timers and routes do not keep the connection alive. It is set before any packet
  // is read because on_new_connection_id hands it to the routing table.
  self_ = std::move(self);
  remote_ = remote;
  remote_len_ = static_cast<socklen_t>(remote.size());
  // Asio sends to its own endpoint type while ngtcp2 wants a sockaddr, so the address is kept in
  // both forms.
  std::memcpy(&remote_sa_, remote.data(), remote.size());

  // The library's helpers do the cryptography; the connection's own callbacks cover IDs, the end
  // of the handshake, streams and datagrams.
  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_connection_id;
  cb.remove_connection_id = on_remove_connection_id;
  cb.handshake_completed = on_handshake_completed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.stream_close = on_stream_close;
  cb.recv_datagram = on_recv_datagram;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.max_tx_udp_payload_size = kUdpPayload;
  // Without path MTU discovery no larger probe packets are sent, and kUdpPayload, which is also
  // the size of buf_, remains the bound.
  settings.no_pmtud = 1;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // The client opens one bidirectional control stream and sends two short lines on it; it
  // opens no unidirectional streams. Datagrams from the client are accepted (and ignored).
  params.initial_max_streams_bidi = 1;
  params.initial_max_streams_uni = 0;
  // "Remote" means streams opened by the peer, so this is the window that governs the client's
  // control stream.
  params.initial_max_stream_data_bidi_remote = 64 * 1024;
  params.initial_max_stream_data_bidi_local = 64 * 1024;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = 1024 * 1024;
  // When it runs out, on_timer gets NGTCP2_ERR_IDLE_CLOSE and the connection ends without a
  // packet.
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  params.max_datagram_frame_size = 65535;
  // send() answers to the address of the first Initial for the whole life of the connection, so
  // the client is told not to move to another one.
  params.disable_active_migration = 1;
  // The client compares this with the destination ID of its first Initial and fails the handshake
  // if they differ.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);

  ngtcp2_cid scid;
  // Short headers carry no ID length, and on_datagram tells the decoder to expect kScidLen, so an
  // ID issued here must have that length.
  scid.datalen = kScidLen;
  random_bytes(scid.data, kScidLen);

  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&server_.local_sa);
  path.local.addrlen = server_.local_len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_);
  path.remote.addrlen = remote_len_;

  // The client's source ID becomes the destination of our packets. The last argument is the user
  // pointer from which the callbacks recover this object.
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                             nullptr, this) != 0) {
    conn_ = nullptr;
    return false;
  }
  // QUIC has no EndOfEarlyData message, and session tickets are not to be sent on the library's
  // own initiative.
  if (gnutls_init(&session_,
                  GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    session_ = nullptr;
    return false;
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  if (gnutls_priority_set(session_, server_.prio) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(session_) != 0 ||
      gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, server_.cred) != 0 ||
      gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
    return false;
  }
  // The hook runs after the ClientHello was processed, when the protocol selection is already
  // known.
  gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     check_alpn);
  // The session keeps only the address of conn_ref_, which is why it is a member and why the
  // object must not be copied or moved.
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(session_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);

  // The client addresses packets to the ID it made up until it learns ours, so both have to lead
  // here. They are only listed at this point; on_datagram enters them in the routing table once
  // init has succeeded, and a failed init leaves no route behind.
  add_cid(cid_key(hd.dcid.data, hd.dcid.datalen));
  add_cid(cid_key(scid.data, scid.datalen));
  return true;
}

int ServerConn::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                     std::size_t cidlen, void* user) {
  auto* self = static_cast<ServerConn*>(user);
  // An exception must not pass through the C library, so it is turned into the library's callback
  // error.
  try {
    cid->datalen = cidlen;
    random_bytes(cid->data, cidlen);
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    std::string key = cid_key(cid->data, cidlen);
    // The route is entered before the key is moved into the connection's list. Both must hold the
    // ID, since reap finds the routes to erase through that list.
    self->server_.route(key, self->self_);
    self->add_cid(std::move(key));
    return 0;
  } catch (const std::exception&) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int ServerConn::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<ServerConn*>(user);
  const std::string key = cid_key(cid->data, cid->datalen);
  self->server_.unroute(key);
  self->remove_cid(key);
  return 0;
}

// From here on the scripted loss may drop packets, since send() checks handshake_done_. The flag
// is set before the hook so that the hook already sees it.
int ServerConn::on_handshake_completed(ngtcp2_conn* conn, void* user) {
  auto* self = static_cast<ServerConn*>(user);
  self->handshake_done_ = true;
  self->handshake_completed(ngtcp2_conn_get_remote_transport_params(conn));
  try {
    self->server_.update([](QuicStats& s) { ++s.handshakes; });
  } catch (const std::exception&) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int ServerConn::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t*, std::size_t,
                                 void* user) {
  // Counted locally and published by the next flush_counters.
  ++static_cast<ServerConn*>(user)->datagrams_in_;
  return 0;
}

int ServerConn::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                                void* user, void*) {
  static_cast<ServerConn*>(user)->stream_closed(stream_id);
  return 0;
}

int ServerConn::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id,
                                    std::uint64_t, const std::uint8_t* data, std::size_t len,
                                    void* user, void*) {
  // Every byte is consumed at once, so the client's credit is given back at once.
  ngtcp2_conn_extend_max_stream_offset(conn, stream_id, len);
  // The stream and the connection have separate windows. Without this one the client would stall
  // after 1 MiB in total even though its stream still had credit.
  ngtcp2_conn_extend_max_offset(conn, len);
  return static_cast<ServerConn*>(user)->stream_data(stream_id, data, len);
}

// What happens depends on the link state: a draining connection stays silent, a closing one
// repeats its close packet, and an open one lets ngtcp2 read the data. The caller must reap
// afterwards, because several paths set dead_.
void ServerConn::on_packet(const udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
  if (dead_) return;
  if (link_ == Link::Draining) return;
  if (link_ == Link::Closing) {
    // The count is compared before it is raised, so the first 16 late packets get an answer and
    // the 17th gets none.
    if (close_resends_++ < kMaxCloseResends) send(close_pkt_.data(), close_pkt_.size(), false);
    return;
  }
  sockaddr_storage from_sa{};
  // The path carries the address this datagram came from, not the stored one, so that ngtcp2 can
  // notice a difference.
  std::memcpy(&from_sa, from.data(), from.size());
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&server_.local_sa);
  path.local.addrlen = server_.local_len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&from_sa);
  path.remote.addrlen = static_cast<socklen_t>(from.size());
  ngtcp2_pkt_info pi{};
  // Must be read before the call below, which can complete the handshake; a TLS error after that
  // point is not counted as a handshake failure.
  const bool was_done = handshake_done_;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
  if (rv != 0) {
    switch (rv) {
      // The peer has closed. Nothing more may be sent, but the connection stays for three probe
      // timeouts so that late packets still find it and are swallowed.
      case NGTCP2_ERR_DRAINING:
        record_peer_close();
        link_ = Link::Draining;
        close_deadline_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
        arm_timer();
        return;
      // Both end the connection at once with no packet and no closing period.
      case NGTCP2_ERR_DROP_CONN:
      case NGTCP2_ERR_RETRY:
        dead_ = true;
        return;
      case NGTCP2_ERR_CRYPTO: {
        if (!was_done) server_.update([](QuicStats& s) { ++s.handshake_failures; });
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        // The alert becomes a QUIC crypto error of 0x100 plus its number: no_application_protocol,
        // alert 120, is sent as 0x178.
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        close_with(ccerr);
        return;
      }
      default:
        close_liberr(rv);
        return;
    }
  }
  // Reached only after a successful read and outside the library's callbacks, where packets may be
  // written.
  packets_read();
}

void ServerConn::record_peer_close() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  QuicClose close;
  close.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
  close.code = ccerr.error_code;
  if (ccerr.reason != nullptr) {
    // The reason points into memory of the ngtcp2 connection, so it is copied before being kept in
    // the counters.
    close.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  }
  server_.update([&](QuicStats& s) { push_bounded(s.closes, close); });
}

// One timer serves two purposes: the end of the closing or draining period, and ngtcp2's own
// expiry while the link is open.
void ServerConn::on_timer() {
  if (dead_) return;
  const ngtcp2_tstamp ts = now_ts();
  if (link_ != Link::Open) {
    if (ts >= close_deadline_) {
      dead_ = true;
    } else {
      // Woken before the deadline, so it waits for the rest.
      arm_timer();
    }
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv != 0) {
    // An idle connection or a handshake that timed out goes away without a word.
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      dead_ = true;
    } else {
      close_liberr(rv);
    }
    return;
  }
  // The timer is not set again on this path, so the hook has to end with arm_timer to keep the
  // connection's timeouts running.
  write_due();
}

void ServerConn::arm_timer() {
  ngtcp2_tstamp expiry;
  if (link_ != Link::Open) {
    expiry = close_deadline_;
  } else {
    expiry = ngtcp2_conn_get_expiry(conn_);
    // ngtcp2 reports the largest value when it has nothing to wait for.
    if (expiry == UINT64_MAX) {
      timer_.cancel();
      return;
    }
  }
  const ngtcp2_tstamp ts = now_ts();
  // An expiry already past gives a wait of zero; a plain subtraction of unsigned values would wrap
  // to a huge one. Setting the expiry also cancels the previous wait, whose handler returns on the
  // error.
  timer_.expires_after(std::chrono::nanoseconds(expiry > ts ? expiry - ts : 0));
  timer_.async_wait([weak = self_](const boost::system::error_code& ec) {
    if (ec) return;
    // The locked pointer keeps the object alive while reap erases the owning entry.
    if (auto self = weak.lock()) {
      try {
        self->on_timer();
      } catch (const std::exception&) {
        self->dead_ = true;
      }
      self->server_.reap(self);
    }
  });
}

// There is a single application deadline: a new call replaces the one before it, whatever that was
// for.
void ServerConn::arm_app_timer(std::chrono::steady_clock::time_point at) {
  app_timer_.expires_at(at);
  app_timer_.async_wait([weak = self_](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      try {
        self->on_app_timer();
      } catch (const std::exception&) {
        self->dead_ = true;
      }
      self->server_.reap(self);
    }
  });
}

void ServerConn::send(const std::uint8_t* data, std::size_t len, bool lossy) {
  // The dropped packet has already been written by ngtcp2, which therefore treats it like one lost
  // on the network. With 25 percent, draws 0 to 24 of 0 to 99 are dropped; 100 drops every lossy
  // packet. No draw is used up before the handshake is done.
  if (lossy && loss_percent_ > 0 && handshake_done_ &&
      splitmix(loss_state_) % 100 < loss_percent_) {
    ++lost_;
    return;
  }
  server_.send_to(data, len, remote_);
}

void ServerConn::close_with(const ngtcp2_connection_close_error& ccerr) {
  // The first close wins; a later one changes neither the code nor the reason.
  if (link_ != Link::Open || dead_) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf_.data(),
                                                            buf_.size(), &ccerr, ts);
  // With no close packet to send or repeat there is nothing to wait for, so the connection is dead
  // at once.
  if (n <= 0) {
    dead_ = true;
    return;
  }
  // Kept so that on_packet can repeat the same bytes without asking ngtcp2 for another packet.
  close_pkt_.assign(buf_.begin(), buf_.begin() + n);
  send(close_pkt_.data(), close_pkt_.size(), false);
  link_ = Link::Closing;
  // Three probe timeouts: with a timeout of 100 ms the connection lingers for 300 ms before
  // on_timer marks it dead.
  close_deadline_ = ts + 3 * ngtcp2_conn_get_pto(conn_);
  app_timer_.cancel();
  arm_timer();
}

void ServerConn::close_liberr(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  close_with(ccerr);
}

void ServerConn::close_app(std::uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  close_with(ccerr);
}

// Counts gather in the connection and go out in one update call, so the callback does not run for
// every packet. Nothing gathered means no call.
void ServerConn::flush_counters() {
  if (sent_counts_.empty() && lost_ == 0 && datagrams_in_ == 0) return;
  server_.update([&](QuicStats& s) {
    for (const auto& [kind, n] : sent_counts_) s.sent[kind] += n;
    s.lost_packets += lost_;
    s.datagrams_received += datagrams_in_;
  });
  sent_counts_.clear();
  lost_ = 0;
  datagrams_in_ = 0;
}

// ---- endpoint ------------------------------------------------------------------------------

QuicServer::Impl::Impl(asio::io_context& io, QuicServerConfig config, MakeConn make)
    : cfg(std::move(config)),
      strand(asio::make_strand(io)),
      socket(strand),
      make_conn(std::move(make)) {}

QuicServer::Impl::~Impl() {
  // The connections go first: their destructors still publish counters through cfg, and their
  // sessions use the credentials and priorities freed below.
  conns.clear();
  if (prio != nullptr) gnutls_priority_deinit(prio);
  if (cred != nullptr) gnutls_certificate_free_credentials(cred);
}

void QuicServer::Impl::send_to(const std::uint8_t* data, std::size_t len, const udp::endpoint& to) {
  boost::system::error_code ignored;
  // A full socket buffer loses the packet; QUIC's recovery resends what matters.
  socket.send_to(asio::buffer(data, len), to, 0, ignored);
}

void QuicServer::Impl::open() {
  Impl& s = *this;
  s.script = s.cfg.script;
  s.stall = has_fault(s.script, QuicFault::Kind::Stall);

  if (gnutls_certificate_allocate_credentials(&s.cred) != 0) {
    // Left null so that the destructor does not free it; prio is treated the same way below.
    s.cred = nullptr;
    throw std::runtime_error("quic: cannot allocate TLS credentials");
  }
  // Points straight into the config's string without a copy.
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(s.cfg.cert_pem.data()),
                      static_cast<unsigned>(s.cfg.cert_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(s.cfg.key_pem.data()),
                     static_cast<unsigned>(s.cfg.key_pem.size())};
  if (const int rv = gnutls_certificate_set_x509_key_mem2(s.cred, &cert, &key, GNUTLS_X509_FMT_PEM,
                                                          nullptr, 0);
      rv < 0) {
    throw std::runtime_error(std::string("quic: cannot load the certificate and key: ") +
                             gnutls_strerror(rv));
  }
  const char* err = nullptr;
  if (gnutls_priority_init(&s.prio, kPriority, &err) != 0) {
    s.prio = nullptr;
    throw std::runtime_error("quic: invalid TLS priority string");
  }

  boost::system::error_code ec;
  const auto address = asio::ip::make_address(s.cfg.host, ec);
  if (ec) throw std::runtime_error("quic: invalid listen address " + s.cfg.host);
  const udp::endpoint endpoint(address, s.cfg.port);
  s.socket.open(endpoint.protocol(), ec);
  // Binding is tried only when opening worked, so one check afterwards reports either error.
  if (!ec) s.socket.bind(endpoint, ec);
  if (ec) {
    throw std::runtime_error("quic: cannot bind " + s.cfg.host + ":" + std::to_string(s.cfg.port) +
                             ": " + ec.message());
  }
  boost::system::error_code ignored;
  // A send on a full buffer then returns an error instead of blocking the strand. The buffer sizes
  // below are wishes, and a refusal is ignored.
  s.socket.non_blocking(true, ignored);
  s.socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
  s.socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
  // Asked back from the socket because a configured port of 0 lets the system choose one.
  const udp::endpoint local = s.socket.local_endpoint();
  s.bound_port = local.port();
  std::memcpy(&s.local_sa, local.data(), local.size());
  s.local_len = static_cast<socklen_t>(local.size());
  // Receiving starts on the strand. The object must already be owned by a shared_ptr, or the weak
  // pointer is empty and nothing is received.
  asio::post(s.strand, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->start_receive();
  });
}

void QuicServer::Impl::shut_down() {
  boost::system::error_code ignored;
  socket.close(ignored);
  by_cid.clear();
  // Destroying the connections publishes their remaining counters.
  conns.clear();
}

// May be called from another thread. Stall takes effect with the next datagram, for existing
// connections too; hence it is an atomic that on_datagram reads without the lock.
void QuicServer::Impl::set_script(QuicScript next) {
  stall = has_fault(next, QuicFault::Kind::Stall);
  std::lock_guard lock(script_mu);
  script = std::move(next);
}

void QuicServer::Impl::close_all(std::uint64_t code, std::string reason) {
  asio::post(strand, [weak = weak_from_this(), code, reason = std::move(reason)] {
    auto self = weak.lock();
    if (!self) return;
    // Copied first, since reap erases from conns and would upset a loop over it.
    std::vector<std::shared_ptr<ServerConn>> all;
    for (const auto& [id, conn] : self->conns) all.push_back(conn);
    for (const auto& conn : all) {
      try {
        conn->close_app(code, reason);
      } catch (const std::exception&) {
      }
      self->reap(conn);
    }
  });
}

// One receive is outstanding at a time, because rbuf and rfrom are reused; a datagram is handled
// completely before the next receive starts. Errors other than a cancelled receive or a closed
// socket lead to another attempt.
void QuicServer::Impl::start_receive() {
  socket.async_receive_from(
      asio::buffer(rbuf), rfrom,
      [weak = weak_from_this()](const boost::system::error_code& ec, std::size_t n) {
        auto self = weak.lock();
        if (!self || ec == asio::error::operation_aborted || !self->socket.is_open()) return;
        if (!ec) {
          try {
            self->on_datagram(n);
          } catch (const std::exception&) {
            // A failure on one packet must not stop the endpoint; the packet is dropped.
          }
        }
        self->start_receive();
      });
}

void QuicServer::Impl::on_datagram(std::size_t len) {
  if (stall.load(std::memory_order_relaxed)) {
    update([](QuicStats& s) { ++s.stalled_packets; });
    return;
  }
  const std::uint8_t* data = rbuf.data();
  if (len == 0) {
    // An empty datagram: ngtcp2's header decoder must not see it (it asserts a length).
    update([](QuicStats& s) { ++s.garbage; });
    return;
  }
  ngtcp2_version_cid vc{};
  const int decoded = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen);
  if (decoded == NGTCP2_ERR_VERSION_NEGOTIATION) {
    update([](QuicStats& s) { ++s.version_negotiations; });
    send_version_negotiation(vc, len, rfrom);
    return;
  }
  if (decoded != 0) {
    update([](QuicStats& s) { ++s.garbage; });
    return;
  }
  std::shared_ptr<ServerConn> conn;
  if (const auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    conn = it->second.lock();
  }
  if (!conn) {
    ngtcp2_pkt_hd hd{};
    // A clear top bit marks a short header, which cannot open a connection: 0x40 is turned away
    // here, while 0xc0 goes on to ngtcp2_accept.
    if ((data[0] & 0x80) == 0 || ngtcp2_accept(&hd, data, len) != 0) {
      update([](QuicStats& s) { ++s.garbage; });
      return;
    }
    if (conns.size() >= kMaxConnections) {
      update([](QuicStats& s) { ++s.over_limit; });
      send_refusal(hd, rfrom);
      return;
    }
    // The number is used up even if init fails, so it is not given out again.
    conn = make_conn(*this, next_id++);
    if (!conn->init(hd, rfrom, conn)) {
      update([](QuicStats& s) { ++s.garbage; });
      return;
    }
    conns.emplace(next_id - 1, conn);
    // Routed before the packet is read, because further packets of the same handshake can be next
    // in the socket.
    for (const auto& cid : conn->cids()) by_cid[cid] = conn;
    update([](QuicStats& s) {
      ++s.connections;
      ++s.open;
    });
  }
  try {
    conn->on_packet(rfrom, data, len);
  } catch (const std::exception&) {
    conn->close_app(kAppErrorProtocol, "internal error");
  }
  // Comes last, as the call above may have marked the connection dead.
  reap(conn);
}

// Does nothing for a live connection and can be called repeatedly: the open count falls only when
// an entry is really erased. Callers pass a shared_ptr of their own, not the one in conns, which
// disappears here.
void QuicServer::Impl::reap(const std::shared_ptr<ServerConn>& conn) {
  if (!conn->dead()) return;
  for (const auto& cid : conn->cids()) {
    const auto it = by_cid.find(cid);
    // Only a route that still leads to this connection is removed; the same key may have been
    // given to another since.
    if (it != by_cid.end() && it->second.lock() == conn) by_cid.erase(it);
  }
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (it->second == conn) {
      conns.erase(it);
      update([](QuicStats& s) { --s.open; });
      break;
    }
  }
}

void QuicServer::Impl::send_refusal(const ngtcp2_pkt_hd& hd, const udp::endpoint& to) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> out{};
  // Written without any connection state. The client's source and destination IDs change places so
  // that it recognizes the answer.
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid,
                                           NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) send_to(out.data(), static_cast<std::size_t>(n), to);
}

void QuicServer::Impl::send_version_negotiation(const ngtcp2_version_cid& vc, std::size_t len,
                                                const udp::endpoint& to) {
  // Only a datagram of a full Initial's size earns an answer, so that a spoofed small packet
  // cannot be amplified.
  if (len < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  random_bytes(&unused, 1);
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> out{};
  // The IDs are echoed crosswise here too, and the random byte fills the bits of the first byte
  // that carry no meaning.
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send_to(out.data(), static_cast<std::size_t>(n), to);
}

}  // namespace depthscope::relay_sim
