// The relay simulator's ngtcp2 server endpoint: one UDP socket on a strand, the TLS
// credentials, the routing of packets to connections by connection ID (a new connection for a
// client's Initial, version negotiation, refusal past the connection limit), and per connection
// the ngtcp2 server connection with its TLS session, its packets in and out, its timers and its
// close. What a connection says in the relay protocol is the script's (quic_script.hpp), which
// the endpoint reaches through ServerConn's hooks.
//
// Thread rules: everything runs on the endpoint's strand, except set_script and close_all.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quic_server.hpp"

namespace depthscope::relay_sim {

// Entries kept per list in the counters.
constexpr std::size_t kMaxStatsEntries = 4096;
// The application error of a connection closed for a protocol fault (or an internal error).
constexpr std::uint64_t kAppErrorProtocol = 0x2;

// The current time as ngtcp2 counts it.
ngtcp2_tstamp now_ts();

// Appends to a list of the counters, dropping its oldest entry at the bound.
template <typename T>
void push_bounded(std::vector<T>& list, T value) {
  if (list.size() >= kMaxStatsEntries) list.erase(list.begin());
  list.push_back(std::move(value));
}

// One server connection as the endpoint sees it: the ngtcp2 connection and its TLS session, the
// packets read and written, the connection's timer and an application timer, and the close
// (CONNECTION_CLOSE repeated for late packets, then the closing or draining period). The relay
// protocol on top of it implements the hooks.
class ServerConn {
 public:
  ServerConn(QuicServer::Impl& server, std::uint64_t id);
  virtual ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // Creates the ngtcp2 server connection and its TLS session for a client's first Initial.
  // False when the library refuses.
  bool init(const ngtcp2_pkt_hd& hd, const boost::asio::ip::udp::endpoint& remote,
            std::weak_ptr<ServerConn> self);
  void on_packet(const boost::asio::ip::udp::endpoint& from, const std::uint8_t* data,
                 std::size_t len);
  void close_app(std::uint64_t code, std::string_view reason);

  bool dead() const { return dead_; }
  const std::vector<std::string>& cids() const { return cids_; }
  // Publishes the counters gathered since the last call.
  void flush_counters();

 protected:
  // The handshake is done; `remote` holds the client's transport parameters (or nothing).
  virtual void handshake_completed(const ngtcp2_transport_params* remote) = 0;
  // Bytes on a stream the client opened (their credit is already given back). An ngtcp2 error
  // code fails the connection.
  virtual int stream_data(std::int64_t stream_id, const std::uint8_t* data, std::size_t len) = 0;
  virtual void stream_closed(std::int64_t stream_id) = 0;
  // After the packets of one datagram were read: answer, write what is due.
  virtual void packets_read() = 0;
  // The connection's timer was handled, or the application timer went off: write what is due.
  virtual void write_due() = 0;
  virtual void on_app_timer() = 0;

  // Sends one packet; a `lossy` one may be dropped by the scripted loss.
  void send(const std::uint8_t* data, std::size_t len, bool lossy);
  void close_liberr(int liberr);
  // Sets the connection's timer from its expiry (or the end of the closing period).
  void arm_timer();
  void arm_app_timer(std::chrono::steady_clock::time_point at);
  // Drops this share of the lossy packets once the handshake is done (0 to 100).
  void set_loss_percent(unsigned percent) { loss_percent_ = percent; }
  // Counts a message sent, by kind, for the counters.
  void count_sent(const char* kind) { ++sent_counts_[kind]; }
  // Neither closing nor draining: packets may be written.
  bool open() const { return link_ == Link::Open; }

  QuicServer::Impl& server_;
  ngtcp2_conn* conn_ = nullptr;
  std::vector<std::uint8_t> buf_;  // one packet to write
  bool handshake_done_ = false;
  bool dead_ = false;

 private:
  enum class Link { Open, Closing, Draining };

  void on_timer();
  void close_with(const ngtcp2_connection_close_error& ccerr);
  void record_peer_close();
  void add_cid(std::string cid) { cids_.push_back(std::move(cid)); }
  void remove_cid(const std::string& cid) { std::erase(cids_, cid); }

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

  std::weak_ptr<ServerConn> self_;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  sockaddr_storage remote_sa_{};
  socklen_t remote_len_ = 0;
  boost::asio::ip::udp::endpoint remote_;
  std::vector<std::string> cids_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer app_timer_;

  Link link_ = Link::Open;
  std::vector<std::uint8_t> close_pkt_;
  int close_resends_ = 0;
  ngtcp2_tstamp close_deadline_ = 0;

  unsigned loss_percent_ = 0;
  std::uint64_t loss_state_ = 0;

  // Counters not yet published.
  std::map<std::string, std::uint64_t> sent_counts_;
  std::size_t lost_ = 0;
  std::size_t datagrams_in_ = 0;
};

// Makes the relay side of a new connection.
using MakeConn = std::function<std::shared_ptr<ServerConn>(QuicServer::Impl&, std::uint64_t id)>;

struct QuicServer::Impl : std::enable_shared_from_this<QuicServer::Impl> {
  Impl(boost::asio::io_context& io, QuicServerConfig config, MakeConn make);
  ~Impl();

  // Loads the certificate and key, binds the socket and starts receiving. Throws
  // std::runtime_error when the address cannot be bound or the certificate or key cannot be
  // loaded.
  void open();
  // Stops receiving and drops every connection (the io_context runs no handler of ours).
  void shut_down();
  void set_script(QuicScript next);
  void close_all(std::uint64_t code, std::string reason);

  QuicScript current_script() {
    std::lock_guard lock(script_mu);
    return script;
  }
  void update(const std::function<void(QuicStats&)>& f) {
    if (cfg.update) cfg.update(f);
  }
  void send_to(const std::uint8_t* data, std::size_t len, const boost::asio::ip::udp::endpoint& to);
  // Routes a connection ID the connection has issued to it.
  void route(const std::string& cid, const std::weak_ptr<ServerConn>& conn) { by_cid[cid] = conn; }
  void unroute(const std::string& cid) { by_cid.erase(cid); }

  QuicServerConfig cfg;
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::ip::udp::socket socket;
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  std::uint16_t bound_port = 0;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t prio = nullptr;

 private:
  void start_receive();
  void on_datagram(std::size_t len);
  void reap(const std::shared_ptr<ServerConn>& conn);
  void send_refusal(const ngtcp2_pkt_hd& hd, const boost::asio::ip::udp::endpoint& to);
  void send_version_negotiation(const ngtcp2_version_cid& vc, std::size_t len,
                                const boost::asio::ip::udp::endpoint& to);

  friend class ServerConn;  // reaps itself after its timers

  MakeConn make_conn;
  std::array<std::uint8_t, 65536> rbuf{};
  boost::asio::ip::udp::endpoint rfrom;

  std::mutex script_mu;
  QuicScript script;  // guarded by script_mu
  std::atomic<bool> stall{false};

  std::unordered_map<std::string, std::weak_ptr<ServerConn>> by_cid;
  std::map<std::uint64_t, std::shared_ptr<ServerConn>> conns;
  std::uint64_t next_id = 0;
};

}  // namespace depthscope::relay_sim
