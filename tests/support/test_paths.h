#pragma once
#include <cstdlib>
#include <filesystem>

namespace quorvel::test {

inline std::filesystem::path source_dir() {
  const char* s = std::getenv("QUORVEL_SOURCE_DIR");
  return s ? std::filesystem::path(s) : std::filesystem::path(QUORVEL_SOURCE_DIR_FALLBACK);
}
inline std::filesystem::path build_dir() {
  const char* s = std::getenv("QUORVEL_BUILD_DIR");
  return s ? std::filesystem::path(s) : std::filesystem::path(QUORVEL_BUILD_DIR_FALLBACK);
}
inline std::filesystem::path fixture(const std::string& name) {
  return source_dir() / "tests" / "fixtures" / name;
}

}  // namespace quorvel::test
