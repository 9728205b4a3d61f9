// JSON as every outside text is read: what parses writes back, compact and pretty, and reads equal.
#include "common/json.h"
#include "fuzz_target.h"

using namespace quorvel;

QUORVEL_FUZZ_TARGET(json) {
  const auto text = fuzz::as_text(data, size);
  auto strict = json::parse_strict(text);
  auto lenient = json::parse_lenient(text);
  if (!strict) return 0;
  // Whatever the strict reader takes, the lenient one takes too.
  FUZZ_CHECK(lenient.has_value());
  const std::string compact = json::compact(*strict);
  auto again = json::parse_strict(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *strict);
  FUZZ_CHECK(json::compact(*again) == compact);
  auto pretty = json::parse_strict(json::pretty(*strict));
  FUZZ_CHECK(pretty.has_value());
  FUZZ_CHECK(*pretty == *strict);
  return 0;
}
