#pragma once
// Turns the transducer's token ids into text.

#include <cstdint>
#include <span>
#include <string>

#include "transcriber/vocabulary.h"

namespace quorvel {

// "▁" in a token marks the start of a word and becomes a space; a number that follows a word
// gets a space in front ("page 12", "a 5", but "B12"); tokens in angle brackets other than
// "<unk>" leave nothing; ids beyond the vocabulary are skipped; the result is trimmed.
std::string tokens_to_text(const Vocabulary& vocabulary, std::span<const std::int32_t> tokens);

}  // namespace quorvel
