// The QUIC transport against a small loopback peer written here on raw ngtcp2 + GnuTLS (its own
// code, sharing nothing with the transport): handshake and certificate checks, the control
// stream, datagrams, peer-opened streams, flow control and stream credit, closing both ways,
// and waits cancelled inside `||`; then the exchange with the relay simulator's QUIC endpoint.
#include "relay/quic/quic_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay-sim/relay_sim.hpp"
#include "relay-sim/test_pki.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"

namespace depthscope::quic_transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;

using depthscope::testing::kDeadline;

// ASSERT_* for coroutine bodies (which cannot `return`).
#define CO_ASSERT_TRUE(cond)                \
  if (!(cond)) {                            \
    ADD_FAILURE() << "expected: " << #cond; \
    co_return;                              \
  }

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// ---- the loopback peer -----------------------------------------------------------------------

struct PeerOptions {
  std::string cert_pem;
  std::string key_pem;
  std::string alpn = "brindlebay-l2";
  bool ipv6 = false;
  bool silent = false;      // read packets and never answer (a handshake that never completes)
  bool interleave = false;  // write the open streams a packet each in turn, not one after another
};

// What the peer saw of the client.
struct PeerRecord {
  std::size_t handshakes = 0;
  std::string control;  // bytes received on the client's bidirectional stream
  std::optional<std::pair<std::uint64_t, std::string>> app_close;  // client's application close
  std::size_t stopped = 0;  // peer streams the client stopped (closed with an error code)
  std::size_t closed_clean = 0;
  std::uint64_t stream_bytes_sent = 0;  // on the peer's unidirectional streams
  std::size_t datagrams_sent = 0;       // put into packets
  bool lost = false;                    // the connection ended by an error on the peer's side
};

