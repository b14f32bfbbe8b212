// TLS trust for the relay transports (WebSocket now, QUIC later): peer verification against the
// system's trust store plus, when it exists, the relay CA bundle
// $HOME/.config/brindlebay/relay-ca.pem (next to the settings file) for relays that run with
// their own certificate authority. Verification is never switched off.
//
// The functions take OpenSSL's handles as opaque pointers so that this header stays free of
// OpenSSL. Thread-safe as long as each handle is used by one thread at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct ssl_ctx_st;  // SSL_CTX
struct ssl_st;      // SSL

namespace depthscope::tls {

// $HOME/.config/brindlebay/relay-ca.pem; empty when HOME is unset or empty.
std::filesystem::path relay_ca_path();

// Prepares a client context: TLS 1.2 or later, peer verification required, trust anchors from
// the system store and the relay CA bundle when that file exists. Returns a readable error
// (for example a bundle that is not valid PEM), or nothing on success.
std::optional<std::string> configure_client_context(ssl_ctx_st* ctx);

// Prepares one client connection to `host`: SNI (for names, not for IP literals) and the check
// that the peer certificate is issued for that name or IP address. Returns an error or nothing.
std::optional<std::string> configure_client_connection(ssl_st* ssl, std::string_view host);

// The text of OpenSSL's most recent queued error (and clears the queue); `fallback` when none.
std::string last_error_text(std::string_view fallback);

}  // namespace depthscope::tls
