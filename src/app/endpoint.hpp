// The transport and endpoint a session's screen names in its status strip: "ws 127.0.0.1:30083",
// "quic [::1]:4433", "direct 127.0.0.1:7497", "replay FILE". Built from the scheme and
// the host part of a URL only, never its path or query (where the API key travels); control
// characters are shown as "?" and the text is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace depthscope::app {

// The most characters an endpoint text keeps (a longer one ends in "…").
inline constexpr std::size_t kMaxEndpointChars = 60;

// "<scheme> <host[:port]>" of a relay URL ("ws", "wss", "quic"; any user part dropped); the
// transport name alone when the URL has no "scheme://".
std::string relay_endpoint_text(std::string_view transport, std::string_view url);
// "direct <host>:<port>" (the screen adds the client id in use).
std::string direct_endpoint_text(std::string_view host, std::uint16_t port);
// "replay <file name>" (the last part of the path).
std::string replay_endpoint_text(std::string_view path);

}  // namespace depthscope::app
