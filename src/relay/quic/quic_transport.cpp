#include "relay/quic/quic_transport.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "relay/quic/quic_buffers.hpp"
#include "relay/tls.hpp"

namespace depthscope::quic_transport {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// UDP datagrams read per wake-up before the pending packets are written and the other tasks on
// the strand get a turn.
constexpr std::size_t kMaxReadsPerWake = 256;
// UDP datagrams taken from the socket per system call.
constexpr std::size_t kReadBatch = 32;
// Packets written per flush; more are written by a flush posted behind it.
constexpr std::size_t kMaxPacketsPerFlush = 64;
// Large enough for any UDP payload.
constexpr std::size_t kPacketBufferBytes = 65536;
// Asked of the kernel for the socket's receive buffer.
constexpr int kSocketReceiveBufferBytes = 4 << 20;

// TLS 1.3 only, with the AEADs QUIC defines; no middlebox compatibility mode (RFC 9001 8.4).
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";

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

std::string alert_text(unsigned alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  if (name != nullptr) return name;
  return "alert " + std::to_string(alert);
}

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// A place where one task waits for the connection's driver: the task parks on a timer that
// never expires and the driver wakes it by cancelling that timer.
struct Waiter {
  asio::steady_timer* timer = nullptr;
  void wake() {
    if (timer != nullptr) timer->cancel();
  }
};

// Bytes written to a stream, kept until the peer has acknowledged them (ngtcp2 retransmits
// from the caller's memory).
struct SendChunk {
  std::uint64_t offset = 0;  // stream offset of data[0]
  std::vector<std::uint8_t> data;
};

// One stream as the driver sees it. The application's Stream refers to it; the connection's
// table holds it until ngtcp2 has closed the stream and the application has let go of it.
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
};

}  // namespace

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  enum class State { Handshaking, Open, Closed };

  Impl(asio::any_io_executor executor, ClientConfig cfg)
      : ex(std::move(executor)),
        socket(ex),
        timer(ex),
        config(std::move(cfg)),
        budget(quic_buffers::Limits{config.stream_buffer_limit, config.receive_buffer_limit}) {}

  ~Impl() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (session != nullptr) gnutls_deinit(session);
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  asio::any_io_executor ex;
  udp::socket socket;
  asio::steady_timer timer;  // the connection's expiry (loss detection, ACK delay, idle)
  // What the timer waits for: never later than the connection's expiry (see arm_timer). The
  // timer starts at the epoch, so the first wait ends at once and sets it.
  Clock::time_point armed = Clock::time_point::min();
  udp::endpoint local_ep;
  udp::endpoint remote_ep;
  ClientConfig config;
  std::string server_name;
  bool server_is_ip = false;
  asio::ip::address server_ip;

  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_conn* conn = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};

  State state = State::Handshaking;
  std::string close_reason;
  // Set by a callback that fails, for the error text.
  std::string callback_error;
  // The certificate check of an IP-address server name (-1: it did not run).
  unsigned ip_verify_status = static_cast<unsigned>(-1);
  bool stateless_reset = false;
  bool flush_posted = false;

  // Datagrams waiting to be taken, and the unread bytes of all streams.
  quic_buffers::DatagramQueue datagrams;
  quic_buffers::Budget budget;
  // Stream reads waiting for bytes: while one waits, the socket is read whatever the datagram
  // queue holds (the stream's rest comes through the same socket).
  std::size_t stream_waits = 0;
  // Streams refused while ngtcp2 was delivering their bytes; STOP_SENDING goes out with the next
  // write (ngtcp2 does not take a stream's shutdown from inside its own callback).
  std::vector<std::int64_t> refused_streams;
  bool arrived = false;  // datagrams or peer streams queued since the last notification
  std::function<void()> arrival_notify;
  std::deque<std::shared_ptr<StreamState>> uni_queue;  // peer streams not yet accepted
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::vector<std::shared_ptr<StreamState>> send_queue;  // streams with bytes to write
  std::vector<std::int64_t> rejected_bidi;  // peer-opened bidirectional streams to shut down

  Waiter handshake_waiter;
  Waiter datagram_waiter;
  Waiter uni_waiter;
  Waiter room_waiter;  // the reader, paused while the datagram queue is full
  Waiter bidi_waiter;

  // Receive buffers for one recvmmsg call: kReadBatch packets of up to kPacketBufferBytes each.
  // Default-initialised, so the pages that large packets never reach cost no memory.
  std::unique_ptr<std::uint8_t[]> rx_slab{new std::uint8_t[kReadBatch * kPacketBufferBytes]};
  std::array<mmsghdr, kReadBatch> rx_msgs{};
  std::array<iovec, kReadBatch> rx_iov{};
  std::array<sockaddr_storage, kReadBatch> rx_from{};
  std::vector<std::uint8_t> txbuf = std::vector<std::uint8_t>(kPacketBufferBytes);

  std::optional<std::string> start(const udp::endpoint& remote, std::string name);
  std::optional<std::string> setup_tls();
  std::optional<std::string> setup_quic();

  static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self);
  static asio::awaitable<void> timer_loop(std::shared_ptr<Impl> self);
  asio::awaitable<void> wait_on(Waiter& w);

  // The socket is not read while the datagram queue is past its pause mark, unless a stream
  // read waits for bytes: datagrams are then read on (and the oldest dropped once the queue is
  // full), since the stream's rest may be behind them.
  bool reading_paused() const { return stream_waits == 0 && datagrams.above_pause_mark(); }

  // Takes the oldest queued datagram, and lets a paused reader go on once the queue is below its
  // pause mark.
  std::optional<std::span<const std::uint8_t>> take_datagram() {
    auto d = datagrams.take();
    if (d && !datagrams.above_pause_mark()) room_waiter.wake();
    return d;
  }

  // Counts a stream read that waits for bytes while it waits.
  struct StreamWait {
    Impl& c;
    explicit StreamWait(Impl& conn) : c(conn) {
      if (c.stream_waits++ == 0) c.room_waiter.wake();
    }
    ~StreamWait() { --c.stream_waits; }
    StreamWait(const StreamWait&) = delete;
    StreamWait& operator=(const StreamWait&) = delete;
  };

  // Wakes the waits for datagrams and streams and rings the arrival hook after a batch of
  // packets queued something.
  void notify_arrivals() {
    if (!arrived) return;
    arrived = false;
    datagram_waiter.wake();
    uni_waiter.wake();
    if (arrival_notify) arrival_notify();
  }

  bool on_readable();
  void on_expiry();
  void write_pending();
  bool write_packets();
  void schedule_flush();
  void send_packet(const std::uint8_t* data, std::size_t n);
  void arm_timer();

  void handle_error(int rv);
  void terminate(std::string reason, const ngtcp2_connection_close_error* ccerr);
  void close_app(std::uint64_t code, std::string_view reason);
  void wake_all();
  std::string peer_close_text();
  std::string tls_failure_text();

  void give_credit(StreamState& st, const quic_buffers::Credit& credit);
  void stop_reading(StreamState& st, std::uint64_t code);
  void release(const std::shared_ptr<StreamState>& st);
  void maybe_retire(StreamState& st);
  StreamState* find(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // ngtcp2 callbacks (called from inside ngtcp2_conn_* on this connection's strand).
  int on_stream_open(std::int64_t id);
  int on_stream_data(std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                     const std::uint8_t* data, std::size_t len);
  int on_stream_close(std::int64_t id);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_datagram(const std::uint8_t* data, std::size_t len);
  int on_handshake_completed();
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

namespace {

using ConnImpl = Connection::Impl;

ConnImpl* self_of(void* user_data) { return static_cast<ConnImpl*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnImpl*>(ref->user_data)->conn;
}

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
  return self_of(user_data)->on_acked(id, offset, len);
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data,
                              void*) {
  if (StreamState* st = self_of(user_data)->find(id)) st->blocked = false;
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

// Certificate check for a server addressed by IP: the chain must lead to a trusted root, and
// the leaf must name the address among its IP subject alternative names (a DNS name that
// happens to spell the address does not count).
int verify_ip_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<ConnImpl*>(ref->user_data);
  unsigned status = 0;
  const int rv = gnutls_certificate_verify_peers(session, nullptr, 0, &status);
  if (rv < 0) {
    self->callback_error = std::string("certificate verification failed: ") + gnutls_strerror(rv);
    self->ip_verify_status = GNUTLS_CERT_INVALID;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  bool ip_ok = false;
  if (certs != nullptr && count > 0) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) == 0) {
      if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) == 0) {
        if (self->server_ip.is_v4()) {
          const auto bytes = self->server_ip.to_v4().to_bytes();
          ip_ok = gnutls_x509_crt_check_ip(crt, bytes.data(), bytes.size(), 0) != 0;
        } else {
          const auto bytes = self->server_ip.to_v6().to_bytes();
          ip_ok = gnutls_x509_crt_check_ip(crt, bytes.data(), bytes.size(), 0) != 0;
        }
      }
      gnutls_x509_crt_deinit(crt);
    }
  }
  if (!ip_ok) status |= GNUTLS_CERT_INVALID | GNUTLS_CERT_UNEXPECTED_OWNER;
  self->ip_verify_status = status;
  return status == 0 ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

