// The TLS side of one client QUIC connection: GnuTLS credentials (the system store and the
// relay CA bundle), a TLS 1.3 client session set up for QUIC, the application protocol offered
// and the server's name or address checked against its certificate. Private to the QUIC
// transport: GnuTLS and ngtcp2 types stay out of the headers other code includes.
//
// Thread rules: used on the connection's strand only.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "relay/quic/quic_transport.hpp"

namespace depthscope::quic_transport {

class TlsSession {
 public:
  TlsSession() = default;
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // The name the connection was asked for: SNI and host name check for a DNS name, the IP
  // subject alternative name check for an address literal. Set before setup.
  void set_server_name(std::string name);

  // Loads the credentials and makes the session (offering config.alpn), or the reason it
  // could not.
  core::Result<void> setup(const ClientConfig& config);

  gnutls_session_t native() const { return session_; }

  // The QUIC connection whose handshake runs on this session (ngtcp2's crypto helper finds it
  // through the session).
  void attach(ngtcp2_conn* conn) { conn_ = conn; }

  // Whether the peer selected `alpn`; when not, callback_error() says so.
  bool check_alpn(const std::string& alpn);

  // Why the handshake failed: the certificate check, a callback's error or the TLS alert.
  std::string failure_text() const;

  // Why a TLS callback failed (the certificate check of an address, the protocol selection);
  // empty when none did.
  const std::string& callback_error() const { return callback_error_; }

 private:
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int verify_ip_cb(gnutls_session_t session);

  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  std::string server_name_;
  bool server_is_ip_ = false;
  boost::asio::ip::address server_ip_;
  // The certificate check of an IP-address server name (-1: it did not run).
  unsigned ip_verify_status_ = static_cast<unsigned>(-1);
  std::string callback_error_;
};

}  // namespace depthscope::quic_transport
