#include "git_sync/git_repo.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <system_error>

#include "common/files.h"
#include "common/log.h"
#include "common/time_text.h"
#include "common/unicode_text.h"
#include "git_sync/git_outcome.h"

namespace quorvel::git {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGitRepoLog = "quorvel_lib::git_sync::cli";

// Names typed by the user count white space as Unicode defines it; text that is not UTF-8 has no
// such character to find, and git judges it.
bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto cp = first_code_point(text.substr(i));
    if (!cp || cp->size == 0) return false;
    if (is_white_space(cp->value)) return true;
    i += cp->size;
  }
  return false;
}

}  // namespace

Result<std::optional<GitRepo>> open_repo(const fs::path& folder, std::shared_ptr<const std::atomic<bool>> cancel) {
  bool found = false;
  std::error_code ec;
  fs::path start = fs::absolute(folder, ec);
  if (ec) start = folder;
  for (fs::path dir = start;; dir = dir.parent_path()) {
    if (entry_exists(dir / ".git")) {
      found = true;
      break;
    }
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  if (!found) return std::optional<GitRepo>();

  GitRepo repo;
  repo.dir = folder;
  repo.limits = git_limits();
  repo.cancel = std::move(cancel);
  TRY(GitOutput top, run_in(repo, {"rev-parse", "--show-toplevel"}));
  if (!top.success) {
    log::info(kGitRepoLog, "git: {} is not a work tree: {}", folder.string(), trim_ascii(top.err));
    return std::optional<GitRepo>();
  }
  TRY(GitOutput prefix, run_in(repo, {"rev-parse", "--show-prefix"}));
  repo.root = std::string(trim_ascii(top.out));
  repo.prefix = std::string(trim_ascii(prefix.out));
  return std::optional<GitRepo>(std::move(repo));
}

bool encloses(const GitRepo& repo) { return !repo.prefix.empty(); }

bool sync_applies(const GitRepo& repo, const GitSettings& settings) {
  return !encloses(repo) || settings.enclosing_repo == repo.root;
}

// A path quoted C-style, as git's fast-import and its attribute files read one.
std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  for (unsigned char c : path) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string verbatim_attributes_line(std::string_view prefix) {
  // The pattern is anchored at the top level, its glob characters escaped, and written quoted, as
  // git reads a pattern with blanks in it.
  std::string pattern = "/";
  for (char c : prefix) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9].jsonl";
  return quoted_path(pattern) + " -text -eol -filter -working-tree-encoding -ident !diff !merge";
}

Result<void> keep_day_files_verbatim(const GitRepo& repo) {
  auto path = git_path(repo, "info/attributes");
  if (!path) return fail("git did not say where the repository keeps its attributes");
  const std::string line = verbatim_attributes_line(repo.prefix);
  TRY(std::optional<std::string> text, read_file_if_present(*path));
  std::string block;
  if (text) {
    for (auto existing : output_lines(*text)) {
      if (existing == line) return {};
    }
    if (!text->empty() && text->back() != '\n') block += '\n';
  }
  block += "# Quorvel: transcript day files are kept byte for byte, whatever a .gitattributes says\n" + line + "\n";
  TRY_VOID(create_dirs(path->parent_path()));
  TRY(UniqueFd file, open_regular(*path, O_WRONLY | O_CREAT | O_APPEND, 0644));
  return write_all(file.get(), block);
}

bool is_day_file_name(std::string_view name) {
  constexpr std::string_view ext = ".jsonl";
  if (name.size() <= ext.size() || name.substr(name.size() - ext.size()) != ext) return false;
  return parse_date(name.substr(0, name.size() - ext.size())).has_value();
}

std::vector<std::string> day_files_in_status(std::string_view status, std::string_view prefix) {
  std::vector<std::string> records;
  while (!status.empty()) {
    auto end = status.find('\0');
    records.emplace_back(status.substr(0, end));
    if (end == std::string_view::npos) break;
    status.remove_prefix(end + 1);
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& record = records[i];
    if (record.size() < 4) continue;
    // A rename or copy is followed by the path it came from.
    if (record[0] == 'R' || record[0] == 'C') ++i;
    std::string_view path = std::string_view(record).substr(3);
    if (path.substr(0, prefix.size()) != prefix) continue;
    std::string_view name = path.substr(prefix.size());
    if (name.empty() || name.find('/') != std::string_view::npos) continue;
    if (is_day_file_name(name)) names.emplace_back(name);
  }
  return names;
}

