#pragma once
// What an agent is given about the meeting: the transcript as bounded plain text, and the first
// prompt's three content blocks.

#include <string>
#include <string_view>

#include "common/json.h"
#include "store/records.h"

namespace quorvel::agents {

// "HH:MM  text" per line at each line's own stored offset, joined by line feeds; cut between
// whole lines before 200,000 bytes, with a note that points at the MCP `read_span` tool.
std::string transcript_excerpt(const SpanWithLines& span);

// A text block with the prompt, then the meeting title and the transcript as embedded text
// resources "quorvel://span/{id}/meeting.txt" and ".../transcript.txt".
json::Json prompt_blocks(std::string_view prompt, std::string_view meeting, std::string_view transcript,
                         std::string_view span_id);

}  // namespace quorvel::agents
