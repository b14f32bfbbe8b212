#include "relay/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <system_error>

namespace depthscope::tls {

namespace {

bool is_ip_literal(const std::string& host) {
  // a2i_IPADDRESS understands both IPv4 dotted quads and IPv6 text forms.
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  if (ip == nullptr) {
    ERR_clear_error();
    return false;
  }
  ASN1_OCTET_STRING_free(ip);
  return true;
}

}  // namespace

std::filesystem::path relay_ca_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::filesystem::path(home) / ".config" / "brindlebay" / "relay-ca.pem";
}

std::string last_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::optional<std::string> configure_client_context(ssl_ctx_st* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return "cannot set the TLS version: " + last_error_text("unknown error");
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return "cannot load the system trust store: " + last_error_text("unknown error");
  }
  const std::filesystem::path bundle = relay_ca_path();
  std::error_code ec;
  if (!bundle.empty() && std::filesystem::exists(bundle, ec)) {
    if (SSL_CTX_load_verify_locations(ctx, bundle.c_str(), nullptr) != 1) {
      return "cannot load the relay CA bundle " + bundle.string() + ": " +
             last_error_text("not a PEM certificate file");
    }
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return std::nullopt;
}

std::optional<std::string> configure_client_connection(ssl_st* ssl, std::string_view host_view) {
  const std::string host(host_view);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return "cannot set the expected IP address: " + last_error_text("unknown error");
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
      return "cannot set the TLS server name: " + last_error_text("unknown error");
    }
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
      return "cannot set the expected host name: " + last_error_text("unknown error");
    }
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return std::nullopt;
}

}  // namespace depthscope::tls
