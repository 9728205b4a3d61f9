// The usage engine: the minute pass and the exit flush of the usage handle.

#include <algorithm>

#include "common/log.h"
#include "usage/client_sanitizers.h"
#include "usage/ids.h"
#include "usage/mcp_spool.h"
#include "usage/usage.h"
#include "usage/usage_values.h"

namespace quorvel::usage {
namespace {

constexpr std::string_view kEngineLog = "quorvel_lib::usage::engine";

// Two snapshots describe the same state when they differ at most in the live speed and the number
// of day files, which move on their own.
bool same_state(json::Json a, json::Json b) {
  for (auto* s : {&a, &b}) {
    if (!s->is_object()) continue;
    s->erase("transcription_speed");
    s->erase("storage_days_on_disk");
  }
  return a == b;
}

std::string format_elapsed(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  if (ns >= 1'000'000'000) return fmt::format("{:.3f}s", static_cast<double>(ns) / 1e9);
  if (ns >= 1'000'000) return fmt::format("{:.3f}ms", static_cast<double>(ns) / 1e6);
  if (ns >= 1'000) return fmt::format("{:.3f}µs", static_cast<double>(ns) / 1e3);
  return fmt::format("{}ns", ns);
}

}  // namespace

void UsageHandle::close_bucket(AppEventKind kind, const std::string& day, const json::Json& snapshot) {
  if (!sharing()) return;
  const bool recovered = bucket_restored_.exchange(false);
  std::lock_guard lock(usage_mutex_);
  Bucket taken = std::exchange(file_.bucket, fresh_bucket(day));
  record_event(app_event(kind, snapshot, day_to_stats(taken, recovered)));
  save_locked();
}

void UsageHandle::drain_spool() {
  for (const auto& line : drain_mcp_spool(data_dir_)) {
    if (const auto* tool = std::get_if<SpoolTool>(&line)) {
      // Only the tools the server has; any other name is not ours to count.
      if (tool->name == "read_span" || tool->name == "search_spans") bump_mcp_tool(McpTransport::Stdio, tool->name);
      continue;
    }
    const auto& connected = std::get<SpoolConnected>(line);
    std::string client = sanitize_client_name(connected.client);
    bump_mcp_connection(McpTransport::Stdio);
    if (!first_seen_mcp_client(McpTransport::Stdio, client)) continue;
    std::string version = sanitize_version(connected.version).value_or("unknown");
    if (sharing()) record_mcp_client_connected(McpTransport::Stdio, std::move(client), std::move(version));
  }
}

bool UsageHandle::flush_outbox() {
  if (!uploader_) return outbox_.size() == 0;
  for (int i = 0; i < kBatchesPerPass; ++i) {
    // The exit flush has begun: it must not wait for this pass's deliveries.
    if (closing_.load()) return false;
    OutboxBatch batch = outbox_.take_batch(now_ms());
    if (batch.taken == 0) return true;
    if (auto sent = uploader_->send(batch.events, kBatchLimit, &closing_); !sent) {
      log::warn(kEngineLog, "usage events not sent: {}", sent.error().what());
      return false;
    }
    static constexpr std::string_view kWhat = "could not trim the usage outbox";
    if (auto trimmed = outbox_.remove_sent(batch.events); !trimmed) {
      outbox_.warnings().failed(kEngineLog, kWhat, trimmed.error());
      return false;
    }
    outbox_.warnings().succeeded(kWhat);
  }
  return outbox_.size() == 0;
}

// Sharing went off: what was queued is deleted unsent. Only the notice that sharing was turned
// off may go, and only on its own.
void UsageHandle::purge() {
  if (uploader_) {
    std::optional<json::Json> notice;
    const std::uint64_t now = now_ms();
    for (const auto& line : outbox_.read_all()) {
      if (line.event.value("name", std::string()) != "usage_sharing_disabled") continue;
      // Built afresh: the line on disk may have been written by anyone, with anything in it; only
      // its id (so that a notice sent twice counts once) and its time are taken.
      json::Json fresh = to_json(usage_sharing_disabled());
      const auto id = line.event.find("id");
      fresh["id"] = id != line.event.end() && id->is_string() && is_uuid_text(id->get<std::string>())
                        ? id->get<std::string>()
                        : new_uuid_v7(line.at_ms);
      fresh["app_version"] = kAppVersion;
      fresh["ago_s"] = now > line.at_ms ? (now - line.at_ms) / 1000 : 0;
      notice = std::move(fresh);
    }
    if (notice) {
      if (auto sent = uploader_->send({*notice}, kBatchLimit, &closing_); !sent) {
        log::warn(kEngineLog, "usage events not sent: {}", sent.error().what());
      }
    }
  }
  // Sharing may have been turned on again meanwhile: then the outbox stays.
  if (purge_outbox_.exchange(false)) outbox_.remove_file();
}

void UsageHandle::engine_pass(EngineState& state, std::int64_t now_s, std::string_view today,
                              const std::optional<json::Json>& snapshot) {
  pass(state, now_s, today, snapshot);
  log::debug(kEngineLog, "usage pass at {} done", now_s);
}

void UsageHandle::pass(EngineState& state, std::int64_t now_s, std::string_view today,
                       const std::optional<json::Json>& snapshot) {
  ++state.passes;
  tick_running_time();
  flush_span_edits(static_cast<std::int64_t>(now_ms()), false);
  drain_spool();

  if (snapshot) {
    {
      std::lock_guard lock(snapshot_mutex_);
      latest_snapshot_ = *snapshot;
    }
    const std::string day(today);
    if (sharing() && launch_pending_.exchange(false)) {
      close_bucket(AppEventKind::Launched, day, *snapshot);
      state.baseline = *snapshot;
      state.change_pending = false;
    }
    std::string bucket_day;
    {
      std::lock_guard lock(usage_mutex_);
      bucket_day = file_.bucket.day;
    }
    if (bucket_day != day) close_bucket(AppEventKind::DayEnded, day, *snapshot);

    if (state.baseline && same_state(*snapshot, *state.baseline)) {
      state.change_pending = false;
    } else if (!state.change_pending) {
      state.change_pending = true;
      state.change_seen_s = now_s;
    } else if (now_s - state.change_seen_s >= kChangeDelay) {
      close_bucket(AppEventKind::StateChanged, day, *snapshot);
      state.baseline = *snapshot;
      state.change_pending = false;
    }
  }

  if (closing_.load()) return;
  if (purge_outbox_.load()) {
    purge();
    return;
  }
  if (!sharing()) {
    // Whatever a caller queued as sharing went off stays unsent.
    outbox_.remove_file();
    return;
  }
  if (state.flush_failed && now_s - state.flushed_at_s < kBackOff) return;
  state.flush_failed = !flush_outbox();
  state.flushed_at_s = now_s;
}

void UsageHandle::flush_at_exit() {
  // A pass still delivering gives up its request, so that the minute loop can be stopped at once.
  closing_ = true;
  if (!sharing()) return;
  tick_running_time();
  flush_span_edits(static_cast<std::int64_t>(now_ms()), true);

  std::optional<Event> exited;
  {
    std::lock_guard lock(usage_mutex_);
    if (auto run = onboarding_locked()) {
      exited = onboarding_event("onboarding_exited", *run);
      exited->fields["step"] = text_of(kOnboardingStep, file_.onboarding->step);
      exited->fields["busy"] = text_of(kOnboardingBusy, file_.onboarding->busy);
    }
  }
  if (exited && sharing()) record_event(std::move(*exited));
  std::optional<json::Json> snapshot;
  {
    std::lock_guard lock(snapshot_mutex_);
    snapshot = latest_snapshot_;
  }
  if (snapshot) close_bucket(AppEventKind::Exited, local_day(), *snapshot);

  const auto started = std::chrono::steady_clock::now();
  if (uploader_) {
    OutboxBatch batch = outbox_.take_batch(now_ms());
    if (batch.taken > 0 && uploader_->send(batch.events, kExitLimit)) (void)outbox_.remove_sent(batch.events);
  }
  log::info(kEngineLog, "usage flush at exit took {}", format_elapsed(std::chrono::steady_clock::now() - started));
}

}  // namespace quorvel::usage
