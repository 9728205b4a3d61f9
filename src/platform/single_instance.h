#pragma once
// One running program per user and data folder. The first instance holds a lock in a private
// folder ($XDG_RUNTIME_DIR/quorvel-<hash of the data folder>, else the same under /tmp with the
// uid; mode 0700, owned by the user) and listens on a Unix socket there (mode 0600). A later start hands its quorvel:// links to it and ends. The
// listener takes links only from a peer of the same user (SO_PEERCRED).
//
// Message: one JSON array of link texts, or {"quit":true} to end the running program; the answer
// "ok". At most 64 KiB and 16 links.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvel::platform {

// The folder of the instance lock and socket for a data folder.
std::filesystem::path instance_dir(const std::filesystem::path& data_dir);

class SingleInstance {
 public:
  using LinksHandler = std::function<void(std::vector<std::string> links)>;

  // Claims the instance in `dir`: the listener, or nullptr when another instance holds it.
  // Fails when `dir` is not a private folder of this user. `on_links` and `on_quit` run on the
  // listener's thread.
  static Result<std::unique_ptr<SingleInstance>> claim(const std::filesystem::path& dir, LinksHandler on_links,
                                                       std::function<void()> on_quit = {});
  // Stops and joins the listener and removes the socket.
  ~SingleInstance();

  std::filesystem::path socket_path() const { return dir_ / "instance.sock"; }

 private:
  SingleInstance() = default;
  void serve();

  std::filesystem::path dir_;
  UniqueFd lock_;
  UniqueFd listener_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  LinksHandler on_links_;
  std::function<void()> on_quit_;
  std::thread thread_;
};

// Hands `links` to the instance listening in `dir` (an empty list asks it to show its window).
Result<void> forward_links(const std::filesystem::path& dir, const std::vector<std::string>& links);
// Asks the instance listening in `dir` to quit.
Result<void> forward_quit(const std::filesystem::path& dir);

}  // namespace quorvel::platform
