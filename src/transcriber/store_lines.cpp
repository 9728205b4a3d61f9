#include "transcriber/store_lines.h"

namespace quorvel {

namespace {
StoredLine stored(TranscriptLine line) { return StoredLine{line.t, std::move(line.text), std::move(line.lang)}; }
}  // namespace

Result<StoredLine> StoreLines::append_line(const DateTime& t, std::uint64_t d, std::string text,
                                           std::optional<std::string> lang) {
  TRY(TranscriptLine line, store_->append_line(t, d, std::move(text), std::move(lang)));
  return stored(std::move(line));
}

Result<StoredLine> StoreLines::update_line(const DateTime& t, std::string text, std::uint64_t d) {
  TRY(TranscriptLine line, store_->update_line(t, std::move(text), d));
  return stored(std::move(line));
}

}  // namespace quorvel
