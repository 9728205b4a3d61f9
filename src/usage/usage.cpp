#include "usage/usage.h"

#include "common/files.h"
#include "common/log.h"

namespace quorvel::usage {

namespace {

constexpr std::string_view kTarget = "quorvel_lib::usage";

std::string today_text() { return format_date(local_date(to_system_local(std::chrono::system_clock::now()))); }

std::string_view change_event_name(StoreChangeKind kind) {
  switch (kind) {
    case StoreChangeKind::SpanSaved: return "span_saved";
    case StoreChangeKind::SpanOpened: return "span_opened";
    case StoreChangeKind::SpanClosed: return "span_closed";
    case StoreChangeKind::SpanResized: return "span_resized";
    case StoreChangeKind::SpanEdited: return "span_renamed";
    case StoreChangeKind::SpanNamed: return "span_named";
    case StoreChangeKind::SpanDeleted: return "span_deleted";
    case StoreChangeKind::TranscriptPurged: return "transcript_purged";
  }
  return "span_saved";
}

}  // namespace

json::Json to_json(const Event& event) {
  json::Json out = json::Json::object();
  out["name"] = event.name;
  if (event.fields.is_object()) {
    for (const auto& [key, value] : event.fields.items()) out[key] = value;
  }
  return out;
}

LocalUsage::LocalUsage(std::filesystem::path data_dir, bool sharing)
    : usage_path_(std::move(data_dir) / "usage.json"), sharing_(sharing) {
  // A file that cannot be read gives a fresh bucket, without a message.
  if (auto text = read_file(usage_path_)) {
    if (auto parsed = json::parse_strict(*text); parsed && parsed->is_object()) {
      const json::Json& b = (*parsed)["bucket"];
      if (b.is_object() && b.contains("day") && b["day"].is_string()) {
        bucket_.day = b["day"].get<std::string>();
        if (b.contains("transcribed_s") && b["transcribed_s"].is_number()) {
          bucket_.transcribed_s = b["transcribed_s"].get<double>();
        }
        if (b.contains("counters") && b["counters"].is_object()) {
          for (const auto& [key, value] : b["counters"].items()) {
            if (value.is_number_unsigned()) bucket_.counters[key] = value.get<std::uint64_t>();
          }
        }
      }
    }
  }
  std::lock_guard lock(mutex_);
  if (bucket_.day.empty()) bucket_.day = today_text();
  save_locked();
}

void LocalUsage::save_locked() {
  json::Json counters = json::Json::object();
  for (const auto& [key, value] : bucket_.counters) counters[key] = value;
  json::Json file = {{"bucket", {{"day", bucket_.day}, {"transcribed_s", bucket_.transcribed_s},
                                 {"counters", std::move(counters)}}}};
  if (auto saved = write_file_atomic(usage_path_, json::compact(file)); !saved) {
    log::warn(kTarget, "could not save usage.json: {}", saved.error().what());
  }
}

void LocalUsage::roll_day_locked() {
  auto today = today_text();
  if (bucket_.day != today) bucket_ = Bucket{today, 0.0, {}};
}

void LocalUsage::set_sharing(bool on) {
  if (sharing_.exchange(on) == on) return;
  if (on) return;
  record_event(Event{"usage_sharing_disabled"});
  std::lock_guard lock(mutex_);
  bucket_ = Bucket{today_text(), 0.0, {}};
  save_locked();
}

void LocalUsage::record_event(Event event) {
  log::debug(kTarget, "usage event {}", json::compact(to_json(event)));
  std::lock_guard lock(queue_mutex_);
  if (queue_.size() >= kQueueCapacity) {
    queue_.pop_front();
    if (++dropped_ % 1000 == 1) log::warn(kTarget, "usage events dropped: {}", dropped_);
  }
  queue_.push_back(std::move(event));
}

void LocalUsage::bump_counter(std::string_view counter) {
  if (!sharing()) return;
  std::lock_guard lock(mutex_);
  roll_day_locked();
  ++bucket_.counters[std::string(counter)];
  save_locked();
}

void LocalUsage::add_transcribed_seconds(double seconds) {
  if (!sharing() || seconds <= 0.0) return;
  std::lock_guard lock(mutex_);
  roll_day_locked();
  bucket_.transcribed_s += seconds;
  save_locked();
}

void LocalUsage::record_store_change(const StoreChange& change, const DateTime&) {
  if (!sharing()) return;
  json::Json fields = json::Json::object();
  if (change.span) fields["span_id"] = change.span->id;
  record_event(Event{std::string(change_event_name(change.kind)), std::move(fields)});
}

void LocalUsage::record_git_events(const json::Json&) {}

void LocalUsage::engine_pass(EngineState& state, std::int64_t, std::string_view,
                             const std::optional<json::Json>&) {
  ++state.passes;
}

void LocalUsage::bump_mcp_connection(McpTransport transport) {
  bump_counter(fmt::format("mcp_connections_{}", mcp_transport_name(transport)));
}

void LocalUsage::bump_mcp_tool(McpTransport transport, std::string_view tool) {
  bump_counter(fmt::format("mcp_tool_{}_{}", mcp_transport_name(transport), tool));
}

bool LocalUsage::first_seen_mcp_client(McpTransport transport, std::string_view client) {
  std::lock_guard lock(clients_mutex_);
  return clients_seen_.emplace(transport, std::string(client)).second;
}

void LocalUsage::record_mcp_client_connected(McpTransport transport, std::string client, std::string client_version) {
  record_event(Event{"mcp_client_connected",
                     {{"transport", mcp_transport_name(transport)}, {"client", std::move(client)},
                      {"client_version", std::move(client_version)}}});
}

std::deque<Event> LocalUsage::queued() const {
  std::lock_guard lock(queue_mutex_);
  return queue_;
}

double LocalUsage::transcribed_today() const {
  std::lock_guard lock(mutex_);
  return bucket_.transcribed_s;
}

std::map<std::string, std::uint64_t> LocalUsage::counters() const {
  std::lock_guard lock(mutex_);
  return bucket_.counters;
}

std::shared_ptr<LocalUsage> open_usage(const std::filesystem::path& data_dir, bool sharing) {
  return std::make_shared<LocalUsage>(data_dir, sharing);
}

}  // namespace quorvel::usage
