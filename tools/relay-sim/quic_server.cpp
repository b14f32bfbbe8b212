/*
 * Serves simulated market data over QUIC on one UDP socket, with ngtcp2 as the transport and
 * GnuTLS for the handshake. A received datagram goes from start_receive to on_datagram, which
 * finds or creates the Conn by connection ID, and on to Conn::on_packet; ngtcp2 calls back into
 * the Conn with the control bytes, and flush then produces and writes what is due. The timers lead
 * to the same flush. Receive and timer handlers run on one strand; the script is guarded by a
 * mutex and the stall flag is atomic. A Conn does not remove itself: it sets dead_, and its caller
 * must then call reap.
 */
#include "quic_server.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "market.hpp"
#include "relay/wire/l2_codec.hpp"

namespace depthscope::relay_sim {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr std::string_view kAlpn = "brindlebay-l2";
// Length of the connection IDs this server issues; short-header packets are routed by it.
constexpr std::size_t kScidLen = 18;
constexpr std::size_t kMaxConnections = 256;
// A line of exactly 4096 bytes followed by its LF is still handled; a 4097th byte that is not an
// LF sets line_too_long_.
constexpr std::size_t kMaxLine = 4096;             // bytes of one control line before its LF
// Lines past this count are still handled, they are just no longer recorded.
constexpr std::size_t kMaxLinesRecorded = 16;      // control lines per connection in the counters
constexpr std::size_t kMaxSymbol = 64;             // longer symbols are not subscribed
// 1000 bytes plus 9 of DATAGRAM framing leave room for the packet overhead even in QUIC's minimum
// datagram of 1200 bytes.
constexpr std::size_t kMaxDatagramPayload = 1000;  // larger envelopes go on streams
// Encoded data queued or kept for retransmission per connection before production pauses.
constexpr std::size_t kOutboxLimit = 256 * 1024;
constexpr std::size_t kOversizedBody = 64 * 1024;  // bytes an oversized stream really carries
constexpr std::uint64_t kOversizedDefault = 2'000'000;
constexpr std::size_t kControlFloodDefault = 600'000;
constexpr std::uint64_t kConcurrentDefault = 3;
constexpr std::uint64_t kMaxConcurrent = 16;
constexpr std::size_t kConcurrentText = 999'000;  // an envelope within the client's 1,000,000
constexpr std::size_t kHeldTail = 16;
constexpr std::uint64_t kHeldFloodDefault = 2500;
constexpr std::chrono::milliseconds kHeldFor{300};
constexpr std::size_t kMaxControlFlood = 64u << 20;
constexpr std::size_t kMaxStatsEntries = 4096;  // per list in the counters
constexpr int kMaxCloseResends = 16;
constexpr std::uint64_t kAppErrorAuth = 0x1;      // a refused client that did not close in time
constexpr std::uint64_t kAppErrorProtocol = 0x2;  // a control line over the length limit
constexpr auto kRefusedGrace = std::chrono::seconds(10);
constexpr std::size_t kUdpPayload = 1452;
// A MessagePack array: never a valid envelope.
constexpr std::uint8_t kBadEnvelope[] = {0x93, 0x01, 0x02, 0x03};
// QUIC runs on TLS 1.3 alone, so older versions are taken out, and the compatibility mode meant
// for TLS over TCP is switched off because QUIC forbids it.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1";
constexpr std::string_view kOkLine = "{\"status\":\"ok\"}";
constexpr std::string_view kRefusedLine = "{\"status\":\"error\",\"message\":\"invalid api key\"}";

// ngtcp2 counts time in nanoseconds on a clock the caller chooses. Each timestamp given to it, and
// each expiry or deadline compared with one, has to come from this steady clock.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void random_bytes(std::uint8_t* dest, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) {
    // Only reachable when the system's random source fails; connection IDs need no secrecy
    // in a simulator, only uniqueness.
    static std::atomic<std::uint64_t> counter{0x9e3779b97f4a7c15ULL};
    // fetch_add returns the value before the step, so two callers do not share a counter value,
    // and unsigned overflow just wraps. The top byte is used: the first two bytes come out as 0x9e
    // and 0x01.
    for (std::size_t i = 0; i < len; ++i) {
      dest[i] = static_cast<std::uint8_t>(counter.fetch_add(0x632be59bd9b4e019ULL) >> 56);
    }
  }
}

// The length is passed explicitly because connection IDs are binary and may contain zero bytes,
// which would otherwise cut the key short.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Each call advances `state`, so a given start value yields the same sequence again. The loss
// simulation relies on that to be repeatable.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// With after = 10 and every = 5 a fault is due at 10, 15, 20 and so on; with every = 0 it is due
// at 10 alone. The test sent > after comes before the subtraction, which is unsigned and would
// wrap for smaller counts.
bool fault_due(const QuicFault& f, std::uint64_t sent) {
  if (sent == f.after) return true;
  return f.every > 0 && sent > f.after && (sent - f.after) % f.every == 0;
}

bool has_fault(const QuicScript& s, QuicFault::Kind kind) {
  return std::any_of(s.faults.begin(), s.faults.end(),
                     [kind](const QuicFault& f) { return f.kind == kind; });
}

// Big-endian, most significant byte first: 260 becomes 00 00 01 04. This is the length prefix in
// front of a stream's envelope.
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}

// Drops the oldest entry when the list is full, so a long run keeps the latest 4096. The erase
// shifts the whole list, which makes a push into a full list linear.
template <typename T>
void push_bounded(std::vector<T>& list, T value) {
  if (list.size() >= kMaxStatsEntries) list.erase(list.begin());
  list.push_back(std::move(value));
}

// Accepts a ClientHello only when it offers our protocol name.
int check_alpn(gnutls_session_t session, unsigned int, unsigned, unsigned int,
               const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  // A client without the ALPN extension makes the first call fail, and the short circuit then
  // refuses it before `selected` is read. The error returned from this hook ends the handshake.
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 ||
      std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != kAlpn) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

}  // namespace

// One QUIC connection and its place in the relay protocol. Lives on the server's strand.
class Conn {
 public:
  // Auth leads to Refused or Subscribe, and Subscribe to Streaming. Closing and Draining replace
  // whichever of these was current: Closing once our own close packet is out, Draining once the
  // client's close has arrived. Both last until close_deadline_, when on_timer sets dead_.
  enum class Phase { Auth, Subscribe, Streaming, Refused, Closing, Draining };

