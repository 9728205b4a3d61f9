#include "support/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/accept_loop.h"

namespace quorvel::test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("test TLS setup: {} failed", what));
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, signed by `issuer` (itself when null) with `signer`.
Cert new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* signer, long serial) {
  Cert cert(X509_new(), X509_free);
  X509* c = cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86'400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* authority = issuer ? issuer : c;
  add_extension(c, authority, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(c, authority, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, authority, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(c, authority, NID_authority_key_identifier, "keyid:always");
    add_extension(c, authority, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(c, authority, NID_key_usage, "critical,digitalSignature");
    add_extension(c, authority, NID_ext_key_usage, "serverAuth");
    add_extension(c, authority, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  check(X509_sign(c, signer, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TlsFront::TlsFront(std::uint16_t backend_port) : backend_port_(backend_port) {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Quorvel test authority", nullptr, ca_key.get(), 1);
  Key key = new_key();
  Cert cert = new_cert(key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);

  ca_file_ = dir_.path() / "ca.pem";
  FILE* out = std::fopen(ca_file_.c_str(), "w");
  check(out != nullptr, "writing the authority's certificate");
  PEM_write_X509(out, ca.get());
  std::fclose(out);

  ctx_ = SSL_CTX_new(TLS_server_method());
  check(ctx_ != nullptr, "SSL_CTX_new");
  check(SSL_CTX_use_certificate(ctx_, cert.get()) == 1, "SSL_CTX_use_certificate");
  check(SSL_CTX_use_PrivateKey(ctx_, key.get()) == 1, "SSL_CTX_use_PrivateKey");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listen_fd_, 64) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsFront::~TlsFront() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
  SSL_CTX_free(ctx_);
}

std::string TlsFront::url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

void TlsFront::accept_loop() {
  accept_connections(listen_fd_, stopping_, mutex_, open_fds_, workers_, [this](int fd) { relay(fd); });
}

void TlsFront::relay(int client) {
  // OpenSSL writes with write(), which raises SIGPIPE when the client has gone; blocked here, the
  // write fails with EPIPE instead of ending the test.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    std::lock_guard lock(mutex_);
    open_fds_.push_back(backend);
    // A stop that came before this registration would not have shut the new socket down.
    if (stopping_) ::shutdown(client, SHUT_RDWR);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(backend_port_);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, client);
  if (SSL_accept(ssl) == 1 && ::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buffer[16384];
    pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
    while (true) {
      fds[0].revents = fds[1].revents = 0;
      // Bytes OpenSSL has already decrypted do not show on the socket.
      if (SSL_pending(ssl) == 0 && ::poll(fds, 2, -1) < 0) break;
      if (SSL_pending(ssl) > 0 || fds[0].revents != 0) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0 || !send_all(backend, buffer, static_cast<std::size_t>(n))) break;
      }
      if (fds[1].revents != 0) {
        ssize_t n = ::recv(backend, buffer, sizeof buffer, 0);
        if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) <= 0) break;
      }
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  std::lock_guard lock(mutex_);
  for (int fd : {client, backend}) {
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  }
}

}  // namespace quorvel::test
