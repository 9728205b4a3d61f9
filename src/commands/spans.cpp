// The span commands: each turns its times into local times and calls one store operation. The
// store tells its listeners (usage statistics) about every edit, so nothing is recorded here.

#include "app/app_state.h"
#include "commands/commands.h"
#include "commands/time_args.h"

namespace quorvel::commands {

namespace {

using json::Json;

template <typename T>
Result<Json> answer(Result<T> value) {
  if (!value) return fail(std::move(value).error());
  return to_json(*value);
}

Result<Json> open_span(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto start_text, call.arg<std::string>("start"));
  TRY(auto title, call.arg<std::string>("title"));
  TRY(auto notes, call.arg<std::optional<std::string>>("notes"));
  TRY(DateTime start, parse_time_arg(start_text));
  return answer(state->store->open_span(start, std::move(title), notes.value_or(""), SpanSource::User, std::nullopt));
}

Result<Json> save_span(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto start_text, call.arg<std::string>("start"));
  TRY(auto end_text, call.arg<std::string>("end"));
  TRY(auto title, call.arg<std::string>("title"));
  TRY(auto notes, call.arg<std::optional<std::string>>("notes"));
  TRY(auto event_id, call.arg<std::optional<std::string>>("eventId"));
  TRY(DateTime start, parse_time_arg(start_text));
  TRY(DateTime end, parse_time_arg(end_text));
  // A calendar meeting keeps its title; a span made by hand is marked untitled.
  const SpanSource source = event_id ? SpanSource::Calendar : SpanSource::User;
  TRY(Span span, state->store->save_span(start, end, std::move(title), notes.value_or(""), source, event_id,
                                        !event_id.has_value()));
  if (event_id && state->calendar && state->capture_commands &&
      state->calendar->is_event_span_open(*event_id, state->calendar->clock().local_now())) {
    state->capture_commands->emit_capture_changed();
  }
  return to_json(span);
}

Result<Json> close_span(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto id, call.arg<std::string>("id"));
  TRY(auto end_text, call.arg<std::string>("end"));
  TRY(DateTime end, parse_time_arg(end_text));
  return answer(state->store->close_span(id, end));
}

Result<Json> delete_span(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto id, call.arg<std::string>("id"));
  TRY_VOID(state->store->delete_span(id));
  return nullptr;
}

Result<Json> get_span(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto id, call.arg<std::string>("id"));
  TRY(auto span, state->store->get_span(id));
  if (!span) return nullptr;
  return to_json(*span);
}

Result<Json> edit_span(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto id, call.arg<std::string>("id"));
  TRY(auto title, call.arg<std::string>("title"));
  TRY(auto notes, call.arg<std::optional<std::string>>("notes"));
  return answer(state->store->edit_span(id, std::move(title), notes.value_or("")));
}

Result<Json> prepend_to_span(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto id, call.arg<std::string>("id"));
  TRY(auto start_text, call.arg<std::string>("start"));
  TRY(DateTime start, parse_time_arg(start_text));
  return answer(state->store->prepend_to_span(id, start));
}

Result<Json> append_to_span(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto id, call.arg<std::string>("id"));
  TRY(auto end_text, call.arg<std::string>("end"));
  TRY(DateTime end, parse_time_arg(end_text));
  return answer(state->store->append_to_span(id, end));
}

Result<Json> purge_range(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto start_text, call.arg<std::string>("start"));
  TRY(auto end_text, call.arg<std::string>("end"));
  TRY(DateTime start, parse_time_arg(start_text));
  TRY(DateTime end, parse_time_arg(end_text));
  TRY(std::uint64_t removed, state->store->purge_range(start, end));
  return removed;
}

Result<Json> list_spans(Call& call) {
  TRY(auto state, call.state<AppState>());
  TRY(auto spans, state->store->list_spans());
  Json out = Json::array();
  for (const auto& span : spans) out.push_back(to_json(span));
  return out;
}

}  // namespace

void register_span_commands(Dispatch& dispatch) {
  dispatch.add("open_span", open_span);
  dispatch.add("save_span", save_span);
  dispatch.add("close_span", close_span);
  dispatch.add("delete_span", delete_span);
  dispatch.add("get_span", get_span);
  dispatch.add("edit_span", edit_span);
  dispatch.add("prepend_to_span", prepend_to_span);
  dispatch.add("append_to_span", append_to_span);
  dispatch.add("purge_range", purge_range);
  dispatch.add("list_spans", list_spans);
}

}  // namespace quorvel::commands