  Conn(QuicServer::Impl& server, std::uint64_t id);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Creates the ngtcp2 server connection and its TLS session for a client's first Initial.
  // False when the library refuses.
  bool init(const ngtcp2_pkt_hd& hd, const udp::endpoint& remote, std::weak_ptr<Conn> self);
  void on_packet(const udp::endpoint& from, const std::uint8_t* data, std::size_t len);
  void on_timer();
  void on_app_timer();
  void close_app(std::uint64_t code, std::string_view reason);

  bool dead() const { return dead_; }
  const std::vector<std::string>& cids() const { return cids_; }
  void add_cid(std::string cid) { cids_.push_back(std::move(cid)); }
  void remove_cid(const std::string& cid) { std::erase(cids_, cid); }
  void flush_counters();

  // ngtcp2 callbacks.
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                                 std::uint64_t, const std::uint8_t* data, std::size_t len,
                                 void* user, void*);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                             void* user, void*);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t*, std::size_t,
                              void* user);
  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                  std::size_t cidlen, void* user);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

 private:
  // apply_faults builds items as {path, bytes, kind}, so the first three members must keep their
  // order. `kind` is a plain pointer that is not copied, so it has to point to a string literal;
  // it is also the key under which the item is counted as sent.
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

  void handle_line(std::string line);
  void flush();
  void pump();
  bool apply_faults();
  void enqueue_envelope(l2_types::L2Message message, std::optional<QuicPath> forced);
  void enqueue(Item item);
  void send(const std::uint8_t* data, std::size_t len, bool lossy);
  void close_with(const ngtcp2_connection_close_error& ccerr);
  void close_liberr(int liberr);
  void arm_timer();
  void arm_app_timer(std::chrono::steady_clock::time_point at);
  void record_peer_close();
  Writing* next_writing();
  bool open_streams();
  bool tail_released() const;
  bool flooding_past_held() const;

  QuicServer::Impl& server_;
  // Weak, so that a pending timer handler or an entry in by_cid does not keep the connection
  // alive; Impl::conns holds the owning pointer.
  std::weak_ptr<Conn> self_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  // The TLS session stores the address of this member, so a Conn must stay where it was built for
  // as long as session_ exists.
  ngtcp2_crypto_conn_ref conn_ref_{};
  sockaddr_storage remote_sa_{};
  socklen_t remote_len_ = 0;
  udp::endpoint remote_;
  // Mirrors the keys under which by_cid leads to this Conn. The two must change together, because
  // reap finds the table entries to erase through this list.
  std::vector<std::string> cids_;
  asio::steady_timer timer_;
  asio::steady_timer app_timer_;
  // The packet under construction. After WRITE_MORE the next write call continues in this same
  // buffer, so nothing else may be put into it until that packet is complete.
  std::vector<std::uint8_t> buf_;

  Phase phase_ = Phase::Auth;
  bool dead_ = false;
  bool handshake_done_ = false;
  bool datagrams_ok_ = false;
  bool line_too_long_ = false;
  std::vector<std::uint8_t> close_pkt_;
  int close_resends_ = 0;
  ngtcp2_tstamp close_deadline_ = 0;

  // Control stream: the client's first bidirectional stream.
  std::int64_t ctl_id_ = -1;
  std::string line_;
  std::size_t lines_seen_ = 0;
  std::deque<std::string> ctl_out_;  // never modified once queued: ngtcp2 keeps pointers
  std::size_t ctl_idx_ = 0;
  std::size_t ctl_off_ = 0;
  // Asks for a FIN with the last queued control chunk. Only a refusal sets it; an accepted
  // client's control stream stays open.
  bool ctl_fin_ = false;
  bool ctl_done_ = false;

  // Data.
  QuicScript script_;
  std::optional<SyntheticMarket> market_;
  std::chrono::steady_clock::time_point start_;
  // The number the next envelope will carry. It runs apart from sent_, which counts the envelopes
  // that went through enqueue_envelope and drives pacing, faults and the stop and flood limits:
  // SkipSeq moves seq_ alone, and the hand-made fault items advance neither.
  std::uint64_t seq_ = 1;
  std::uint64_t sent_ = 0;
  unsigned loss_percent_ = 0;
  std::uint64_t loss_state_ = 0;
  std::optional<std::pair<std::uint64_t, std::string>> close_pending_;
  std::deque<Item> outbox_;
  std::size_t outbox_bytes_ = 0;
  std::map<std::int64_t, std::vector<std::uint8_t>> streams_;  // until the client acknowledged
  // Bytes in streams_. Together with outbox_bytes_ it is what pump holds against kOutboxLimit, so
  // a client that acknowledges slowly pauses production.
  std::size_t stream_bytes_ = 0;
  std::vector<Writing> writing_;
  std::size_t next_writing_ = 0;
  std::optional<Held> held_;
  std::vector<std::uint8_t> frame_;

  // Counters not yet published.
  std::map<std::string, std::uint64_t> sent_counts_;
  std::size_t lost_ = 0;
  std::size_t datagrams_in_ = 0;
};

struct QuicServer::Impl : std::enable_shared_from_this<QuicServer::Impl> {
  Impl(asio::io_context& io, QuicServerConfig config)
      : cfg(std::move(config)), strand(asio::make_strand(io)), socket(strand) {}

  QuicServerConfig cfg;
  asio::strand<asio::io_context::executor_type> strand;
  udp::socket socket;
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  std::uint16_t bound_port = 0;
  // One buffer for the whole endpoint, as is rfrom. start_receive is called again only after
  // on_datagram has returned, so a packet is not overwritten while it is being read.
  std::array<std::uint8_t, 65536> rbuf{};
  udp::endpoint rfrom;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t prio = nullptr;

  std::mutex script_mu;
  QuicScript script;  // guarded by script_mu
  // Takes effect for existing connections too, on their next packet, unlike the rest of the
  // script, which a connection copies when it authenticates.
  std::atomic<bool> stall{false};

  std::unordered_map<std::string, std::weak_ptr<Conn>> by_cid;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::uint64_t next_id = 0;

  // The connections go first, because their TLS sessions refer to the credentials and the priority
  // that are freed after them.
  ~Impl() {
    conns.clear();
    if (prio != nullptr) gnutls_priority_deinit(prio);
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }

  // Returns a copy, so the lock is held only briefly and a later set_script does not change the
  // script of a connection that already has its own.
  QuicScript current_script() {
    std::lock_guard lock(script_mu);
    return script;
  }
  void update(const std::function<void(QuicStats&)>& f) {
    if (cfg.update) cfg.update(f);
  }

