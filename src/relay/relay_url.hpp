// Relay URLs: the effective URL that carries the API key, its masked form for log lines, and
// the split of a ws:// or wss:// URL into what a connection needs. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace depthscope::relay_url {

// Percent-encodes every byte except the RFC 3986 unreserved characters (A-Z a-z 0-9 - . _ ~),
// with upper-case hex digits: "a b&c" -> "a%20b%26c".
std::string percent_encode(std::string_view text);

// Decodes %XX escapes (either hex case); a '%' not followed by two hex digits stays as it is.
// '+' is left alone (query strings of this system never encode spaces as '+').
std::string percent_decode(std::string_view text);

// The URL the relay clients connect to: without a key the url unchanged; with a key the url
// followed by "&api_key=" (the url already holds a '?') or "?api_key=" and the percent-encoded
// key, also when the key is empty.
std::string effective_url(std::string_view url, const std::optional<std::string>& api_key);

// The url with the value of every `api_key` query parameter replaced by "***", for log lines.
// A value runs up to the next '&' or the end of the text.
std::string mask_api_key(std::string_view url);

// The parts of a WebSocket URL a connection needs.
struct WsUrl {
  bool tls = false;     // wss://
  std::string host;     // without brackets for an IPv6 literal
  std::uint16_t port = 0;
  std::string target;   // path and query, "/" when the url has no path
  std::string host_header;  // host[:port] as sent in the handshake's Host header
};

// Splits "ws://host[:port][/path][?query]" or "wss://..." (scheme in any letter case, host may
// be an [IPv6] literal; ports default to 80 and 443). Returns a text naming the problem for a
// URL that cannot be used: another scheme, no host, a bad port, user info or a fragment.
core::Result<WsUrl> parse_ws_url(std::string_view url);

}  // namespace depthscope::relay_url
