#include "platform/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/child_process.h"

extern char** environ;

namespace quorvel::platform {

namespace {

std::mutex launched_mutex;
std::vector<pid_t> launched;

// The opener may run for as long as the browser does; its status is collected once it has ended.
void reap_ended() {
  std::erase_if(launched, [](pid_t pid) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    return done == pid || (done < 0 && errno == ECHILD);
  });
}

}  // namespace

Result<void> open_in_browser(std::string_view url) {
  const char* chosen = std::getenv("QUORVEL_BROWSER");
  const std::string program = chosen != nullptr && *chosen != '\0' ? chosen : "xdg-open";
  std::string argument(url);
  char* argv[] = {const_cast<char*>(program.c_str()), argument.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // A session of its own: a browser the opener starts is not ended with Quorvel's process group.
  SpawnAttributes attributes(POSIX_SPAWN_SETSID);

  std::lock_guard lock(launched_mutex);
  reap_ended();
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, attributes.get(), argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(Error(os_error_text(rc)).context("cannot start " + program));
  launched.push_back(pid);
  return {};
}

}  // namespace quorvel::platform
