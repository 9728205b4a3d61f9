#include "store/path_parts.h"

#include <vector>

namespace quorvel {
namespace fs = std::filesystem;
namespace {

// The path's elements without the empty one a trailing separator leaves and without "." other
// than a leading one.
std::vector<fs::path> elements(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& element : p) {
    if (element.empty()) continue;
    if (element == "." && !out.empty()) continue;
    out.push_back(element);
  }
  return out;
}

// How many leading elements of `path` match all of `base`, or -1 when `base` is no prefix.
long prefix_length(const std::vector<fs::path>& path, const std::vector<fs::path>& base) {
  if (base.size() > path.size()) return -1;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (path[i].native() != base[i].native()) return -1;
  }
  return static_cast<long>(base.size());
}

}  // namespace

bool same_folder(const fs::path& a, const fs::path& b) { return elements(a) == elements(b); }

bool is_below(const fs::path& inner, const fs::path& outer) {
  auto in = elements(inner);
  auto out = elements(outer);
  return in.size() > out.size() && prefix_length(in, out) >= 0;
}

fs::path relative_below(const fs::path& path, const fs::path& base) {
  auto p = elements(path);
  auto b = elements(base);
  if (prefix_length(p, b) < 0) return {};
  fs::path rest;
  for (std::size_t i = b.size(); i < p.size(); ++i) rest /= p[i];
  return rest;
}

}  // namespace quorvel
