#pragma once
// The transducer's token table, read from the model folder's "vocab.txt": one "<token> <id>" a line.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "transcriber/parakeet_error.h"

namespace quorvel {

struct Vocabulary {
  std::vector<std::string> tokens;  // indexed by token id; the last one is the transducer's blank
  std::size_t size() const { return tokens.size(); }
};

// Parses the file's contents. Every id from 0 to the highest must appear exactly once: a table
// with holes or repeated ids does not belong to the network it ships with, and a stray huge id
// must not turn into a huge allocation.
ParakeetResult<Vocabulary> parse_vocabulary(std::string_view text);

// Reads and parses "vocab.txt" at `path`.
ParakeetResult<Vocabulary> read_vocabulary(const std::filesystem::path& path);

}  // namespace quorvel
