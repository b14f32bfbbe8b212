// Throwaway certificates for TLS tests and demos: a certificate authority and a server
// certificate it signs (by default for 127.0.0.1, ::1 and localhost). Generated fresh on every
// call.
#pragma once

#include <filesystem>
#include <string>

namespace depthscope::relay_sim {

struct TestPki {
  std::string ca_pem;    // the CA certificate (what a client trusts)
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // the server's private key
};

// The names a test server certificate is issued for, in OpenSSL's subjectAltName form.
inline constexpr const char* kLoopbackNames = "IP:127.0.0.1,IP:::1,DNS:localhost";

// Creates a CA and a server certificate for `names` valid from an hour ago for one day (P-256
// keys, SHA-256 signatures). Throws std::runtime_error when OpenSSL fails.
TestPki make_test_pki(const std::string& names = kLoopbackNames,
                      const std::string& ca_name = "depthscope test CA");

// Writes ca.pem, cert.pem and key.pem into `dir` (created if missing; the key readable by its
// owner only). Throws std::runtime_error on failure.
void write_test_pki(const TestPki& pki, const std::filesystem::path& dir);

}  // namespace depthscope::relay_sim
