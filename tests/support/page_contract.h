#pragma once
// The contract between the page and the backend: what every command answers and every event
// carries, as frontend/scripts/contract.mjs derives it from frontend/src/backend/types.ts into
// build/page_contract.json, plus the rule that every command and event has a row in the table of
// calls (tests/fixtures/command_outcomes.json). The page's tests run the same rules
// (frontend/src/backend/fake/contract_check.ts).

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace quorvel::test {

class PageContract {
 public:
  // Reads the contract and the table; fails with a sentence when either cannot be read.
  static Result<PageContract> load(const std::filesystem::path& contract, const std::filesystem::path& table);
  // The build's contract and the fixture table, read once; null when they cannot be read (the
  // reason goes to stderr).
  static const PageContract* shared();

  // Why the command's answer breaks the contract, or none.
  std::optional<std::string> answer(std::string_view cmd, const json::Json& value) const;
  // Why the event's payload breaks the contract, or none.
  std::optional<std::string> event(std::string_view name, const json::Json& payload) const;

  bool declares_command(std::string_view cmd) const;
  bool declares_event(std::string_view name) const;
  // The table has a row that runs the command (not marked pending), or that names the event.
  bool command_has_row(std::string_view cmd) const;
  bool event_has_row(std::string_view name) const;

 private:
  std::optional<std::string> check(const json::Json& schema, const json::Json& v, const std::string& at) const;
  const json::Json& resolve(const json::Json& schema, std::string* name) const;
  std::string describe(const json::Json& schema) const;

  json::Json contract_;
  std::set<std::string, std::less<>> command_rows_;
  std::set<std::string, std::less<>> event_rows_;
};

}  // namespace quorvel::test
