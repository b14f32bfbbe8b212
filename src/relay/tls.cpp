#include "relay/tls.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "log/log.hpp"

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

CaBundleRead read_ca_bundle(const std::filesystem::path& path) {
  CaBundleRead out;
  const auto errno_text = [] { return std::generic_category().message(errno); };
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      out.missing = true;
    } else {
      out.refused = "cannot open it: " + errno_text();
    }
    return out;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.refused = "cannot read it: " + errno_text();
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.refused = "not a regular file";
    return out;
  }
  const auto too_large = [](std::uint64_t size) {
    return "larger than 1 MiB (" + std::to_string(size) + " bytes)";
  };
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxCaBundleBytes) {
    out.refused = too_large(static_cast<std::uint64_t>(st.st_size));
    return out;
  }
  // One byte more than the limit is asked for, so a file that grew since fstat is noticed.
  std::string pem(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == pem.size()) {
      if (pem.size() > kMaxCaBundleBytes) {
        out.refused = too_large(have);
        return out;
      }
      pem.resize(std::min(pem.size() * 2, kMaxCaBundleBytes + 1));
    }
    const ssize_t n = ::read(fd, pem.data() + have, pem.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.refused = "cannot read it: " + errno_text();
      return out;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  pem.resize(have);
  out.bundle = std::make_shared<const CaBundle>(CaBundle{path, std::move(pem)});
  return out;
}

std::shared_ptr<const CaBundle> load_relay_ca(spdlog::logger& log) {
  // The last refusal logged: the L2 and LULD tasks of a session, and the sessions after it,
  // each read the file once, and one warning about the same file and reason is enough.
  static std::mutex mutex;
  static std::string last_refusal;
  const std::filesystem::path path = relay_ca_path();
  CaBundleRead read;
  if (path.empty()) {
    read.missing = true;
  } else {
    read = read_ca_bundle(path);
  }
  std::lock_guard lock(mutex);
  if (read.refused.empty()) {
    last_refusal.clear();
    return read.bundle;
  }
  std::string refusal = path.string() + ": " + read.refused;
  if (refusal != last_refusal) {
    log.warn("Ignoring the relay CA bundle {}; trusting the system store alone", refusal);
    last_refusal = std::move(refusal);
  }
  return nullptr;
}

std::string last_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

namespace {

// Adds every certificate of the PEM text to the context's trust store; an error when the text
// holds none or OpenSSL refuses one.
core::Result<void> add_trusted(ssl_ctx_st* ctx, const CaBundle& bundle) {
  const auto fail = [&](std::string_view why) {
    return core::fail("cannot load the relay CA bundle " + bundle.path.string() + ": " +
                      last_error_text(why));
  };
  BIO* bio = BIO_new_mem_buf(bundle.pem.data(), static_cast<int>(bundle.pem.size()));
  if (bio == nullptr) return fail("out of memory");
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return fail("not a PEM certificate file");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  std::optional<core::Failure> error;
  for (int i = 0; i < sk_X509_INFO_num(infos) && !error; ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 == nullptr) continue;
    if (X509_STORE_add_cert(store, info->x509) != 1) {
      // The same authority twice (also one the system store has) is not an error.
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        error = fail("a certificate was refused");
        break;
      }
      ERR_clear_error();
    }
    ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (error) return *std::move(error);
  if (added == 0) return fail("not a PEM certificate file");
  ERR_clear_error();  // the reader's note of where the text ended
  return core::ok();
}

}  // namespace

core::Result<void> configure_client_context(ssl_ctx_st* ctx, const CaBundle* bundle) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return core::fail("cannot set the TLS version: " + last_error_text("unknown error"));
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return core::fail("cannot load the system trust store: " + last_error_text("unknown error"));
  }
  if (bundle != nullptr) {
    if (auto added = add_trusted(ctx, *bundle); !added) return added;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return core::ok();
}

core::Result<void> configure_client_connection(ssl_st* ssl, std::string_view host_view) {
  const std::string host(host_view);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return core::fail("cannot set the expected IP address: " + last_error_text("unknown error"));
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
      return core::fail("cannot set the TLS server name: " + last_error_text("unknown error"));
    }
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
      return core::fail("cannot set the expected host name: " + last_error_text("unknown error"));
    }
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return core::ok();
}

}  // namespace depthscope::tls
