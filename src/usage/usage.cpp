#include "usage/usage.h"

#include <algorithm>

#include "common/digest.h"
#include "common/files.h"
#include "common/log.h"
#include "usage/ids.h"
#include "usage/usage_values.h"

namespace quorvel::usage {

namespace {

constexpr std::string_view kUsageLog = "quorvel_lib::usage";

std::int64_t unix_ms(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Whole minutes from b to a; a negative span is 0.
std::uint32_t minutes_between(const DateTime& a, const DateTime& b) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(a.instant - b.instant).count();
  return whole_minutes(static_cast<double>(std::max<std::int64_t>(seconds, 0)));
}

std::uint32_t days_between(const DateTime& from, const DateTime& to) {
  const auto days = (std::chrono::sys_days(local_date(to)) - std::chrono::sys_days(local_date(from))).count();
  return static_cast<std::uint32_t>(std::max<std::int64_t>(days, 0));
}

}  // namespace

UsageHandle::UsageHandle(std::filesystem::path data_dir, bool sharing, const Clock& clock,
                         std::shared_ptr<UsageUploader> uploader)
    : data_dir_(std::move(data_dir)),
      usage_path_(data_dir_ / "usage.json"),
      clock_(clock),
      uploader_(std::move(uploader)),
      outbox_(data_dir_ / kOutboxFile),
      last_tick_(clock.monotonic()),
      sharing_(sharing) {
  // A file that cannot be read gives the defaults, without a message.
  if (auto text = read_file(usage_path_)) {
    if (auto parsed = parse_usage_file(*text)) file_ = std::move(*parsed);
  }
  if (file_.salt.empty()) file_.salt = new_salt();
  if (file_.bucket.day.empty()) file_.bucket = fresh_bucket(local_day());
  bucket_restored_ = !bucket_is_empty(file_.bucket);
  // Nothing queued in a run with sharing on may go out in a run with it off.
  if (!sharing) purge_outbox_ = true;
  std::lock_guard lock(usage_mutex_);
  save_locked();
}

std::uint64_t UsageHandle::now_ms() const { return static_cast<std::uint64_t>(std::max<std::int64_t>(unix_ms(clock_.now()), 0)); }

std::string UsageHandle::local_day() const { return format_date(local_date(clock_.local_now())); }

void UsageHandle::save_locked() {
  if (auto saved = write_file_atomic(usage_path_, usage_file_text(file_)); !saved) {
    log::warn(kUsageLog, "could not save usage.json: {}", saved.error().what());
  }
}

template <typename F>
void UsageHandle::change_bucket(F&& change) {
  if (!sharing()) return;
  std::lock_guard lock(usage_mutex_);
  std::forward<F>(change)(file_.bucket);
  save_locked();
}

UsageFile UsageHandle::file() const {
  std::lock_guard lock(usage_mutex_);
  return file_;
}

void UsageHandle::set_sharing(bool on) {
  if (sharing_.exchange(on) == on) return;
  if (on) {
    purge_outbox_ = false;
    launch_pending_ = true;
    return;
  }
  record_event(usage_sharing_disabled());
  std::lock_guard lock(usage_mutex_);
  file_.bucket = fresh_bucket(local_day());
  save_locked();
  purge_outbox_ = true;
}

void UsageHandle::record_event(Event event) {
  json::Json object = to_json(event);
  const std::uint64_t at = now_ms();
  object["id"] = new_uuid_v7(at);
  object["app_version"] = kAppVersion;
  static constexpr std::string_view kWhat = "could not queue usage event";
  if (auto queued = outbox_.append(at, std::move(object)); !queued) {
    outbox_.warnings().failed(kUsageLog, kWhat, queued.error());
  } else {
    outbox_.warnings().succeeded(kWhat);
  }
}

void UsageHandle::bump_counter(std::string_view counter) {
  std::uint32_t Bucket::*field = nullptr;
  if (counter == "pauses") field = &Bucket::pauses;
  if (counter == "docs_opened") field = &Bucket::docs_opened;
  if (counter == "model_benchmarks") field = &Bucket::model_benchmarks;
  if (field == nullptr) return;
  change_bucket([field](Bucket& b) { ++(b.*field); });
}

void UsageHandle::bump_agent_session(std::string_view agent_id) {
  change_bucket([&](Bucket& b) { ++b.agent_sessions[std::string(agent_id)]; });
}

void UsageHandle::add_transcribed_seconds(double seconds) {
  if (!(seconds > 0.0)) return;
  change_bucket([seconds](Bucket& b) { b.transcribed_s += seconds; });
}

void UsageHandle::tick_running_time() {
  double seconds = 0.0;
  {
    std::lock_guard lock(tick_mutex_);
    const auto now = clock_.monotonic();
    if (now > last_tick_) seconds = std::chrono::duration<double>(now - last_tick_).count();
    last_tick_ = now;
  }
  seconds = std::min(seconds, kMaxTick);
  if (seconds > 0.0) change_bucket([seconds](Bucket& b) { b.running_s += seconds; });
}

void UsageHandle::bump_mcp_connection(McpTransport transport) {
  change_bucket([transport](Bucket& b) {
    ++(transport == McpTransport::Http ? b.mcp_http_connections : b.mcp_stdio_connections);
  });
}

void UsageHandle::bump_mcp_tool(McpTransport transport, std::string_view tool) {
  change_bucket([&](Bucket& b) {
    ++(transport == McpTransport::Http ? b.mcp_http_tools : b.mcp_stdio_tools)[std::string(tool)];
  });
}

bool UsageHandle::first_seen_mcp_client(McpTransport transport, std::string_view client) {
  std::lock_guard lock(clients_mutex_);
  return clients_seen_.emplace(transport, std::string(client)).second;
}

void UsageHandle::record_mcp_client_connected(McpTransport transport, std::string client, std::string client_version) {
  record_event(mcp_client_connected(mcp_transport_name(transport), std::move(client), std::move(client_version)));
}

// --- onboarding ----------------------------------------------------------------------------------

std::optional<OnboardingContext> UsageHandle::current_onboarding() const {
  std::lock_guard lock(usage_mutex_);
  return onboarding_locked();
}

std::optional<OnboardingContext> UsageHandle::onboarding_locked() const {
  if (!file_.onboarding) return std::nullopt;
  const auto elapsed_ms = static_cast<std::int64_t>(now_ms()) - file_.onboarding->started_ms;
  return OnboardingContext{file_.onboarding->id, static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed_ms / 1000, 0))};
}

