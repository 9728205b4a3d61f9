// A minimal agent that answers the protocol's set-up and floods each prompt turn with message
// chunks. "chatty_agent --floor N" only writes the N chunk lines (to measure the writing alone).

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

void chunks(long n) {
  std::string line;
  for (long i = 0; i < n; ++i) {
    line = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"chunk )";
    line += std::to_string(i);
    line += "\"}}}}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  long n = 100000;
  if (argc >= 3 && std::string(argv[1]) == "--floor") {
    chunks(std::stol(argv[2]));
    return 0;
  }
  if (argc >= 2) n = std::stol(argv[1]);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto msg = nlohmann::json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.contains("id") || !msg.contains("method")) continue;
    nlohmann::json result = nlohmann::json::object();
    const std::string method = msg["method"];
    if (method == "initialize") result = {{"protocolVersion", 1}, {"agentCapabilities", nlohmann::json::object()}};
    if (method == "session/new") result = {{"sessionId", "s"}};
    if (method == "session/prompt") {
      chunks(n);
      result = {{"stopReason", "end_turn"}};
    }
    std::cout << nlohmann::json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump() << "\n" << std::flush;
  }
  return 0;
}
