// TLS trust for the relay transports (WebSocket over OpenSSL, QUIC over GnuTLS): peer
// verification against the system's trust store plus, when it exists, the relay CA bundle
// $HOME/.config/brindlebay/relay-ca.pem (next to the settings file) for relays that run with
// their own certificate authority. Verification is never switched off.
//
// The bundle is outside input: it is read once per feed task, without blocking (a FIFO or a
// device is refused, never waited on or read without end), at most kMaxCaBundleBytes, and handed
// to the TLS libraries from memory.
//
// The functions take OpenSSL's handles as opaque pointers so that this header stays free of
// OpenSSL. Thread-safe as long as each handle is used by one thread at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

struct ssl_ctx_st;  // SSL_CTX
struct ssl_st;      // SSL

namespace spdlog {
class logger;
}

namespace depthscope::tls {

// $HOME/.config/brindlebay/relay-ca.pem; empty when HOME is unset or empty.
std::filesystem::path relay_ca_path();

// Largest CA bundle read; a larger file is refused (a real bundle of a few authorities is a few
// KiB, the whole system store about 200 KiB).
inline constexpr std::size_t kMaxCaBundleBytes = std::size_t{1} << 20;

// A CA bundle read into memory: where it came from (for error texts) and its PEM text.
struct CaBundle {
  std::filesystem::path path;
  std::string pem;
};

// What reading a bundle gave: the bundle, or that there is no file, or why it was refused.
struct CaBundleRead {
  std::shared_ptr<const CaBundle> bundle;  // set when the file was read
  bool missing = false;                    // no file at the path
  std::string refused;                     // otherwise: "not a regular file", ...
};

// Reads the bundle at `path`: opened without blocking, checked with fstat to be a regular file
// of at most kMaxCaBundleBytes, read once. The PEM is not looked at here (the TLS libraries
// parse it). Thread-safe.
CaBundleRead read_ca_bundle(const std::filesystem::path& path);

// The relay CA bundle (relay_ca_path()) for one feed task, or null: when there is none, and
// when it is refused, which is logged on `log` as one WARN naming the path and the reason (the
// same refusal is not repeated by the next task; the system store is then trusted alone).
// Thread-safe.
std::shared_ptr<const CaBundle> load_relay_ca(spdlog::logger& log);

// Prepares a client context: TLS 1.2 or later, peer verification required, trust anchors from
// the system store and `bundle` when given. Fails with a readable text (for example a bundle
// that holds no PEM certificate).
core::Result<void> configure_client_context(ssl_ctx_st* ctx, const CaBundle* bundle);

// Prepares one client connection to `host`: SNI (for names, not for IP literals) and the check
// that the peer certificate is issued for that name or IP address. Fails with a readable text.
core::Result<void> configure_client_connection(ssl_st* ssl, std::string_view host);

// The text of OpenSSL's most recent queued error (and clears the queue); `fallback` when none.
std::string last_error_text(std::string_view fallback);

}  // namespace depthscope::tls
