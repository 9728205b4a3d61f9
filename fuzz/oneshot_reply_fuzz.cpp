// A one-shot agent's reply: its answer to the prompt (a stop reason, or anything else) and the text
// its message chunks brought, then the verdict git sync reads from that text after a conflict. The
// answer taken is the agent's own text, trimmed; the verdict quotes the reply, never more.
//
// The input is the prompt's answer as JSON, then after the first NUL the text.
#include "agents/oneshot.h"
#include "fuzz_target.h"
#include "git_sync/conflict_handoff.h"

using namespace quorvel;

QUORVEL_FUZZ_TARGET(oneshot_reply) {
  const auto input = fuzz::as_text(data, size);
  const auto nul = input.find('\0');
  const auto answer = input.substr(0, nul);
  const auto text = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  std::string reply(text);
  if (auto parsed = json::parse_strict(answer)) {
    auto taken = agents::oneshot_answer("Agent", *parsed, text);
    if (taken) {
      FUZZ_CHECK(text.find(*taken) != std::string_view::npos);
      reply = std::move(*taken);
    } else {
      FUZZ_CHECK(taken.error().message().starts_with("Agent stopped without finishing ("));
    }
  }
  const auto verdict = git::parse_agent_reply(reply);
  FUZZ_CHECK(reply.find(verdict.text) != std::string::npos);
  return 0;
}
