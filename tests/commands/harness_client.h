#pragma once
// Drives build/quorvel-harness from a test: calls go in one at a time, answers come back by id,
// and every event line is kept in arrival order. Every answer and event is checked against the
// page's contract (support/page_contract.h): one that breaks it fails the running test.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"

namespace quorvel::test {

struct HarnessAnswer {
  bool ok = false;
  json::Json value;   // ok
  std::string error;  // not ok
};

struct HarnessEvent {
  std::string name;
  json::Json payload;
};

class HarnessProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // Starts the harness with HOME at `home` (data folder and Documents below it), a fixed time zone
  // two hours east of Greenwich, no sound server and no model hub, plus `env`; `args` follow the
  // program's path on its command line. `program`: a copy of the harness to run in its place.
  explicit HarnessProcess(const std::filesystem::path& home, Env env = {}, std::vector<std::string> args = {},
                          std::filesystem::path program = {});
  ~HarnessProcess();
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;

  HarnessAnswer call(const std::string& cmd, json::Json args = json::Json::object());
  // Sends a line as it is and waits for the answer with that id.
  HarnessAnswer request(json::Json line);
  // Sends a line without waiting for its answer.
  void send(const json::Json& line);
  // Waits for the answer of a line sent with that id.
  HarnessAnswer answer(std::int64_t id);

  // The events seen so far.
  std::vector<HarnessEvent> events() const;
  // Waits for an event of that name after the first `skip` of them.
  std::optional<HarnessEvent> wait_event(const std::string& name, std::size_t skip = 0,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the first event of that name whose payload `fits`: where several senders use one
  // event, their order is not promised.
  std::optional<HarnessEvent> wait_event(const std::string& name, const std::function<bool(const json::Json&)>& fits,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<json::Json> other_lines() const;

  // Closes standard input and waits for the exit status.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Ends the harness at once with SIGKILL, as a crash would, and reaps it.
  void kill();
  std::string stderr_text() const;
  // The harness's process id, while it runs.
  int pid() const { return pid_; }

 private:
  void read_out();
  void read_err();

  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int next_id_ = 1;
  std::thread out_reader_;
  std::thread err_reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::int64_t, HarnessAnswer> answers_;
  // The command each call id ran, for checking its answer.
  std::map<std::int64_t, std::string> commands_;
  std::vector<HarnessEvent> events_;
  std::vector<json::Json> other_;
  std::string err_text_;
  bool out_closed_ = false;
  std::optional<int> status_;
};

// A fixed git identity for the repositories of harness tests, with no global or system
// configuration; and `git -C dir args…` run with it from the test, failing the test when git fails.
extern const HarnessProcess::Env kTesterGit;
std::string git_in(const std::filesystem::path& dir, std::vector<std::string> args);

}  // namespace quorvel::test
