#include "agents/log_summaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/unique_fd.h"

namespace quorvel::agents {

namespace {

using json::Json;
namespace fs = std::filesystem;

// The bytes before the read position that must still be there for the rest to be read on.
constexpr std::size_t kCheckBytes = 64;

// The kinds of event line that can name an output; we write every event with its type first.
bool may_name_output(std::string_view type) {
  return type == "tool_call" || type == "tool_call_update" || type == "write_file" || type == "meta";
}

}  // namespace

struct LogSummaries::Entry {
  struct Reading {
    std::optional<Meta> meta;
    OutputsFold fold;

    // Whether taking `line` may change the meta or the outputs.
    static bool may_change(std::string_view line) {
      Json v = Json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!v.is_object()) return false;
      auto type = v.find("type");
      return type != v.end() && type->is_string() && may_name_output(type->get_ref<const std::string&>());
    }

    void take(std::string_view line) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      constexpr std::string_view kTyped = R"({"type":")";
      if (line.starts_with(kTyped)) {
        auto end = line.find('"', kTyped.size());
        if (end != std::string_view::npos && !may_name_output(line.substr(kTyped.size(), end - kTyped.size()))) {
          fold.skip();
          return;
        }
      }
      Json v = Json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (v.is_discarded()) return;
      if (v.is_object()) {
        auto type = v.find("type");
        if (type != v.end() && type->is_string() && type->get_ref<const std::string&>() == "meta") {
          auto read = read_meta(v);
          meta = read ? std::optional<Meta>(std::move(*read)) : std::nullopt;
          return;
        }
      }
      fold.add(v);
    }
  };

  dev_t dev = 0;
  ino_t ino = 0;
  // Bytes read, up to the end of a line.
  std::uint64_t done = 0;
  std::string before_done;
  Reading reading;
};

LogSummaries::LogSummaries() = default;
LogSummaries::~LogSummaries() = default;

LogSummary LogSummaries::read(const fs::path& log) {
  std::lock_guard lock(mutex_);
  const std::string key = log.lexically_normal().string();
  UniqueFd fd{::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    entries_.erase(key);
    return {std::nullopt, std::make_shared<const std::vector<std::string>>()};
  }
  auto& slot = entries_[key];
  if (!slot) slot = std::make_unique<Entry>();
  Entry& e = *slot;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  bool same = e.dev == st.st_dev && e.ino == st.st_ino && size >= e.done;
  if (same && !e.before_done.empty()) {
    std::string now(e.before_done.size(), '\0');
    same = ::pread(fd.get(), now.data(), now.size(), static_cast<off_t>(e.done - now.size())) ==
               static_cast<ssize_t>(now.size()) &&
           now == e.before_done;
  }
  if (!same) e = Entry{st.st_dev, st.st_ino};

  // Reads on from where the last read stopped; a last line without a line feed (being written,
  // or cut short) is read but not taken as read.
  std::string carry;
  std::vector<char> buf(std::size_t{1} << 20);
  off_t at = static_cast<off_t>(e.done);
  bool read_any = false;
  while (true) {
    ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    std::string_view got(buf.data(), static_cast<std::size_t>(n));
    while (!got.empty()) {
      const auto nl = got.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(got);
        break;
      }
      if (carry.empty()) {
        e.reading.take(got.substr(0, nl));
      } else {
        carry.append(got.substr(0, nl));
        e.reading.take(carry);
        carry.clear();
      }
      e.done = static_cast<std::uint64_t>(at) - got.size() + nl + 1;
      read_any = true;
      got.remove_prefix(nl + 1);
    }
  }
  if (read_any) {
    const std::size_t check = static_cast<std::size_t>(std::min<std::uint64_t>(kCheckBytes, e.done));
    e.before_done.assign(check, '\0');
    if (::pread(fd.get(), e.before_done.data(), check, static_cast<off_t>(e.done - check)) != static_cast<ssize_t>(check)) {
      e.dev = 0;  // read it all again next time
    }
  }
  // The last line may still grow, so it is read into a copy of what is kept, and only when it is
  // one that can change the summary (a cut line is no JSON and changes nothing).
  if (!carry.empty() && Entry::Reading::may_change(carry)) {
    Entry::Reading with_last = e.reading;
    with_last.take(carry);
    return {std::move(with_last.meta), with_last.fold.outputs()};
  }
  return {e.reading.meta, e.reading.fold.outputs()};
}

void LogSummaries::forget(const fs::path& log) {
  std::lock_guard lock(mutex_);
  entries_.erase(log.lexically_normal().string());
}

}  // namespace quorvel::agents
