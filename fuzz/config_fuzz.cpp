// config.json as the user may edit it: a text that reads as settings writes back as a text that
// reads as the same settings.
#include "common/json.h"
#include "fuzz_target.h"
#include "settings/config.h"

using namespace quorvel;

QUORVEL_FUZZ_TARGET(config) {
  auto config = parse_config(fuzz::as_text(data, size));
  if (!config) return 0;
  const std::string written = json::pretty(config_to_json(*config));
  auto again = parse_config(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::pretty(config_to_json(*again)) == written);
  return 0;
}
