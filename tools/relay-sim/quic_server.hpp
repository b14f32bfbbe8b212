// The relay simulator's QUIC endpoint: an ngtcp2 server with GnuTLS on one UDP socket of the
// simulator's io_context, serving the synthetic market over the control-stream / datagram /
// unidirectional-stream protocol described in relay_sim.hpp. Written independently of the
// program's own QUIC client so that the two check each other. The ngtcp2 server endpoint is in
// quic_endpoint.hpp, what each connection says and does (lines, faults, pump) in quic_script.hpp.
//
// Thread rules: construction and destruction happen while the io_context runs no handlers of
// this server (before its threads start or after they have been joined); set_script and
// close_all may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "relay_sim.hpp"

namespace boost::asio {
class io_context;
}

namespace depthscope::relay_sim {

// What the endpoint needs from the simulator around it.
struct QuicServerConfig {
  std::string host;        // an IP address literal
  std::uint16_t port = 0;  // 0: a free port
  std::uint64_t seed = 1;
  MarketKind market = MarketKind::Steady;  // the Level II market each connection is sent
  double rate = 50.0;    // data messages per second per connection; 0: as fast as possible
  std::string cert_pem;  // certificate chain and private key (PEM)
  std::string key_pem;
  QuicScript script;
  // Applies a change to the shared counters (under the simulator's lock, waking its waiters).
  std::function<void(const std::function<void(QuicStats&)>&)> update;
  // The api_key an auth line must carry; nullopt: any auth line is accepted.
  std::function<std::optional<std::string>()> api_key;
};

class QuicServer {
 public:
  // Binds the UDP socket and starts receiving on `ctx`. Throws std::runtime_error when the
  // address cannot be bound or the certificate or key cannot be loaded.
  QuicServer(boost::asio::io_context& ctx, QuicServerConfig config);
  ~QuicServer();
  QuicServer(const QuicServer&) = delete;
  QuicServer& operator=(const QuicServer&) = delete;

  // The bound UDP port.
  std::uint16_t port() const;
  // The script of the connections whose auth line arrives from now on.
  void set_script(QuicScript script);
  // Closes every connection with an application CONNECTION_CLOSE.
  void close_all(std::uint64_t code, std::string reason);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace depthscope::relay_sim
