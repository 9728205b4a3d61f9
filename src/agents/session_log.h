#pragma once
// Session logs: one JSON Lines file per session in the agents folder, named
// "{span id}.{session id}.agent.jsonl", holding a meta line and one line per recorded event.
//
// A log only ever grows: a changed name is a new meta line appended (the last meta line counts),
// so nothing rewrites a log however long it is, and an offset into it stays the start of the
// same line. Logs are read line by line and never held whole; a line that is not UTF-8 or not
// JSON (a program killed, or a disk that filled, while it was written) is passed over.
//
// One lock per log file (shared by every caller in this process) serialises appends, meta
// updates and deletes, and keeps the log's current meta record once it has been read. Each
// append is a single write() of whole lines.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvel::agents {

enum class NameSource { Template, Agent, User, Auto };
std::string_view name_source_name(NameSource source);

struct Meta {
  std::string agent_id;
  std::string name;
  NameSource name_source = NameSource::User;
  std::optional<std::string> template_id;
  std::string cwd;
  std::string prompt;
  std::optional<std::string> acp_session_id;
  bool operator==(const Meta&) const = default;
};

struct SessionLog {
  std::optional<Meta> meta;
  std::vector<json::Json> events;
};

// The local time as "%Y%m%dT%H%M%S%3f" (18 characters; sorts by creation time).
std::string session_id_at(const DateTime& local);
std::string new_session_id(const Clock& clock);
// Whether a text has the form of a session id (it then can name a file).
bool is_session_id(std::string_view id);
// Whether a span id is safe to put in a file name: the store's ids are letters, digits, "-" and "_".
bool is_span_id(std::string_view id);

std::filesystem::path agent_log_path(const std::filesystem::path& agents_dir, std::string_view span_id,
                                     std::string_view session_id);

json::Json meta_json(const Meta& meta);
// Fails when the line is not a valid meta record.
Result<Meta> read_meta(const json::Json& line);

// Creates the folder when needed and the file with its meta line; fails when a file is there.
Result<void> create_session_log(const std::filesystem::path& path, const Meta& meta);
// Appends one compact JSON line to an existing log; never creates the file.
Result<void> append_log_line(const std::filesystem::path& path, const json::Json& value);

struct LogFile;

// Appends to one log through a file it keeps open, for a session that writes many lines. A delete
// in between makes it open the path again (a deleted log is not created again: the append fails).
// A log whose last line was cut short gets a line feed first.
class LogAppender {
 public:
  explicit LogAppender(std::filesystem::path path);
  ~LogAppender();
  LogAppender(const LogAppender&) = delete;
  LogAppender& operator=(const LogAppender&) = delete;
  // Whole lines, each ended by a line feed. Fails with "append {path}" when the log cannot be opened.
  Result<void> append(std::string_view lines);

 private:
  std::filesystem::path path_;
  std::shared_ptr<LogFile> file_;
  UniqueFd fd_;
  std::uint64_t generation_ = 0;
};
// A missing file reads as an empty log; lines that are not JSON are skipped; the last meta line counts.
Result<SessionLog> read_log_meta(const std::filesystem::path& path);
// The log's meta record (its last meta line), read once and then kept; none for a missing log.
Result<std::optional<Meta>> current_log_meta(const std::filesystem::path& path);

// Changes the meta record: `change` gets the current one and answers the new one, or nothing to
// leave it. The new record is appended as a meta line. Fails with "append {path}" when the log
// cannot be written, and with the read error when it cannot be read.
enum class MetaUpdate { Appended, Unchanged, NoMeta };
Result<MetaUpdate> update_log_meta(const std::filesystem::path& path,
                                   const std::function<std::optional<Meta>(const Meta&)>& change);

// A page of a log's events, read from its end backwards: the events of the lines before byte
// `before` (the end when absent), in file order, at most kPageEvents of them and at most
// kPageBytes of lines (yet always one event when there is one), and where the page before it
// ends: the offset of its first line, or none when no event lies before it. `before` must be the
// start of a line; an offset that is not fails with "the session's log changed; open it again".
struct LogPage {
  static constexpr std::size_t kPageEvents = 200;
  static constexpr std::size_t kPageBytes = std::size_t{1} << 20;
  std::vector<json::Json> events;
  std::optional<std::uint64_t> earlier;
};
Result<LogPage> read_log_page(const std::filesystem::path& path, std::optional<std::uint64_t> before);
// A missing file counts as deleted.
Result<void> delete_log_file(const std::filesystem::path& path);
// The span's session ids, oldest first; renames a legacy "{span id}.jsonl" log into the current
// layout first when the span has no current log.
std::vector<std::string> list_span_sessions(const std::filesystem::path& agents_dir, std::string_view span_id,
                                            const Clock& clock);

}  // namespace quorvel::agents
