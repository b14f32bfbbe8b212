// QUIC relay URLs: the split of quic://host:port into a socket address or a host to resolve,
// its port, and the text of an address. No resolver and no socket: pure functions, thread-safe.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace depthscope::quic_client {

// Most resolved addresses one attempt tries.
inline constexpr std::size_t kMaxRelayAddresses = 8;

// Where a QUIC URL points: the relay's UDP address and the name its certificate must carry.
struct RelayAddress {
  boost::asio::ip::udp::endpoint endpoint;
  std::string server_name;  // an IP literal (IPv6 without brackets) or the URL's host text
  // The further addresses the name resolved to, in the resolver's order (at most
  // kMaxRelayAddresses - 1), tried in turn when `endpoint` does not answer.
  std::vector<boost::asio::ip::udp::endpoint> alternatives;
};

// The part of parse_quic_url that needs no resolver.
struct HostPort {
  std::string host;  // the text before the last ':', to be resolved
  std::uint16_t port = 0;
};
core::Result<std::variant<RelayAddress, HostPort>> split_quic_url(std::string_view url);

// The port of a QUIC URL: a decimal number up to 65535 with one optional leading '+'. The error
// texts are those of an unsigned integer parser.
core::Result<std::uint16_t> parse_port(std::string_view text);

// A socket address literal: a.b.c.d:port or [v6]:port, the port plain digits (no sign, at most
// five of them).
std::optional<boost::asio::ip::udp::endpoint> socket_literal(std::string_view rest);

// "127.0.0.1:4433" or "[::1]:4433".
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace depthscope::quic_client
