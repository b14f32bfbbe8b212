// libFuzzer target for the WebSocket upgrade reply: whatever a relay answers, the upgrade either
// accepts the reply or fails with a text that says whether the relay declined (its own HTTP
// status) or the reply was not a valid upgrade; only a 101 reply that lists the upgrade tokens
// and carries the accept value of our key is accepted, and what follows its header is left for
// the frame parser. The header values' token lists are checked against a plain model of the
// list syntax.
//
// The input is read three ways: as the whole reply; as one header value inside an otherwise
// valid 101 reply; and, split at its first NUL byte, as a header value and a token.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "relay/ws/ws_upgrade.hpp"

namespace {

using namespace depthscope;

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kDeclined = "WebSocket handshake declined: HTTP ";
constexpr std::string_view kFailed = "WebSocket handshake failed: ";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The list syntax of Connection and Upgrade: items split at commas, spaces and tabs around an
// item dropped, compared without regard to ASCII case.
bool model_lists(std::string_view value, std::string_view token) {
  if (value.empty()) return false;  // an empty value lists nothing
  const std::string want = lower(token);
  std::vector<std::string> items(1);
  for (const char c : value) {
    if (c == ',') {
      items.emplace_back();
    } else {
      items.back().push_back(c);
    }
  }
  for (std::string& item : items) {
    const auto first = item.find_first_not_of(" \t");
    if (first == std::string::npos) {
      item.clear();
    } else {
      item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
    }
    if (lower(item) == want) return true;
  }
  return false;
}

// Checks the outcome for the reply `reply`.
void check_outcome(std::string_view reply) {
  const auto r = ws_transport::check_upgrade_reply(reply, kKey);
  if (r) {
    // Accepted: a 101 status line, a header that ends inside the reply with an empty line.
    if (!reply.starts_with("HTTP/1.1 101")) std::abort();
    if (*r < 4 || *r > reply.size()) std::abort();
    if (reply.substr(0, *r).find("\r\n\r\n") == std::string_view::npos &&
        reply.substr(0, *r).find("\n\n") == std::string_view::npos) {
      std::abort();
    }
    // The header alone gives the same verdict: nothing after it was needed.
    const auto again = ws_transport::check_upgrade_reply(reply.substr(0, *r), kKey);
    if (!again || *again != *r) std::abort();
    return;
  }
  const std::string& e = r.error();
  if (e.starts_with(kDeclined)) {
    // A declined upgrade names a status other than 101, in three digits as the reply wrote
    // them (the parser takes any three digits, so "050" must not be named 50).
    std::string_view status = std::string_view(e).substr(kDeclined.size());
    status = status.substr(0, status.find(' '));
    if (status == "101" || status.size() != 3 ||
        !std::all_of(status.begin(), status.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::abort();
    }
  } else if (!e.starts_with(kFailed) || e.size() == kFailed.size()) {
    std::abort();
  }
  if (reply.empty() && e != "WebSocket handshake failed: connection closed before a reply") {
    std::abort();
  }
}

// A valid 101 reply whose Connection header is `connection`; accepted exactly when that value
// lists "upgrade".
void check_connection_value(std::string_view value) {
  // Only token characters, commas and blanks: the parser refuses a Connection value that is
  // not a token list (the whole-reply check above covers those).
  for (const char c : value) {
    const bool token_char = std::isalnum(static_cast<unsigned char>(c)) ||
                            std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token_char && c != ',' && c != ' ' && c != '\t') return;
  }
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: ";
  reply += value;
  reply += "\r\nSec-WebSocket-Accept: ";
  reply += ws_transport::accept_for(kKey);
  reply += "\r\n\r\n";
  const auto r = ws_transport::check_upgrade_reply(reply, kKey);
  // The parser's own grammar of token lists (no blanks inside an item) comes first.
  if (!r && r.error().starts_with("WebSocket handshake failed: malformed HTTP reply")) return;
  if (!r == model_lists(value, "upgrade")) std::abort();
  if (r && *r != reply.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The example of RFC 6455, section 1.3.
  static const bool accept_ok = ws_transport::accept_for(kKey) == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  if (!accept_ok) std::abort();

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_outcome(input);
  check_connection_value(input.substr(0, 512));

  const std::size_t nul = input.find('\0');
  if (nul != std::string_view::npos) {
    const std::string_view value = input.substr(0, nul);
    const std::string_view token = input.substr(nul + 1);
    // Only non-empty tokens are ever looked for (whether an empty item lists "" is moot).
    if (!token.empty() &&
        ws_transport::lists_token(value, token) != model_lists(value, token)) {
      std::abort();
    }
    // A token without commas or surrounding blanks is listed once it is appended.
    if (!token.empty() && token.find(',') == std::string_view::npos &&
        token.find_first_of(" \t") != 0 && token.find_last_of(" \t") != token.size() - 1 &&
        !ws_transport::lists_token(std::string(value) + "," + std::string(token), token)) {
      std::abort();
    }
  }
  return 0;
}
