/*
 * Sets up GnuTLS for one client QUIC handshake, checks the server's certificate and puts a failure
 * into words. set_server_name has to run before setup, because whether the name parses as an
 * address decides if setup installs verify_ip_cb or GnuTLS's own host name check. setup also
 * leaves a pointer to conn_ref_ in the session, through which the crypto helper and verify_ip_cb
 * find their way back to this object. The callback leaves its verdict in ip_verify_status_ and
 * callback_error_, which failure_text reads once the handshake has failed.
 */
#include "relay/quic/quic_tls.hpp"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/system/error_code.hpp>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "relay/tls.hpp"

namespace depthscope::quic_transport {

namespace {

// TLS 1.3 only, with the AEADs QUIC defines; no middlebox compatibility mode (RFC 9001 8.4).
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";

std::string gnutls_error(std::string_view what, int rv) {
  return std::string(what) + ": " + gnutls_strerror(rv);
}

}  // namespace

// The session goes first, since it refers to the credentials without owning them. Either may be
// null when setup failed early or did not run.
TlsSession::~TlsSession() {
  if (session_ != nullptr) gnutls_deinit(session_);
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

// The parse is only a test of the name's form, with no DNS lookup: a parse error means a host
// name, and server_ip_ is then not used.
void TlsSession::set_server_name(std::string name) {
  server_name_ = std::move(name);
  boost::system::error_code ec;
  server_ip_ = boost::asio::ip::make_address(server_name_, ec);
  server_is_ip_ = !ec;
}

// conn_ is read at the time of the call, so attach may come after setup as long as it comes before
// the handshake needs the connection.
ngtcp2_conn* TlsSession::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<TlsSession*>(ref->user_data)->conn_;
}

// Certificate check for a server addressed by IP: the chain must lead to a trusted root, and
// the leaf must name the address among its IP subject alternative names (a DNS name that
// happens to spell the address does not count).
int TlsSession::verify_ip_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<TlsSession*>(ref->user_data);
  unsigned status = 0;
  const int rv = gnutls_certificate_verify_peers(session, nullptr, 0, &status);
  // A negative result means the check itself could not be carried out, not that the chain was
  // judged bad. The status is set by hand so that failure_text still reports a certificate
  // failure.
  if (rv < 0) {
    self->callback_error_ = std::string("certificate verification failed: ") + gnutls_strerror(rv);
    self->ip_verify_status_ = GNUTLS_CERT_INVALID;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  bool ip_ok = false;
  // The first certificate in the peer's list is the leaf, the one that has to carry the address.
  // ip_ok stays false if the list is empty or the leaf does not parse, so those cases are refused
  // below.
  if (certs != nullptr && count > 0) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) == 0) {
      if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) == 0) {
        if (self->server_ip_.is_v4()) {
          const auto bytes = self->server_ip_.to_v4().to_bytes();
          ip_ok = gnutls_x509_crt_check_ip(crt, bytes.data(), bytes.size(), 0) != 0;
        } else {
          const auto bytes = self->server_ip_.to_v6().to_bytes();
          ip_ok = gnutls_x509_crt_check_ip(crt, bytes.data(), bytes.size(), 0) != 0;
        }
      }
      gnutls_x509_crt_deinit(crt);
    }
  }
  // The address verdict is added to the chain's bits, so both must pass. A good chain (status 0)
  // with the wrong address ends with these two bits set, and failure_text uses the second to name
  // the address.
  if (!ip_ok) status |= GNUTLS_CERT_INVALID | GNUTLS_CERT_UNEXPECTED_OWNER;
  self->ip_verify_status_ = status;
  return status == 0 ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

