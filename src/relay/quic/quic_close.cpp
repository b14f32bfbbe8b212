/*
 * Pure formatting of a peer's close into one line of text: the kind of close picks the wording,
 * and the peer's phrase is appended last.
 */
#include "relay/quic/quic_close.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <cstdio>

namespace depthscope::quic_transport {

namespace {

std::string hex(std::uint64_t v) {
  // The longest result is 19 bytes: "0x", 16 digits and the terminating NUL.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::string alert_text(unsigned alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  // GnuTLS returns null for a number it doesn't know, and a std::string must not be built from
  // null.
  if (name != nullptr) return name;
  return "alert " + std::to_string(alert);
}

std::string peer_close_text(PeerClose kind, std::uint64_t error_code, std::string_view reason,
                            bool handshaking) {
  std::string text;
  // There is no default, so a new kind without a case would leave the text empty.
  switch (kind) {
    case PeerClose::Application:
      text = "connection closed by peer: application error " + std::to_string(error_code);
      break;
    case PeerClose::Transport:
      // Crypto errors span 0x100 to 0x1ff with the TLS alert in the low byte: 0x128 is alert 40.
      if ((error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
        const std::string alert = "TLS alert: " + alert_text(error_code & 0xff);
        text = handshaking ? "TLS handshake failed: the peer sent " + alert
                           : "connection closed by peer: " + alert;
      } else {
        text = "connection closed by peer: transport error " + hex(error_code);
      }
      break;
    case PeerClose::VersionNegotiation:
      text = "no QUIC version in common with the peer";
      break;
    case PeerClose::IdleClose:
      text = "idle timeout";
      break;
  }
  if (!reason.empty()) {
    text += " (";
    text += reason;
    text += ")";
  }
  return text;
}

}  // namespace depthscope::quic_transport
