#include "fuzz_scratch.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "fuzz_target.h"

namespace quorvel::fuzz {

const std::filesystem::path& scratch_dir() {
  // Never destroyed, so that the exit handler still finds it.
  static const std::filesystem::path* const dir = [] {
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "quorvel-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) violated("a scratch folder can be made", __FILE__, __LINE__);
    auto* made = new std::filesystem::path(pattern);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return made;
  }();
  return *dir;
}

void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  FUZZ_CHECK(out.good());
}

const std::filesystem::path& fixture_transcripts() {
  static const std::filesystem::path folder = [] {
    const auto made = scratch_dir() / "transcripts";
    std::filesystem::create_directories(made);
    put_file(made / "2025-03-01.jsonl",
             R"({"t":"2025-03-01T09:00:00+01:00","d":1000,"text":"standup","span_start":{"id":"2025-03-01T090000.000","title":"Standup"}})"
             "\n"
             R"({"t":"2025-03-01T09:10:00+01:00","d":1000,"text":"done","span_end":"2025-03-01T090000.000"})"
             "\n");
    return made;
  }();
  return folder;
}

}  // namespace quorvel::fuzz