OnboardingStart UsageHandle::start_onboarding(bool restart) {
  std::lock_guard lock(usage_mutex_);
  const auto trigger = index_of(kOnboardingTrigger, restart ? "restart" : file_.onboarding ? "relaunch" : "first_launch");
  const std::uint64_t now = now_ms();
  file_.onboarding = OnboardingRun{new_uuid_v7(now), static_cast<std::int64_t>(now), 0, 0};
  save_locked();
  return OnboardingStart{OnboardingContext{file_.onboarding->id, 0}, trigger};
}

void UsageHandle::end_onboarding() {
  std::lock_guard lock(usage_mutex_);
  file_.onboarding.reset();
  save_locked();
}

void UsageHandle::set_onboarding_state(std::uint8_t step, std::uint8_t busy) {
  std::lock_guard lock(usage_mutex_);
  if (!file_.onboarding) return;
  file_.onboarding->step = step;
  file_.onboarding->busy = busy;
  save_locked();
}

bool UsageHandle::note_offered_version(std::string_view version) {
  std::lock_guard lock(usage_mutex_);
  if (file_.offered_version == version) return false;
  file_.offered_version = std::string(version);
  save_locked();
  return true;
}

// --- span and git changes ------------------------------------------------------------------------

std::string UsageHandle::span_ref(std::string_view span_id) const {
  std::string salt;
  {
    std::lock_guard lock(usage_mutex_);
    salt = file_.salt;
  }
  return sha256_hex(salt + ":" + std::string(span_id)).substr(0, 16);
}

