// Runs fuzz targets over files without libFuzzer: quorvel-fuzz-replay <target> <file or folder>…
// Every file of a folder is one input. Ends with status 0 when every input passed; a target that
// finds a fault ends the process itself (FUZZ_CHECK, or the fault).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace quorvel::fuzz {
namespace {

std::map<std::string, TargetFn>& targets() {
  static std::map<std::string, TargetFn> table;
  return table;
}

}  // namespace

bool register_target(const char* name, TargetFn fn) {
  targets().emplace(name, fn);
  return true;
}

}  // namespace quorvel::fuzz

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  auto& table = quorvel::fuzz::targets();
  if (argc < 3 || table.count(argv[1]) == 0) {
    std::fprintf(stderr, "usage: quorvel-fuzz-replay <target> <file or folder>...\ntargets:");
    for (const auto& [name, fn] : table) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  const auto fn = table.at(argv[1]);
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    if (fs::is_directory(argv[i])) {
      for (const auto& entry : fs::directory_iterator(argv[i])) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.emplace_back(argv[i]);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", input.c_str());
      return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s\n", input.c_str());
    fn(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%s: %zu inputs passed\n", argv[1], inputs.size());
  return inputs.empty() ? 1 : 0;
}
