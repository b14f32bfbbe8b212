// The WebSocket upgrade's reply: what the client makes of the relay's answer to its upgrade
// request, and the accept value that answers a key. No I/O: a reply is read from bytes in memory
// with Beast's HTTP parser, the one the upgrade on a live connection uses.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace depthscope::ws_transport {

// True when the comma-separated header value lists `token` (ASCII case-insensitive; spaces and
// tabs around an item are ignored).
bool lists_token(std::string_view value, std::string_view token);

// The Sec-WebSocket-Accept value that answers the key `key`: base64(SHA-1(key + RFC 6455 GUID)).
std::string accept_for(std::string_view key);

// What the upgrade makes of a reply whose bytes are `reply` (everything the relay sent before it
// closed the connection) to a request sent with `key`: the reply header read with the parser
// and limits the upgrade uses, then the same checks. The bytes of `reply` the header took when
// the upgrade is accepted, else why it failed.
core::Result<std::size_t> check_upgrade_reply(std::string_view reply, std::string_view key);

// ---- The pieces the upgrade on a live connection shares with check_upgrade_reply ----

using ReplyParser = boost::beast::http::response_parser<boost::beast::http::empty_body>;

// Standard base64 with padding (the handshake key and the accept value).
std::string base64(const std::uint8_t* data, std::size_t size);

// Why the WebSocket upgrade failed. Only a reply that parsed as HTTP has a status: a refused
// upgrade names it (for example 401 for a refused key); a reply that is not HTTP at all (or whose
// header is too large) is named a malformed reply.
std::string read_error(const boost::beast::error_code& ec);

// The reply parser's settings, one place for the upgrade and check_upgrade_reply: the default
// 8 KiB header limit, and no body (a 101 reply has none; a refusal's body is not read).
void prepare_reply_parser(ReplyParser& parser);

// Checks a complete reply header against the key we sent; why the upgrade is refused, if it is.
core::Result<void> check_reply(const ReplyParser& parser, std::string_view key);

}  // namespace depthscope::ws_transport
