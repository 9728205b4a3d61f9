#pragma once
// The accept loop the fake servers share.

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::test {

// Accepts connections on `listen_fd` until `stopping` is set. Each one is recorded in `open_fds`
// (under `mutex`), so that the owner's stop can shut it down, and handled by `handle` on its own
// thread in `workers`, which the owner joins.
template <typename Handle>
void accept_connections(int listen_fd, const std::atomic<bool>& stopping, std::mutex& mutex, std::vector<int>& open_fds,
                        std::vector<std::thread>& workers, Handle handle) {
  while (!stopping) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping) return;
      continue;
    }
    std::lock_guard lock(mutex);
    open_fds.push_back(fd);
    workers.emplace_back([handle, fd] { handle(fd); });
  }
}

}  // namespace quorvel::test