  void start_receive();
  void on_datagram(std::size_t len);
  void reap(const std::shared_ptr<Conn>& conn);
  void send_refusal(const ngtcp2_pkt_hd& hd, const udp::endpoint& to);
  void send_version_negotiation(const ngtcp2_version_cid& vc, std::size_t len,
                                const udp::endpoint& to);
  void send_to(const std::uint8_t* data, std::size_t len, const udp::endpoint& to) {
    boost::system::error_code ignored;
    // A full socket buffer loses the packet; QUIC's recovery resends what matters.
    socket.send_to(asio::buffer(data, len), to, 0, ignored);
  }
};

// ---- Conn ----------------------------------------------------------------------------------

Conn::Conn(QuicServer::Impl& server, std::uint64_t id)
    : server_(server), timer_(server.strand), app_timer_(server.strand) {
  buf_.resize(kUdpPayload);
  // Mixing in the connection number gives each connection its own loss pattern, which is repeated
  // in a run with the same seed and order of connections. Connection 0 starts from the plain seed.
  loss_state_ = server.cfg.seed ^ (id * 0x2545f4914f6cdd1dULL);
}

// Publishes what the last flush left uncounted, then frees the ngtcp2 connection before the TLS
// session it has a handle to. Either pointer is null when init failed before creating it.
Conn::~Conn() {
  flush_counters();
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
}

ngtcp2_conn* Conn::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Conn*>(ref->user_data)->conn_;
}

void Conn::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}

// Builds the ngtcp2 connection first and then the TLS session, because the two are tied together
// at the end. On failure a pointer that was not filled is put back to null, so the destructor
// frees just what exists. The caller still has to enter the two connection IDs in by_cid and feed
// in the first packet.
bool Conn::init(const ngtcp2_pkt_hd& hd, const udp::endpoint& remote, std::weak_ptr<Conn> self) {
  self_ = std::move(self);
  remote_ = remote;
  remote_len_ = static_cast<socklen_t>(remote.size());
  std::memcpy(&remote_sa_, remote.data(), remote.size());

  // The first group are ngtcp2's ready-made helpers for its TLS glue; they find this connection
  // through conn_ref_. The on_ functions are our own and receive `this` as their user pointer.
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
  settings.no_pmtud = 1;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // The client opens one bidirectional control stream and sends two short lines on it; it
  // opens no unidirectional streams. Datagrams from the client are accepted (and ignored).
  params.initial_max_streams_bidi = 1;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_remote = 64 * 1024;
  params.initial_max_stream_data_bidi_local = 64 * 1024;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = 1024 * 1024;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  params.max_datagram_frame_size = 65535;
  // Packets go to remote_, the address of the first packet, for the whole life of the connection,
  // so a client that moved to another address would not get them.
  params.disable_active_migration = 1;
  // The client compares this with the destination ID of its first Initial and fails the handshake
  // if it differs.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);

  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  random_bytes(scid.data, kScidLen);

  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&server_.local_sa);
  path.local.addrlen = server_.local_len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_);
  path.remote.addrlen = remote_len_;

  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                             nullptr, this) != 0) {
    conn_ = nullptr;
    return false;
  }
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
  // Runs after the ClientHello has been processed, when the protocol choice that check_alpn reads
  // has been made.
  gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                     check_alpn);
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(session_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);

  // The client keeps using the destination ID it chose itself until it has learned ours, so its
  // first packets arrive under one key and later ones under the other.
  add_cid(cid_key(hd.dcid.data, hd.dcid.datalen));
  add_cid(cid_key(scid.data, scid.datalen));
  return true;
}

// Called when ngtcp2 wants a further ID to offer to the client. The key goes into the server's
// table and into cids_, so packets under the new ID find this Conn and reap can remove it again.
// An exception must not run through the C library's frames, hence the failure code.
int Conn::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                               std::size_t cidlen, void* user) {
  auto* self = static_cast<Conn*>(user);
  try {
    cid->datalen = cidlen;
    random_bytes(cid->data, cidlen);
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    std::string key = cid_key(cid->data, cidlen);
    self->server_.by_cid[key] = self->self_;
    self->add_cid(std::move(key));
    return 0;
  } catch (const std::exception&) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int Conn::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<Conn*>(user);
  const std::string key = cid_key(cid->data, cid->datalen);
  self->server_.by_cid.erase(key);
  self->remove_cid(key);
  return 0;
}

// Settles the use of datagrams for the whole connection: a client that announces less than 1009
// bytes (1000 of payload and 9 of framing) gets its envelopes on streams, and a BadDatagram fault
// is left out.
int Conn::on_handshake_completed(ngtcp2_conn* conn, void* user) {
  auto* self = static_cast<Conn*>(user);
  self->handshake_done_ = true;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn);
  // A DATAGRAM frame adds at most 9 bytes of type and length to its payload.
  self->datagrams_ok_ =
      remote != nullptr && remote->max_datagram_frame_size >= kMaxDatagramPayload + 9;
  try {
    self->server_.update([](QuicStats& s) { ++s.handshakes; });
  } catch (const std::exception&) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Conn::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t*, std::size_t,
                           void* user) {
  ++static_cast<Conn*>(user)->datagrams_in_;
  return 0;
}

// Drops a stream's bytes, which ngtcp2 may have pointed to until now. This makes room for pump,
// and an empty streams_ lets waiting datagrams go. The stream is also taken out of writing_ and
// held_, so that flush neither writes to it nor waits for its tail.
int Conn::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                          void* user, void*) {
  auto* self = static_cast<Conn*>(user);
  const auto it = self->streams_.find(stream_id);
  if (it != self->streams_.end()) {
    self->stream_bytes_ -= it->second.size();
    self->streams_.erase(it);
  }
  std::erase_if(self->writing_, [&](const Writing& w) { return w.id == stream_id; });
  if (self->held_ && self->held_->id == stream_id) self->held_.reset();
  if (stream_id == self->ctl_id_) self->ctl_done_ = true;
  return 0;
}

