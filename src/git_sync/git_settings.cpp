#include "git_sync/git_settings.h"

namespace quorvel {
namespace {

using json::Json;

struct TagSpec {
  std::string_view rule;                       // "BranchRule"
  std::initializer_list<std::string_view> tags;  // spellings, in variant order
  int field_variant;                           // index of the variant that has a field
  std::string_view field;                      // its field's name
};

// Reads an internally tagged choice: an object with the tag under "kind" (anywhere among the
// keys), or an array whose first element is the tag. Returns the variant's index and its field.
Result<std::pair<int, const Json*>> read_tagged(const Json& v, const TagSpec& spec,
                                                std::string_view variant_field_name) {
  auto variant_index = [&](const Json& tag) -> Result<int> {
    if (!tag.is_string()) return fail(json::invalid_type(tag, "variant identifier"));
    auto text = tag.get<std::string>();
    int i = 0;
    for (auto t : spec.tags) {
      if (t == text) return i;
      ++i;
    }
    return fail(json::unknown_variant(text, spec.tags));
  };
  auto variant_name = [&](int index) {
    static const char* branch[] = {"Main", "Any", "Specific"};
    static const char* push[] = {"Off", "All", "Selected"};
    return std::string(spec.rule == "BranchRule" ? branch[index] : push[index]);
  };
  if (v.is_object()) {
    auto tag = v.find("kind");
    if (tag == v.end()) return fail(json::missing_field("kind"));
    TRY(int index, variant_index(*tag));
    if (index != spec.field_variant) return std::pair<int, const Json*>{index, nullptr};
    auto f = v.find(std::string(spec.field));
    if (f == v.end()) return fail(json::missing_field(spec.field));
    return std::pair<int, const Json*>{index, &*f};
  }
  if (v.is_array()) {
    if (v.empty()) {
      return fail(json::invalid_length(0, fmt::format("internally tagged enum {}", spec.rule)));
    }
    TRY(int index, variant_index(v[0]));
    if (index != spec.field_variant) {
      if (v.size() > 1) {
        return fail(json::invalid_length(
            v.size(), fmt::format("{}::{} with 1 element", spec.rule, variant_name(index))));
      }
      return std::pair<int, const Json*>{index, nullptr};
    }
    if (v.size() < 2) {
      return fail(json::invalid_length(1, variant_field_name));
    }
    if (v.size() > 2) {
      return fail(json::invalid_length(v.size(), fmt::format("{} with 2 elements", variant_field_name)));
    }
    return std::pair<int, const Json*>{index, &v[1]};
  }
  return fail(json::invalid_type(v, fmt::format("internally tagged enum {}", spec.rule)));
}

}  // namespace

Result<void> read_value(const Json& v, BranchRule& out) {
  static const TagSpec spec{"BranchRule", {"main", "any", "specific"}, 2, "name"};
  TRY(auto tagged, read_tagged(v, spec, "struct variant BranchRule::Specific with 1 element"));
  BranchRule rule;
  rule.kind = static_cast<BranchRule::Kind>(tagged.first);
  if (tagged.second) TRY_VOID(json::read_value(*tagged.second, rule.name));
  out = std::move(rule);
  return {};
}

Result<void> read_value(const Json& v, PushRule& out) {
  static const TagSpec spec{"PushRule", {"off", "all", "selected"}, 2, "remotes"};
  TRY(auto tagged, read_tagged(v, spec, "struct variant PushRule::Selected with 1 element"));
  PushRule rule;
  rule.kind = static_cast<PushRule::Kind>(tagged.first);
  if (tagged.second) TRY_VOID(json::read_value(*tagged.second, rule.remotes));
  out = std::move(rule);
  return {};
}

Result<void> read_value(const Json& v, ConflictAgent& out) {
  using json::field;
  ConflictAgent c;
  TRY_VOID(json::read_struct<ConflictAgent>(v, "ConflictAgent",
                                            {field("enabled", &ConflictAgent::enabled),
                                             field("agent_id", &ConflictAgent::agent_id),
                                             field("prompt", &ConflictAgent::prompt)},
                                            c));
  out = std::move(c);
  return {};
}

Result<void> read_value(const Json& v, CommitMessages& out) {
  using json::field;
  CommitMessages m;
  TRY_VOID(json::read_struct<CommitMessages>(
      v, "CommitMessages",
      {field("day_end", &CommitMessages::day_end), field("meeting_ended", &CommitMessages::meeting_ended),
       field("meeting_changed", &CommitMessages::meeting_changed),
       field("meeting_deleted", &CommitMessages::meeting_deleted),
       field("transcript_trimmed", &CommitMessages::transcript_trimmed)},
      m));
  out = std::move(m);
  return {};
}

namespace {

Json write_branch_rule(const BranchRule& rule) {
  static const char* tags[] = {"main", "any", "specific"};
  Json j = Json::object();
  j["kind"] = tags[static_cast<int>(rule.kind)];
  if (rule.kind == BranchRule::Kind::Specific) j["name"] = rule.name;
  return j;
}

Json write_push_rule(const PushRule& rule) {
  static const char* tags[] = {"off", "all", "selected"};
  Json j = Json::object();
  j["kind"] = tags[static_cast<int>(rule.kind)];
  if (rule.kind == PushRule::Kind::Selected) j["remotes"] = rule.remotes;
  return j;
}

}  // namespace

Result<void> read_value(const Json& v, GitSettings& out) {
  using json::field;
  GitSettings s;
  TRY_VOID(json::read_struct<GitSettings>(
      v, "GitSettings",
      {field("commit_day_end", &GitSettings::commit_day_end),
       field("commit_span_changes", &GitSettings::commit_span_changes),
       field("branches", &GitSettings::branches), field("push", &GitSettings::push),
       field("conflicts", &GitSettings::conflicts), field("messages", &GitSettings::messages),
       field("enclosing_repo", &GitSettings::enclosing_repo)},
      s));
  out = std::move(s);
  return {};
}

Result<GitSettings> read_git_settings(const Json& value) {
  GitSettings s;
  TRY_VOID(read_value(value, s));
  return s;
}

Json write_git_settings(const GitSettings& s) {
  using json::optional_text;
  Json j = Json::object();
  j["commit_day_end"] = s.commit_day_end;
  j["commit_span_changes"] = s.commit_span_changes;
  j["branches"] = write_branch_rule(s.branches);
  j["push"] = write_push_rule(s.push);
  Json c = Json::object();
  c["enabled"] = s.conflicts.enabled ? Json(*s.conflicts.enabled) : Json(nullptr);
  c["agent_id"] = optional_text(s.conflicts.agent_id);
  c["prompt"] = optional_text(s.conflicts.prompt);
  j["conflicts"] = std::move(c);
  Json m = Json::object();
  m["day_end"] = optional_text(s.messages.day_end);
  m["meeting_ended"] = optional_text(s.messages.meeting_ended);
  m["meeting_changed"] = optional_text(s.messages.meeting_changed);
  m["meeting_deleted"] = optional_text(s.messages.meeting_deleted);
  m["transcript_trimmed"] = optional_text(s.messages.transcript_trimmed);
  j["messages"] = std::move(m);
  j["enclosing_repo"] = optional_text(s.enclosing_repo);
  return j;
}

}  // namespace quorvel