std::string gnutls_error(std::string_view what, int rv) {
  return std::string(what) + ": " + gnutls_strerror(rv);
}

std::string endpoint_text(const udp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

ngtcp2_addr ngaddr(const udp::endpoint& ep) {
  return ngtcp2_addr{
      const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data())),
      static_cast<ngtcp2_socklen>(ep.size())};
}

// Clears a Waiter's slot when the wait ends, however it ends.
struct WaitSlot {
  Waiter& w;
  asio::steady_timer* t;
  ~WaitSlot() {
    if (w.timer == t) w.timer = nullptr;
  }
};

}  // namespace

// ---- set-up ----------------------------------------------------------------------------------

std::optional<std::string> Connection::Impl::start(const udp::endpoint& remote, std::string name) {
  remote_ep = remote;
  server_name = std::move(name);
  boost::system::error_code ec;
  server_ip = asio::ip::make_address(server_name, ec);
  server_is_ip = !ec;

  socket.open(remote.protocol(), ec);
  if (ec) return "cannot open a UDP socket: " + ec.message();
  const udp::endpoint any(remote.address().is_v6() ? udp::endpoint(udp::v6(), 0)
                                                   : udp::endpoint(udp::v4(), 0));
  socket.bind(any, ec);
  if (ec) return "cannot bind a UDP socket: " + ec.message();
  socket.non_blocking(true, ec);
  if (ec) return "cannot set up the UDP socket: " + ec.message();
  // A receive buffer that holds a burst of the relay's packets while the task is busy: with the
  // system's default (about 200 KiB) a short stall drops packets, which the relay's congestion
  // control takes for congestion. The kernel caps the size at its own limit; failing is harmless.
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketReceiveBufferBytes), ignored);
  local_ep = socket.local_endpoint(ec);
  if (ec) return "cannot set up the UDP socket: " + ec.message();

  if (auto error = setup_tls()) return error;
  if (auto error = setup_quic()) return error;

  auto self = shared_from_this();
  asio::co_spawn(ex, read_loop(self), asio::detached);
  asio::co_spawn(ex, timer_loop(self), asio::detached);
  write_pending();  // the Initial packet
  if (state == State::Closed) return close_reason;
  return std::nullopt;
}