core::Result<void> TlsSession::setup(const ClientConfig& config) {
  int rv = gnutls_certificate_allocate_credentials(&cred_);
  if (rv != 0) return core::fail(gnutls_error("cannot set up TLS", rv));
  // A system without a trust store still trusts the relay CA bundle below.
  (void)gnutls_certificate_set_x509_system_trust(cred_);
  // The extra authorities go to GnuTLS from memory: the file was read with the checks of
  // tls::read_ca_bundle (a regular file of bounded size, never a FIFO or a device).
  std::shared_ptr<const tls::CaBundle> bundle = config.ca_bundle;
  // A bundle already in memory wins; the file is read only when there is none.
  if (!bundle && config.ca_file) {
    tls::CaBundleRead read = tls::read_ca_bundle(*config.ca_file);
    if (!read.bundle) {
      return core::fail("cannot load the relay CA bundle " + *config.ca_file + ": " +
                        (read.missing ? std::string("no such file") : read.refused));
    }
    bundle = std::move(read.bundle);
  }
  if (bundle) {
    const std::string name = bundle->path.string();
    // A GnuTLS datum holds its size as an unsigned int, so a larger bundle would be cut short by
    // the cast below.
    if (bundle->pem.size() > std::numeric_limits<unsigned>::max()) {
      return core::fail("cannot load the relay CA bundle " + name + ": too large");
    }
    // The datum borrows the bytes, which the local shared pointer keeps alive during the call. The
    // const_cast is there because the datum's pointer type is not const; the PEM is only read.
    const gnutls_datum_t pem{
        reinterpret_cast<unsigned char*>(const_cast<char*>(bundle->pem.data())),
        static_cast<unsigned>(bundle->pem.size())};
    rv = gnutls_certificate_set_x509_trust_mem(cred_, &pem, GNUTLS_X509_FMT_PEM);
    if (rv < 0) return core::fail(gnutls_error("cannot load the relay CA bundle " + name, rv));
    // The call returns the number of certificates it loaded, so 0 is no GnuTLS error but means the
    // bundle adds no authority. It is reported rather than left to show up later as an untrusted
    // server.
    if (rv == 0) {
      return core::fail("cannot load the relay CA bundle " + name + ": no certificate in it");
    }
  }

  // QUIC does not use TLS's EndOfEarlyData message, hence the second flag.
  rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) {
    // Keeps the destructor from freeing a session that was not made.
    session_ = nullptr;
    return core::fail(gnutls_error("cannot set up TLS", rv));
  }
  rv = gnutls_priority_set_direct(session_, kPriority, nullptr);
  if (rv != 0) return core::fail(gnutls_error("cannot set the TLS priorities", rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) {
    return core::fail("cannot set up TLS for QUIC");
  }
  // The session keeps the address of conn_ref_, and conn_ref_ the address of this object, so
  // neither may move while the session lives; the deleted copy operations see to that.
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(session_, &conn_ref_);
  rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
  if (rv != 0) return core::fail(gnutls_error("cannot set the TLS credentials", rv));

  // TLS carries the length of a protocol name in one byte and does not allow an empty name, so 1
  // to 255 bytes fit.
  if (config.alpn.empty() || config.alpn.size() > 255) {
    return core::fail("invalid application protocol name");
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(config.alpn.data())),
                      static_cast<unsigned>(config.alpn.size())};
  rv = gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (rv != 0) return core::fail(gnutls_error("cannot set the application protocol", rv));

  // SNI carries host names only, so for an address no server name is sent and the callback does
  // the whole check.
  if (server_is_ip_) {
    gnutls_session_set_verify_function(session_, verify_ip_cb);
  } else {
    rv =
        gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name_.data(), server_name_.size());
    if (rv != 0) return core::fail(gnutls_error("cannot set the TLS server name", rv));
    // Chain to a trusted root and the host name checked against the certificate.
    gnutls_session_set_verify_cert(session_, server_name_.c_str(), 0);
  }
  return core::ok();
}

// Compares the sizes first, so memcmp does not read past the end of `alpn`. A peer that selected
// nothing gives a non-zero rv and fails in the same way.
bool TlsSession::check_alpn(const std::string& alpn) {
  gnutls_datum_t selected{};
  const int rv = gnutls_alpn_get_selected_protocol(session_, &selected);
  if (rv != 0 || selected.size != alpn.size() ||
      std::memcmp(selected.data, alpn.data(), selected.size) != 0) {
    callback_error_ = "the peer did not select the application protocol \"" + alpn + "\"";
    return false;
  }
  return true;
}

// Goes from the most specific cause to the least: the certificate status, then a callback's own
// text, then the TLS alert, then a bare message.
std::string TlsSession::failure_text() const {
  const unsigned status =
      server_is_ip_ ? ip_verify_status_ : gnutls_session_get_verify_cert_status(session_);
  // 0 means the certificate passed and -1 that its check did not run; in both cases the cause lies
  // elsewhere.
  if (status != 0 && status != static_cast<unsigned>(-1)) {
    std::string detail;
    gnutls_datum_t out{};
    // GnuTLS allocates the text, so it is copied and then freed here. If printing fails, the
    // message goes out without the detail.
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      detail.assign(reinterpret_cast<const char*>(out.data), out.size);
      gnutls_free(out.data);
    }
    while (!detail.empty() && (detail.back() == ' ' || detail.back() == '\n')) detail.pop_back();
    if (server_is_ip_ && (status & GNUTLS_CERT_UNEXPECTED_OWNER) != 0) {
      detail += " (the certificate is not issued for IP address " + server_name_ + ")";
    }
    return "TLS handshake failed: certificate verification failed: " + detail;
  }
  if (!callback_error_.empty()) return "TLS handshake failed: " + callback_error_;
  // The connection may be missing if the failure came before attach; 0 then stands for no alert.
  const std::uint8_t alert = conn_ != nullptr ? ngtcp2_conn_get_tls_alert(conn_) : 0;
  if (alert != 0) return "TLS handshake failed: " + alert_text(alert);
  return "TLS handshake failed";
}

}  // namespace depthscope::quic_transport