int Conn::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id,
                              std::uint64_t, const std::uint8_t* data, std::size_t len, void* user,
                              void*) {
  auto* self = static_cast<Conn*>(user);
  // Every byte is consumed at once, so the client's credit is given back at once.
  ngtcp2_conn_extend_max_stream_offset(conn, stream_id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  // The first bidirectional stream with data becomes the control stream. A line may arrive in
  // several pieces, so line_ carries the unfinished part over to the next call; bytes never
  // followed by an LF are not handled.
  if (self->ctl_id_ < 0) self->ctl_id_ = stream_id;
  if (stream_id != self->ctl_id_ || self->line_too_long_) return 0;
  try {
    for (std::size_t i = 0; i < len; ++i) {
      const char c = static_cast<char>(data[i]);
      if (c == '\n') {
        self->handle_line(std::move(self->line_));
        // handle_line has taken the string by move, which leaves it in an unspecified state;
        // clearing makes it an empty line again.
        self->line_.clear();
        continue;
      }
      if (self->line_.size() >= kMaxLine) {
        // Only a flag is set here, because closing writes a packet and ngtcp2 does not allow that
        // inside one of its callbacks. on_packet looks at the flag once the read has returned.
        self->line_too_long_ = true;  // the connection is closed after this packet
        self->line_.clear();
        return 0;
      }
      self->line_.push_back(c);
    }
  } catch (const std::exception&) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// Acts on one control line according to the phase: the first line decides the authentication, a
// later one may subscribe, and anything else is recorded and ignored. Answers are only queued in
// ctl_out_; the flush at the end of on_packet sends them.
void Conn::handle_line(std::string line) {
  if (lines_seen_ < kMaxLinesRecorded) {
    ++lines_seen_;
    server_.update([&](QuicStats& s) { push_bounded(s.lines, line); });
  }
  // Parsing without exceptions turns bad JSON into a discarded value. That is not an object, so
  // text_of answers nullopt for each key and the line counts as one without fields.
  const auto json = nlohmann::json::parse(line, nullptr, false);
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!json.is_object()) return std::nullopt;
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (phase_ == Phase::Auth) {
    script_ = server_.current_script();
    std::optional<std::string> key;
    // The key stays empty when the action is not "auth" or the field is missing or no string. An
    // empty key differs from a required one and is refused; when no key is required, any first
    // line is accepted.
    if (text_of("action") == "auth") key = text_of("api_key");
    const std::optional<std::string> required =
        server_.cfg.api_key ? server_.cfg.api_key() : std::nullopt;
    const auto forced = std::find_if(script_.faults.begin(), script_.faults.end(), [](auto& f) {
      return f.kind == QuicFault::Kind::AuthRefused;
    });
    const bool refuse = forced != script_.faults.end() || (required && key != required);
    server_.update([&](QuicStats& s) {
      push_bounded(s.keys_seen, key);
      if (refuse) ++s.refused;
    });
    if (refuse) {
      const std::string answer = forced != script_.faults.end() && !forced->payload.empty()
                                     ? forced->payload
                                     : std::string(kRefusedLine);
      ctl_out_.push_back(answer + "\n");
      ctl_fin_ = true;
      phase_ = Phase::Refused;
      // The client is expected to close; a client that stays is closed after a grace period.
      arm_app_timer(std::chrono::steady_clock::now() + kRefusedGrace);
      return;
    }
    ctl_out_.push_back(std::string(kOkLine) + "\n");
    // Queues a chunk of 'z' without an LF behind the ok line. An amount of 0 gives 600,000 bytes,
    // and larger amounts are cut at 67,108,864.
    for (const auto& f : script_.faults) {
      if (f.kind != QuicFault::Kind::ControlFlood) continue;
      const std::size_t n =
          f.amount > 0 ? std::min<std::uint64_t>(f.amount, kMaxControlFlood) : kControlFloodDefault;
      ctl_out_.push_back(std::string(n, 'z'));
    }
    phase_ = Phase::Subscribe;
    return;
  }
  if (phase_ != Phase::Subscribe) return;
  const auto symbol = text_of("symbol");
  // An unusable subscribe gets no answer and leaves the phase as it is, so the client may send
  // another.
  if (text_of("action") != "subscribe" || !symbol || symbol->empty() ||
      symbol->size() > kMaxSymbol) {
    return;
  }
  // market_ has to be filled before the phase becomes Streaming, because pump and apply_faults
  // dereference it without a check. start_ is the zero point of the pacing.
  market_.emplace(*symbol, server_.cfg.seed);
  start_ = std::chrono::steady_clock::now();
  phase_ = Phase::Streaming;
  for (const auto& f : script_.faults) {
    if (f.kind == QuicFault::Kind::Loss)
      loss_percent_ = static_cast<unsigned>(std::min<std::uint64_t>(f.amount, 100));
  }
  server_.update([&](QuicStats& s) { push_bounded(s.symbols, *symbol); });
}

void Conn::on_packet(const udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
  if (dead_) return;
  if (phase_ == Phase::Draining) return;
  if (phase_ == Phase::Closing) {
    // In the closing phase the stored packet is repeated for packets that still arrive, in case
    // the client lost it, but at most 16 times. The connection state is not consulted any more.
    if (close_resends_++ < kMaxCloseResends) send(close_pkt_.data(), close_pkt_.size(), false);
    return;
  }
  sockaddr_storage from_sa{};
  std::memcpy(&from_sa, from.data(), from.size());
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&server_.local_sa);
  path.local.addrlen = server_.local_len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&from_sa);
  path.remote.addrlen = static_cast<socklen_t>(from.size());
  ngtcp2_pkt_info pi{};
  // Read beforehand because the read below may itself complete the handshake; a TLS error counts
  // as a failed handshake only when it was not complete before this packet.
  const bool was_done = handshake_done_;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
  if (rv != 0) {
    switch (rv) {
      // The client has closed. Nothing is sent from here on; the Conn stays for three probe
      // timeouts so that late packets still find it, and then on_timer lets it go.
      case NGTCP2_ERR_DRAINING:
        record_peer_close();
        phase_ = Phase::Draining;
        close_deadline_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
        arm_timer();
        return;
      case NGTCP2_ERR_DROP_CONN:
      case NGTCP2_ERR_RETRY:
        dead_ = true;
        return;
      case NGTCP2_ERR_CRYPTO: {
        if (!was_done) server_.update([](QuicStats& s) { ++s.handshake_failures; });
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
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
  if (line_too_long_) {
    close_app(kAppErrorProtocol, "control line too long");
    return;
  }
  flush();
}

void Conn::record_peer_close() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  QuicClose close;
  close.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
  close.code = ccerr.error_code;
  // The reason text belongs to ngtcp2 and comes with a length, so it is copied into the counters'
  // own string.
  if (ccerr.reason != nullptr) {
    close.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  }
  server_.update([&](QuicStats& s) { push_bounded(s.closes, close); });
}

void Conn::on_timer() {
  if (dead_) return;
  const ngtcp2_tstamp ts = now_ts();
  // ngtcp2's own timers no longer matter in these two phases, just the deadline. If the timer
  // fired early it is armed again for the rest.
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    if (ts >= close_deadline_) {
      dead_ = true;
    } else {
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
  flush();
}

// One timer serves three waits: the grace period of a refused client, the due time of the next
// message and the hold of a stream's tail. For the last two, flush works out by itself what has
// become due.
void Conn::on_app_timer() {
  if (dead_) return;
  if (phase_ == Phase::Refused) {
    close_app(kAppErrorAuth, "auth failed");
    return;
  }
  flush();
}

void Conn::arm_timer() {
  ngtcp2_tstamp expiry;
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    expiry = close_deadline_;
  } else {
    expiry = ngtcp2_conn_get_expiry(conn_);
    // UINT64_MAX is ngtcp2's way of saying that no timer is needed.
    if (expiry == UINT64_MAX) {
      timer_.cancel();
      return;
    }
  }
  const ngtcp2_tstamp ts = now_ts();
  // An expiry already in the past gives a wait of 0; the test keeps the unsigned difference from
  // wrapping into an enormous one.
  timer_.expires_after(std::chrono::nanoseconds(expiry > ts ? expiry - ts : 0));
  timer_.async_wait([weak = self_](const boost::system::error_code& ec) {
    if (ec) return;
    // The locked pointer keeps the Conn alive through reap, which may remove the owning one. An
    // exception must not leave the handler, as it would come out of the io_context's run; it ends
    // this connection instead.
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

void Conn::arm_app_timer(std::chrono::steady_clock::time_point at) {
  // Setting the expiry cancels the wait armed before, whose handler then returns with an error
  // code. So the latest `at` is the one that counts.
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

// A dropped packet is counted but looks sent to ngtcp2, which then recovers as from a real loss.
// With loss_percent_ = 25 the remainders 0 to 24 are dropped, with 100 each packet is. Handshake
// packets and the close packet are not subject to it.
void Conn::send(const std::uint8_t* data, std::size_t len, bool lossy) {
  if (lossy && loss_percent_ > 0 && handshake_done_ &&
      splitmix(loss_state_) % 100 < loss_percent_) {
    ++lost_;
    return;
  }
  server_.send_to(data, len, remote_);
}

void Conn::close_with(const ngtcp2_connection_close_error& ccerr) {
  // The first close wins: a later one, for instance close_all on a connection that is already
  // closing, changes neither the code nor the deadline.
  if (phase_ == Phase::Closing || phase_ == Phase::Draining || dead_) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf_.data(),
                                                            buf_.size(), &ccerr, ts);
  if (n <= 0) {
    dead_ = true;
    return;
  }
  // Kept so that on_packet can repeat it unchanged.
  close_pkt_.assign(buf_.begin(), buf_.begin() + n);
  send(close_pkt_.data(), close_pkt_.size(), false);
  // The phase must change before arm_timer, which chooses between close_deadline_ and ngtcp2's
  // expiry by it.
  phase_ = Phase::Closing;
  close_deadline_ = ts + 3 * ngtcp2_conn_get_pto(conn_);
  app_timer_.cancel();
  arm_timer();
}

void Conn::close_liberr(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  close_with(ccerr);
}

void Conn::close_app(std::uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  close_with(ccerr);
}

// outbox_bytes_ must stay the sum of the queued sizes; flush and open_streams subtract the same
// size when an item leaves.
void Conn::enqueue(Item item) {
  outbox_bytes_ += item.bytes.size();
  outbox_.push_back(std::move(item));
}

void Conn::enqueue_envelope(l2_types::L2Message message, std::optional<QuicPath> forced) {
  const bool state = std::holds_alternative<l2_types::Snapshot>(message) ||
                     std::holds_alternative<l2_types::ContractInfo>(message);
  frame_.clear();
  l2_types::encode_envelope(l2_types::L2Envelope{seq_, std::move(message)}, frame_);
  // A forced path comes first; otherwise snapshots and contract info go on streams, and with
  // stream_every = 10 so do numbers 10, 20, 30. The size and datagram check comes last and
  // overrides even a forced datagram, since such an envelope could not be sent as one.
  bool on_stream;
  if (forced) {
    on_stream = *forced == QuicPath::Stream;
  } else {
    on_stream = state || (script_.stream_every > 0 && seq_ % script_.stream_every == 0);
  }
  if (frame_.size() > kMaxDatagramPayload || !datagrams_ok_) on_stream = true;
  Item item;
  if (on_stream) {
    item.path = QuicPath::Stream;
    item.kind = "stream";
    item.bytes.reserve(4 + frame_.size());
    put_be32(item.bytes, static_cast<std::uint32_t>(frame_.size()));
    item.bytes.insert(item.bytes.end(), frame_.begin(), frame_.end());
  } else {
    item.path = QuicPath::Datagram;
    item.kind = "datagram";
    item.bytes = frame_;
  }
  enqueue(std::move(item));
  ++seq_;
  ++sent_;
}

// Places the faults due after `sent_` messages; false when the connection is to close.
bool Conn::apply_faults() {
  // pump calls this once for each value of sent_, just before the regular envelope, so fault items
  // are queued ahead of it. Faults due at the same count are placed in the script's order.
  for (const QuicFault& f : script_.faults) {
    if (!fault_due(f, sent_)) continue;
    switch (f.kind) {
      case QuicFault::Kind::BadDatagram: {
        Item item;
        item.bytes.assign(std::begin(kBadEnvelope), std::end(kBadEnvelope));
        item.kind = "bad_datagram";
        if (!datagrams_ok_) break;
        enqueue(std::move(item));
        break;
      }
      case QuicFault::Kind::BadStream: {
        Item item{QuicPath::Stream, {}, "bad_stream"};
        put_be32(item.bytes, sizeof kBadEnvelope);
        item.bytes.insert(item.bytes.end(), std::begin(kBadEnvelope), std::end(kBadEnvelope));
        enqueue(std::move(item));
        break;
      }
      case QuicFault::Kind::OversizedStream: {
        // The prefix and the body differ on purpose: amount 0 declares 2,000,000 bytes, but the
        // stream ends after 4 + 65,536. A declared length below 65,536 is carried in full.
        const std::uint64_t declared = f.amount > 0 ? f.amount : kOversizedDefault;
        Item item{QuicPath::Stream, {}, "oversized_stream"};
        put_be32(item.bytes,
                 static_cast<std::uint32_t>(std::min<std::uint64_t>(declared, UINT32_MAX)));
        item.bytes.resize(4 + std::min<std::uint64_t>(declared, kOversizedBody), 0xc0);
        enqueue(std::move(item));
        break;
      }
      // The prefix announces the whole envelope and half of it follows: for 41 bytes the prefix
      // says 41 and 20 are sent. seq_ is not advanced, so the next regular envelope carries the
      // same number.
      case QuicFault::Kind::TruncatedStream: {
        frame_.clear();
        l2_types::encode_envelope(
            l2_types::L2Envelope{seq_, l2_types::DepthStatus{market_->symbol(), "truncated"}},
            frame_);
        Item item{QuicPath::Stream, {}, "truncated_stream"};
        put_be32(item.bytes, static_cast<std::uint32_t>(frame_.size()));
        item.bytes.insert(item.bytes.end(), frame_.begin(),
                          frame_.begin() + static_cast<std::ptrdiff_t>(frame_.size() / 2));
        enqueue(std::move(item));
        break;
      }
      // Queues n large envelopes marked as one group, which open_streams opens together. They
      // share one sequence number, which the next regular envelope uses again, and differ in their
      // fill letter: a, b, c for the default of 3. They exceed kOutboxLimit by far, so pump then
      // pauses until enough has been acknowledged.
      case QuicFault::Kind::ConcurrentStreams: {
        const std::uint64_t n = std::clamp<std::uint64_t>(
            f.amount > 0 ? f.amount : kConcurrentDefault, 1, kMaxConcurrent);
        for (std::uint64_t i = 0; i < n; ++i) {
          frame_.clear();
          l2_types::encode_envelope(
              l2_types::L2Envelope{
                  seq_, l2_types::DepthStatus{market_->symbol(),
                                              std::string(kConcurrentText,
                                                          static_cast<char>('a' + i % 26))}},
              frame_);
          Item item{QuicPath::Stream, {}, "concurrent_stream"};
          item.group = true;
          put_be32(item.bytes, static_cast<std::uint32_t>(frame_.size()));
          item.bytes.insert(item.bytes.end(), frame_.begin(), frame_.end());
          enqueue(std::move(item));
        }
        break;
      }
      case QuicFault::Kind::HeldStreamTail: {
        // Queues one envelope on a stream and behind it the datagrams that are to overtake its
        // tail. outbox_.back() is still the stream's item when the three fields are set, so that
        // must happen before the loop. The whole flood is queued at once, past kOutboxLimit, and
        // counts in sent_: by default 2501 envelopes, which pushes the next due time back
        // accordingly.
        const std::uint64_t flood = f.amount > 0 ? f.amount : kHeldFloodDefault;
        enqueue_envelope(market_->next(), QuicPath::Stream);
        outbox_.back().held_tail = kHeldTail;
        outbox_.back().flood = flood;
        outbox_.back().hold = kHeldFor;
        for (std::uint64_t i = 0; i < flood; ++i) {
          enqueue_envelope(market_->next(), QuicPath::Datagram);
        }
        break;
      }
      case QuicFault::Kind::SkipSeq:
        // seq_ is the next number to use, so with seq_ = 7 and amount 3 the client sees 6 followed
        // by 10.
        seq_ += f.amount;
        break;
      case QuicFault::Kind::Close:
        // Only remembered here; flush closes once what was queued has been acknowledged. Returning
        // at once means that faults later in the list are not placed, and pump produces nothing
        // more.
        close_pending_.emplace(f.amount, "relay closing");
        return false;
      case QuicFault::Kind::AuthRefused:
      case QuicFault::Kind::Stall:
      case QuicFault::Kind::Loss:
      // These act elsewhere: refusal, loss and control flood in handle_line, the stall in the
      // server's on_datagram.
      case QuicFault::Kind::ControlFlood:
        break;
    }
  }
  return true;
}

// The next stream to write a packet of, in turn; none when each is blocked or holds back its
// tail.
Conn::Writing* Conn::next_writing() {
  for (std::size_t k = 0; k < writing_.size(); ++k) {
    // The modulo also brings next_writing_ back into range after streams were erased from
    // writing_; with an empty list the loop does not run.
    const std::size_t at = (next_writing_ + k) % writing_.size();
    Writing& w = writing_[at];
    if (w.blocked) continue;
    // With 500 bytes and a tail of 16 the stream is offered up to offset 484 and then skipped
    // until the tail is released. The comparison also covers a stream no longer than its tail.
    if (held_ && held_->id == w.id && !tail_released() &&
        w.off + held_->tail >= streams_[w.id].size()) {
      continue;
    }
    next_writing_ = (at + 1) % writing_.size();
    // Points into writing_, so it is invalid as soon as an element is added or erased.
    return &w;
  }
  return nullptr;
}

// Opens the stream of the outbox's head, and with a group item the group items right behind
// it; false when the client allows no stream now.
bool Conn::open_streams() {
  while (!outbox_.empty() && outbox_.front().path == QuicPath::Stream) {
    Item& head = outbox_.front();
    std::int64_t id = -1;
    // When the client's stream limit is reached within a group, the streams already opened are
    // written first, and the rest waits in the outbox until writing_ is empty again.
    if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) break;
    ++sent_counts_[head.kind];
    // The bytes change from one sum to the other, so the total that pump checks stays the same.
    // The sizes have to be read before the vector is moved out below.
    outbox_bytes_ -= head.bytes.size();
    stream_bytes_ += head.bytes.size();
    if (head.held_tail > 0) {
      held_ = Held{id, head.held_tail, head.flood, head.hold, std::nullopt};
      if (head.flood == 0) {
        held_->until = std::chrono::steady_clock::now() + head.hold;
        arm_app_timer(*held_->until);
      }
    }
    // Copied because `head` dangles after pop_front.
    const bool group = head.group;
    // From here on the vector must not change: ngtcp2 keeps pointers into stream data until it is
    // acknowledged, and on_stream_close is what erases it.
    streams_[id] = std::move(head.bytes);
    outbox_.pop_front();
    writing_.push_back(Writing{id, 0, false});
    if (!group || outbox_.empty() || !outbox_.front().group) break;
  }
  return !writing_.empty();
}

bool Conn::tail_released() const {
  // `until` is set only when the last flood datagram has been accepted, so both conditions are
  // needed: first the flood, then the hold time. Without a held stream there is nothing to wait
  // for.
  return !held_ ||
         (held_->flood == 0 && held_->until && std::chrono::steady_clock::now() >= *held_->until);
}

// Datagrams may overtake the held stream (and only it) while its flood is being sent.
bool Conn::flooding_past_held() const {
  return held_ && held_->flood > 0 && streams_.size() == 1 && streams_.count(held_->id) == 1;
}

// Produces the messages that are due while the connection's queue has room.
void Conn::pump() {
  // flush calls this each time, so it must do nothing until the client has subscribed, and nothing
  // more once a scripted close is pending.
  if (phase_ != Phase::Streaming || close_pending_ || !handshake_done_) return;
  const double rate = server_.cfg.rate;
  // Checked before each message, not for its size, so the queue may exceed the limit by one
  // message and the faults placed with it.
  while (outbox_bytes_ + stream_bytes_ < kOutboxLimit) {
    if (script_.stop_after && sent_ >= *script_.stop_after) return;
    // Flood mode goes round both the pacing and the faults: it queues depth messages as fast as
    // the queue empties and stops at the given count.
    if (script_.flood > 0) {
      if (sent_ >= script_.flood) return;
      enqueue_envelope(market_->next_depth(), script_.flood_path);
      continue;
    }
    if (rate > 0) {
      // With a rate of 50 the first message is due at start_ and the one after 25 sent at start_ +
      // 0.5 s. Counting from the start rather than from the last message keeps delays from adding
      // up; a late pump catches up in one go. A rate of 0 means no pacing.
      const auto due =
          start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(sent_) / rate));
      if (std::chrono::steady_clock::now() < due) {
        arm_app_timer(due);
        return;
      }
    }
    if (!apply_faults()) return;
    enqueue_envelope(market_->next(), std::nullopt);
  }
}

// Fills packets one by one until ngtcp2 has nothing to send or the burst limit is reached. Each
// round picks one source in a fixed order: control bytes, an open stream, a new stream, a
// datagram. It also runs with nothing queued, since acknowledgements and handshake data leave
// through here too.
void Conn::flush() {
  if (dead_ || phase_ == Phase::Closing || phase_ == Phase::Draining) return;
  pump();
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t cap = std::min(buf_.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  // The send quantum is what congestion control allows in one burst: 14,520 bytes at 1452 per
  // packet make 10 packets. At least one is tried, so that a small quantum cannot stop the
  // connection.
  const std::size_t max_packets =
      std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / std::max<std::size_t>(cap, 1));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool ctl_blocked = false;
  // The client may have given new credit since the last flush, so each stream is tried again.
  for (Writing& w : writing_) w.blocked = false;
  bool more = false;  // a packet is being filled (the library said WRITE_MORE)
  std::size_t packets = 0;
  for (;;) {
    Source what = Source::None;
    Writing* cur = nullptr;
    // Control bytes go first, so the answer to a line precedes data. When the client's flow
    // control blocks them, the data below still gets its turn.
    if (!ctl_done_ && ctl_id_ >= 0 && ctl_idx_ < ctl_out_.size() && !ctl_blocked) {
      what = Source::Control;
    } else if ((cur = next_writing()) != nullptr) {
      what = Source::Stream;
    } else if (writing_.empty() && !outbox_.empty() && handshake_done_ &&
               outbox_.front().path == QuicPath::Stream) {
      // Opening a stream is not allowed while a packet is half built.
      if (!more && open_streams()) {
        cur = next_writing();
        if (cur != nullptr) what = Source::Stream;
      }
    } else if (!outbox_.empty() && handshake_done_ && outbox_.front().path == QuicPath::Datagram &&
               (streams_.empty() || flooding_past_held())) {
      // A datagram waits until every earlier stream has been acknowledged, so that it cannot
      // overtake one (unless a held stream's tail is to be overtaken on purpose).
      what = Source::Datagram;
    }

    ngtcp2_ssize nwrite = 0;
    if (what == Source::Datagram) {
      Item& head = outbox_.front();
      ngtcp2_vec v{head.bytes.data(), head.bytes.size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf_.data(), cap, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      // Whether the datagram was taken is told by `accepted`, not by the return value, which may
      // be WRITE_MORE at the same time. Its bytes are then in the packet and are not sent again,
      // so the item can go. If it did not fit, it stays at the head for the next packet.
      if (accepted != 0) {
        ++sent_counts_[head.kind];
        outbox_bytes_ -= head.bytes.size();
        outbox_.pop_front();
        // The last datagram of the flood starts the hold time; the app timer then brings flush
        // back to send the tail.
        if (held_ && held_->flood > 0 && --held_->flood == 0) {
          held_->until = std::chrono::steady_clock::now() + held_->hold;
          arm_app_timer(*held_->until);
        }
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        more = true;
        continue;
      }
      if (nwrite < 0) {
        close_liberr(static_cast<int>(nwrite));
        return;
      }
    } else {
      // With no source, stream -1 is passed without data. This completes a half-built packet,
      // after which a waiting stream may be opened, and lets ngtcp2 send acknowledgements,
      // handshake data or retransmissions of its own.
      std::int64_t sid = -1;
      ngtcp2_vec v{};
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      if (what == Source::Control) {
        const std::string& chunk = ctl_out_[ctl_idx_];
        sid = ctl_id_;
        v.base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(chunk.data())) + ctl_off_;
        v.len = chunk.size() - ctl_off_;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (ctl_fin_ && ctl_idx_ + 1 == ctl_out_.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      } else if (what == Source::Stream) {
        auto& bytes = streams_[cur->id];
        sid = cur->id;
        v.base = bytes.data() + cur->off;
        v.len = bytes.size() - cur->off;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE | NGTCP2_WRITE_STREAM_FLAG_FIN;
        // Sends up to the tail and without FIN, so the client sees an incomplete stream: of 500
        // bytes with a tail of 16, the first 484. The min keeps the unsigned length from wrapping.
        if (held_ && held_->id == cur->id && !tail_released()) {
          v.len -= std::min(v.len, held_->tail);
          flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        }
      }
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf_.data(), cap, &ndatalen, flags,
                                         sid, sid >= 0 ? &v : nullptr, sid >= 0 ? 1 : 0, ts);
      // Evaluated before the error codes, because WRITE_MORE is negative and yet has taken data;
      // skipping this would send the same bytes twice. -1 means that no stream data was taken.
      if (ndatalen >= 0) {
        if (what == Source::Control) {
          ctl_off_ += static_cast<std::size_t>(ndatalen);
          if (ctl_off_ >= ctl_out_[ctl_idx_].size()) {
            ++ctl_idx_;
            ctl_off_ = 0;
          }
        } else if (what == Source::Stream) {
          cur->off += static_cast<std::size_t>(ndatalen);
          if (cur->off == streams_[cur->id].size()) {  // all of it, and FIN
            const std::int64_t done = cur->id;
            // Writing is finished, but the bytes stay in streams_ for retransmission until
            // on_stream_close.
            std::erase_if(writing_, [&](const Writing& w) { return w.id == done; });
            cur = nullptr;
          }
        }
      }
      if (nwrite < 0) {
        switch (nwrite) {
          // `more` keeps its value on these paths: if a packet is half built, the next rounds go
          // on filling it or complete it.
          case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            if (what == Source::Control) {
              ctl_blocked = true;
            } else {
              cur->blocked = true;
            }
            continue;
          case NGTCP2_ERR_STREAM_SHUT_WR:
          case NGTCP2_ERR_STREAM_NOT_FOUND:
            // The client stopped the stream; nothing more goes on it.
            if (what == Source::Control) {
              ctl_done_ = true;
            } else {
              const std::int64_t done = cur->id;
              std::erase_if(writing_, [&](const Writing& w) { return w.id == done; });
            }
            continue;
          case NGTCP2_ERR_WRITE_MORE:
            more = true;
            continue;
          default:
            close_liberr(static_cast<int>(nwrite));
            return;
        }
      }
    }
    more = false;
    // Zero means that nothing can be sent now, either for want of data or because of congestion
    // control.
    if (nwrite == 0) break;
    send(buf_.data(), static_cast<std::size_t>(nwrite), true);
    if (++packets >= max_packets) break;
  }
  // Tells ngtcp2 when this burst went out, from which it paces the next one. It comes before
  // arm_timer, which reads the resulting expiry.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  flush_counters();
  // An empty streams_ means that the client has acknowledged the streams, so the close cannot cut
  // off data still on its way there.
  if (close_pending_ && outbox_.empty() && writing_.empty() && streams_.empty()) {
    const auto [code, reason] = *close_pending_;
    close_app(code, reason);
    return;
  }
  arm_timer();
}

// Counters are gathered in the Conn and published once per flush, so the update callback does not
// run for each item.
void Conn::flush_counters() {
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

// ---- server --------------------------------------------------------------------------------

void QuicServer::Impl::start_receive() {
  socket.async_receive_from(
      asio::buffer(rbuf), rfrom,
      [weak = weak_from_this()](const boost::system::error_code& ec, std::size_t n) {
        auto self = weak.lock();
        // An aborted operation or a closed socket ends the loop. Other errors belong to a single
        // receive, so the next one is still started.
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
  // The packet is dropped before a Conn sees it, so to the client the server has fallen silent.
  // Timers of existing connections go on.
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
  // Short headers do not carry the length of their connection ID, which is why the length we issue
  // is passed in.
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
  std::shared_ptr<Conn> conn;
  if (const auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    conn = it->second.lock();
  }
  if (!conn) {
    ngtcp2_pkt_hd hd{};
    // Only a long header, with its top bit set, can begin a connection. A short one under an
    // unknown ID belongs to a connection that is gone.
    if ((data[0] & 0x80) == 0 || ngtcp2_accept(&hd, data, len) != 0) {
      update([](QuicStats& s) { ++s.garbage; });
      return;
    }
    if (conns.size() >= kMaxConnections) {
      update([](QuicStats& s) { ++s.over_limit; });
      send_refusal(hd, rfrom);
      return;
    }
    conn = std::make_shared<Conn>(*this, next_id++);
    if (!conn->init(hd, rfrom, conn)) {
      update([](QuicStats& s) { ++s.garbage; });
      return;
    }
    // Uses the number that the constructor got above. The entry and the count of open connections
    // are made before on_packet runs, so that reap finds both if that first packet already ends
    // the connection.
    conns.emplace(next_id - 1, conn);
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
  reap(conn);
}

// Must follow each call into a Conn, as a dead one stays in the tables until then. The caller has
// to hold its own shared pointer, because the erase may drop the last other one.
void QuicServer::Impl::reap(const std::shared_ptr<Conn>& conn) {
  if (!conn->dead()) return;
  for (const auto& cid : conn->cids()) {
    const auto it = by_cid.find(cid);
    // An entry is erased only if it still leads to this connection.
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
  // Answers without keeping any state. The client's source ID becomes the destination and the
  // other way round.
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
  // The IDs are swapped here as well, so that the client recognizes the answer as its own.
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send_to(out.data(), static_cast<std::size_t>(n), to);
}

// ---- QuicServer ----------------------------------------------------------------------------

QuicServer::QuicServer(asio::io_context& ctx, QuicServerConfig config)
    : impl_(std::make_shared<Impl>(ctx, std::move(config))) {
  // An exception below still runs ~Impl, because impl_ is complete by now. That is why cred and
  // prio are set back to null when their allocation fails.
  Impl& s = *impl_;
  s.script = s.cfg.script;
  s.stall = has_fault(s.script, QuicFault::Kind::Stall);

  if (gnutls_certificate_allocate_credentials(&s.cred) != 0) {
    s.cred = nullptr;
    throw std::runtime_error("quic: cannot allocate TLS credentials");
  }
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
  if (!ec) s.socket.bind(endpoint, ec);
  if (ec) {
    throw std::runtime_error("quic: cannot bind " + s.cfg.host + ":" + std::to_string(s.cfg.port) +
                             ": " + ec.message());
  }
  boost::system::error_code ignored;
  // With a non-blocking socket send_to fails at once when the buffer is full, instead of holding
  // up the strand and with it the other connections.
  s.socket.non_blocking(true, ignored);
  s.socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
  s.socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
  // Asked of the socket after the bind, since a configured port of 0 lets the system choose one.
  const udp::endpoint local = s.socket.local_endpoint();
  s.bound_port = local.port();
  std::memcpy(&s.local_sa, local.data(), local.size());
  s.local_len = static_cast<socklen_t>(local.size());
  asio::post(s.strand, [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto self = weak.lock()) self->start_receive();
  });
}

QuicServer::~QuicServer() {
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
  impl_->by_cid.clear();
  impl_->conns.clear();
}

std::uint16_t QuicServer::port() const { return impl_->bound_port; }

void QuicServer::set_script(QuicScript script) {
  // Read before the script is moved away below. The stall applies at once, the rest to connections
  // that authenticate from now on.
  impl_->stall = has_fault(script, QuicFault::Kind::Stall);
  std::lock_guard lock(impl_->script_mu);
  impl_->script = std::move(script);
}

// Returns before anything is closed: the work is posted to the strand and is dropped if the server
// is gone by then.
void QuicServer::close_all(std::uint64_t code, std::string reason) {
  asio::post(impl_->strand, [weak = std::weak_ptr<Impl>(impl_), code, reason = std::move(reason)] {
    auto self = weak.lock();
    if (!self) return;
    // A copy of the list, because reap erases from conns while the loop runs.
    std::vector<std::shared_ptr<Conn>> all;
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

}  // namespace depthscope::relay_sim
