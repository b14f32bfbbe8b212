/*
 * Builds short endpoint labels from a URL, a host and port, or a path: each builder cuts its input
 * to the part to show, then passes the label through bounded() last, so prefixes count towards the
 * limit.
 */
#include "app/endpoint.hpp"

#include <cctype>

#include "core/utf8.hpp"

namespace depthscope::app {

namespace {

// `text` with control bytes as "?", cut to kMaxEndpointChars characters (a UTF-8 sequence is
// never split).
std::string bounded(std::string text) {
  std::string out;
  out.reserve(text.size());
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool starts_char = !core::utf8::is_continuation(c);
    // Only a byte that starts a character is counted, so the 60th character keeps its continuation
    // bytes and the 61st is replaced by the ellipsis.
    if (starts_char && ++chars > kMaxEndpointChars) {
      out += "…";
      break;
    }
    out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  return out;
}

}  // namespace

std::string relay_endpoint_text(std::string_view transport, std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(transport);
  std::string scheme(url.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return bounded(scheme);
  return bounded(scheme + " " + std::string(authority));
}

std::string direct_endpoint_text(std::string_view host, std::uint16_t port) {
  // A colon marks an IPv6 literal, bracketed to keep the port distinct: "[::1]:7497".
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out = "direct ";
  out += v6 ? "[" + std::string(host) + "]" : std::string(host);
  out += ":" + std::to_string(port);
  return bounded(std::move(out));
}

std::string replay_endpoint_text(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A path ending in '/' leaves no name, so the whole path is shown.
  return bounded("replay " + std::string(name.empty() ? path : name));
}

}  // namespace depthscope::app
