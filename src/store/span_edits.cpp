// The edits that place, move or remove span markers. Each runs wholly under the write lock,
// rewrites the day file and tells the listeners before the lock is released.

#include "common/files.h"
#include "common/log.h"
#include "store/day_file.h"
#include "store/spans.h"
#include "store/store.h"

namespace quorvel {

struct Store::SpanEdit {
  std::string id;
  LocalDate day;
  fs::path path;
  DayFile file;
  DayLine* start = nullptr;  // the first line whose start marker has the id
};

namespace {

Result<LocalDate> parse_span_id(std::string_view id) {
  auto day = span_id_day(id);
  if (!day) return failf("bad span id: {}", id);
  return *day;
}

DayLine* first_start_of(DayFile& file, std::string_view id) {
  for (auto& line : file.lines) {
    if (line.record && line.record->span_start && line.record->span_start->id == id) return &line;
  }
  return nullptr;
}

bool starts_another_span(const DayLine& line, std::string_view id) {
  return line.record->span_start && line.record->span_start->id != id;
}

Record& edit(DayLine& line) {
  line.changed = true;
  return *line.record;
}

// The title, untitled flag and span of `id` as the lines now give them.
void describe_span(StoreChange& change, DayFile& file, const Result<std::vector<Span>>& spans, std::string_view id) {
  if (DayLine* start = first_start_of(file, id)) {
    change.title = start->record->span_start->title;
    change.untitled = start->record->span_start->untitled;
  }
  if (spans) {
    for (const auto& span : *spans) {
      if (span.id == id) {
        change.span = span;
        break;
      }
    }
  }
}

Result<Span> find_span(const Result<std::vector<Span>>& spans, std::string_view id) {
  if (!spans) return fail(spans.error());
  for (const auto& span : *spans) {
    if (span.id == id) return span;
  }
  return fail("span vanished after write");
}

// One start marker per id: a marker of this id left on another line (its start was moved there
// earlier) would make two spans of one id.
void drop_other_starts(DayFile& file, const DayLine* keep, std::string_view id) {
  for (auto& line : file.lines) {
    if (&line != keep && line.record && line.record->span_start && line.record->span_start->id == id) {
      edit(line).span_start.reset();
    }
  }
}

void drop_ends(DayFile& file, const DayLine* keep, std::string_view id) {
  for (auto& line : file.lines) {
    if (&line != keep && line.record && line.record->span_end == id) edit(line).span_end.reset();
  }
}

}  // namespace

Result<Store::SpanEdit> Store::begin_span_edit(std::string_view id) {
  TRY_VOID(refuse_while_held());
  SpanEdit e;
  e.id = std::string(id);
  e.day = *span_id_day(id);
  e.path = day_file_path(folder(), e.day);
  TRY(e.file, read_day_file(e.path));
  e.start = first_start_of(e.file, id);
  if (e.start == nullptr) return failf("no span {}", id);
  return e;
}

Result<Span> Store::finish_span_edit(SpanEdit& e, StoreChangeKind kind, bool title_changed, bool notes_changed) {
  TRY_VOID(rewrite_day_file(e.path, e.file));
  auto spans = spans_from_records(e.file.records());
  StoreChange change;
  change.kind = kind;
  change.day = e.day;
  change.title_changed = title_changed;
  change.notes_changed = notes_changed;
  describe_span(change, e.file, spans, e.id);
  notify_store_change(change);
  return find_span(spans, e.id);
}

Result<Store::SpanEdit> Store::begin_new_span(const DateTime& start) {
  TRY_VOID(refuse_while_held());
  SpanEdit e;
  e.id = span_id(start);
  e.day = local_date(start);
  e.path = day_file_path(folder(), e.day);
  TRY(e.file, read_day_file(e.path));
  TRY(e.start, require_line_at(e.file, start));
  return e;
}

void Store::place_new_start(SpanEdit& e, std::string title, std::string notes, SpanSource source,
                            std::optional<std::string> event_id, bool untitled) {
  drop_other_starts(e.file, e.start, e.id);
  edit(*e.start).span_start = SpanStart{e.id,   std::move(title),     std::move(notes), clock_.local_now(),
                                        source, std::move(event_id), untitled};
}

Result<Span> Store::open_span(const DateTime& start, std::string title, std::string notes, SpanSource source,
                              std::optional<std::string> event_id) {
  std::lock_guard lock(write_mutex_);
  TRY(SpanEdit e, begin_new_span(start));
  if (starts_another_span(*e.start, e.id)) return fail("another span already starts on that line");
  place_new_start(e, std::move(title), std::move(notes), source, std::move(event_id), false);
  return finish_span_edit(e, StoreChangeKind::SpanOpened);
}

Result<Span> Store::save_span(const DateTime& start, const DateTime& end, std::string title, std::string notes,
                              SpanSource source, std::optional<std::string> event_id, bool untitled) {
  if (end < start) return fail("end before start");
  if (local_date(start) != local_date(end)) return fail("span must stay within one local day");
  std::lock_guard lock(write_mutex_);
  TRY(SpanEdit e, begin_new_span(start));
  TRY(DayLine* last, require_line_at(e.file, end));
  if (starts_another_span(*e.start, e.id)) return fail("another span already starts on that line");
  if (last->record->span_end && *last->record->span_end != e.id) {
    return fail("another span already ends on that line");
  }
  // Saving again leaves one start and one end marker, where they were asked for.
  place_new_start(e, std::move(title), std::move(notes), source, std::move(event_id), untitled);
  drop_ends(e.file, last, e.id);
  edit(*last).span_end = e.id;
  return finish_span_edit(e, StoreChangeKind::SpanSaved);
}

Result<Span> Store::close_span(std::string_view id, const DateTime& end) { return place_end(id, end, true); }

Result<Span> Store::append_to_span(std::string_view id, const DateTime& end) { return place_end(id, end, false); }

Result<Span> Store::place_end(std::string_view id, const DateTime& end, bool closing) {
  TRY(LocalDate day, parse_span_id(id));
  if (local_date(end) != day) return fail("end must stay within the span's local day");
  std::lock_guard lock(write_mutex_);
  TRY(SpanEdit e, begin_span_edit(id));
  if (closing) {
    // Closing is for open spans; append_to_span moves an existing end.
    for (const auto& line : e.file.lines) {
      if (line.record && line.record->span_end == id) return failf("span {} is already closed", id);
    }
  }
  if (end < e.start->record->t) return fail("end before span start");
  TRY(DayLine* line, require_line_at(e.file, end));
  if (line->record->span_end && *line->record->span_end != id) {
    return fail("another span already ends on that line");
  }
  drop_ends(e.file, line, id);
  edit(*line).span_end = e.id;
  return finish_span_edit(e, closing ? StoreChangeKind::SpanClosed : StoreChangeKind::SpanResized);
}

Result<Span> Store::prepend_to_span(std::string_view id, const DateTime& start) {
  TRY(LocalDate day, parse_span_id(id));
  if (local_date(start) != day) return fail("start must stay within the span's local day");
  std::lock_guard lock(write_mutex_);
  TRY(SpanEdit e, begin_span_edit(id));
  for (const auto& line : e.file.lines) {
    if (line.record && line.record->span_end == id) {
      if (line.record->t < start) return fail("start after span end");
      break;
    }
  }
  TRY(DayLine* line, require_line_at(e.file, start));
  if (line == e.start) return find_span(spans_from_records(e.file.records()), id);
  if (line->record->span_start) return fail("another span already starts on that line");
  edit(*line).span_start = std::move(edit(*e.start).span_start);
  e.start->record->span_start.reset();
  return finish_span_edit(e, StoreChangeKind::SpanResized);
}

Result<Span> Store::edit_span(std::string_view id, std::string title, std::string notes) {
  TRY_VOID(parse_span_id(id));
  std::lock_guard lock(write_mutex_);
  TRY(SpanEdit e, begin_span_edit(id));
  SpanStart& marker = *edit(*e.start).span_start;
  bool title_changed = title != marker.title;
  bool notes_changed = notes != marker.notes;
  auto kind = StoreChangeKind::SpanEdited;
  if (marker.untitled && title_changed) {
    kind = StoreChangeKind::SpanNamed;
    marker.untitled = false;
  }
  marker.title = std::move(title);
  marker.notes = std::move(notes);
  return finish_span_edit(e, kind, title_changed, notes_changed);
}

Result<bool> Store::delete_span(std::string_view id) {
  auto day = span_id_day(id);
  if (!day) return false;
  std::lock_guard lock(write_mutex_);
  TRY_VOID(refuse_while_held());
  fs::path path = day_file_path(folder(), *day);
  TRY(DayFile file, read_day_file(path));

  StoreChange change;
  change.kind = StoreChangeKind::SpanDeleted;
  change.day = *day;
  describe_span(change, file, spans_from_records(file.records()), id);

  bool removed = false;
  for (auto& line : file.lines) {
    if (!line.record) continue;
    if (line.record->span_start && line.record->span_start->id == id) {
      edit(line).span_start.reset();
      removed = true;
    }
    if (line.record->span_end == id) {
      edit(line).span_end.reset();
      removed = true;
    }
  }
  if (!removed) return false;
  TRY_VOID(rewrite_day_file(path, file));
  notify_store_change(change);
  return true;
}

}  // namespace quorvel
