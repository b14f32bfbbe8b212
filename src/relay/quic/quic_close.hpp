// The texts of a QUIC connection the peer closed. No I/O: pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace depthscope::quic_transport {

// How the peer closed the connection (the kinds of close ngtcp2 tells apart).
enum class PeerClose : std::uint8_t { Application, Transport, VersionNegotiation, IdleClose };

// The close reason of a connection the peer closed: the kind with its error code (a TLS alert
// by name, a transport error in hex), during the handshake or after it, then the peer's own
// reason phrase in parentheses when it sent one. The phrase is the peer's bytes unchanged: whoever
// shows the text makes it fit (log::net_text, the log's escaping).
std::string peer_close_text(PeerClose kind, std::uint64_t error_code, std::string_view reason,
                            bool handshaking);

// A TLS alert by name ("alert N" for one GnuTLS does not know).
std::string alert_text(unsigned alert);

}  // namespace depthscope::quic_transport
