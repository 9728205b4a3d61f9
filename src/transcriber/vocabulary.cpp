#include "transcriber/vocabulary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/files.h"
#include "common/unique_fd.h"

namespace quorvel {

namespace {

constexpr std::size_t kReadBuffer = 8192;

// Unsigned decimal with one optional leading "+"; the messages are those users of the model
// files know from the tools that write them.
std::expected<std::uint64_t, std::string> parse_id(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    value = value * 10 + d;
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return value;
}

bool is_negative_number(std::string_view text) {
  if (text.size() < 2 || text[0] != '-') return false;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Collects the entries line by line, then checks that their ids cover 0..n-1 exactly once.
class VocabularyBuilder {
 public:
  ParakeetResult<void> add_line(std::string_view line) {
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return {};
    std::string_view token = line.substr(0, space);
    std::string_view id_text = line.substr(space + 1);
    if (is_negative_number(id_text)) {
      return parakeet_fail(ParakeetErrorKind::ModelError, "Negative token ID in vocab: {}", id_text);
    }
    auto id = parse_id(id_text);
    if (!id) return parakeet_fail(ParakeetErrorKind::ConfigError, "Invalid token ID in vocab: {}", id.error());
    entries_.emplace_back(*id, std::string(token));
    return {};
  }

  ParakeetResult<Vocabulary> finish() && {
    const std::size_t n = entries_.size();
    if (n == 0) return parakeet_fail(ParakeetErrorKind::ModelError, "vocab.txt holds no tokens");
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      return parakeet_fail(ParakeetErrorKind::ModelError, "vocab.txt holds {} tokens, too many", n);
    }
    Vocabulary vocab;
    vocab.tokens.resize(n);
    std::vector<bool> seen(n, false);
    for (auto& [id, token] : entries_) {
      if (id >= n) {
        return parakeet_fail(ParakeetErrorKind::ModelError,
                             "Token ID {} in vocab is beyond its {} entries (IDs must run from 0 without gaps)",
                             id, n);
      }
      if (seen[id]) return parakeet_fail(ParakeetErrorKind::ModelError, "Duplicate token ID in vocab: {}", id);
      seen[id] = true;
      vocab.tokens[id] = std::move(token);
    }
    return vocab;
  }

 private:
  std::vector<std::pair<std::uint64_t, std::string>> entries_;
};

}  // namespace

ParakeetResult<Vocabulary> parse_vocabulary(std::string_view text) {
  VocabularyBuilder builder;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A carriage return belongs to the line ending only in front of a line feed.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!is_valid_utf8(line)) {
      return parakeet_fail(ParakeetErrorKind::ConfigError,
                           "Failed to read vocab file: stream did not contain valid UTF-8");
    }
    if (auto ok = builder.add_line(line); !ok) return std::unexpected(ok.error());
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::move(builder).finish();
}

ParakeetResult<Vocabulary> read_vocabulary(const std::filesystem::path& path) {
  auto opened = open_regular(path, O_RDONLY);
  if (!opened) {
    return parakeet_fail(ParakeetErrorKind::ConfigError, "Failed to open vocab file: {}", opened.error().what());
  }
  UniqueFd fd = std::move(*opened);

  std::string text;
  char buffer[kReadBuffer];
  while (true) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return parakeet_fail(ParakeetErrorKind::ConfigError, "Failed to read vocab file: {}", os_error_text(errno));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return parse_vocabulary(text);
}

}  // namespace quorvel
