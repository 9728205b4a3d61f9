// span-index.json as a damaged or hand-made file may hold it: the index never fails on it, and
// what it saves after a refresh reads back as the same spans.
#include "fuzz_scratch.h"
#include "fuzz_target.h"
#include "store/span_index.h"

using namespace quorvel;

namespace {

constexpr const char* kDay =
    R"({"t":"2025-03-01T09:00:00+01:00","d":1000,"text":"standup","span_start":{"id":"2025-03-01T090000.000","title":"Standup"}})"
    "\n"
    R"({"t":"2025-03-01T09:10:00+01:00","d":1000,"text":"done","span_end":"2025-03-01T090000.000"})"
    "\n";

}  // namespace

QUORVEL_FUZZ_TARGET(span_index) {
  const auto folder = fuzz::scratch_dir() / "transcripts";
  static const bool made = [&] {
    std::filesystem::create_directories(folder);
    fuzz::put_file(folder / "2025-03-01.jsonl", kDay);
    return true;
  }();
  (void)made;
  const auto file = fuzz::scratch_dir() / "span-index.json";
  fuzz::put_file(file, fuzz::as_text(data, size));
  const std::vector<LocalDate> days{std::chrono::year{2025} / 3 / 1};
  std::vector<Span> first;
  {
    SpanIndex index;
    index.attach_file(file);
    for (const auto& day : index.refresh(folder, days)) first.insert(first.end(), day.spans->spans.begin(), day.spans->spans.end());
  }
  SpanIndex reread;
  reread.attach_file(file);
  std::vector<Span> second;
  for (const auto& day : reread.refresh(folder, days)) second.insert(second.end(), day.spans->spans.begin(), day.spans->spans.end());
  FUZZ_CHECK(first == second);
  return 0;
}