void UsageHandle::record_store_change(const StoreChange& change, const DateTime& now_local) {
  if (!sharing()) return;
  std::optional<Event> event;
  if (change.kind == StoreChangeKind::TranscriptPurged) {
    if (!change.purge) return;
    event = transcript_purged(change.purge->minutes, change.purge->spans);
  } else {
    if (!change.span) return;
    const Span& span = *change.span;
    const SpanContext context{span_ref(span.id), span.source == SpanSource::Calendar ? "calendar" : "user"};
    const std::uint32_t duration = minutes_between(span.ts_end, span.ts_start);
    switch (change.kind) {
      case StoreChangeKind::SpanSaved:
        event = span_saved(context, duration, minutes_between(span.created_at, span.ts_end), change.untitled);
        break;
      case StoreChangeKind::SpanOpened: event = span_opened(context); break;
      case StoreChangeKind::SpanClosed: event = span_closed(context, duration); break;
      case StoreChangeKind::SpanResized: event = span_resized(context, duration); break;
      case StoreChangeKind::SpanNamed: event = span_named(context, minutes_between(now_local, span.created_at)); break;
      case StoreChangeKind::SpanDeleted:
        event = span_deleted(context, duration, days_between(span.ts_start, now_local));
        break;
      case StoreChangeKind::SpanEdited:
        note_span_edit(context, change.title_changed, change.notes_changed, unix_ms(now_local.instant));
        return;
      case StoreChangeKind::TranscriptPurged: return;
    }
  }
  if (event && sharing()) record_event(std::move(*event));
}

void UsageHandle::note_span_edit(const SpanContext& context, bool title_changed, bool notes_changed,
                                 std::int64_t now_ms) {
  std::lock_guard lock(edits_mutex_);
  auto [it, fresh] = pending_edits_.try_emplace(context.span_ref, PendingEdit{context, now_ms});
  it->second.title_changed |= title_changed;
  it->second.notes_changed |= notes_changed;
}

void UsageHandle::flush_span_edits(std::int64_t now_ms, bool all) {
  std::vector<PendingEdit> due;
  {
    std::lock_guard lock(edits_mutex_);
    for (auto it = pending_edits_.begin(); it != pending_edits_.end();) {
      if (all || now_ms - it->second.first_ms >= 60'000) {
        due.push_back(std::move(it->second));
        it = pending_edits_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& edit : due) {
    if (sharing()) record_event(span_renamed(edit.context, edit.title_changed, edit.notes_changed));
  }
}

std::vector<Event> git_usage_events(const json::Json& pass, std::optional<std::string>& last) {
  std::vector<Event> events;
  auto list = [&](const char* key) -> const json::Json& {
    static const json::Json empty = json::Json::array();
    auto it = pass.find(key);
    return it != pass.end() && it->is_array() ? *it : empty;
  };
  if (auto it = pass.find("resolved_by"); it != pass.end() && it->is_object()) {
    const std::string agent = it->value("agent_id", std::string());
    events.push_back(git_conflict_detected(agent));
    events.push_back(git_conflict_resolved(agent));
  }
  const auto& failures = list("push_failures");
  if (const auto& pushed = list("pushed"); !pushed.empty()) {
    events.push_back(git_pushed(static_cast<std::uint32_t>(pushed.size()), pass.value("kind", std::string()) == "pushed",
                                !list("pulled").empty()));
    if (failures.empty()) last.reset();
  }
  if (failures.empty() || !failures[0].is_object()) return events;
  std::string problem = failures[0].value("problem", std::string("other"));
  if (index_of(kPushProblemKind, problem) == kPushProblemKind.texts.size()) problem = "other";
  if (problem == last) return events;
  if (problem == "conflict" || problem == "needs_you") events.push_back(git_conflict_detected(std::nullopt));
  events.push_back(git_push_failed(problem));
  last = problem;
  return events;
}

void UsageHandle::record_git_events(const json::Json& pass) {
  if (!sharing() || !pass.is_object()) return;
  std::vector<Event> events;
  {
    std::lock_guard lock(push_mutex_);
    events = git_usage_events(pass, last_push_problem_);
  }
  for (auto& event : events) {
    if (sharing()) record_event(std::move(event));
  }
}

std::shared_ptr<UsageHandle> open_usage(const std::filesystem::path& data_dir, bool sharing, const Clock& clock,
                                        std::shared_ptr<UsageUploader> uploader) {
  return std::make_shared<UsageHandle>(data_dir, sharing, clock, std::move(uploader));
}

}  // namespace quorvel::usage
