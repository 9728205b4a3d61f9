#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>


#include "common/digest.h"
#include "common/json.h"
#include "common/log.h"

namespace quorvel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorvel_lib::single_instance";
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr std::size_t kMaxLinks = 16;
constexpr int kIoTimeoutMs = 2000;

Result<void> check_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error(os_error_text(errno)).context("cannot create " + dir.string()));
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(Error(os_error_text(errno)).context("cannot read " + dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return failf("{} is not a private folder of this user", dir.string());
  }
  return {};
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return failf("{} is too long for a socket", text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Waits until `fd` is ready for `events`; false on a time-out or an error.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, kIoTimeoutMs)) return fail("the other instance does not read");
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads until the peer shuts its side or `limit` bytes; nothing on a time-out or an overlong message.
std::optional<std::string> receive_all(int fd, std::size_t limit) {
  std::string out;
  char buffer[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, kIoTimeoutMs)) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

// What another start asks: its links, or (none) that the program quits.
std::optional<std::optional<std::vector<std::string>>> read_request(std::string_view message) {
  auto parsed = json::parse_strict(message);
  if (parsed && *parsed == json::Json{{"quit", true}}) return std::optional<std::vector<std::string>>();
  if (!parsed || !parsed->is_array() || parsed->size() > kMaxLinks) return std::nullopt;
  std::vector<std::string> links;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return std::nullopt;
    links.push_back(item.get<std::string>());
  }
  return std::optional(std::move(links));
}

Result<void> send_request(const fs::path& dir, const std::string& text) {
  TRY(sockaddr_un address, socket_address(dir / "instance.sock"));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail_errno(errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail(Error(os_error_text(errno)).context("no running instance answers"));
  }
  ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
  TRY_VOID(send_all(fd.get(), text));
  ::shutdown(fd.get(), SHUT_WR);
  auto answer = receive_all(fd.get(), 16);
  if (!answer || *answer != "ok") return fail("the running instance did not take the request");
  return {};
}

}  // namespace

fs::path instance_dir(const fs::path& data_dir) {
  // Programs of one user with other data folders (other HOMEs, tests) are other instances.
  const std::string name = "quorvel-" + sha256_hex(data_dir.string()).substr(0, 16);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime) / name;
  return fs::temp_directory_path() / (name + "-" + std::to_string(::getuid()));
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const fs::path& dir, LinksHandler on_links,
                                                             std::function<void()> on_quit) {
  TRY_VOID(check_private_dir(dir));
  std::unique_ptr<SingleInstance> instance(new SingleInstance());
  instance->dir_ = dir;
  instance->on_links_ = std::move(on_links);
  instance->on_quit_ = std::move(on_quit);
  const fs::path lock_path = dir / "instance.lock";
  instance->lock_ = UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!instance->lock_.valid()) return fail(Error(os_error_text(errno)).context("cannot open " + lock_path.string()));
  if (::flock(instance->lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unique_ptr<SingleInstance>();
    return fail(Error(os_error_text(errno)).context("cannot lock " + lock_path.string()));
  }
  // The lock is ours, so a socket left here belongs to an instance that has ended.
  const fs::path path = instance->socket_path();
  ::unlink(path.c_str());
  TRY(sockaddr_un address, socket_address(path));
  instance->listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!instance->listener_.valid()) return fail_errno(errno);
  if (::bind(instance->listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(instance->listener_.get(), 8) != 0) {
    return fail(Error(os_error_text(errno)).context("cannot listen on " + path.string()));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail_errno(errno);
  instance->wake_read_ = UniqueFd(wake[0]);
  instance->wake_write_ = UniqueFd(wake[1]);
  SingleInstance* raw = instance.get();
  instance->thread_ = std::thread([raw] {
    pthread_setname_np(pthread_self(), "single-instance");
    raw->serve();
  });
  return instance;
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    const char stop = 1;
    [[maybe_unused]] auto written = ::write(wake_write_.get(), &stop, 1);
    thread_.join();
  }
  if (listener_.valid()) ::unlink(socket_path().c_str());
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::error(kTarget, "the instance listener stopped: {}", os_error_text(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer.valid()) continue;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        credentials.uid != ::getuid()) {
      log::warn(kTarget, "refused a connection from another user (uid {})", credentials.uid);
      continue;
    }
    auto message = receive_all(peer.get(), kMaxMessage);
    auto request = message ? read_request(*message) : std::nullopt;
    if (!request) {
      log::warn(kTarget, "another start of the program sent an unreadable message");
      continue;
    }
    [[maybe_unused]] auto answered = send_all(peer.get(), "ok");
    if (!*request) {
      if (on_quit_) on_quit_();
    } else if (on_links_) {
      on_links_(std::move(**request));
    }
  }
}

Result<void> forward_links(const fs::path& dir, const std::vector<std::string>& links) {
  if (links.size() > kMaxLinks) return failf("at most {} links can be handed over at once", kMaxLinks);
  json::Json message = json::Json::array();
  for (const auto& l : links) message.push_back(l);
  const std::string text = json::compact(message);
  if (text.size() > kMaxMessage) return fail("the links are too long to hand over");
  return send_request(dir, text);
}

Result<void> forward_quit(const fs::path& dir) { return send_request(dir, R"({"quit":true})"); }

}  // namespace quorvel::platform
