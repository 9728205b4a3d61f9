#include "agents/oneshot.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "agents/acp_connection.h"
#include "agents/acp_message.h"
#include "agents/agent_manager.h"
#include "agents/handlers.h"
#include "common/unicode_text.h"

namespace quorvel::agents {

namespace {

using json::Json;
namespace fs = std::filesystem;

std::string stop_reason_name(std::string_view reason) {
  if (reason == "max_tokens") return "MaxTokens";
  if (reason == "max_turn_requests") return "MaxTurnRequests";
  if (reason == "refusal") return "Refusal";
  if (reason == "cancelled") return "Cancelled";
  if (reason == "end_turn") return "EndTurn";
  return std::string(reason);
}

// The answers of the run's requests, one at a time, and the time they may take.
class Exchange {
 public:
  explicit Exchange(std::chrono::steady_clock::time_point deadline, bool bounded)
      : deadline_(deadline), bounded_(bounded) {}

  AcpConnection::Done slot() {
    return [this](RpcResult r) {
      {
        std::lock_guard lock(mutex_);
        answer_ = std::move(r);
      }
      ready_.notify_all();
    };
  }
  // The answer, or nothing when the deadline passed first.
  std::optional<RpcResult> wait() {
    std::unique_lock lock(mutex_);
    auto has = [&] { return answer_.has_value(); };
    if (bounded_) {
      if (!ready_.wait_until(lock, deadline_, has)) return std::nullopt;
    } else {
      ready_.wait(lock, has);
    }
    auto r = std::move(*answer_);
    answer_.reset();
    return r;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
  bool bounded_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<RpcResult> answer_;
};

Result<std::string> run(const AgentDef& agent, const fs::path& folder, const std::string& prompt,
                        std::chrono::nanoseconds limit) {
  auto tail = std::make_shared<StderrTail>();
  AgentLaunch launch = agent_command(agent, tail);
  std::mutex answer_mutex;
  std::string answer_text;

  auto now = std::chrono::steady_clock::now();
  bool bounded = limit < std::chrono::steady_clock::time_point::max() - now;
  auto deadline = bounded ? now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit)
                          : std::chrono::steady_clock::time_point::max();

  ClientHandlers handlers;
  handlers.notification = [&](const std::string& method, const Json& params) {
    if (method != "session/update") return;
    auto text = message_chunk_text(params);
    if (!text) return;
    std::lock_guard lock(answer_mutex);
    answer_text += *text;
  };
  handlers.text_chunk = [&](bool thought, std::string text) {
    if (thought) return;
    std::lock_guard lock(answer_mutex);
    answer_text += text;
  };
  handlers.request = [&](const std::string& method, const Json& params) -> RpcResult {
    if (method == "session/request_permission") return permission_outcome(params);
    if (method == "fs/read_text_file") return read_text_file(params, folder);
    if (method == "fs/write_text_file") {
      auto written = write_text_file(params, folder, false);
      if (!written) return std::unexpected(written.error());
      return Json(nullptr);
    }
    return std::unexpected(RpcError{-32601, "Method not found", std::nullopt, false});
  };

  auto failed = [&](const RpcError& error) {
    std::string text = acp_error_text(error);
    if (auto lines = tail->lines(); !lines.empty()) text = fmt::format("{} ({})", text, lines.back());
    return fail(fmt::format("{}: {}", agent.name, text));
  };
  auto timed_out = [&] {
    auto minutes = std::chrono::duration_cast<std::chrono::seconds>(limit).count() / 60;
    return fail(fmt::format("{} gave no answer in {} minutes", agent.name, minutes));
  };

  auto connection = AcpConnection::start(launch, std::move(handlers), nullptr);
  if (!connection) return failed(internal_error(connection.error().what()));
  Exchange exchange(deadline, bounded);
  auto& conn = **connection;
  auto step = [&](std::string method, Json params) -> std::optional<RpcResult> {
    conn.request(std::move(method), std::move(params), exchange.slot());
    return exchange.wait();
  };

  std::optional<RpcResult> outcome = step("initialize", initialize_params());
  if (outcome && *outcome) {
    outcome = step("session/new", Json{{"cwd", folder.string()}, {"mcpServers", Json::array()}});
    if (outcome && *outcome) {
      const std::string session{AcpField(**outcome)["sessionId"].text().value_or("")};
      outcome = step("session/prompt", Json{{"sessionId", session},
                                            {"prompt", Json::array({Json{{"type", "text"}, {"text", prompt}}})}});
    }
  }
  // The agent is ended here, also when it still works after a time-out.
  conn.close();
  if (!outcome) return timed_out();
  if (!*outcome) return failed(outcome->error());
  std::lock_guard lock(answer_mutex);
  return oneshot_answer(agent.name, **outcome, answer_text);
}

}  // namespace

Result<std::string> oneshot_answer(std::string_view agent_name, const json::Json& prompt_answer, std::string_view collected) {
  const AcpField reason = AcpField(prompt_answer)["stopReason"];
  if (reason.text() != "end_turn") {
    std::string name = reason.text() ? stop_reason_name(*reason.text()) : reason.present() ? json::compact(*reason.json()) : "";
    return fail(fmt::format("{} stopped without finishing ({})", agent_name, name));
  }
  return std::string(trim_white_space(collected));
}

Result<std::string> run_oneshot(const AgentDef& agent, const fs::path& folder, const std::string& prompt,
                                std::chrono::nanoseconds limit) {
  try {
    return run(agent, folder, prompt, limit);
  } catch (const std::exception& e) {
    // The caller (git sync) records a failed hand-off and goes on.
    return fail(fmt::format("{}: {}", agent.name, e.what()));
  }
}

}  // namespace quorvel::agents
