// quorvel:// links from any program on the machine: a pause carries minutes from 1 to 1440 or none,
// other actions none, and the log line names the action, never the link.
#include "app/links.h"
#include "fuzz_target.h"

using namespace quorvel;

QUORVEL_FUZZ_TARGET(links) {
  const auto url = fuzz::as_text(data, size);
  const LinkAction action = parse_link(url);
  if (action.kind == LinkAction::Kind::Pause) {
    FUZZ_CHECK(!action.minutes || (*action.minutes >= 1 && *action.minutes <= 1440));
  } else {
    FUZZ_CHECK(!action.minutes);
  }
  const std::string said = describe(action);
  FUZZ_CHECK(said.size() < 40);
  (void)pause_until(action.minutes, DateTime{});
  return 0;
}
