#pragma once
// Filters for what speech engines invent over silence and noise: annotations, music, loops of the
// same words and subtitle credits.

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The text without bracketed, parenthesised or starred annotations and with white space collapsed;
// nothing when no text is left or a musical note appears anywhere. The text must be valid UTF-8.
std::optional<std::string> clean_transcript_text(std::string_view text);

// At least 6 words and on average each distinct word 2.4 times or more.
bool is_repetitive(std::string_view text);

// A credit line of a subtitle or captioning source, or the closing words of a Czech video.
bool is_subtitle_artifact(std::string_view text);

}  // namespace quorvel