std::optional<std::string> Connection::Impl::setup_tls() {
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv != 0) return gnutls_error("cannot set up TLS", rv);
  // A system without a trust store still trusts the relay CA bundle below.
  (void)gnutls_certificate_set_x509_system_trust(cred);
  // The extra authorities go to GnuTLS from memory: the file was read with the checks of
  // tls::read_ca_bundle (a regular file of bounded size, never a FIFO or a device).
  std::shared_ptr<const tls::CaBundle> bundle = config.ca_bundle;
  if (!bundle && config.ca_file) {
    tls::CaBundleRead read = tls::read_ca_bundle(*config.ca_file);
    if (!read.bundle) {
      return "cannot load the relay CA bundle " + *config.ca_file + ": " +
             (read.missing ? std::string("no such file") : read.refused);
    }
    bundle = std::move(read.bundle);
  }
  if (bundle) {
    const std::string name = bundle->path.string();
    if (bundle->pem.size() > std::numeric_limits<unsigned>::max()) {
      return "cannot load the relay CA bundle " + name + ": too large";
    }
    const gnutls_datum_t pem{
        reinterpret_cast<unsigned char*>(const_cast<char*>(bundle->pem.data())),
        static_cast<unsigned>(bundle->pem.size())};
    rv = gnutls_certificate_set_x509_trust_mem(cred, &pem, GNUTLS_X509_FMT_PEM);
    if (rv < 0) return gnutls_error("cannot load the relay CA bundle " + name, rv);
    if (rv == 0) return "cannot load the relay CA bundle " + name + ": no certificate in it";
  }

  rv = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) {
    session = nullptr;
    return gnutls_error("cannot set up TLS", rv);
  }
  rv = gnutls_priority_set_direct(session, kPriority, nullptr);
  if (rv != 0) return gnutls_error("cannot set the TLS priorities", rv);
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
    return "cannot set up TLS for QUIC";
  }
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = this;
  gnutls_session_set_ptr(session, &conn_ref);
  rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
  if (rv != 0) return gnutls_error("cannot set the TLS credentials", rv);

  if (config.alpn.empty() || config.alpn.size() > 255) return "invalid application protocol name";
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(config.alpn.data()),
                      static_cast<unsigned>(config.alpn.size())};
  rv = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (rv != 0) return gnutls_error("cannot set the application protocol", rv);

  if (server_is_ip) {
    gnutls_session_set_verify_function(session, verify_ip_cb);
  } else {
    rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    if (rv != 0) return gnutls_error("cannot set the TLS server name", rv);
    // Chain to a trusted root and the host name checked against the certificate.
    gnutls_session_set_verify_cert(session, server_name.c_str(), 0);
  }
  return std::nullopt;
}

