// Safetensors headers as the hub or a checkpoint folder gives them: a header that is accepted
// lists tensors in offset order, each with the bytes its shape needs, inside the file, none
// overlapping another.
#include "fuzz_target.h"
#include "models/safetensors.h"

using namespace quorvel;

QUORVEL_FUZZ_TARGET(safetensors) {
  const auto bytes = fuzz::as_text(data, size);
  (void)read_safetensors_header(memory_source(bytes));
  auto header = read_safetensors_header(memory_source(bytes), bytes.size());
  if (!header) return 0;
  std::uint64_t end = 0;
  for (const auto& t : *header) {
    FUZZ_CHECK(t.offset >= end || t.len == 0);
    FUZZ_CHECK(t.offset <= bytes.size() && t.len <= bytes.size() - t.offset);
    unsigned __int128 values = 1;
    for (auto n : t.shape) values *= n;
    FUZZ_CHECK(values * dtype_size(t.dtype) == t.len);
    if (t.len > 0) end = t.offset + t.len;
  }
  return 0;
}
