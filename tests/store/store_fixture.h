#pragma once
// Shared helpers of the store tests: times from text and raw file access (and the log capture
// of the test support).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/log.h"
#include "common/time_text.h"
#include "store/records.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorvel::test {

namespace fs = std::filesystem;

inline DateTime at(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(DateTime{});
}

inline LocalDate date(std::string_view text) { return parse_date(text).value(); }

inline std::string slurp(const fs::path& path) { return read_file(path).value_or("<missing>"); }

inline void spit(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_atomic(path, bytes, AtomicWrite{{}, 0600, false}).has_value());
}

// A plain line of a day file: {"t":...,"d":...,"text":...}.
inline std::string plain_line(std::string_view t, std::uint64_t d, std::string_view text) {
  return record_line(Record{at(t), d, std::string(text), std::nullopt, std::nullopt, std::nullopt});
}

}  // namespace quorvel::test
