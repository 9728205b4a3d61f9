// An agent session's log as a crash or a hand edit may leave it: it reads without harm, and a meta
// record that reads writes back as one that reads equal.
#include "agents/session_log.h"
#include "fuzz_scratch.h"
#include "fuzz_target.h"

using namespace quorvel;

QUORVEL_FUZZ_TARGET(session_log) {
  const auto path = fuzz::scratch_dir() / "20250301T090000000.jsonl";
  fuzz::put_file(path, fuzz::as_text(data, size));
  auto log = agents::read_log_meta(path);
  if (log && log->meta) {
    auto again = agents::read_meta(agents::meta_json(*log->meta));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *log->meta);
  }
  return 0;
}
