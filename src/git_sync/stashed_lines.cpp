#include "git_sync/stashed_lines.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include "common/files.h"
#include "git_sync/day_file_repair.h"
#include "git_sync/git_repo.h"
#include "store/day_file.h"

namespace quorvel::git {
namespace {

// A commit that holds uncommitted changes (a stash commit: its tree is the work tree, its third
// parent, when there is one, the untracked files) and the day files of the folder it changes.
std::vector<std::string> stashed_day_files(const GitRepo& repo, const std::string& commit) {
  std::vector<std::string> names;
  auto keep = [&](std::string_view listing) {
    for (auto name : split_nul(listing)) {
      if (is_day_file_name(name)) names.emplace_back(name);
    }
  };
  if (auto tracked = run_listing(repo, {"diff", "--name-only", "-z", "--relative", "--no-renames", commit + "^1", commit,
                                        "--", "."});
      tracked && tracked->success) {
    keep(tracked->out);
  }
  if (auto untracked = run_listing(repo, {"ls-tree", "-z", "--name-only", commit + "^3", "--", "."});
      untracked && untracked->success) {
    keep(untracked->out);
  }
  return names;
}

// Whether the day file's version in `commit` (or in its untracked part) has a line the file in the
// work tree lacks.
bool holds_lines_the_file_lacks(const GitRepo& repo, const std::string& commit, const std::string& name,
                                std::map<std::string, std::set<std::string>>& on_disk) {
  auto here = on_disk.find(name);
  if (here == on_disk.end()) {
    std::set<std::string> lines;
    if (auto text = read_file(repo.dir / name)) {
      split_day_lines(*text, [&](std::string_view raw) { lines.emplace(line_content(raw)); });
    }
    here = on_disk.emplace(name, std::move(lines)).first;
  }
  for (const std::string& version : {commit, commit + "^3"}) {
    auto shown = run_listing(repo, {"show", version + ":./" + name});
    if (!shown || !shown->success) continue;
    bool lacking = false;
    split_day_lines(shown->out, [&](std::string_view raw) {
      auto content = line_content(raw);
      if (!is_blank(content) && !has_marker_lines(content) && !here->second.contains(std::string(content))) lacking = true;
    });
    if (lacking) return true;
  }
  return false;
}

}  // namespace

StashedLines stashed_day_lines(const GitRepo& repo) {
  struct Holder {
    std::string commit;
    std::string place;
  };
  std::vector<Holder> holders;
  for (const char* name : {"rebase-merge/autostash", "rebase-apply/autostash", "MERGE_AUTOSTASH"}) {
    auto path = git_path(repo, name);
    if (!path) continue;
    auto text = read_file_if_present(*path);
    if (!text || !*text) continue;
    const std::string_view id = trim_ascii(**text);
    // Handed to git as a revision: an id and nothing else.
    if (id.empty() || id.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    holders.push_back(Holder{std::string(id), "the autostash of the rebase or merge in progress (git puts it back when that ends)"});
  }
  if (auto listed = run_listing(repo, {"stash", "list", "-z", "--format=%gd %H"}); listed && listed->success) {
    auto entries = split_nul(listed->out);
    for (std::size_t i = 0; i < entries.size() && i < kMaxStashesLooked; ++i) {
      const auto space = entries[i].rfind(' ');
      if (space == std::string_view::npos) continue;
      holders.push_back(Holder{std::string(entries[i].substr(space + 1)), std::string(entries[i].substr(0, space))});
    }
  }

  StashedLines found;
  std::map<std::string, std::set<std::string>> on_disk;
  for (const auto& holder : holders) {
    bool holds = false;
    for (const auto& name : stashed_day_files(repo, holder.commit)) {
      if (!holds_lines_the_file_lacks(repo, holder.commit, name, on_disk)) continue;
      holds = true;
      if (auto day = parse_date(std::string_view(name).substr(0, 10))) found.days.insert(*day);
    }
    if (holds) found.places.push_back(holder.place);
  }
  return found;
}

std::string stashed_lines_note(const StashedLines& stashed) {
  if (stashed.empty()) return "";
  std::vector<std::string> days;
  for (const auto& day : stashed.days) days.push_back(format_date(day));
  std::string places = stashed.places.front();
  for (std::size_t i = 1; i < stashed.places.size(); ++i) {
    places += (i + 1 == stashed.places.size() ? " and " : ", ") + stashed.places[i];
  }
  return fmt::format("Transcript lines of {} are not in the day files but only in {}: see git stash list.",
                     fmt::join(days, ", "), places);
}

}  // namespace quorvel::git
