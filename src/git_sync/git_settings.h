#pragma once
// The git-sync settings record, stored whole under the key "git" of config.json.

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace quorvel {

// The branch on which commits may be made.
struct BranchRule {
  enum class Kind { Main, Any, Specific };
  Kind kind = Kind::Main;
  std::string name;  // Specific only
  bool operator==(const BranchRule&) const = default;
};

// The remotes a pass pushes to.
struct PushRule {
  enum class Kind { Off, All, Selected };
  Kind kind = Kind::All;
  std::vector<std::string> remotes;  // Selected only
  bool operator==(const PushRule&) const = default;
};

// Whether and how a rebase that stopped on conflicts is handed to a coding agent.
struct ConflictAgent {
  std::optional<bool> enabled;
  std::optional<std::string> agent_id;
  std::optional<std::string> prompt;
  bool operator==(const ConflictAgent&) const = default;
};

// Commit message templates, one per commit trigger.
struct CommitMessages {
  std::optional<std::string> day_end;
  std::optional<std::string> meeting_ended;
  std::optional<std::string> meeting_changed;
  std::optional<std::string> meeting_deleted;
  std::optional<std::string> transcript_trimmed;
  bool operator==(const CommitMessages&) const = default;
};

struct GitSettings {
  bool commit_day_end = true;
  bool commit_span_changes = true;
  BranchRule branches;
  PushRule push;
  ConflictAgent conflicts;
  CommitMessages messages;
  // The top level (as git prints it) of a repository above the transcripts folder that the user
  // chose for git sync. Without that choice git sync acts only on a repository whose top level is
  // the transcripts folder itself: a folder that merely lies inside another repository (a home
  // folder kept in git) never has its transcripts committed or pushed there.
  std::optional<std::string> enclosing_repo;
  bool operator==(const GitSettings&) const = default;
};

// Reads the record from a parsed JSON value (an object, or an array of the fields in order).
Result<GitSettings> read_git_settings(const json::Json& value);
json::Json write_git_settings(const GitSettings& settings);

Result<void> read_value(const json::Json& v, GitSettings& out);
Result<void> read_value(const json::Json& v, BranchRule& out);
Result<void> read_value(const json::Json& v, PushRule& out);
Result<void> read_value(const json::Json& v, ConflictAgent& out);
Result<void> read_value(const json::Json& v, CommitMessages& out);

}  // namespace quorvel