// One-connection QUIC server on its own thread. Actions run on that thread between packets.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(PeerOptions opt) : opt_(std::move(opt)) {
    fd_ = ::socket(opt_.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (opt_.ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    local_len_ = sizeof local_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &local_len_);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    gnutls_certificate_allocate_credentials(&cred_);
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(opt_.cert_pem.data()),
                        static_cast<unsigned>(opt_.cert_pem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(opt_.key_pem.data()),
                       static_cast<unsigned>(opt_.key_pem.size())};
    const int rv = gnutls_certificate_set_x509_key_mem(cred_, &cert, &key, GNUTLS_X509_FMT_PEM);
    EXPECT_EQ(rv, 0) << gnutls_strerror(rv);
    thread_ = std::thread([this] { loop(); });
  }

  ~LoopbackPeer() {
    stop_ = true;
    thread_.join();
    drop_conn();
    gnutls_certificate_free_credentials(cred_);
    ::close(fd_);
  }

  std::uint16_t port() const {
    if (opt_.ipv6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&local_)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&local_)->sin_port);
  }
  udp::endpoint endpoint() const {
    return {opt_.ipv6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"),
            port()};
  }

  void send_datagram(std::string bytes) {
    post([this, b = std::move(bytes)] { datagrams_.push_back(b); });
  }
  // A unidirectional stream carrying `bytes`, with FIN when `fin`.
  void send_stream(std::string bytes, bool fin = true) {
    post([this, b = std::move(bytes), fin] {
      auto s = std::make_unique<Out>();
      s->data = b;
      s->fin = fin;
      to_open_.push_back(std::move(s));
    });
  }
  // More bytes on the most recently opened stream.
  void append_last_stream(std::string bytes, bool fin) {
    post([this, b = std::move(bytes), fin] {
      Out* s = to_open_.empty() ? out_.back().get() : to_open_.back().get();
      s->data += b;
      s->fin = fin;
    });
  }
  void close(std::uint64_t code, std::string reason) {
    post([this, code, r = std::move(reason)] {
      if (conn_ == nullptr) return;
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_default(&ce);
      ngtcp2_connection_close_error_set_application_error(
          &ce, code, reinterpret_cast<const std::uint8_t*>(r.data()), r.size());
      std::uint8_t buf[1500];
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, buf, sizeof buf,
                                                        &ce, now_ns());
      if (n > 0) send(buf, static_cast<std::size_t>(n));
      drop_conn();
    });
  }

  PeerRecord record() {
    std::lock_guard lock(mu_);
    return rec_;
  }
  // Polls the record until `pred` holds (false at the deadline).
  bool wait_for(const std::function<bool(const PeerRecord&)>& pred) {
    return depthscope::testing::eventually([&] { return pred(record()); }, kDeadline, 5ms);
  }

 private:
  struct Out {
    std::int64_t id = -1;
    std::string data;
    std::size_t written = 0;
    bool fin = true;
    bool fin_written = false;
  };

  void post(std::function<void()> f) {
    std::lock_guard lock(mu_);
    actions_.push_back(std::move(f));
  }

  void send(const std::uint8_t* data, std::size_t n) {
    ::sendto(fd_, data, n, 0, reinterpret_cast<sockaddr*>(&remote_), remote_len_);
  }

  void drop_conn() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (session_ != nullptr) gnutls_deinit(session_);
    conn_ = nullptr;
    session_ = nullptr;
    out_.clear();
    to_open_.clear();
    datagrams_.clear();
    bidi_.clear();
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<LoopbackPeer*>(ref->user_data)->conn_;
  }
  static void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
  }
  static int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                        void*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
    cid->datalen = len;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
  static int recv_data_cb(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t,
                          const std::uint8_t* data, std::size_t len, void* ud, void*) {
    auto* self = static_cast<LoopbackPeer*>(ud);
    ngtcp2_conn_extend_max_stream_offset(self->conn_, id, len);
    ngtcp2_conn_extend_max_offset(self->conn_, len);
    const std::string bytes(reinterpret_cast<const char*>(data), len);
    {
      std::lock_guard lock(self->mu_);
      self->rec_.control += bytes;
    }
    self->bidi_[id] += bytes;  // echoed back
    return 0;
  }
  static int stream_close_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                             void* ud, void*) {
    auto* self = static_cast<LoopbackPeer*>(ud);
    if (!ngtcp2_conn_is_local_stream(conn, id)) return 0;
    std::lock_guard lock(self->mu_);
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0) {
      ++self->rec_.stopped;
    } else {
      ++self->rec_.closed_clean;
    }
    return 0;
  }
  static int handshake_cb(ngtcp2_conn*, void* ud) {
    auto* self = static_cast<LoopbackPeer*>(ud);
    std::lock_guard lock(self->mu_);
    ++self->rec_.handshakes;
    return 0;
  }

  bool accept(const std::uint8_t* pkt, std::size_t n) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, pkt, n) != 0) return false;
    gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE",
                               nullptr);
    ngtcp2_crypto_gnutls_configure_server_session(session_);
    ref_.get_conn = get_conn;
    ref_.user_data = this;
    gnutls_session_set_ptr(session_, &ref_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(opt_.alpn.data()),
                        static_cast<unsigned>(opt_.alpn.size())};
    gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);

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
    cb.rand = rand_cb;
    cb.get_new_connection_id = new_cid_cb;
    cb.recv_stream_data = recv_data_cb;
    cb.stream_close = stream_close_cb;
    cb.handshake_completed = handshake_cb;
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 10;
    params.initial_max_stream_data_bidi_remote = 1 << 20;
    params.initial_max_data = 1 << 24;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    params.max_datagram_frame_size = 65535;
    params.original_dcid = hd.dcid;
    ngtcp2_cid scid;
    scid.datalen = 16;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                     {reinterpret_cast<sockaddr*>(&remote_), remote_len_},
                     nullptr};
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                               nullptr, this) != 0) {
      conn_ = nullptr;
      return false;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return true;
  }

  void on_packet(const std::uint8_t* pkt, std::size_t n) {
    if (opt_.silent) return;
    if (conn_ == nullptr && !accept(pkt, n)) return;
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), local_len_},
                     {reinterpret_cast<sockaddr*>(&remote_), remote_len_},
                     nullptr};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, nullptr, pkt, n, now_ns());
    if (rv == 0) return;
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ce;
      ngtcp2_conn_get_connection_close_error(conn_, &ce);
      std::lock_guard lock(mu_);
      if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        rec_.app_close.emplace(ce.error_code,
                               std::string(reinterpret_cast<const char*>(ce.reason), ce.reasonlen));
      } else {
        rec_.lost = true;
      }
    } else {
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_default(&ce);
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      if (rv == NGTCP2_ERR_CRYPTO && alert != 0) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert, nullptr, 0);
      } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
      }
      std::uint8_t buf[1500];
      const auto w = ngtcp2_conn_write_connection_close(conn_, nullptr, nullptr, buf, sizeof buf,
                                                        &ce, now_ns());
      if (w > 0) send(buf, static_cast<std::size_t>(w));
      std::lock_guard lock(mu_);
      rec_.lost = true;
    }
    drop_conn();
  }

  // Writes what can be written: datagrams, stream bytes, then control frames.
  void flush() {
    if (conn_ == nullptr || !ngtcp2_conn_get_handshake_completed(conn_)) {
      if (conn_ != nullptr) write_frames(-1, nullptr);
      return;
    }
    while (!to_open_.empty()) {
      std::int64_t id;
      if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) break;
      to_open_.front()->id = id;
      out_.push_back(std::move(to_open_.front()));
      to_open_.pop_front();
    }
    for (auto& [id, text] : bidi_) {
      if (text.empty()) continue;
      auto s = std::make_unique<Out>();
      s->id = id;
      s->data = std::move(text);
      s->fin = false;
      text.clear();
      out_.push_back(std::move(s));
    }
    for (int i = 0; i < 256 && conn_ != nullptr; ++i) {
      Out* next = nullptr;
      const std::size_t start = opt_.interleave ? next_out_ : 0;
      for (std::size_t k = 0; k < out_.size(); ++k) {
        Out* s = out_[(start + k) % out_.size()].get();
        if (s->written < s->data.size() || (s->fin && !s->fin_written)) {
          next = s;
          next_out_ = (start + k + 1) % out_.size();
          break;
        }
      }
      if (!write_frames(-1, next)) break;
    }
  }

  // One packet; false when nothing more can go out now.
  bool write_frames(int, Out* s) {
    std::uint8_t buf[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const auto ts = now_ns();
    ngtcp2_ssize n = 0;
    if (!datagrams_.empty()) {
      int accepted = 0;
      ngtcp2_vec v{reinterpret_cast<std::uint8_t*>(datagrams_.front().data()),
                   datagrams_.front().size()};
      n = ngtcp2_conn_writev_datagram(conn_, &ps.path, nullptr, buf, sizeof buf, &accepted, 0, 0,
                                      &v, 1, ts);
      if (accepted) {
        datagrams_.pop_front();
        std::lock_guard lock(mu_);
        ++rec_.datagrams_sent;
      }
    } else if (s != nullptr) {
      ngtcp2_vec v{reinterpret_cast<std::uint8_t*>(s->data.data()) + s->written,
                   s->data.size() - s->written};
      ngtcp2_ssize nd = -1;
      const std::uint32_t flags = s->fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0;
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, nullptr, buf, sizeof buf, &nd, flags, s->id,
                                    &v, 1, ts);
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Blocked or stopped by the client: park it at the back and write the others.
        if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->written = s->data.size();
          s->fin_written = true;
        }
        n = ngtcp2_conn_write_pkt(conn_, &ps.path, nullptr, buf, sizeof buf, ts);
      } else if (nd >= 0) {
        s->written += static_cast<std::size_t>(nd);
        std::lock_guard lock(mu_);
        rec_.stream_bytes_sent += static_cast<std::uint64_t>(nd);
        if (s->fin && s->written == s->data.size()) s->fin_written = true;
      }
    } else {
      n = ngtcp2_conn_write_pkt(conn_, &ps.path, nullptr, buf, sizeof buf, ts);
    }
    if (n < 0) {
      std::lock_guard lock(mu_);
      rec_.lost = true;
      return false;
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    if (n == 0) return false;
    send(buf, static_cast<std::size_t>(n));
    return true;
  }

  void loop() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      std::vector<std::function<void()>> actions;
      {
        std::lock_guard lock(mu_);
        actions.swap(actions_);
      }
      for (auto& a : actions) a();
      flush();
      int timeout_ms = 5;
      if (conn_ != nullptr) {
        const auto exp = ngtcp2_conn_get_expiry(conn_);
        const auto now = now_ns();
        timeout_ms =
            exp <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((exp - now) / 1000000, 5));
      }
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, timeout_ms);
      for (int i = 0; i < 512; ++i) {
        remote_len_ = sizeof remote_;
        const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0,
                                  reinterpret_cast<sockaddr*>(&remote_), &remote_len_);
        if (n <= 0) break;
        on_packet(buf.data(), static_cast<std::size_t>(n));
      }
      if (conn_ != nullptr && ngtcp2_conn_get_expiry(conn_) <= now_ns()) {
        if (ngtcp2_conn_handle_expiry(conn_, now_ns()) != 0) drop_conn();
      }
    }
  }

  PeerOptions opt_;
  int fd_ = -1;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_{};
  socklen_t remote_len_ = sizeof(sockaddr_storage);
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::deque<std::string> datagrams_;
  std::deque<std::unique_ptr<Out>> to_open_;
  std::vector<std::unique_ptr<Out>> out_;  // kept until the connection ends (ngtcp2 may resend)
  std::size_t next_out_ = 0;               // where an interleaving flush looks first
  std::map<std::int64_t, std::string> bidi_;
  std::mutex mu_;
  std::vector<std::function<void()>> actions_;
  PeerRecord rec_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- fixture ---------------------------------------------------------------------------------

class QuicTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new relay_sim::TestPki(relay_sim::make_test_pki()); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override { ca_file_ = write("ca.pem", pki_->ca_pem); }

  std::string write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path) << text;
    return path.string();
  }

  PeerOptions peer_options() const {
    PeerOptions o;
    o.cert_pem = pki_->cert_pem;
    o.key_pem = pki_->key_pem;
    return o;
  }
  ClientConfig trusting() const {
    ClientConfig c;
    c.ca_file = ca_file_;
    return c;
  }

  // Runs `body` on a fresh io_context until it ends; fails the test at the deadline.
  template <typename F>
  void run(F body) {
    asio::io_context ctx;
    bool finished = false;
    auto wrapped = [&]() -> asio::awaitable<void> {
      asio::steady_timer deadline(ctx, kDeadline);
      auto won = co_await (body() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
      finished = won.index() == 0;
    };
    auto fut = asio::co_spawn(ctx, wrapped(), asio::use_future);
    ctx.run();
    fut.get();
    EXPECT_TRUE(finished) << "the test body did not finish before the deadline";
  }

  static inline relay_sim::TestPki* pki_ = nullptr;
  depthscope::testing::TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path();
  std::string ca_file_;
};

std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// The failure text of a read or write, nothing when it succeeded.
std::optional<std::string> error_of(const core::Result<void>& r) {
  if (r) return std::nullopt;
  return r.error();
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads a whole stream (until FIN) as text.
asio::awaitable<std::string> read_all(Stream& s) {
  std::string out;
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto r = co_await s.read_some(buf);
    if (!r) co_return "error: " + r.error();
    const std::size_t n = *r;
    if (n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

// Polls the peer's record, letting the connection run on this io_context meanwhile, until `pred`
// holds; the test's deadline ends a wait that never does.
asio::awaitable<void> until_peer(LoopbackPeer& peer,
                                 const std::function<bool(const PeerRecord&)>& pred) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!pred(peer.record())) {
    pause.expires_after(5ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// ---- tests -----------------------------------------------------------------------------------

TEST_F(QuicTransportTest, HandshakeAndControlStreamEchoOverIpv4Ipv6AndHostName) {
  struct Case {
    bool ipv6;
    const char* server_name;
    const char* peer_text_prefix;
  };
  for (const Case& c : {Case{false, "127.0.0.1", "127.0.0.1:"}, Case{true, "::1", "[::1]:"},
                        Case{false, "localhost", "127.0.0.1:"}}) {
    SCOPED_TRACE(c.server_name);
    PeerOptions o = peer_options();
    o.ipv6 = c.ipv6;
    LoopbackPeer peer(o);
    run([&]() -> asio::awaitable<void> {
      auto r = co_await connect(peer.endpoint(), c.server_name, trusting());
      if (!r) {
        ADD_FAILURE() << r.error();
        co_return;
      }
      Connection conn = *std::move(r);
      EXPECT_EQ(conn.peer_text(), c.peer_text_prefix + std::to_string(peer.port()));
      auto sr = co_await conn.open_bidi_stream();
      Stream control = *std::move(sr);
      EXPECT_FALSE(error_of(co_await control.write_all(bytes_of("{\"action\":\"auth\"}\n"))));
      std::array<std::uint8_t, 18> echo{};
      EXPECT_EQ(error_of(co_await control.read_exact(echo)), std::nullopt);
      EXPECT_EQ(std::string(echo.begin(), echo.end()), "{\"action\":\"auth\"}\n");
    });
    EXPECT_TRUE(peer.wait_for([](const PeerRecord& r) { return r.handshakes == 1; }));
  }
}

TEST_F(QuicTransportTest, UntrustedWrongNameOrWrongProtocolIsRefusedWithTheReason) {
  const relay_sim::TestPki other_ca = relay_sim::make_test_pki();
  const relay_sim::TestPki other_name = relay_sim::make_test_pki("DNS:relay.example");
  // An IP written as a DNS name is not an IP address entry.
  const relay_sim::TestPki ip_as_dns = relay_sim::make_test_pki("DNS:127.0.0.1");
  const std::string other_ca_file = write("other_ca.pem", other_ca.ca_pem);
  const std::string other_name_ca = write("other_name_ca.pem", other_name.ca_pem);
  const std::string ip_as_dns_ca = write("ip_as_dns_ca.pem", ip_as_dns.ca_pem);
  struct Case {
    const char* what;
    const relay_sim::TestPki* server;
    std::string ca_file;
    const char* server_name;
    std::string client_alpn;
    const char* expected;  // part of the error text
  };
  const Case cases[] = {
      {"untrusted CA", pki_, other_ca_file, "127.0.0.1", "brindlebay-l2", "issuer is unknown"},
      {"untrusted CA, host name", pki_, other_ca_file, "localhost", "brindlebay-l2",
       "issuer is unknown"},
      {"certificate for another name", &other_name, other_name_ca, "localhost", "brindlebay-l2",
       "does not match"},
      {"certificate for another IP", &other_name, other_name_ca, "127.0.0.1", "brindlebay-l2",
       "not issued for IP address 127.0.0.1"},
      {"IP only as a DNS name", &ip_as_dns, ip_as_dns_ca, "127.0.0.1", "brindlebay-l2",
       "not issued for IP address 127.0.0.1"},
      {"application protocol mismatch", pki_, ca_file_, "127.0.0.1", "other-proto",
       "TLS handshake failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeerOptions o = peer_options();
    o.cert_pem = c.server->cert_pem;
    o.key_pem = c.server->key_pem;
    LoopbackPeer peer(o);
    ClientConfig cfg;
    cfg.ca_file = c.ca_file;
    cfg.alpn = c.client_alpn;
    run([&]() -> asio::awaitable<void> {
      auto r = co_await connect(peer.endpoint(), c.server_name, cfg);
      CO_ASSERT_TRUE(!r.has_value());
      const std::string& error = r.error();
      EXPECT_NE(error.find("TLS handshake failed"), std::string::npos) << error;
      EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    });
    EXPECT_EQ(peer.record().handshakes, 0u);
  }
}

TEST_F(QuicTransportTest, MissingCaBundleIsAnError) {
  ClientConfig cfg;
  cfg.ca_file = (dir_ / "missing.pem").string();
  LoopbackPeer peer(peer_options());
  run([&]() -> asio::awaitable<void> {
    auto r = co_await connect(peer.endpoint(), "127.0.0.1", cfg);
    CO_ASSERT_TRUE(!r.has_value());
    EXPECT_NE(r.error().find("cannot load the relay CA bundle"), std::string::npos) << r.error();
  });
}

TEST_F(QuicTransportTest, DatagramsAndPeerStreamsArrive) {
  LoopbackPeer peer(peer_options());
  run([&]() -> asio::awaitable<void> {
    auto r = co_await connect(peer.endpoint(), "127.0.0.1", trusting());
    Connection conn = *std::move(r);
    peer.send_datagram("d1");
    peer.send_datagram(std::string(1100, 'x'));
    peer.send_stream("first stream");
    peer.send_stream("");
    auto d1 = co_await conn.next_datagram();
    EXPECT_EQ(text_of(d1.value()), "d1");
    auto d2 = co_await conn.next_datagram();
    EXPECT_EQ(d2.value().size(), 1100u);
    auto s1 = co_await conn.accept_uni_stream();
    Stream first = *std::move(s1);
    EXPECT_EQ(co_await read_all(first), "first stream");
    auto s2 = co_await conn.accept_uni_stream();
    Stream empty = *std::move(s2);
    std::array<std::uint8_t, 4> len{};
    EXPECT_EQ(error_of(co_await empty.read_exact(len)), "stream ended after 0 of 4 bytes");
    EXPECT_NE(error_of(co_await empty.write_all(bytes_of("x"))), std::nullopt);
  });
}

TEST_F(QuicTransportTest, FloodPastThePauseMarkResumesInOrderAndLaterDataArrives) {
  // More datagrams than the client queues before it stops reading the socket (half of its
  // 4096-datagram bound), sent while the task takes none, then a stream. Once the task takes
  // datagrams the reader must resume with packets still waiting in the socket and hand out the
  // queued datagrams intact and in order (one lost on the way may be missing; none may be
  // reordered or overwritten through the reused buffers), and the stream must still arrive.
  constexpr int kFlood = 5000;
  constexpr int kSentBeforeTaking = 2100;
  LoopbackPeer peer(peer_options());
  run([&]() -> asio::awaitable<void> {
    auto r = co_await connect(peer.endpoint(), "127.0.0.1", trusting());
    Connection conn = *std::move(r);
    char name[16];
    for (int i = 0; i < kFlood; ++i) {
      std::snprintf(name, sizeof name, "d%05d", i);
      peer.send_datagram(name);
    }
    peer.send_stream("after");  // written once every datagram is
    co_await until_peer(
        peer, [](const PeerRecord& rec) { return rec.datagrams_sent >= kSentBeforeTaking; });
    asio::steady_timer pause(co_await asio::this_coro::executor);
    int last = -1;
    for (;;) {
      if (auto d = conn.take_datagram()) {
        const std::string text(d->begin(), d->end());
        CO_ASSERT_TRUE(text.size() == 6 && text[0] == 'd');
        const int n = std::stoi(text.substr(1));
        CO_ASSERT_TRUE(n > last);
        last = n;
      } else if (auto s = conn.take_uni_stream()) {
        EXPECT_EQ(co_await read_all(*s), "after");
        break;
      } else {
        pause.expires_after(1ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
    // The later part of the flood, read only after the reader resumed, came through too.
    EXPECT_GE(last, 4000);
  });
}

TEST_F(QuicTransportTest, DroppedLargeStreamsGiveTheirCreditBack) {
  // Three 1.2 MB streams (within this client's stream limit) are received but not read.
  // Dropping them must stop them and keep the connection's credit, or the small stream behind
  // them never comes.
  LoopbackPeer peer(peer_options());
  ClientConfig config = trusting();
  config.stream_buffer_limit = 2'000'000;
  run([&]() -> asio::awaitable<void> {
    auto r = co_await connect(peer.endpoint(), "127.0.0.1", config);
    Connection conn = *std::move(r);
    for (int i = 0; i < 3; ++i) peer.send_stream(std::string(1'200'000, 'a' + i));
    peer.send_stream("after");
    co_await until_peer(peer, [](const PeerRecord& r) { return r.stream_bytes_sent >= 2'400'000; });
    for (int i = 0; i < 3; ++i) {
      auto s = co_await conn.accept_uni_stream();
      Stream big = *std::move(s);
      if (i == 0) {
        std::array<std::uint8_t, 4> head{};
        EXPECT_EQ(error_of(co_await big.read_exact(head)), std::nullopt);
        EXPECT_EQ(head[0], 'a');
      }
      // Dropped here, unread.
    }
    auto s = co_await conn.accept_uni_stream();
    Stream after = *std::move(s);
    EXPECT_EQ(co_await read_all(after), "after");
    // The peer's stream closes, and counts as stopped, once our acknowledgement of its
    // RESET_STREAM (the answer to STOP_SENDING) arrives. Acknowledgements may wait for the ACK
    // delay and a dropped connection sends none, so the connection stays open until then.
    co_await until_peer(peer, [](const PeerRecord& r) { return r.stopped >= 1; });
  });
  EXPECT_GE(peer.record().stopped, 1u) << "no STOP_SENDING reached the peer";
}

// A stream of `size` bytes whose every byte tells its stream and place apart.
std::string stream_body(int stream, std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + stream) % 26);
  return s;
}

TEST_F(QuicTransportTest, ConcurrentLargeStreamsAreAllDeliveredWhileReadOneAtATime) {
  // Three 1 MB streams written side by side hold more than the 2.5 MB connection window between
  // them. Read one at a time, each whole, they must all arrive: the bytes of the streams not yet
  // read are credited as they arrive, so none waits for credit another one holds.
  constexpr int kStreams = 3;
  constexpr std::size_t kSize = 1'000'000;
  PeerOptions o = peer_options();
  o.interleave = true;
  LoopbackPeer peer(o);
  run([&]() -> asio::awaitable<void> {
    auto r = co_await connect(peer.endpoint(), "127.0.0.1", trusting());
    Connection conn = *std::move(r);
    for (int i = 0; i < kStreams; ++i) peer.send_stream(stream_body(i, kSize));
    std::vector<std::uint8_t> buf(kSize);
    std::set<int> seen;
    for (int i = 0; i < kStreams; ++i) {
      // Streams written side by side may open in any order; the first byte tells which it is.
      auto s = co_await conn.accept_uni_stream();
      CO_ASSERT_TRUE(s.has_value());
      Stream st = *std::move(s);
      EXPECT_EQ(error_of(co_await st.read_exact(buf)), std::nullopt) << "stream " << i;
      const int which = buf[0] - 'a';
      EXPECT_TRUE(text_of(buf) == stream_body(which, kSize)) << "stream " << i;
      seen.insert(which);
    }
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));
  });
}

TEST_F(QuicTransportTest, DatagramsAreReadOnWhileAStreamIsAwaited) {
  // The peer sends a stream without its last bytes, then more datagrams than the client queues
  // before it stops reading the socket, and only then the stream's tail. While the stream read
  // waits the socket must be read on, or the tail behind the datagrams is never seen.
  constexpr int kFlood = 2500;
  constexpr std::size_t kSize = 1000;
  constexpr std::size_t kTail = 10;
  LoopbackPeer peer(peer_options());
  run([&]() -> asio::awaitable<void> {
    auto r = co_await connect(peer.endpoint(), "127.0.0.1", trusting());
    Connection conn = *std::move(r);
    const std::string body = stream_body(0, kSize);
    peer.send_stream(body.substr(0, kSize - kTail), false);
    auto s = co_await conn.accept_uni_stream();
    CO_ASSERT_TRUE(s.has_value());
    Stream st = *std::move(s);
    char name[16];
    for (int i = 0; i < kFlood; ++i) {
      std::snprintf(name, sizeof name, "d%05d", i);
      peer.send_datagram(name);
    }
    auto release_tail = [&]() -> asio::awaitable<void> {
      co_await until_peer(peer,
                          [&](const PeerRecord& rec) { return rec.datagrams_sent >= kFlood; });
      peer.append_last_stream(body.substr(kSize - kTail), true);
    };
    std::vector<std::uint8_t> buf(kSize);
    const auto read = co_await (st.read_exact(buf) && release_tail());
    EXPECT_EQ(error_of(read), std::nullopt);
    EXPECT_TRUE(text_of(buf) == body);
    // Every datagram was queued meanwhile, in order.
    int expected = 0;
    while (auto d = conn.take_datagram()) {
      std::snprintf(name, sizeof name, "d%05d", expected);
      CO_ASSERT_TRUE(std::string(d->begin(), d->end()) == name);
      ++expected;
    }
    EXPECT_EQ(expected, kFlood);
  });
}

TEST_F(QuicTransportTest, StreamsBeyondTheBufferLimitsAreRefusedAndTheirCreditReturned) {
  // One stream larger than the per-stream limit (and than the whole connection window), and two
  // streams that fit alone but not together, all left unread: the oversized stream and the
  // second of the pair are refused (with STOP_SENDING, which reaches the peer in time for the
  // oversized one) instead of held, the first of the pair stays intact, and a small stream
  // behind them all still arrives.
  LoopbackPeer peer(peer_options());
  ClientConfig config = trusting();
  config.stream_buffer_limit = 100'000;
  config.receive_buffer_limit = 150'000;
  run([&]() -> asio::awaitable<void> {
    auto r = co_await connect(peer.endpoint(), "127.0.0.1", config);
    Connection conn = *std::move(r);
    peer.send_stream(stream_body(0, 3'000'000));
    auto s0 = co_await conn.accept_uni_stream();
    Stream oversized = *std::move(s0);
    co_await until_peer(peer, [](const PeerRecord& rec) { return rec.stopped >= 1; });

    peer.send_stream(stream_body(1, 90'000));
    auto s1 = co_await conn.accept_uni_stream();
    Stream kept = *std::move(s1);
    co_await until_peer(peer, [](const PeerRecord& rec) { return rec.closed_clean >= 1; });
    peer.send_stream(stream_body(2, 90'000));
    auto s2 = co_await conn.accept_uni_stream();
    Stream over_total = *std::move(s2);
    // Its end: stopped, or complete when all of it was sent before STOP_SENDING came.
    co_await until_peer(peer,
                        [](const PeerRecord& rec) { return rec.stopped + rec.closed_clean >= 3; });

    peer.send_stream("after");
    auto s3 = co_await conn.accept_uni_stream();
    Stream after = *std::move(s3);
    EXPECT_EQ(co_await read_all(after), "after");

    std::vector<std::uint8_t> buf(90'000);
    EXPECT_EQ(error_of(co_await kept.read_exact(buf)), std::nullopt);
    EXPECT_TRUE(text_of(buf) == stream_body(1, 90'000));
    std::array<std::uint8_t, 4> head{};
    const std::string refused = "stream refused: it sent more than the receive buffers hold";
    EXPECT_EQ(error_of(co_await oversized.read_exact(head)), refused);
    EXPECT_EQ(error_of(co_await over_total.read_exact(head)), refused);
  });
}

TEST_F(QuicTransportTest, ManySequentialStreamsKeepArriving) {
  // Ten times the advertised 100 concurrent streams: MAX_STREAMS must be replenished.
  constexpr int kStreams = 1000;
  LoopbackPeer peer(peer_options());
  run([&]() -> asio::awaitable<void> {
    auto r = co_await connect(peer.endpoint(), "127.0.0.1", trusting());
    Connection conn = *std::move(r);
    for (int i = 0; i < kStreams; ++i) peer.send_stream("stream " + std::to_string(i));
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await conn.accept_uni_stream();
      if (!s.has_value()) {
        ADD_FAILURE() << s.error();
        co_return;
      }
      Stream st = *std::move(s);
      EXPECT_EQ(co_await read_all(st), "stream " + std::to_string(i));
    }
  });
}

TEST_F(QuicTransportTest, CloseReachesThePeerAndLaterWaitsFail) {
  LoopbackPeer peer(peer_options());
  run([&]() -> asio::awaitable<void> {
    auto r = co_await connect(peer.endpoint(), "127.0.0.1", trusting());
    Connection conn = *std::move(r);
    // One round trip first, so that the handshake is confirmed and the close goes out as an
    // application close (during the handshake it is sent as a transport error, RFC 9000 10.2.3).
    auto sr = co_await conn.open_bidi_stream();
    Stream control = *std::move(sr);
    EXPECT_FALSE(error_of(co_await control.write_all(bytes_of("hi\n"))));
    std::array<std::uint8_t, 3> echo{};
    EXPECT_FALSE(error_of(co_await control.read_exact(echo)));
    conn.close(0, "shutdown");
    auto d = co_await conn.next_datagram();
    CO_ASSERT_TRUE(!d.has_value());
    EXPECT_EQ(d.error(), "connection closed: application error 0 (shutdown)");
    auto s = co_await conn.accept_uni_stream();
    EXPECT_TRUE(!s.has_value());
  });
  ASSERT_TRUE(peer.wait_for([](const PeerRecord& r) { return r.app_close.has_value(); }));
  EXPECT_EQ(peer.record().app_close, (std::pair<std::uint64_t, std::string>{0, "shutdown"}));
}

TEST_F(QuicTransportTest, PeerCloseEndsPendingWaitsAfterQueuedData) {
  LoopbackPeer peer(peer_options());
  run([&]() -> asio::awaitable<void> {
    auto r = co_await connect(peer.endpoint(), "127.0.0.1", trusting());
    Connection conn = *std::move(r);
    auto sr = co_await conn.open_bidi_stream();
    Stream control = *std::move(sr);
    EXPECT_FALSE(error_of(co_await control.write_all(bytes_of("hi\n"))));
    std::array<std::uint8_t, 3> echo{};
    EXPECT_FALSE(error_of(co_await control.read_exact(echo)));
    peer.send_datagram("last");
    // Wait until it has arrived, then let the peer close.
    auto d = co_await conn.next_datagram();
    EXPECT_EQ(text_of(d.value()), "last");
    peer.close(3, "relay closing");
    auto next = co_await conn.next_datagram();
    CO_ASSERT_TRUE(!next.has_value());
    EXPECT_EQ(next.error(), "connection closed by peer: application error 3 (relay closing)");
    std::array<std::uint8_t, 1> more{};
    EXPECT_EQ(error_of(co_await control.read_exact(more)),
              "connection closed by peer: application error 3 (relay closing)");
    auto s = co_await conn.accept_uni_stream();
    EXPECT_EQ(s.error(), "connection closed by peer: application error 3 (relay closing)");
  });
}

TEST_F(QuicTransportTest, ConnectToASilentPeerIsCancellable) {
  PeerOptions o = peer_options();
  o.silent = true;
  LoopbackPeer peer(o);
  run([&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    auto won = co_await (connect(peer.endpoint(), "127.0.0.1", trusting()) ||
                         t.async_wait(asio::use_awaitable));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(won));
  });
}

TEST_F(QuicTransportTest, CancelledWaitsLoseNothing) {
  LoopbackPeer peer(peer_options());
  run([&]() -> asio::awaitable<void> {
    auto r = co_await connect(peer.endpoint(), "127.0.0.1", trusting());
    Connection conn = *std::move(r);
    auto ex = co_await asio::this_coro::executor;
    auto tick = [&ex]() -> asio::awaitable<void> {
      asio::steady_timer t(ex, 30ms);
      co_await t.async_wait(asio::use_awaitable);
    };

    // Nothing is there yet: each wait loses the race against the short timer.
    // (`||` flattens a variant result: the timer's monostate is the last alternative.)
    auto w1 = co_await (conn.next_datagram() || tick());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(w1));
    auto w2 = co_await (conn.accept_uni_stream() || tick());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(w2));

    peer.send_datagram("kept");
    peer.send_stream("half", false);  // four of eight bytes, no FIN yet
    auto d = co_await conn.next_datagram();
    EXPECT_EQ(text_of(d.value()), "kept");
    auto sr = co_await conn.accept_uni_stream();
    Stream s = *std::move(sr);
    std::array<std::uint8_t, 8> out{};
    auto w3 = co_await (s.read_exact(out) || tick());
    EXPECT_EQ(w3.index(), 1u);
    peer.append_last_stream("more", true);
    EXPECT_EQ(error_of(co_await s.read_exact(out)), std::nullopt);
    EXPECT_EQ(std::string(out.begin(), out.end()), "halfmore");
  });
}

// Against the relay simulator's QUIC endpoint: the control exchange, envelopes by datagram and
// by stream, and the client's close as the relay records it.
TEST_F(QuicTransportTest, RelaySimulatorExchangeOverIpv4AndIpv6) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    relay_sim::Options options;
    options.host = host;
    options.quic_port = 0;
    options.rate = 0;
    relay_sim::RelaySim sim(options);
    ClientConfig cfg;
    cfg.ca_file = write("sim_ca.pem", sim.quic_ca_pem());
    const udp::endpoint ep(asio::ip::make_address(host), sim.quic_port());
    run([&]() -> asio::awaitable<void> {
      auto r = co_await connect(ep, host, cfg);
      if (!r) {
        ADD_FAILURE() << r.error();
        co_return;
      }
      Connection conn = *std::move(r);
      Stream control = *(co_await conn.open_bidi_stream());
      EXPECT_FALSE(error_of(
          co_await control.write_all(bytes_of("{\"action\":\"auth\",\"api_key\":\"\"}\n"))));
      std::string line;
      std::array<std::uint8_t, 1> ch{};
      while (line.size() < 4096) {
        if (auto e = error_of(co_await control.read_exact(ch))) {
          ADD_FAILURE() << *e;
          co_return;
        }
        if (ch[0] == '\n') break;
        line.push_back(static_cast<char>(ch[0]));
      }
      EXPECT_NE(line.find("\"ok\""), std::string::npos) << line;
      EXPECT_FALSE(error_of(co_await control.write_all(
          bytes_of("{\"action\":\"subscribe\",\"symbol\":\"ABAT\"}\n"))));
      auto d = co_await conn.next_datagram();
      EXPECT_TRUE(d.has_value());
      auto s = co_await conn.accept_uni_stream();
      if (!s) {
        ADD_FAILURE() << s.error();
        co_return;
      }
      Stream st = *std::move(s);
      std::array<std::uint8_t, 4> len{};
      EXPECT_EQ(error_of(co_await st.read_exact(len)), std::nullopt);
      const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                              (std::uint32_t{len[2]} << 8) | len[3];
      EXPECT_LE(n, 1'000'000u);
      std::vector<std::uint8_t> payload(std::min<std::uint32_t>(n, 1'000'000u));
      EXPECT_EQ(error_of(co_await st.read_exact(payload)), std::nullopt);
      conn.close(0, "shutdown");
    });
    EXPECT_TRUE(sim.wait_until(
        [](const relay_sim::Stats& s) {
          return !s.quic.closes.empty() &&
                 s.quic.closes.back() == relay_sim::QuicClose{true, 0, "shutdown"};
        },
        kDeadline));
  }
}

}  // namespace
}  // namespace depthscope::quic_transport
