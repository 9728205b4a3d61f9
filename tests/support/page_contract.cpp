#include "support/page_contract.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>

#include "common/files.h"
#include "support/test_paths.h"

namespace quorvel::test {
namespace {

using json::Json;

std::string kind_of(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  if (v.is_string()) return "the text " + v.dump();
  if (v.is_number()) return "the number " + v.dump();
  return "the value " + v.dump();
}

// The regular expressions of the contract's patterns, compiled once.
const std::regex& pattern(const std::string& text) {
  static std::mutex mutex;
  static std::map<std::string, std::regex> compiled;
  std::lock_guard lock(mutex);
  auto it = compiled.find(text);
  if (it == compiled.end()) it = compiled.emplace(text, std::regex(text, std::regex::ECMAScript)).first;
  return it->second;
}

}  // namespace

Result<PageContract> PageContract::load(const std::filesystem::path& contract, const std::filesystem::path& table) {
  PageContract out;
  TRY(auto contract_text, read_file(contract));
  auto parsed = json::parse_strict(contract_text);
  if (!parsed) return fail(parsed.error().context("reading " + contract.string()));
  out.contract_ = std::move(*parsed);
  TRY(auto table_text, read_file(table));
  auto rows = json::parse_strict(table_text);
  if (!rows) return fail(rows.error().context("reading " + table.string()));
  for (const auto& row : (*rows)["rows"]) {
    if (!row.contains("pending")) out.command_rows_.insert(row["cmd"].get<std::string>());
    for (const auto& e : row.value("events", Json::array())) out.event_rows_.insert(e["event"].get<std::string>());
  }
  const Json others = rows->value("events", Json::object());
  for (const auto& [name, _] : others.items()) out.event_rows_.insert(name);
  return out;
}

const PageContract* PageContract::shared() {
  static const std::optional<PageContract> contract = []() -> std::optional<PageContract> {
    auto loaded = load(build_dir() / "page_contract.json", fixture("command_outcomes.json"));
    if (!loaded) {
      std::fprintf(stderr, "the page's contract cannot be read: %s\n", loaded.error().what().c_str());
      return std::nullopt;
    }
    return std::move(*loaded);
  }();
  return contract ? &*contract : nullptr;
}

bool PageContract::declares_command(std::string_view cmd) const {
  return contract_["commands"].contains(std::string(cmd));
}
bool PageContract::declares_event(std::string_view name) const { return contract_["events"].contains(std::string(name)); }
bool PageContract::command_has_row(std::string_view cmd) const { return command_rows_.contains(cmd); }
bool PageContract::event_has_row(std::string_view name) const { return event_rows_.contains(name); }

std::optional<std::string> PageContract::answer(std::string_view cmd, const Json& value) const {
  if (!declares_command(cmd)) return fmt::format("{}: no command of that name in CommandAnswers (types.ts)", cmd);
  if (!cmd.starts_with("plugin:") && !command_has_row(cmd)) {
    return fmt::format("{}: no row in tests/fixtures/command_outcomes.json", cmd);
  }
  auto why = check(contract_["commands"][std::string(cmd)], value, "$");
  if (why) return fmt::format("{} answered {}", cmd, *why);
  return std::nullopt;
}

std::optional<std::string> PageContract::event(std::string_view name, const Json& payload) const {
  if (!declares_event(name)) return fmt::format("{}: no event of that name in EventPayloads (types.ts)", name);
  if (!event_has_row(name)) return fmt::format("{}: no row in tests/fixtures/command_outcomes.json", name);
  auto why = check(contract_["events"][std::string(name)], payload, "$");
  if (why) return fmt::format("{} carried {}", name, *why);
  return std::nullopt;
}

const Json& PageContract::resolve(const Json& schema, std::string* name) const {
  const Json* s = &schema;
  while (s->contains("$ref")) {
    std::string ref = (*s)["$ref"].get<std::string>().substr(std::string_view("#/$defs/").size());
    if (name) *name = ref;
    s = &contract_["$defs"][ref];
  }
  return *s;
}

std::string PageContract::describe(const Json& schema) const {
  std::string name;
  const Json& s = resolve(schema, &name);
  if (!name.empty()) return name;
  if (s.contains("const")) return s["const"].dump();
  auto join = [&](const Json& list, auto&& each) {
    std::string out;
    for (const auto& item : list) out += (out.empty() ? "" : " | ") + each(item);
    return out;
  };
  if (s.contains("enum")) return join(s["enum"], [](const Json& e) { return e.dump(); });
  if (s.contains("anyOf")) return join(s["anyOf"], [&](const Json& a) { return describe(a); });
  if (s.value("type", "") == "array") return "a list";
  if (s.value("type", "") == "object") return "an object";
  return s.value("type", std::string("anything"));
}

std::optional<std::string> PageContract::check(const Json& schema, const Json& v, const std::string& at) const {
  std::string name;
  const Json& s = resolve(schema, &name);
  auto wrong = [&] { return fmt::format("{}: {}, not {}", at, kind_of(v), name.empty() ? describe(s) : name); };
  if (s.contains("anyOf")) {
    std::vector<std::string> misses;
    for (const auto& option : s["anyOf"]) {
      auto why = check(option, v, at);
      if (!why) return std::nullopt;
      // A tagged record names its branch: report why that branch failed.
      const Json& o = resolve(option, nullptr);
      if (v.is_object() && o.contains("properties")) {
        for (const auto& [key, p] : o["properties"].items()) {
          if (p.contains("const") && v.contains(key) && v[key] == p["const"]) return why;
        }
      }
      misses.push_back(*why);
    }
    return misses.size() == 1 ? misses[0] : wrong();
  }
  if (s.contains("const")) return v == s["const"] ? std::nullopt : std::optional(wrong());
  if (s.contains("enum")) {
    for (const auto& e : s["enum"]) {
      if (v == e) return std::nullopt;
    }
    return wrong();
  }
  const std::string type = s.value("type", "");
  if (type.empty()) return std::nullopt;
  if (type == "null") return v.is_null() ? std::nullopt : std::optional(wrong());
  if (type == "boolean") return v.is_boolean() ? std::nullopt : std::optional(wrong());
  if (type == "number") {
    return v.is_number() && std::isfinite(v.get<double>()) ? std::nullopt : std::optional(wrong());
  }
  if (type == "string") {
    if (!v.is_string()) return wrong();
    if (s.contains("pattern") && !std::regex_search(v.get<std::string>(), pattern(s["pattern"]))) return wrong();
    return std::nullopt;
  }
  if (type == "array") {
    if (!v.is_array()) return wrong();
    if (s.contains("minItems") && v.size() < s["minItems"].get<std::size_t>()) {
      return fmt::format("{}: {} items, not at least {}", at, v.size(), s["minItems"].dump());
    }
    if (s.contains("maxItems") && v.size() > s["maxItems"].get<std::size_t>()) {
      return fmt::format("{}: {} items, not at most {}", at, v.size(), s["maxItems"].dump());
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      const Json* item = nullptr;
      if (s.contains("prefixItems") && i < s["prefixItems"].size()) {
        item = &s["prefixItems"][i];
      } else if (s.contains("items")) {
        item = &s["items"];
      }
      if (!item) continue;
      if (auto why = check(*item, v[i], fmt::format("{}[{}]", at, i))) return why;
    }
    return std::nullopt;
  }
  // An object.
  if (!v.is_object()) return wrong();
  for (const auto& key : s.value("required", Json::array())) {
    if (!v.contains(key.get<std::string>())) {
      return fmt::format("{}.{} is missing{}", at, key.get<std::string>(), name.empty() ? "" : " from " + name);
    }
  }
  const Json no_properties = Json::object();
  const Json& properties = s.contains("properties") ? s["properties"] : no_properties;
  for (const auto& [key, value] : v.items()) {
    if (properties.contains(key)) {
      if (auto why = check(properties[key], value, at + "." + key)) return why;
      continue;
    }
    const Json extra = s.value("additionalProperties", Json(true));
    if (extra.is_boolean()) {
      if (!extra.get<bool>()) return fmt::format("{}.{} is not a key of {}", at, key, name.empty() ? "the record" : name);
      continue;
    }
    if (auto why = check(s["additionalProperties"], value, at + "." + key)) return why;
  }
  return std::nullopt;
}

}  // namespace quorvel::test
