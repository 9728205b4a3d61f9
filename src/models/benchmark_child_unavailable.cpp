// Until the speech engines are built in, the speed-test child can only report that.
#include "models/benchmark_cli.h"

namespace quorvel {

bool benchmark_child_main(Engine, const std::filesystem::path&, std::FILE* out) {
  std::fprintf(out, "%serror speech engines are not available in this build\n", kBenchmarkPrefix);
  std::fflush(out);
  return true;
}

}  // namespace quorvel
