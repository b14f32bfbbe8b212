/*
 * Builds a two-level certificate chain in memory with OpenSSL and returns it as PEM text, or
 * writes that text to a directory. make_test_pki first creates a self-signed CA, then a server
 * certificate signed with the CA's key; both go through make_cert, which picks the extensions by
 * whether an issuer is given. OpenSSL objects are held in owning pointers, so a throw from fail
 * releases whatever was already built.
 */
#include "test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace depthscope::relay_sim {

namespace {

// One deleter serves every OpenSSL type used here: overload resolution on the pointer type picks
// the matching free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test certificate: " + what);
}

Ptr<EVP_PKEY> make_key() {
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot generate a key");
  return key;
}

// The context carries both certificates because "hash" is computed from the subject's public key
// and "keyid" is read from the issuer. X509_add_ext stores a copy, so ext is still freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("cannot add an extension");
}

// A null issuer makes a self-signed CA; issuer_key must then be the private half of key, and names
// is ignored.
Ptr<X509> make_cert(const std::string& common_name, const std::string& names, EVP_PKEY* key,
                    X509* issuer, EVP_PKEY* issuer_key) {
  Ptr<X509> cert(X509_new());
  if (!cert) fail("out of memory");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  Ptr<BIGNUM> serial(BN_new());
  // The CA name is usually the same on every call, so a random 64-bit serial keeps issuer and
  // serial pairs distinct in practice.
  if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    fail("cannot set a serial number");
  }
  // Starting an hour back tolerates a client whose clock runs somewhat behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // A self-signed certificate copies its own subject as issuer, so the subject has to be filled in
  // before this.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, names.c_str());
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Needs the subject key identifier that the CA received when it was made.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) fail("cannot sign");
  return cert;
}

std::string pem_of(X509* cert) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("cannot write a certificate");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before bio is freed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Without a cipher or passphrase the key is written unencrypted.
std::string pem_of(EVP_PKEY* key) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("cannot write a key");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) fail("cannot write " + path.string());
}

}  // namespace

TestPki make_test_pki(const std::string& names, const std::string& ca_name) {
  Ptr<EVP_PKEY> ca_key = make_key();
  Ptr<X509> ca = make_cert(ca_name, "", ca_key.get(), nullptr, ca_key.get());
  Ptr<EVP_PKEY> key = make_key();
  Ptr<X509> cert = make_cert("depthscope test relay", names, key.get(), ca.get(), ca_key.get());
  // The CA's private key is not returned, so nothing more can be signed under this CA afterwards.
  return TestPki{pem_of(ca.get()), pem_of(cert.get()), pem_of(key.get())};
}

void write_test_pki(const TestPki& pki, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) fail("cannot create " + dir.string() + ": " + ec.message());
  write_file(dir / "ca.pem", pki.ca_pem);
  write_file(dir / "cert.pem", pki.cert_pem);
  // The key file is made private before the key goes into it.
  write_file(dir / "key.pem", "");
  std::filesystem::permissions(
      dir / "key.pem", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      ec);
  if (ec) fail("cannot restrict " + (dir / "key.pem").string() + ": " + ec.message());
  // Truncating an existing file keeps its permissions, so the key lands in a file already limited
  // to its owner.
  write_file(dir / "key.pem", pki.key_pem);
}

}  // namespace depthscope::relay_sim
