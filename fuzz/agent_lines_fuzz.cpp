// What a coding agent writes, as the connection reads it: the stream split into lines (cut into
// reads of any size), each line's nesting checked, and the text chunks read by the fast reader.
// The lines do not depend on where the reads were cut, and a text chunk the fast reader takes is
// the one the full reading of the same line finds.
//
// The first byte chooses the line limit and whether a long line is cut or fails the stream; the
// second, where the reads are cut; the rest is the stream.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agents/acp_lines.h"
#include "agents/acp_message.h"
#include "common/files.h"
#include "common/json.h"
#include "fuzz_target.h"

using namespace quorvel;

namespace {

struct Split {
  std::vector<std::string> lines;
  bool failed = false;
};

// The stream fed in reads of the sizes `sizes` gives in turn (none: all at once).
Split split(std::string_view stream, std::size_t max, bool cut, std::string_view sizes) {
  agents::LineSplitter splitter(max, cut);
  Split out;
  auto on_line = [&](std::string_view line) { out.lines.emplace_back(line); };
  std::size_t turn = 0;
  while (!stream.empty()) {
    std::size_t n = stream.size();
    if (!sizes.empty()) n = 1 + static_cast<unsigned char>(sizes[turn++ % sizes.size()]) % 17;
    n = std::min(n, stream.size());
    if (!splitter.feed(stream.substr(0, n), on_line)) {
      out.failed = true;
      return out;
    }
    stream.remove_prefix(n);
  }
  splitter.finish(on_line);
  return out;
}

// The chunk the full reading of `line` finds, as the session's handler takes it.
std::optional<agents::TextChunk> chunk_of(const agents::AcpMessage& message) {
  const agents::AcpField fields(message.body);
  if (message.body.contains("id") || fields["method"].text() != "session/update") return std::nullopt;
  const agents::AcpField update = fields["params"]["update"];
  const auto kind = update["sessionUpdate"].text();
  if (kind != "agent_message_chunk" && kind != "agent_thought_chunk") return std::nullopt;
  if (update["content"]["type"].text() != "text") return std::nullopt;
  const auto text = update["content"]["text"].text();
  if (!text) return std::nullopt;
  return agents::TextChunk{kind == "agent_thought_chunk", std::string(*text)};
}

void check_line(std::string_view line) {
  const auto fast = agents::read_text_chunk(line);
  const auto full = agents::parse_acp_message(line);
  const auto expected = full ? chunk_of(*full) : std::nullopt;
  // A line the fast reader passes over takes the full reading; one it takes must read the same
  // both ways.
  if (fast) {
    FUZZ_CHECK(expected.has_value());
    FUZZ_CHECK(fast->thought == expected->thought);
    FUZZ_CHECK(fast->text == expected->text);
  }
  if (full && !full->raw_id.empty()) {
    // The id goes back into an answer as written: it must read as the id the message holds.
    auto id = json::parse_strict(full->raw_id);
    FUZZ_CHECK(id.has_value());
    FUZZ_CHECK(*id == full->body.at("id"));
  }
}

}  // namespace

QUORVEL_FUZZ_TARGET(agent_lines) {
  if (size < 2) return 0;
  const std::size_t max = 1 + (data[0] & 0x3F);
  const bool cut = (data[0] & 0x80) != 0;
  const std::string_view stream = fuzz::as_text(data + 2, size - 2);
  const std::string_view sizes = fuzz::as_text(data + 1, std::min<std::size_t>(size - 1, 9));

  const Split whole = split(stream, max, cut, {});
  const Split pieces = split(stream, max, cut, sizes);
  FUZZ_CHECK(whole.failed == pieces.failed);
  FUZZ_CHECK(whole.lines == pieces.lines);
  for (const auto& line : whole.lines) {
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    if (cut) {
      // A cut line ends in the ellipsis; its bytes before it never end inside a character.
      FUZZ_CHECK(line.size() <= max + std::string_view("\u2026").size());
      if (line.size() > max && is_valid_utf8(stream)) FUZZ_CHECK(is_valid_utf8(line));
    } else {
      FUZZ_CHECK(line.size() <= max);
    }
  }

  // The messages themselves, without the small limit: every line of the stream as it came.
  const Split lines = split(stream, stream.size() + 1, false, {});
  for (const auto& line : lines.lines) check_line(line);
  return 0;
}
