// span-index.json as a damaged or hand-made file may hold it: the index never fails on it, and
// what it saves after a refresh reads back as the same spans.
#include "fuzz_scratch.h"
#include "fuzz_target.h"
#include "store/span_index.h"

using namespace quorvel;

QUORVEL_FUZZ_TARGET(span_index) {
  const auto& folder = fuzz::fixture_transcripts();
  const auto file = fuzz::scratch_dir() / "span-index.json";
  fuzz::put_file(file, fuzz::as_text(data, size));
  const std::vector<LocalDate> days{std::chrono::year{2025} / 3 / 1};
  const auto spans_of = [&](SpanIndex& index) {
    std::vector<Span> out;
    for (const auto& day : index.refresh(folder, days)) out.insert(out.end(), day.spans->spans.begin(), day.spans->spans.end());
    return out;
  };
  std::vector<Span> first;
  {
    SpanIndex index;
    index.attach_file(file);
    first = spans_of(index);
  }
  SpanIndex reread;
  reread.attach_file(file);
  const std::vector<Span> second = spans_of(reread);
  FUZZ_CHECK(first == second);
  return 0;
}
