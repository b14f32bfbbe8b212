// libFuzzer target for what the QUIC client makes of its URL and of the peer's close: the URL
// splits into a socket address literal, a host and port to resolve, or an error text, and every
// piece agrees with a plain model of the URL's grammar (a port is one optional '+' and decimal
// digits up to 65535); a literal's address and port survive being written and split again.
// The text of a close the peer chose ends with the peer's phrase in parentheses and, once made
// fit for the log, is one line without control characters, cut within its limit and never
// inside a UTF-8 sequence.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/utf8.hpp"
#include "log/log.hpp"
#include "relay/quic/quic_close.hpp"
#include "relay/quic/quic_url.hpp"

namespace {

using namespace depthscope;
using quic_client::HostPort;
using quic_client::RelayAddress;

constexpr std::string_view kScheme = "quic://";

// The port grammar: nothing when `text` is not a port.
std::optional<unsigned> model_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return value;
}

void check_port(std::string_view text) {
  const auto parsed = quic_client::parse_port(text);
  const auto want = model_port(text);
  if (parsed) {
    if (!want || *want != *parsed) std::abort();
  } else {
    if (want) std::abort();
    if (parsed.error().empty()) std::abort();
  }
}

void check_literal(std::string_view rest) {
  const auto ep = quic_client::socket_literal(rest);
  if (!ep) return;
  // The port is the digits after the last ':' (no sign), the family the bracket says.
  const std::size_t colon = rest.rfind(':');
  const std::string_view port = rest.substr(colon + 1);
  if (port.empty() || port.front() == '+' || !model_port(port) || *model_port(port) != ep->port()) {
    std::abort();
  }
  if (rest.starts_with('[') != ep->address().is_v6()) std::abort();
  const auto again = quic_client::socket_literal(quic_client::endpoint_text(*ep));
  if (!again || *again != *ep) std::abort();
}

void check_url(std::string_view url) {
  const auto split = quic_client::split_quic_url(url);
  if (!url.starts_with(kScheme)) {
    if (split || split.error() != "QUIC URL must start with quic://") std::abort();
    return;
  }
  const std::string_view rest = url.substr(kScheme.size());
  if (const auto* literal = split ? std::get_if<RelayAddress>(&*split) : nullptr) {
    const auto ep = quic_client::socket_literal(rest);
    if (!ep || *ep != literal->endpoint) std::abort();
    if (literal->server_name != literal->endpoint.address().to_string()) std::abort();
    return;
  }
  if (quic_client::socket_literal(rest)) std::abort();  // a literal is never resolved
  const std::size_t colon = rest.rfind(':');
  if (const auto* target = split ? std::get_if<HostPort>(&*split) : nullptr) {
    if (colon == std::string_view::npos || target->host != rest.substr(0, colon)) std::abort();
    const auto want = model_port(rest.substr(colon + 1));
    if (!want || *want != target->port) std::abort();
    return;
  }
  const std::string& error = split.error();
  if (colon == std::string_view::npos) {
    if (!error.starts_with("QUIC URL must include port: ")) std::abort();
  } else {
    if (!error.starts_with("Invalid port '") || model_port(rest.substr(colon + 1))) std::abort();
  }
}

void check_close_text(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return;
  const auto kind = static_cast<quic_transport::PeerClose>(data[0] % 4);
  const bool handshaking = (data[0] & 0x80) != 0;
  std::uint64_t code = 0;
  for (int i = 1; i <= 8; ++i) code = (code << 8) | data[i];
  const std::string_view reason(reinterpret_cast<const char*>(data) + 9, size - 9);

  const std::string text = quic_transport::peer_close_text(kind, code, reason, handshaking);
  if (text.empty()) std::abort();
  if (!reason.empty()) {
    const std::string tail = " (" + std::string(reason) + ")";
    if (!text.ends_with(tail) || text.size() == tail.size()) std::abort();
  }

  const std::string shown = log::net_text(text);
  if (text.size() <= log::kNetTextLimit) {
    if (shown != text) std::abort();
  } else {
    if (shown.size() > log::kNetTextLimit + 32) std::abort();
    // The cut never splits a character: a valid text stays valid.
    if (core::utf8::valid(text) && !core::utf8::valid(shown)) std::abort();
  }
  const std::string line =
      log::format_line(std::chrono::system_clock::time_point{}, log::Level::err,
                       "depthscope::quic_client", "QUIC datagram read error: " + shown);
  if (line.empty() || line.back() != '\n') std::abort();
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b < 0x20 || b == 0x7F) std::abort();
    // C1 controls in their UTF-8 form (U+0080..U+009F).
    if (b == 0xC2 && i + 2 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_port(input);
  check_literal(input);
  check_url(input);
  check_url(std::string(kScheme) + std::string(input));
  check_close_text(data, size);
  return 0;
}
