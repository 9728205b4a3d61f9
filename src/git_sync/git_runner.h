#pragma once
// Runs the git program as a child process and waits for it. Each run is started with posix_spawn
// into a session (and so a process group) of its own, with standard input from /dev/null (or a
// pipe the caller's bytes are fed through) and both output pipes read by one poll loop on the
// calling thread; a run that passes its time limit, or whose cancel flag is raised, has its whole
// group ended and reaped (git's own children such as ssh or git-remote-https go with it).
// Arguments go to git one by one and never through a shell.
//
// The child's environment is this process's, minus every variable that tells git where a
// repository is (those `git rev-parse --local-env-vars` lists: GIT_DIR, GIT_WORK_TREE,
// GIT_INDEX_FILE …), plus GIT_TERMINAL_PROMPT=0, GIT_OPTIONAL_LOCKS=0, LC_ALL=C, GIT_EDITOR=true and
// PATH. So a GIT_DIR inherited from a terminal or a git hook never sends a run to another
// repository.
//
// Nobody sits in front of these runs, so nothing may ask for a password: the child starts in a
// session of its own (no terminal for ssh to prompt on), GIT_ASKPASS is set empty (which also
// overrides core.askPass and SSH_ASKPASS for git), SSH_ASKPASS is dropped and
// SSH_ASKPASS_REQUIRE=never, GCM_INTERACTIVE=never. A remote that wants a password fails at once,
// as "auth", instead of holding the run for its whole time limit.
//
// A run keeps the first and the last kKeptOutput bytes of each pipe and drops what lies between:
// a remote decides what git prints on its behalf ("remote:" lines), and could print gigabytes.
// A run that must end early (its limit, the cancel flag) gets SIGTERM first, so that git removes
// its lock files (.git/index.lock), and SIGKILL kTermGrace later.
//
// Runs share nothing and take no lock: any thread may run git at any time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel::git {

inline constexpr std::size_t kKeptOutput = 64 * 1024;
// A listing on standard output (git status, for-each-ref …) is read whole up to twice this; one
// longer than that fails its operation instead of being read in part.
inline constexpr std::size_t kListingKept = 8 << 20;
inline constexpr std::chrono::seconds kTermGrace{2};

// How long one run may take. The defaults are the program's; QUORVEL_GIT_TIMEOUT_SECS and
// QUORVEL_GIT_NET_TIMEOUT_SECS replace them (tests shorten them).
struct GitLimits {
  std::chrono::seconds run{60};
  std::chrono::seconds net{180};
};
GitLimits git_limits();

// The repository handle of every operation.
struct GitRepo {
  std::string program = "git";
  std::filesystem::path dir;  // the transcripts folder: the working folder of every run
  std::string root;           // as `git rev-parse --show-toplevel` prints it
  std::string prefix;         // the folder below the root with a trailing "/", or empty
  GitLimits limits;
  // When raised, a run in progress is killed and every later run fails at once (the program quits).
  std::shared_ptr<const std::atomic<bool>> cancel;
};

struct GitOutput {
  std::string out;
  std::string err;
  bool success = false;
  // Output was dropped from the middle of the pipe (a line says how much).
  bool out_cut = false;
  bool err_cut = false;
};

// The message of a run that passed its limit: "git {} gave no answer in {}s". Recognised by its
// kind, not its text.
enum class RunFault { Start, Poll, Timeout, Cancelled };

struct RunFailure {
  RunFault fault;
  Error error;
};

struct RunOptions {
  std::chrono::milliseconds limit{60'000};
  const std::atomic<bool>* cancel = nullptr;
  // How much of each end of standard output is kept (standard error keeps kKeptOutput).
  std::size_t out_kept = kKeptOutput;
  // Bytes for standard input (which is /dev/null without them); they must outlive the run.
  std::optional<std::string_view> input;
};

// Starts `program` (looked up along PATH) in `dir` with `args`, and waits for it within the limit.
std::expected<GitOutput, RunFailure> run_git_raw(const std::string& program, const std::filesystem::path& dir,
                                                 const std::vector<std::string>& args, RunOptions options);
// The same with the error alone.
Result<GitOutput> run_git(const std::string& program, const std::filesystem::path& dir,
                          const std::vector<std::string>& args, std::chrono::seconds limit,
                          const std::atomic<bool>* cancel = nullptr);
// run_git in the repository with its run limit.
Result<GitOutput> run_in(const GitRepo& repo, const std::vector<std::string>& args);
// run_in for a listing on standard output, read whole: one too long for kListingKept fails.
Result<GitOutput> run_listing(const GitRepo& repo, const std::vector<std::string>& args);

// The checked run: standard output, or an error whose message is error_text of the output. The
// output is read whole (up to kListingKept at either end; more fails the run).
Result<std::string> git_output(const GitRepo& repo, const std::vector<std::string>& args);

// The class of a failed network operation or rebase, in this order.
enum class PushProblem { Diverged, Conflict, NeedsYou, StashConflict, Busy, Auth, NotFound, Network, Timeout, Other };
std::string_view problem_json(PushProblem problem);
std::string_view problem_log_name(PushProblem problem);

struct GitFailure {
  std::string detail;
  PushProblem problem = PushProblem::Other;
  // "{log name}: {detail}".
  std::string text() const;
};

// Push and fetch: nothing on success, else the failure with its class. A remote that asked for a
// password or passphrase (which no one can type here) says "authentication required" first.
std::expected<void, GitFailure> git_net(const GitRepo& repo, const std::vector<std::string>& args);

// One line for a failed run: the first "fatal:" or "error:" line of stderr then stdout, else the
// first line that is not a hint, else "git failed".
std::string error_text(std::string_view err, std::string_view out);
// Up to four lines that say what went wrong (rejected refs, errors, conflicts, autostash, remote
// messages), else error_text.
std::string failure_detail(std::string_view err, std::string_view out);
bool is_detail_line(std::string_view line);
// The class of a failed push or fetch from git's standard error.
PushProblem classify_failure(std::string_view err);

// Git's output split at line feeds, a carriage return before each removed, no empty last line.
std::vector<std::string_view> output_lines(std::string_view text);
// The records of git's "-z" output, empty ones dropped.
std::vector<std::string_view> split_nul(std::string_view text);
// The lines trimmed of white space, empty ones dropped.
std::vector<std::string> trimmed_lines(std::string_view text);
std::string_view trim_ascii(std::string_view text);

// The bytes of a stream as a run keeps them: the first and the last `kept`, and in between one line
// that says how many were left out.
class KeptEnds {
 public:
  explicit KeptEnds(std::size_t kept) : kept_(kept) {}
  void append(std::string_view bytes);
  bool cut() const { return dropped_ > 0 || tail_.size() > kept_; }
  std::string take();

 private:
  std::size_t kept_;
  std::string head_;
  std::string tail_;
  std::uint64_t dropped_ = 0;
};

// The names of the variables removed from every git child's environment.
const std::vector<std::string>& repository_env_vars();

}  // namespace quorvel::git