std::optional<std::string> Connection::Impl::setup_quic() {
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
    return "cannot make connection IDs";
  }
  ngtcp2_path path{ngaddr(local_ep), ngaddr(remote_ep), nullptr};
  const int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                        &settings, &params, nullptr, this);
  if (rv != 0) {
    conn = nullptr;
    return std::string("cannot create the QUIC connection: ") + ngtcp2_strerror(rv);
  }
  ngtcp2_conn_set_tls_native_handle(conn, session);
  // A PING after this much quiet keeps a live but quiet relay's connection open (its answer
  // resets both idle timers); a relay that is gone still ends in the idle timeout.
  if (config.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn, static_cast<ngtcp2_duration>(config.keep_alive.count()) * NGTCP2_MILLISECONDS);
  }
  return std::nullopt;
}

// ---- driver ----------------------------------------------------------------------------------

asio::awaitable<void> Connection::Impl::read_loop(std::shared_ptr<Impl> self) {
  bool drained = true;  // the last read found the socket empty
  while (self->state != State::Closed) {
    while (self->state != State::Closed && self->reading_paused()) {
      co_await self->wait_on(self->room_waiter);
    }
    if (self->state == State::Closed) break;
    if (drained) {
      auto [ec] = co_await self->socket.async_wait(udp::socket::wait_read,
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

asio::awaitable<void> Connection::Impl::wait_on(Waiter& w) {
  asio::steady_timer t(ex, Clock::time_point::max());
  w.timer = &t;
  WaitSlot slot{w, &t};
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  // A wake-up by the driver and a cancellation of the waiting task both end the wait with
  // operation_aborted; only the latter is the caller's cancellation, and then nothing may be
  // taken from the queues.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// Reads packets, a batch per system call, until the socket is empty, kMaxReadsPerWake packets
// are read or the datagram queue reaches its pause mark; then writes what is due (ACKs). True
// when the socket was found empty.
bool Connection::Impl::on_readable() {
  const int fd = socket.native_handle();
  std::size_t reads = 0;
  bool drained = false;
  while (!drained && reads < kMaxReadsPerWake && state != State::Closed && !reading_paused()) {
    for (std::size_t i = 0; i < kReadBatch; ++i) {
      rx_iov[i].iov_base = rx_slab.get() + i * kPacketBufferBytes;
      rx_iov[i].iov_len = kPacketBufferBytes;
      msghdr& h = rx_msgs[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &rx_from[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &rx_iov[i];
      h.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(fd, rx_msgs.data(), kReadBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      const int err = errno;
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
    drained = static_cast<std::size_t>(got) < kReadBatch;
    reads += static_cast<std::size_t>(got);
    const ngtcp2_tstamp ts = now_ts();
    for (int i = 0; i < got && state != State::Closed; ++i) {
      udp::endpoint from;
      const socklen_t from_len = rx_msgs[i].msg_hdr.msg_namelen;
      if (from_len > from.capacity()) continue;
      std::memcpy(from.data(), &rx_from[i], from_len);
      from.resize(from_len);
      if (from != remote_ep) continue;  // not from the relay
      ngtcp2_path path{ngaddr(local_ep), ngaddr(from), nullptr};
      ngtcp2_pkt_info pi{};
      const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, rx_slab.get() + i * kPacketBufferBytes,
                                          rx_msgs[i].msg_len, ts);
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

void Connection::Impl::send_packet(const std::uint8_t* data, std::size_t n) {
  boost::system::error_code ec;
  // A full socket buffer drops the packet; QUIC's loss recovery sends it again.
  socket.send_to(asio::buffer(data, n), remote_ep, 0, ec);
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
  for (const std::int64_t id : rejected_bidi) {
    // This client serves no peer-opened bidirectional streams.
    (void)ngtcp2_conn_shutdown_stream(conn, id, 0);
  }
  rejected_bidi.clear();
  for (const std::int64_t id : refused_streams) {
    (void)ngtcp2_conn_shutdown_stream_read(conn, id, 0);
  }
  refused_streams.clear();

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t max_len =
      std::min(txbuf.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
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
      std::size_t len = 0;
      for (auto& c : st->chunks) {
        const std::uint64_t end = c.offset + c.data.size();
        if (st->send_written >= c.offset && st->send_written < end) {
          vec.base = c.data.data() + (st->send_written - c.offset);
          len = static_cast<std::size_t>(end - st->send_written);
          break;
        }
      }
      vec.len = len;
      vcnt = len > 0 ? 1 : 0;
      if (st->fin_requested && st->send_written + len == st->send_total) {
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
    send_packet(txbuf.data(), static_cast<std::size_t>(n));
    ++packets;
  }
  std::erase_if(send_queue, [](const std::shared_ptr<StreamState>& s) {
    return !s->has_unsent() || s->quic_closed;
  });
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
  return quic_transport::peer_close_text(kind, ce.error_code, reason,
                                         state == State::Handshaking);
}

std::string Connection::Impl::tls_failure_text() {
  const unsigned status =
      server_is_ip ? ip_verify_status : gnutls_session_get_verify_cert_status(session);
  if (status != 0 && status != static_cast<unsigned>(-1)) {
    std::string detail;
    gnutls_datum_t out{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      detail.assign(reinterpret_cast<const char*>(out.data), out.size);
      gnutls_free(out.data);
    }
    while (!detail.empty() && (detail.back() == ' ' || detail.back() == '\n')) detail.pop_back();
    if (server_is_ip && (status & GNUTLS_CERT_UNEXPECTED_OWNER) != 0) {
      detail += " (the certificate is not issued for IP address " + server_name + ")";
    }
    return "TLS handshake failed: certificate verification failed: " + detail;
  }
  if (!callback_error.empty()) return "TLS handshake failed: " + callback_error;
  const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
  if (alert != 0) return "TLS handshake failed: " + alert_text(alert);
  return "TLS handshake failed";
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
      terminate(tls_failure_text(), &ce);
      return;
    }
    default:
      break;
  }
  std::string text;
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
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, txbuf.data(),
                                                              txbuf.size(), ccerr, now_ts());
    if (n > 0) send_packet(txbuf.data(), static_cast<std::size_t>(n));
  }
  state = State::Closed;
  close_reason = std::move(reason);
  boost::system::error_code ignored;
  socket.close(ignored);
  timer.cancel();
  send_queue.clear();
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
  datagrams.clear();
  uni_queue.clear();
  terminate(std::move(text), &ce);
}

void Connection::Impl::wake_all() {
  handshake_waiter.wake();
  datagram_waiter.wake();
  uni_waiter.wake();
  room_waiter.wake();
  bidi_waiter.wake();
  for (auto& [id, st] : streams) {
    st->reader.wake();
    st->writer.wake();
  }
  arrived = false;
  if (arrival_notify) arrival_notify();
}

// ---- streams and datagrams -------------------------------------------------------------------

// Credit for bytes that arrived (called from ngtcp2's stream callback, so the STOP_SENDING of a
// refused stream waits for the next write). The frames go out with the write that follows the
// packets being read.
void Connection::Impl::give_credit(StreamState& st, const quic_buffers::Credit& credit) {
  if (state == State::Closed) return;
  if (credit.connection > 0) ngtcp2_conn_extend_max_offset(conn, credit.connection);
  if (credit.stream > 0 && !st.quic_closed) {
    (void)ngtcp2_conn_extend_max_stream_offset(conn, st.id, credit.stream);
  }
  if (credit.stop_sending && !st.quic_closed) refused_streams.push_back(st.id);
}

void Connection::Impl::stop_reading(StreamState& st, std::uint64_t code) {
  if (st.rx.stopped()) return;
  // The bytes it held were credited as they arrived; only the peer's rest is refused.
  const quic_buffers::Credit credit = st.rx.stop(budget);
  st.reader.wake();
  if (state == State::Closed) return;
  if (credit.stop_sending && !st.quic_closed) {
    (void)ngtcp2_conn_shutdown_stream_read(conn, st.id, code);
  }
  schedule_flush();
}

void Connection::Impl::release(const std::shared_ptr<StreamState>& st) {
  if (st->released) return;
  stop_reading(*st, 0);
  st->released = true;
  maybe_retire(*st);
}

void Connection::Impl::maybe_retire(StreamState& st) {
  // The peer is done with a stream once its FIN or RESET_STREAM has arrived (ngtcp2 0.12 does
  // not report the close of a finished peer-opened unidirectional stream, so its close callback
  // cannot be the only signal).
  //
  // A peer-opened stream the application has let go of is retired at once, without waiting for
  // its FIN: once we have stopped reading, ngtcp2 drops a FIN that arrives late (retransmitted
  // after a loss) without telling us, and a stream that waited for it would hold one of the
  // peer's stream credits forever. Bytes that still arrive for a retired stream find no entry
  // and have their connection credit given back (on_stream_data).
  const bool peer_done = st.quic_closed || st.rx.fin() || st.rx.was_reset() || !st.local;
  if (st.retired || !peer_done || !st.released) return;
  st.retired = true;
  if (!st.local && state != State::Closed) {
    // The peer may open one more stream of this kind.
    if (st.bidi) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
    schedule_flush();
  }
  streams.erase(st.id);  // may destroy `st`
}

int Connection::Impl::on_stream_open(std::int64_t id) {
  try {
    auto st = std::make_shared<StreamState>();
    st->id = id;
    st->local = false;
    st->bidi = ngtcp2_is_bidi_stream(id) != 0;
    streams[id] = st;
    if (st->bidi) {
      (void)st->rx.stop(budget);
      st->released = true;
      rejected_bidi.push_back(id);
    } else {
      uni_queue.push_back(std::move(st));
      arrived = true;  // woken after the batch of packets (notify_arrivals)
    }
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int Connection::Impl::on_stream_data(std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                     const std::uint8_t* data, std::size_t len) {
  StreamState* st = find(id);
  if (st == nullptr) {
    // A stream already retired: nobody will read these bytes, so their credit goes back at once.
    if (len > 0) ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  quic_buffers::Credit credit;
  try {
    credit = st->rx.on_data(budget, offset, std::span<const std::uint8_t>(data, len), fin);
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  give_credit(*st, credit);
  st->reader.wake();
  if (fin) maybe_retire(*st);
  return 0;
}

int Connection::Impl::on_stream_close(std::int64_t id) {
  StreamState* st = find(id);
  if (st == nullptr) return 0;
  st->quic_closed = true;
  if (st->has_unsent()) st->write_error = "stream closed before all bytes were sent";
  st->reader.wake();
  st->writer.wake();
  maybe_retire(*st);
  return 0;
}

int Connection::Impl::on_stream_reset(std::int64_t id, std::uint64_t code) {
  if (StreamState* st = find(id)) {
    st->rx.on_reset(budget, code);
    st->reader.wake();
    maybe_retire(*st);
  }
  return 0;
}

int Connection::Impl::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  StreamState* st = find(id);
  if (st == nullptr) return 0;
  st->send_acked = std::max(st->send_acked, offset + len);
  while (!st->chunks.empty() &&
         st->chunks.front().offset + st->chunks.front().data.size() <= st->send_acked) {
    st->chunks.pop_front();
  }
  return 0;
}

int Connection::Impl::on_datagram(const std::uint8_t* data, std::size_t len) {
  try {
    datagrams.push(std::span<const std::uint8_t>(data, len));
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  arrived = true;  // woken after the batch of packets (notify_arrivals)
  return 0;
}

int Connection::Impl::on_handshake_completed() {
  gnutls_datum_t selected{};
  const int rv = gnutls_alpn_get_selected_protocol(session, &selected);
  if (rv != 0 || selected.size != config.alpn.size() ||
      std::memcmp(selected.data, config.alpn.data(), selected.size) != 0) {
    callback_error = "the peer did not select the application protocol \"" + config.alpn + "\"";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  state = State::Open;
  handshake_waiter.wake();
  return 0;
}

// ---- Stream ----------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

std::int64_t Stream::id() const { return impl_->st->id; }

namespace {

// Why a stream's bytes can no longer be read, if so.
std::optional<std::string> receive_error(const StreamState& st) {
  const quic_buffers::StreamReceive& rx = st.rx;
  if (rx.stopped() || rx.discarding()) return "the stream was stopped";
  // A refused stream is then reset by the peer too (its answer to STOP_SENDING); the refusal is
  // the reason.
  if (rx.refused()) return "stream refused: it sent more than the receive buffers hold";
  if (rx.was_reset()) {
    return "stream reset by the peer (application error " + std::to_string(rx.reset_code()) + ")";
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<std::string>> Stream::write_all(std::span<const std::uint8_t> data,
                                                              bool fin) {
  const std::shared_ptr<Impl> impl = impl_;
  ConnImpl& c = *impl->conn;
  StreamState& st = *impl->st;
  if (!st.local && !st.bidi) co_return "cannot write to a stream the peer opened";
  if (c.state == ConnImpl::State::Closed) co_return c.close_reason;
  if (st.write_error) co_return *st.write_error;
  if (st.fin_requested) co_return "the stream's write side is already finished";
  if (!data.empty()) {
    st.chunks.push_back(SendChunk{st.send_total, {data.begin(), data.end()}});
    st.send_total += data.size();
  }
  st.fin_requested = fin;
  if (std::find(c.send_queue.begin(), c.send_queue.end(), impl->st) == c.send_queue.end()) {
    c.send_queue.push_back(impl->st);
  }
  c.write_pending();
  const std::uint64_t target = st.send_total;
  for (;;) {
    if (st.write_error) co_return *st.write_error;
    if (st.send_written >= target && (!fin || st.fin_written)) co_return std::nullopt;
    if (c.state == ConnImpl::State::Closed) co_return c.close_reason;
    co_await c.wait_on(st.writer);
  }
}

asio::awaitable<std::optional<std::string>> Stream::read_exact(std::span<std::uint8_t> out) {
  const std::shared_ptr<Impl> impl = impl_;
  ConnImpl& c = *impl->conn;
  StreamState& st = *impl->st;
  const std::size_t want = out.size();
  // Up to the stream's buffer limit the bytes are taken only once all are there, so a cancelled
  // read loses nothing; a longer read has to take them as it goes (the stream could hold no
  // more).
  const bool whole = want <= c.budget.limits().stream_bytes;
  std::size_t got = 0;
  for (;;) {
    if (auto error = receive_error(st)) co_return error;
    const std::size_t avail = st.rx.available();
    const std::size_t need = want - got;
    if (avail >= need || (!whole && avail > 0)) {
      got += st.rx.read(c.budget, out.subspan(got, std::min(avail, need)));
      if (got == want) co_return std::nullopt;
      continue;
    }
    if (st.rx.fin()) {
      co_return "stream ended after " + std::to_string(got + avail) + " of " +
          std::to_string(want) + " bytes";
    }
    if (c.state == ConnImpl::State::Closed) co_return c.close_reason;
    if (st.quic_closed) co_return "the stream was closed";
    ConnImpl::StreamWait waiting(c);
    co_await c.wait_on(st.reader);
  }
}

asio::awaitable<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> out) {
  const std::shared_ptr<Impl> impl = impl_;
  ConnImpl& c = *impl->conn;
  StreamState& st = *impl->st;
  for (;;) {
    if (auto error = receive_error(st)) co_return std::move(*error);
    if (st.rx.available() > 0 && !out.empty()) co_return st.rx.read(c.budget, out);
    if (st.rx.fin() || out.empty()) co_return std::size_t{0};
    if (c.state == ConnImpl::State::Closed) co_return c.close_reason;
    if (st.quic_closed) co_return std::string("the stream was closed");
    ConnImpl::StreamWait waiting(c);
    co_await c.wait_on(st.reader);
  }
}

void Stream::discard_input() noexcept {
  if (!impl_) return;
  impl_->st->rx.discard(impl_->conn->budget);
  impl_->st->reader.wake();
}

void Stream::stop(std::uint64_t app_error_code) noexcept {
  if (!impl_) return;
  try {
    impl_->conn->stop_reading(*impl_->st, app_error_code);
  } catch (...) {
    // Only a failed post of the flush can throw; the next read or timer writes the frame.
  }
}

// ---- Connection ------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
namespace {

// What a connection dropped while open tells the peer, so that the peer can let it go at once
// instead of at its idle timeout.
constexpr std::uint64_t kDroppedCode = 1;
constexpr std::string_view kDroppedReason = "connection dropped";

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close(kDroppedCode, kDroppedReason);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Connection::~Connection() { close(kDroppedCode, kDroppedReason); }

std::string Connection::peer_text() const { return endpoint_text(impl_->remote_ep); }

asio::awaitable<Result<Stream>> Connection::open_bidi_stream() {
  const std::shared_ptr<Impl> impl = impl_;
  for (;;) {
    if (impl->state == Impl::State::Closed) co_return impl->close_reason;
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(impl->conn, &id, nullptr);
    if (rv == 0) {
      auto st = std::make_shared<StreamState>();
      st->id = id;
      st->local = true;
      st->bidi = true;
      impl->streams[id] = st;
      co_return Stream(std::make_shared<Stream::Impl>(impl, std::move(st)));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return std::string("cannot open a stream: ") + ngtcp2_strerror(rv);
    }
    co_await impl->wait_on(impl->bidi_waiter);
  }
}

asio::awaitable<Result<std::vector<std::uint8_t>>> Connection::next_datagram() {
  const std::shared_ptr<Impl> impl = impl_;
  for (;;) {
    if (const auto d = impl->take_datagram()) {
      co_return std::vector<std::uint8_t>(d->begin(), d->end());
    }
    if (impl->state == Impl::State::Closed) co_return impl->close_reason;
    co_await impl->wait_on(impl->datagram_waiter);
  }
}

std::optional<std::span<const std::uint8_t>> Connection::take_datagram() {
  if (!impl_) return std::nullopt;
  return impl_->take_datagram();
}

std::optional<Stream> Connection::take_uni_stream() {
  if (!impl_ || impl_->uni_queue.empty()) return std::nullopt;
  std::shared_ptr<StreamState> st = std::move(impl_->uni_queue.front());
  impl_->uni_queue.pop_front();
  return Stream(std::make_shared<Stream::Impl>(impl_, std::move(st)));
}

std::optional<std::string> Connection::close_reason() const {
  if (!impl_) return std::string("connection dropped");
  if (impl_->state != Impl::State::Closed) return std::nullopt;
  return impl_->close_reason;
}

void Connection::on_arrival(std::function<void()> notify) {
  if (impl_) impl_->arrival_notify = std::move(notify);
}

asio::awaitable<Result<Stream>> Connection::accept_uni_stream() {
  const std::shared_ptr<Impl> impl = impl_;
  for (;;) {
    if (!impl->uni_queue.empty()) {
      std::shared_ptr<StreamState> st = std::move(impl->uni_queue.front());
      impl->uni_queue.pop_front();
      co_return Stream(std::make_shared<Stream::Impl>(impl, std::move(st)));
    }
    if (impl->state == Impl::State::Closed) co_return impl->close_reason;
    co_await impl->wait_on(impl->uni_waiter);
  }
}

void Connection::close(std::uint64_t app_error_code, std::string_view reason) noexcept {
  if (!impl_) return;
  try {
    impl_->close_app(app_error_code, reason);
  } catch (...) {
    impl_->state = Impl::State::Closed;
  }
}

asio::awaitable<Result<Connection>> connect(udp::endpoint remote, std::string server_name,
                                            ClientConfig config) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Connection::Impl>(ex, std::move(config));
  try {
    if (auto error = impl->start(remote, std::move(server_name))) {
      impl->terminate(*error, nullptr);
      co_return *error;
    }
    for (;;) {
      if (impl->state == Connection::Impl::State::Open) co_return Connection(impl);
      if (impl->state == Connection::Impl::State::Closed) co_return impl->close_reason;
      co_await impl->wait_on(impl->handshake_waiter);
    }
  } catch (...) {
    // Cancelled (the session is shutting down) or out of memory: the relay is told with a
    // CONNECTION_CLOSE (ngtcp2 sends it in the handshake's own packets when the handshake is
    // not done), so that it does not keep the half-made connection until its idle timeout.
    impl->close_app(0, "connect cancelled");
    throw;
  }
}

std::string peer_close_text(PeerClose kind, std::uint64_t error_code, std::string_view reason,
                            bool handshaking) {
  std::string text;
  switch (kind) {
    case PeerClose::Application:
      text = "connection closed by peer: application error " + std::to_string(error_code);
      break;
    case PeerClose::Transport:
      if ((error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
        const std::string alert = "TLS alert: " + alert_text(error_code & 0xff);
        text = handshaking ? "TLS handshake failed: the peer sent " + alert
                           : "connection closed by peer: " + alert;
      } else {
        text = "connection closed by peer: transport error " + hex(error_code);
      }
      break;
    case PeerClose::VersionNegotiation:
      text = "no QUIC version in common with the peer";
      break;
    case PeerClose::IdleClose:
      text = "idle timeout";
      break;
  }
  if (!reason.empty()) {
    text += " (";
    text += reason;
    text += ")";
  }
  return text;
}

}  // namespace depthscope::quic_transport
