#pragma once
// What the session listings show of a log, its meta record and the files its agent wrote, kept
// from one listing to the next. A log that has only grown since it was last read is read on from
// there; lines that cannot name an output (most of a log: the agent's text) are counted without
// being parsed, and the outputs are brought up to date by what the new lines name, so a listing
// after one more line costs what that line costs. A log that was replaced (a meta rewrite), cut or
// removed is read again whole.
//
// Threads: any; one lock, held while a log is read.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/events.h"
#include "agents/session_log.h"

namespace quorvel::agents {

struct LogSummary {
  // The last meta line's record; none without a valid one.
  std::optional<Meta> meta;
  // session_outputs of the log's events; shared with the kept summary, never changed.
  OutputsFold::Paths outputs;
};

class LogSummaries {
 public:
  LogSummaries();
  ~LogSummaries();
  // A log that is missing or cannot be read reads as one without meta and events.
  LogSummary read(const std::filesystem::path& log);
  void forget(const std::filesystem::path& log);

 private:
  struct Entry;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace quorvel::agents
