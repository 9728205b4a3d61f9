#include "store/day_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "common/log.h"
#include "common/unique_fd.h"

namespace quorvel {
namespace {

constexpr std::string_view kDayFileLog = "quorvel_lib::store";
struct SpanExtent {
  SpanStart start;
  std::size_t first = 0;  // line indexes
  std::size_t last = 0;
  bool closed = false;
};

}  // namespace

std::vector<Record> DayFile::records() const {
  std::vector<Record> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    if (line.record) out.push_back(*line.record);
  }
  return out;
}

DayLine* DayFile::line_at(const DateTime& t) {
  for (auto& line : lines) {
    if (line.record && line.record->t == t) return &line;
  }
  return nullptr;
}

Result<DayLine*> require_line_at(DayFile& file, const DateTime& t) {
  DayLine* line = file.line_at(t);
  if (line == nullptr) return failf("no transcript line at {}", display_time(t));
  return line;
}

void split_day_lines(std::string_view text, const std::function<void(std::string_view)>& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      fn(text.substr(pos));
      break;
    }
    fn(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

std::string_view line_content(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return raw;
}

std::vector<std::string_view> day_line_contents(std::string_view text) {
  std::vector<std::string_view> lines;
  split_day_lines(text, [&lines](std::string_view raw) { lines.push_back(line_content(raw)); });
  return lines;
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

Result<DayFile> read_day_file(const fs::path& path) {
  auto text = read_file_if_present(path);
  if (!text) return fail(text.error().context(fmt::format("could not read {}", path.string())));
  // Readers do not wait for appends or purges: a day's file can come or go at any moment.
  if (!*text) return DayFile{};
  DayFile day;
  split_day_lines(**text, [&day](std::string_view raw) {
    DayLine line{std::string(raw), std::nullopt, false};
    auto content = line_content(raw);
    if (!is_blank(content)) {
      if (auto record = parse_record(content)) line.record = std::move(*record);
    }
    day.lines.push_back(std::move(line));
  });
  return day;
}

Result<std::vector<Record>> read_day_records(const fs::path& path) {
  TRY(DayFile day, read_day_file(path));
  std::vector<Record> out;
  out.reserve(day.lines.size());
  for (auto& line : day.lines) {
    if (line.record) out.push_back(std::move(*line.record));
  }
  return out;
}

namespace {

Result<void> append_line_bytes(const fs::path& folder, const fs::path& day_path, const Record& record) {
  TRY_VOID(create_dirs(folder));
  // Read access too, to look at the last byte.
  TRY(UniqueFd f, open_regular(day_path, O_RDWR | O_CREAT | O_APPEND));
  std::string bytes;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail_errno(errno);
  if (st.st_size > 0) {
    char last = '\n';
    ssize_t n;
    do {
      n = ::pread(f.get(), &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail_errno(errno);
    // A line that a crash cut short stays as it is; the new one starts on a line of its own.
    if (n == 1 && last != '\n') bytes.push_back('\n');
  }
  bytes += record_line(record);
  bytes.push_back('\n');
  if (auto written = write_all(f.get(), bytes); !written) {
    // A full disk takes part of the line: what was written of it goes, so that no half line is
    // left for the next line, a reader or git to take up.
    if (::ftruncate(f.get(), st.st_size) != 0) {
      return fail(written.error().context(fmt::format("the file keeps part of the line ({})", os_error_text(errno))));
    }
    return written;
  }
  if (::fdatasync(f.get()) != 0) return fail_errno(errno);
  return {};
}

}  // namespace

Result<void> append_record(const fs::path& folder, const fs::path& day_path, const Record& record) {
  auto appended = append_line_bytes(folder, day_path, record);
  if (!appended) return fail(appended.error().context(fmt::format("could not append to {}", day_path.string())));
  return {};
}

fs::path rewrite_tmp_path(const fs::path& day_path) {
  fs::path tmp = day_path;
  tmp.replace_extension("jsonl.tmp");
  return tmp;
}

Result<void> rewrite_day_file(const fs::path& day_path, const DayFile& day) {
  TRY_VOID(create_dirs(day_path.parent_path()));
  std::string bytes;
  for (const auto& line : day.lines) {
    if (line.record && line.changed) {
      bytes += record_line(*line.record);
    } else {
      bytes += line.raw;
    }
    bytes.push_back('\n');
  }
  // The user (or git) may have given the file another mode; a rewrite keeps it.
  unsigned mode = 0600;
  struct stat st {};
  if (::stat(day_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  return write_file_atomic(day_path, bytes, AtomicWrite{rewrite_tmp_path(day_path), mode, true, true});
}

Result<std::uint64_t> purge_day(const fs::path& day_path, const DateTime& from, const DateTime& to) {
  TRY(DayFile day, read_day_file(day_path));
  return purge_day(day_path, std::move(day), from, to);
}

Result<std::uint64_t> purge_day(const fs::path& day_path, DayFile day, const DateTime& from, const DateTime& to) {
  auto& lines = day.lines;

  std::optional<std::size_t> last_readable;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].record) last_readable = i;
  }
  if (!last_readable) return 0;

  std::vector<SpanExtent> spans;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& r = lines[i].record;
    if (!r || !r->span_start) continue;
    SpanExtent span{*r->span_start, i, *last_readable, false};
    for (std::size_t j = lines.size(); j-- > 0;) {
      const auto& e = lines[j].record;
      if (e && e->span_end == span.start.id) {
        span.last = j;
        span.closed = true;
        break;
      }
    }
    spans.push_back(std::move(span));
  }

  std::vector<bool> dropped(lines.size(), false);
  std::uint64_t removed = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& r = lines[i].record;
    if (r && from <= r->t && r->t <= to) {
      dropped[i] = true;
      ++removed;
    }
  }
  if (removed == 0) return 0;

  // Markers as they were, to tell which kept lines change.
  std::vector<std::optional<SpanStart>> old_start(lines.size());
  std::vector<std::optional<std::string>> old_end(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto& r = lines[i].record; r && !dropped[i]) {
      old_start[i] = std::move(r->span_start);
      old_end[i] = std::move(r->span_end);
      r->span_start.reset();
      r->span_end.reset();
    }
  }

  // A line holds one start and one end marker. A marker whose line is kept stays there; a marker
  // whose line was removed moves to the nearest free kept line inside its span's stretch (the
  // first for a start, the last for an end). When spans overlap, two displaced markers can want
  // the same line: the span with the fewest kept lines chooses first, so that both survive.
  auto kept = [&](std::size_t i) { return lines[i].record && !dropped[i]; };
  std::vector<bool> start_taken(lines.size(), false), end_taken(lines.size(), false);
  std::vector<std::optional<std::size_t>> start_at(spans.size()), end_at(spans.size());
  auto kept_between = [&](std::size_t from_line, std::size_t to_line) {
    std::size_t n = 0;
    for (std::size_t i = from_line; i <= to_line && i < lines.size(); ++i) n += kept(i) ? 1 : 0;
    return n;
  };
  auto by_fewest_lines = [&](std::vector<std::size_t>& order, auto first_line) {
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return kept_between(first_line(a), spans[a].last) < kept_between(first_line(b), spans[b].last);
    });
  };

  std::vector<std::size_t> displaced;
  for (std::size_t s = 0; s < spans.size(); ++s) {
    const auto& span = spans[s];
    if (span.last < span.first) {
      // An end marker above its start (a hand edit): left as it is while both lines stay.
      if (kept(span.first) && kept(span.last) && !start_taken[span.first] && !end_taken[span.last]) {
        start_at[s] = span.first;
        end_at[s] = span.last;
        start_taken[span.first] = end_taken[span.last] = true;
      }
      continue;
    }
    if (kept_between(span.first, span.last) == 0) continue;  // all its lines are gone
    if (kept(span.first) && !start_taken[span.first]) {
      start_at[s] = span.first;
      start_taken[span.first] = true;
    } else {
      displaced.push_back(s);
    }
  }
  by_fewest_lines(displaced, [&](std::size_t s) { return spans[s].first; });
  for (std::size_t s : displaced) {
    for (std::size_t i = spans[s].first; i <= spans[s].last; ++i) {
      if (kept(i) && !start_taken[i]) {
        start_at[s] = i;
        start_taken[i] = true;
        break;
      }
    }
  }

  displaced.clear();
  for (std::size_t s = 0; s < spans.size(); ++s) {
    const auto& span = spans[s];
    if (!span.closed || !start_at[s] || end_at[s]) continue;
    if (kept(span.last) && !end_taken[span.last]) {
      end_at[s] = span.last;
      end_taken[span.last] = true;
    } else {
      displaced.push_back(s);
    }
  }
  by_fewest_lines(displaced, [&](std::size_t s) { return *start_at[s]; });
  for (std::size_t s : displaced) {
    for (std::size_t i = spans[s].last + 1; i-- > *start_at[s];) {
      if (kept(i) && !end_taken[i]) {
        end_at[s] = i;
        end_taken[i] = true;
        break;
      }
    }
  }

  for (std::size_t s = 0; s < spans.size(); ++s) {
    bool lost = spans[s].closed ? !end_at[s] : !start_at[s];
    bool had_lines = spans[s].last >= spans[s].first && kept_between(spans[s].first, spans[s].last) > 0;
    if (lost) {
      // More spans than free lines: without both markers it would run to the end of the day.
      if (had_lines) {
        log::warn(kDayFileLog, "span {} lost its markers to overlapping spans in {}", spans[s].start.id,
                  day_path.string());
      }
      continue;
    }
    lines[*start_at[s]].record->span_start = spans[s].start;
    if (end_at[s]) lines[*end_at[s]].record->span_end = spans[s].start.id;
  }

  DayFile out;
  bool keeps_content = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (dropped[i]) continue;
    auto& line = lines[i];
    if (line.record) {
      line.changed = line.record->span_start != old_start[i] || line.record->span_end != old_end[i];
      keeps_content = true;
    } else if (!is_blank(line.raw)) {
      keeps_content = true;  // a line we could not read is still somebody's data
    }
    out.lines.push_back(std::move(line));
  }

  if (keeps_content) {
    TRY_VOID(rewrite_day_file(day_path, out));
  } else {
    std::error_code ec;
    fs::remove(day_path, ec);
    if (ec) return fail(fs_error_text(ec));
  }
  return removed;
}

}  // namespace quorvel
