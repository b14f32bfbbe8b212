/*
 * Decides whether a relay's reply completes the WebSocket upgrade, and words the reason when it
 * does not. check_upgrade_reply feeds the bytes to a parser set up by prepare_reply_parser until
 * the header is complete. A parse error becomes text in read_error; a complete header goes to
 * check_reply, which compares it with the value accept_for derives from the key. Nothing is kept
 * between calls.
 */
#include "relay/ws/ws_upgrade.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <stdexcept>
#include <utility>

namespace depthscope::ws_transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

std::string base64(const std::uint8_t* data, std::size_t size) {
  // Four characters for each started group of 3 bytes: 20 bytes give 4 * (22 / 3) = 28.
  // EVP_EncodeBlock also writes a NUL, which lands on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::string accept_for(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 unavailable for the WebSocket handshake");
  }
  return base64(digest.data(), len);
}

bool lists_token(std::string_view value, std::string_view token) {
  // Compared here rather than with beast::iequals, which (Boost 1.81) reads one byte past both
  // texts when they differ only in the case of their last character.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  const auto same = [&](std::string_view a, std::string_view b) {
    // The size test must come first, since std::equal takes no end for `b`.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
             return lower(x) == lower(y);
           });
  };
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (same(item, token)) return true;
    // Needed to end the loop: npos + 1 wraps to 0, so the last item would be examined forever.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

core::Result<std::size_t> check_upgrade_reply(std::string_view reply, std::string_view key) {
  ReplyParser parser;
  prepare_reply_parser(parser);
  beast::error_code ec;
  std::size_t used = 0;
  while (!parser.is_header_done() && !ec) {
    const std::size_t n = parser.put(asio::buffer(reply.data() + used, reply.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) {
      // The rest is offered again only if the parser took something; without the n > 0 test, a
      // call that consumes nothing would repeat endlessly.
      if (used < reply.size() && n > 0) {
        ec = {};
        continue;
      }
      // Everything the relay sent is in: the reply ended where the connection did.
      ec = {};
      if (!parser.got_some()) {
        ec = http::error::end_of_stream;
      } else {
        parser.put_eof(ec);
        // A truncated header must leave with an error, or the loop would go round again with no
        // new bytes.
        if (!ec) ec = http::error::partial_message;
      }
    }
  }
  if (ec) return core::fail(read_error(ec));
  if (auto checked = check_reply(parser, key); !checked) return std::move(checked).failure();
  return used;
}

std::string read_error(const beast::error_code& ec) {
  // Tested before the category below, because end_of_stream is itself an HTTP parser error and
  // would be reported as malformed.
  if (ec == http::error::end_of_stream || ec == asio::error::eof) {
    return "WebSocket handshake failed: connection closed before a reply";
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return "WebSocket handshake failed: malformed HTTP reply (" + ec.message() + ")";
  }
  return "WebSocket handshake failed: " + ec.message();
}

// Must run before the parser gets its first byte. The message then counts as complete at the end
// of the header, even if Content-Length announces a body.
void prepare_reply_parser(ReplyParser& parser) { parser.skip(true); }

core::Result<void> check_reply(const ReplyParser& parser, std::string_view key) {
  const auto& res = parser.get();
  const unsigned status = res.result_int();
  // The status comes first, so a refusal such as 401 is reported as such and not as a missing
  // upgrade header.
  if (status != 101) {
    // Three digits as the reply wrote them ("050" stays "050", not "50").
    std::string digits = std::to_string(status);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    std::string text = "WebSocket handshake declined: HTTP " + digits;
    const auto reason = res.reason();
    if (!reason.empty()) text += " " + std::string(reason);
    return core::fail(std::move(text));
  }
  auto failed = [](websocket::error e) {
    return core::fail("WebSocket handshake failed: " + websocket::make_error_code(e).message());
  };
  // Beast encodes the version as major * 10 + minor, so 11 is HTTP/1.1.
  if (res.version() != 11) return failed(websocket::error::bad_http_version);
  if (!lists_token(res[http::field::connection], "upgrade")) {
    return failed(websocket::error::no_connection_upgrade);
  }
  if (!lists_token(res[http::field::upgrade], "websocket")) {
    return failed(websocket::error::no_upgrade_websocket);
  }
  // Exact comparison, as base64 is case-sensitive; an absent header reads as empty and fails too.
  if (res[http::field::sec_websocket_accept] != accept_for(key)) {
    return failed(websocket::error::bad_sec_accept);
  }
  return core::ok();
}

}  // namespace depthscope::ws_transport
