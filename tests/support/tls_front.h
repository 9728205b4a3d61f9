#pragma once
// HTTPS for a FakeHttpServer: a TLS listener on 127.0.0.1 that relays each connection's bytes to
// the plain server. Its certificate (for 127.0.0.1 and localhost) is signed by a test authority
// made at start; clients trust it through the PEM file that ca_file() names (SSL_CERT_FILE).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace quorvel::test {

class TlsFront {
 public:
  explicit TlsFront(std::uint16_t backend_port);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port><path>"
  std::string url(const std::string& path = "") const;
  // The test authority's certificate.
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  void accept_loop();
  void relay(int client);

  std::uint16_t backend_port_;
  TempDir dir_;
  std::filesystem::path ca_file_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace quorvel::test
