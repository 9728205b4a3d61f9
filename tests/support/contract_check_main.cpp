// Checks a wire log (one JSON line an answer or event, as QUORVEL_WIRE_LOG writes them) against
// the page's contract: prints every line that breaks it and exits 1 when one does.

#include <cstdio>
#include <fstream>
#include <string>

#include "support/page_contract.h"

int main(int argc, char** argv) {
  using quorvel::json::Json;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <wire log>\n", argv[0]);
    return 2;
  }
  const auto* contract = quorvel::test::PageContract::shared();
  if (!contract) return 2;
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  int broken = 0;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    auto parsed = quorvel::json::parse_strict(line);
    std::optional<std::string> why;
    if (!parsed || !parsed->is_object()) {
      why = "an unreadable line";
    } else if (parsed->contains("event")) {
      why = contract->event((*parsed)["event"].get<std::string>(), (*parsed)["payload"]);
    } else if (parsed->contains("ok")) {
      why = contract->answer((*parsed)["cmd"].get<std::string>(), (*parsed)["ok"]);
    }
    if (why) {
      ++broken;
      std::printf("%s:%d: %s\n", argv[1], number, why->c_str());
    }
  }
  return broken == 0 ? 0 : 1;
}