Result<std::vector<std::string>> changed_day_files(const GitRepo& repo) {
  TRY(std::string out, git_output(repo, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."}));
  return day_files_in_status(out, repo.prefix);
}

Result<bool> is_ignored(const GitRepo& repo, const std::string& file) {
  TRY(GitOutput out, run_in(repo, {"check-ignore", "-q", "--", file}));
  if (out.success) return true;
  auto err = trim_ascii(out.err);
  if (err.empty()) return false;
  return fail(std::string(err));
}

Result<std::set<std::string>> ignored_files(const GitRepo& repo, const std::vector<std::string>& files) {
  std::set<std::string> ignored;
  if (files.empty()) return ignored;
  // One name a line: -z would need the names on standard input, and day file names need no quoting.
  std::vector<std::string> args{"check-ignore", "--"};
  args.insert(args.end(), files.begin(), files.end());
  TRY(GitOutput out, run_listing(repo, args));
  // Exit 1 with nothing said: none is ignored.
  if (!out.success) {
    auto err = trim_ascii(out.err);
    if (!err.empty()) return fail(std::string(err));
    return ignored;
  }
  for (auto& name : trimmed_lines(out.out)) ignored.insert(std::move(name));
  return ignored;
}

std::map<std::string, StagedFile> parse_raw_diff(std::string_view text) {
  std::map<std::string, StagedFile> files;
  auto records = split_nul(text);
  for (std::size_t i = 0; i + 1 < records.size(); i += 2) {
    auto fields = records[i];
    if (!fields.starts_with(':')) break;
    std::vector<std::string_view> parts;
    for (std::size_t at = 1; at <= fields.size();) {
      auto space = fields.find(' ', at);
      parts.push_back(fields.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
      if (space == std::string_view::npos) break;
      at = space + 1;
    }
    if (parts.size() != 5 || parts[4].empty()) break;
    files[std::string(records[i + 1])] = StagedFile{std::string(parts[1]), std::string(parts[3]), parts[4][0]};
  }
  return files;
}

namespace {

struct FastCommit {
  std::string path;  // below the repository's top level
  StagedFile staged;
  std::string message;
};

// The commits `git commit -- <file>` would make, one after another, made by one `git fast-import`
// instead of one process each. Only where that is all git commit would do: HEAD on the branch and
// born, no commit hook that would have to run, no signing. False when it does not apply or fails
// (the branch then stands where it stood: fast-import moves it only at its end).
bool fast_commits(const GitRepo& repo, const std::string& branch, const std::vector<FastCommit>& commits) {
  auto paths = run_in(repo, {"rev-parse", "--git-path", "hooks", "--verify", "--quiet", "HEAD"});
  if (!paths || !paths->success) return false;
  auto lines = trimmed_lines(paths->out);
  if (lines.size() != 2) return false;
  const fs::path hooks = repo.dir / lines[0];
  for (const char* hook : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit"}) {
    if (::access((hooks / hook).c_str(), X_OK) == 0) return false;
  }
  auto sign = run_in(repo, {"config", "--bool", "--default", "false", "commit.gpgSign"});
  if (!sign || !sign->success || trim_ascii(sign->out) != "false") return false;
  // As strict as git commit: without an identity of its own, git commit says so itself.
  auto author = run_in(repo, {"var", "GIT_AUTHOR_IDENT"});
  auto committer = run_in(repo, {"var", "GIT_COMMITTER_IDENT"});
  if (!author || !author->success || !committer || !committer->success) return false;
  std::string stream = "feature done\n";
  for (std::size_t i = 0; i < commits.size(); ++i) {
    const auto& c = commits[i];
    const std::string message = std::string(trim_ascii(c.message)) + "\n";
    stream += fmt::format("commit refs/heads/{}\nauthor {}\ncommitter {}\ndata {}\n{}", branch, trim_ascii(author->out),
                          trim_ascii(committer->out), message.size(), message);
    if (i == 0) stream += fmt::format("from {}\n", lines[1]);
    if (c.staged.status == 'D') {
      stream += fmt::format("D {}\n\n", quoted_path(c.path));
    } else {
      stream += fmt::format("M {} {} {}\n\n", c.staged.mode, c.staged.blob, quoted_path(c.path));
    }
  }
  stream += "done\n";
  auto imported = run_git_raw(repo.program, repo.dir, {"fast-import", "--quiet", "--done"},
                              RunOptions{repo.limits.run, repo.cancel.get(), kKeptOutput, stream});
  if (!imported || !imported->success) {
    log::warn(kGitRepoLog, "git: fast-import did not make the commits ({}); making them one by one",
              imported ? error_text(imported->err, imported->out) : imported.error().error.what());
    return false;
  }
  // As git commit does after each commit: fast-import leaves a pack each time, and without this
  // the repository would gather them.
  (void)run_in(repo, {"maintenance", "run", "--auto", "--quiet"});
  return true;
}

}  // namespace

CommitReport commit_files(const GitRepo& repo, const std::string& branch, const std::vector<FileCommit>& commits) {
  CommitReport report;
  report.made.assign(commits.size(), false);
  if (commits.empty()) return report;
  std::vector<std::string> files{"--"};
  for (const auto& c : commits) files.push_back(c.file);
  std::vector<std::string> add{"add", "--all"};
  add.insert(add.end(), files.begin(), files.end());
  if (auto added = git_output(repo, add); !added) {
    report.failure = std::move(added.error());
    return report;
  }
  std::vector<std::string> diff{"diff", "--cached", "--raw", "--no-abbrev", "--relative", "-z", "--no-renames"};
  diff.insert(diff.end(), files.begin(), files.end());
  auto raw = git_output(repo, diff);
  if (!raw) {
    report.failure = std::move(raw.error());
    return report;
  }
  const auto staged = parse_raw_diff(*raw);
  std::vector<FastCommit> fast;
  for (const auto& c : commits) {
    if (auto it = staged.find(c.file); it != staged.end()) fast.push_back(FastCommit{repo.prefix + c.file, it->second, c.message});
  }
  if (!fast.empty() && fast_commits(repo, branch, fast)) {
    for (std::size_t i = 0; i < commits.size(); ++i) report.made[i] = staged.contains(commits[i].file);
    return report;
  }
  for (std::size_t i = 0; i < commits.size(); ++i) {
    if (!staged.contains(commits[i].file)) continue;
    auto committed = git_output(repo, {"commit", "--quiet", "-m", commits[i].message, "--", commits[i].file});
    if (!committed) {
      report.failure = Error("git commit", committed.error());
      return report;
    }
    report.made[i] = true;
  }
  return report;
}

std::optional<fs::path> stale_lock(const GitRepo& repo, fs::file_time_type since,
                                   const std::optional<std::string>& branch) {
  std::vector<std::string> args{"rev-parse"};
  for (std::string name : {"index.lock", "HEAD.lock", "packed-refs.lock"}) args.insert(args.end(), {"--git-path", name});
  if (branch) args.insert(args.end(), {"--git-path", "refs/heads/" + *branch + ".lock"});
  auto paths = run_in(repo, args);
  if (!paths || !paths->success) return std::nullopt;
  for (const auto& line : trimmed_lines(paths->out)) {
    const fs::path lock = repo.dir / line;
    std::error_code ec;
    auto modified = fs::last_write_time(lock, ec);
    if (!ec && modified < since) return lock;
  }
  return std::nullopt;
}

Result<bool> commit_file(const GitRepo& repo, const std::string& file, const std::string& message) {
  TRY_VOID(git_output(repo, {"add", "--all", "--", file}));
  TRY(GitOutput staged, run_in(repo, {"diff", "--cached", "--quiet", "--", file}));
  if (staged.success) return false;
  auto committed = git_output(repo, {"commit", "--quiet", "-m", message, "--", file});
  if (!committed) return fail(Error("git commit", committed.error()));
  return true;
}

Result<std::optional<std::string>> current_branch(const GitRepo& repo) {
  TRY(GitOutput out, run_in(repo, {"symbolic-ref", "--short", "-q", "HEAD"}));
  auto name = trim_ascii(out.out);
  if (!out.success || name.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(name));
}

Result<std::vector<std::string>> local_branches(const GitRepo& repo) {
  TRY(std::string out, git_output(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads"}));
  return trimmed_lines(out);
}

Result<std::vector<std::string>> list_remotes(const GitRepo& repo) {
  TRY(std::string out, git_output(repo, {"remote"}));
  return trimmed_lines(out);
}

Result<std::vector<Remote>> remotes_with_urls(const GitRepo& repo) {
  TRY(std::string out, git_output(repo, {"remote", "-v"}));
  return parse_remotes(out);
}

std::vector<Remote> parse_remotes(std::string_view remote_v) {
  std::vector<Remote> remotes;
  constexpr std::string_view suffix = " (fetch)";
  for (auto line : output_lines(remote_v)) {
    if (line.size() < suffix.size() || line.substr(line.size() - suffix.size()) != suffix) continue;
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view url = line.substr(tab + 1, line.size() - suffix.size() - tab - 1);
    remotes.push_back(Remote{std::string(line.substr(0, tab)), std::string(url)});
  }
  return remotes;
}

Result<std::vector<std::string>> conflicted_files(const GitRepo& repo) {
  TRY(std::string out, git_output(repo, {"diff", "--name-only", "--diff-filter=U"}));
  return trimmed_lines(out);
}

std::uint64_t stash_count(const GitRepo& repo) {
  auto out = run_listing(repo, {"stash", "list"});
  if (!out) return 0;
  return output_lines(out->out).size();
}

std::optional<fs::path> git_path(const GitRepo& repo, const std::string& name) {
  auto out = run_in(repo, {"rev-parse", "--git-path", name});
  if (!out || !out->success) return std::nullopt;
  return repo.dir / fs::path(std::string(trim_ascii(out->out)));
}

namespace {

// Whether any of the named files of git's own folder is there (a rebase, merge … in progress).
bool any_git_path_exists(const GitRepo& repo, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto path = git_path(repo, name);
    if (path && entry_exists(*path)) return true;
  }
  return false;
}

}  // namespace

bool rebase_in_progress(const GitRepo& repo) { return any_git_path_exists(repo, {"rebase-merge", "rebase-apply"}); }

std::optional<std::string> operation_in_progress(const GitRepo& repo) {
  static constexpr std::pair<const char*, const char*> kOperations[] = {
      {"rebase-merge", "a rebase"},  {"rebase-apply", "a rebase"}, {"MERGE_HEAD", "a merge"},
      {"CHERRY_PICK_HEAD", "a cherry-pick"}, {"REVERT_HEAD", "a revert"}, {"sequencer", "a cherry-pick or revert"},
      {"BISECT_LOG", "a bisect"},
  };
  std::vector<std::string> args{"rev-parse"};
  for (const auto& [name, _] : kOperations) args.insert(args.end(), {"--git-path", name});
  auto paths = run_in(repo, args);
  if (!paths || !paths->success) return std::nullopt;
  const auto lines = trimmed_lines(paths->out);
  for (std::size_t i = 0; i < lines.size() && i < std::size(kOperations); ++i) {
    if (entry_exists(repo.dir / lines[i])) return std::string(kOperations[i].second);
  }
  return std::nullopt;
}

void abort_rebase(const GitRepo& repo) {
  if (!rebase_in_progress(repo)) return;
  if (auto aborted = git_output(repo, {"rebase", "--abort"}); !aborted) {
    log::warn(kGitRepoLog, "git: could not abort the rebase: {}", aborted.error().what());
  }
}

void undo_rebase(const GitRepo& repo, const std::string& before) {
  if (rebase_in_progress(repo)) return abort_rebase(repo);
  auto head = resolve_commit(repo, "HEAD");
  if (head && *head == before) return;
  if (auto reset = git_output(repo, {"reset", "--quiet", "--keep", before}); !reset) {
    log::warn(kGitRepoLog, "git: could not move the branch back to {}: {}", before, reset.error().what());
  }
}

Result<std::uint64_t> count_commits(const GitRepo& repo, const std::string& from, const std::string& to) {
  TRY(std::string out, git_output(repo, {"rev-list", "--count", "--end-of-options", from + ".." + to}));
  return parse_commit_count(out);
}

std::uint64_t parse_commit_count(std::string_view out) {
  auto text = trim_ascii(out);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return n;
}

Result<std::optional<std::uint64_t>> unpushed_commits(const GitRepo& repo, const std::string& remote,
                                                      const std::string& branch) {
  TRY(GitOutput head, run_in(repo, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}));
  if (!head.success) return std::optional<std::uint64_t>(0);
  const std::string tracking = "refs/remotes/" + remote + "/" + branch;
  TRY(GitOutput known, run_in(repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", tracking + "^{commit}"}));
  if (!known.success) return std::optional<std::uint64_t>();
  TRY(std::uint64_t count, count_commits(repo, tracking, "HEAD"));
  return std::optional<std::uint64_t>(count);
}

Result<std::vector<std::string>> push_remotes(const GitRepo& repo, const PushRule& rule) {
  TRY(std::vector<std::string> remotes, list_remotes(repo));
  std::vector<std::string> usable;
  for (auto& remote : remotes) {
    if (remote.starts_with('-')) {
      log::warn(kGitRepoLog, "git: skipping the remote \"{}\": a remote name cannot start with -", remote);
      continue;
    }
    usable.push_back(std::move(remote));
  }
  return push_targets(rule, usable);
}

Result<std::string> resolve_commit(const GitRepo& repo, const std::string& ref) {
  TRY(std::string out, git_output(repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", ref + "^{commit}"}));
  return std::string(trim_ascii(out));
}

std::expected<RebaseOutcome, GitFailure> rebase_onto(const GitRepo& repo, const std::string& upstream) {
  if (operation_in_progress(repo)) return std::unexpected(GitFailure{std::string(kBusyDetail), PushProblem::Busy});
  auto run = run_in(repo, {"rebase", "--autostash", "--quiet", "--end-of-options", upstream});
  if (!run) return std::unexpected(GitFailure{run.error().what(), PushProblem::Other});
  if (run->success) return RebaseOutcome{RebaseFinished{}};
  if (rebase_in_progress(repo)) return RebaseOutcome{RebaseConflicts{failure_detail(run->err, run->out)}};
  return std::unexpected(GitFailure{failure_detail(run->err, run->out), PushProblem::Other});
}

Result<bool> has_conflict_markers(const GitRepo& repo, const std::string& a, const std::string& b) {
  TRY(GitOutput out, run_in(repo, {"diff", "--check", "--end-of-options", a, b}));
  if (out.success) return false;
  return out.out.find("conflict marker") != std::string::npos;
}

Result<void> run_git_init(const fs::path& folder) {
  GitRepo at;
  at.dir = folder;
  at.limits = git_limits();
  TRY(GitOutput out, run_in(at, {"init", "-q"}));
  if (!out.success) return fail(error_text(out.err, out.out));
  return {};
}

Result<void> validate_remote_name(std::string_view name) {
  if (name.empty() || has_white_space(name)) return fail("a remote name cannot be empty or contain spaces");
  if (name.front() == '-') return fail("a remote name cannot start with -");
  return {};
}

Result<void> validate_remote_url(std::string_view url) {
  if (trim_white_space(url).empty()) return fail("a remote needs a URL");
  if (url.front() == '-') return fail("a remote URL cannot start with -");
  return {};
}

Result<void> remote_add(const GitRepo& repo, const std::string& name, const std::string& url) {
  TRY_VOID(validate_remote_name(name));
  TRY_VOID(validate_remote_url(url));
  TRY_VOID(git_output(repo, {"remote", "add", "--end-of-options", name, url}));
  return {};
}

Result<void> remote_set_url(const GitRepo& repo, const std::string& name, const std::string& url) {
  TRY_VOID(validate_remote_name(name));
  TRY_VOID(validate_remote_url(url));
  TRY_VOID(git_output(repo, {"remote", "set-url", "--end-of-options", name, url}));
  return {};
}

Result<void> remote_remove(const GitRepo& repo, const std::string& name) {
  TRY_VOID(validate_remote_name(name));
  TRY_VOID(git_output(repo, {"remote", "remove", "--end-of-options", name}));
  return {};
}

}  // namespace quorvel::git
