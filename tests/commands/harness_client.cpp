#include "commands/harness_client.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/page_contract.h"
#include "support/run_process.h"
#include "support/test_paths.h"

namespace quorvel::test {

namespace {
constexpr auto kAnswerTimeout = std::chrono::seconds(20);

void check_contract(const std::optional<std::string>& why) {
  if (why) ADD_FAILURE() << "the backend broke the page's contract: " << *why;
}
}  // namespace

HarnessProcess::HarnessProcess(const std::filesystem::path& home, Env env, std::vector<std::string> args,
                               std::filesystem::path program_path) {
  EnvChanges changes{
      {"HOME", home.string()},
      {"XDG_DATA_HOME", std::nullopt},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"QUORVEL_DIALOG_ANSWERS", std::nullopt},
      {"TZ", "XST-2"},
      {"PULSE_SERVER", "unix:/nonexistent/quorvel-test"},
      {"QUORVEL_AUDIO_OPEN_TIMEOUT_MS", "500"},
      // The transcriber installs a missing model at start; nothing leaves this machine in a test.
      {"QUORVEL_HF_ENDPOINT", "http://127.0.0.1:9"},
      {"QUORVEL_LOG", "warn"},
      // No update feed unless a test names one.
      {"QUORVEL_UPDATE_FEED", std::nullopt},
      // Calendar credentials in a file of the test's home, never in the user's keyring.
      {"QUORVEL_CREDENTIAL_FILE", (home / ".local/share/quorvel-test/credentials.json").string()},
      {"QUORVEL_BROWSER", std::nullopt},
  };
  changes.insert(changes.end(), env.begin(), env.end());
  SpawnEnvironment environment(changes);

  if (!PageContract::shared()) ADD_FAILURE() << "the page's contract cannot be read (build/page_contract.json)";
  const std::string program = (program_path.empty() ? build_dir() / "quorvel-harness" : program_path).string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environment.envp());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error(std::string("cannot start the harness: ") + std::strerror(rc));
  std::signal(SIGPIPE, SIG_IGN);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  out_reader_ = std::thread([this] { read_out(); });
  err_reader_ = std::thread([this] { read_err(); });
}

HarnessProcess::~HarnessProcess() {
  if (in_ >= 0) ::close(in_);
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  ::close(out_);
  ::close(err_);
}

void HarnessProcess::read_out() {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      auto parsed = json::parse_strict(line);
      const PageContract* contract = PageContract::shared();
      std::lock_guard lock(mutex_);
      if (!parsed) {
        other_.push_back(json::Json{{"unreadable", line}});
      } else if (parsed->contains("event")) {
        events_.push_back({(*parsed)["event"].get<std::string>(), (*parsed)["payload"]});
        if (contract) check_contract(contract->event(events_.back().name, events_.back().payload));
      } else if (parsed->contains("id") && (*parsed)["id"].is_number_integer() &&
                 (parsed->contains("ok") || parsed->contains("err"))) {
        const auto id = (*parsed)["id"].get<std::int64_t>();
        HarnessAnswer answer;
        answer.ok = parsed->contains("ok");
        if (answer.ok) {
          answer.value = (*parsed)["ok"];
          // Lines that were no call (a window request, a clock step) have no command to check.
          if (auto cmd = commands_.find(id); cmd != commands_.end() && contract) {
            check_contract(contract->answer(cmd->second, answer.value));
          }
        } else {
          answer.error = (*parsed)["err"].get<std::string>();
        }
        answers_[id] = std::move(answer);
      } else {
        other_.push_back(std::move(*parsed));
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  out_closed_ = true;
  changed_.notify_all();
}

void HarnessProcess::read_err() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    err_text_.append(buf, static_cast<std::size_t>(n));
  }
}

void HarnessProcess::send(const json::Json& line) {
  if (line.contains("cmd") && line["cmd"].is_string() && line.contains("id") && line["id"].is_number_integer()) {
    std::lock_guard lock(mutex_);
    commands_[line["id"].get<std::int64_t>()] = line["cmd"].get<std::string>();
  }
  std::string text = json::compact(line) + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(in_, rest.data(), rest.size());
    if (n <= 0) throw std::runtime_error("the harness stopped reading");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

HarnessAnswer HarnessProcess::request(json::Json line) {
  send(line);
  return answer(line["id"].get<std::int64_t>());
}

HarnessAnswer HarnessProcess::answer(std::int64_t id) {
  std::unique_lock lock(mutex_);
  bool arrived = changed_.wait_for(lock, kAnswerTimeout, [&] { return answers_.contains(id) || out_closed_; });
  if (!arrived || !answers_.contains(id)) {
    throw std::runtime_error("no answer to call " + std::to_string(id) + "; stderr: " + err_text_);
  }
  return answers_[id];
}

HarnessAnswer HarnessProcess::call(const std::string& cmd, json::Json args) {
  return request(json::Json{{"id", next_id_++}, {"cmd", cmd}, {"args", std::move(args)}});
}

std::vector<HarnessEvent> HarnessProcess::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<json::Json> HarnessProcess::other_lines() const {
  std::lock_guard lock(mutex_);
  return other_;
}

std::optional<HarnessEvent> HarnessProcess::wait_event(const std::string& name, std::size_t skip,
                                                       std::chrono::milliseconds timeout) {
  std::size_t seen = 0;
  return wait_event(name, [&](const json::Json&) { return seen++ == skip; }, timeout);
}

std::optional<HarnessEvent> HarnessProcess::wait_event(const std::string& name,
                                                       const std::function<bool(const json::Json&)>& fits,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<HarnessEvent> found;
  std::size_t looked_at = 0;
  changed_.wait_for(lock, timeout, [&] {
    // Events only ever append: each one is judged once.
    for (; looked_at < events_.size(); ++looked_at) {
      const auto& e = events_[looked_at];
      if (e.name == name && fits(e.payload)) {
        found = e;
        return true;
      }
    }
    return out_closed_;
  });
  return found;
}

int HarnessProcess::finish(std::chrono::milliseconds timeout) {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return *status_;
}

void HarnessProcess::kill() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    status_ = 128 + SIGKILL;
  }
  finish();
}

const HarnessProcess::Env kTesterGit{
    {"GIT_CONFIG_NOSYSTEM", "1"},     {"GIT_CONFIG_GLOBAL", "/dev/null"},
    {"GIT_AUTHOR_NAME", "Tester"},    {"GIT_AUTHOR_EMAIL", "tester@example.invalid"},
    {"GIT_COMMITTER_NAME", "Tester"}, {"GIT_COMMITTER_EMAIL", "tester@example.invalid"},
};

std::string git_in(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string()});
  auto r = run_process("/usr/bin/git", args);
  EXPECT_EQ(r.status, 0) << "git " << args[2] << ": " << r.err;
  return r.out;
}

std::string HarnessProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return err_text_;
}

}  // namespace quorvel::test
