/*
 * Builds, masks and parses WebSocket relay URLs as plain text, with no state shared between calls.
 * effective_url appends the key through percent_encode, so characters such as '&' in it cannot
 * split the query, and mask_api_key later replaces that parameter's value. parse_ws_url cuts a ws
 * or wss URL into the fields of WsUrl and returns an error at the first check that fails.
 */
#include "relay/relay_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace depthscope::relay_url {

namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values other than EOF,
// which a plain char above 0x7f can be.
bool is_unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the '%'. A shorter tail or a pair that is not hex falls
    // through and is copied as it stands, so "50%" and "%zz" come out unchanged. "%41" gives 4 *
    // 16 + 1 = 65, 'A', and i then skips both digits.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string effective_url(std::string_view url, const std::optional<std::string>& api_key) {
  std::string out(url);
  if (!api_key) return out;
  out += url.find('?') != std::string_view::npos ? "&api_key=" : "?api_key=";
  out += percent_encode(*api_key);
  return out;
}

std::string mask_api_key(std::string_view url) {
  const std::size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, query + 1));
  std::size_t pos = query + 1;
  // Each round handles the text up to the next '&', and the piece with no '&' after it is the
  // last, so order, empty pieces and a trailing '&' survive: "?a=1&api_key=k&b=2" becomes
  // "?a=1&api_key=***&b=2".
  for (;;) {
    const std::size_t amp = url.find('&', pos);
    const std::string_view param =
        url.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && param.substr(0, eq) == "api_key") {
      out += "api_key=***";
    } else {
      out += param;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    pos = amp + 1;
  }
  return out;
}

core::Result<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl out;
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return core::fail("not a ws:// or wss:// URL");
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme == "ws") {
    out.tls = false;
  } else if (scheme == "wss") {
    out.tls = true;
  } else {
    return core::fail("unsupported URL scheme \"" + scheme + "\" (expected ws or wss)");
  }
  std::string_view rest = url.substr(sep + 3);
  if (rest.find('#') != std::string_view::npos) {
    return core::fail("a WebSocket URL cannot carry a fragment");
  }
  // Stopping at '?' as well as '/' keeps a query that directly follows the host out of the
  // authority. With neither present, path_start is npos and the authority is all of rest.
  const std::size_t path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  std::string_view target =
      path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  if (authority.find('@') != std::string_view::npos) {
    return core::fail("user information in the URL is not supported");
  }

  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return core::fail("unterminated IPv6 address in URL");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return core::fail("unexpected text after IPv6 address in URL");
      port_text = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      out.host = std::string(authority.substr(0, colon));
      port_text = authority.substr(colon + 1);
    } else {
      out.host = std::string(authority);
    }
  }
  if (out.host.empty()) return core::fail("URL has no host");

  out.port = out.tls ? 443 : 80;
  bool explicit_port = false;
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops at the first character that is not a digit, so without the check on end
    // "80x" would pass as 80.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return core::fail("invalid port \"" + std::string(port_text) + "\" in URL");
    }
    out.port = static_cast<std::uint16_t>(value);
    explicit_port = true;
  }

  if (target.empty()) {
    out.target = "/";
  } else if (target.front() == '?') {
    out.target = '/';
    out.target += target;
  } else {
    out.target = std::string(target);
  }

  // The brackets were taken off above, so a colon in the host is what tells that they must go back
  // on.
  const bool v6 = out.host.find(':') != std::string::npos;
  // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict for `"x" + std::string`.
  out.host_header.clear();
  if (v6) out.host_header += '[';
  out.host_header += out.host;
  if (v6) out.host_header += ']';
  if (explicit_port) {
    out.host_header += ':';
    out.host_header += std::to_string(out.port);
  }
  return out;
}

}  // namespace depthscope::relay_url
