#include "relay/quic/quic_url.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

namespace depthscope::quic_client {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::string_view kScheme = "quic://";

}  // namespace

std::string endpoint_text(const udp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

core::Result<std::uint16_t> parse_port(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return core::fail("cannot parse integer from empty string");
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return core::fail("invalid digit found in string");
    // Checking after each digit keeps value at 65535 or less between rounds, so the next step
    // reaches at most 655359 and cannot overflow, however long the text is.
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return core::fail("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<udp::endpoint> socket_literal(std::string_view rest) {
  std::string_view host;
  std::string_view port;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    // When ']' is the last character, substr yields an empty view instead of throwing, so "[::1]"
    // without a port is declined here.
    if (close == std::string_view::npos || rest.substr(close + 1, 1) != ":") return std::nullopt;
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.front() == '+') return std::nullopt;
  auto parsed = parse_port(port);
  if (!parsed) return std::nullopt;
  boost::system::error_code ec;
  asio::ip::address address;
  if (rest.starts_with('[')) {
    address = asio::ip::make_address_v6(std::string(host), ec);
  } else {
    address = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  return udp::endpoint(address, *parsed);
}

core::Result<std::variant<RelayAddress, HostPort>> split_quic_url(std::string_view url) {
  if (!url.starts_with(kScheme)) return core::fail("QUIC URL must start with quic://");
  const std::string_view rest = url.substr(kScheme.size());
  if (auto literal = socket_literal(rest)) {
    return RelayAddress{*literal, literal->address().to_string(), {}};
  }
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    return core::fail(fmt::format("QUIC URL must include port: {}", rest));
  }
  const std::string_view port_text = rest.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port) return core::fail(fmt::format("Invalid port '{}': {}", port_text, port.error()));
  return HostPort{std::string(rest.substr(0, colon)), *port};
}

}  // namespace depthscope::quic_client
