// What reaches the OAuth client from outside: the token endpoint's answer (taken or refused) and the
// redirect the loopback listener is sent, which any program on the machine can send. A token is
// taken only whole and of the bearer type, lives at most a year (so its expiry stays within the
// clock's range), and nothing of a refused answer but a code of the registered shape reaches the
// error a user sees.
//
// The first byte chooses the refusal's HTTP status; the rest is the answer, and the redirect's
// request target.
#include <algorithm>
#include <chrono>
#include <string>

#include "calendar/oauth.h"
#include "calendar/oauth_flow.h"
#include "fuzz_target.h"

using namespace quorvel;
using namespace quorvel::calendar;

QUORVEL_FUZZ_TARGET(oauth_answer) {
  if (size < 1) return 0;
  const auto body = fuzz::as_text(data + 1, size - 1);

  if (auto answer = read_token_answer(body)) {
    FUZZ_CHECK(!answer->access_token.empty());
    std::string type = answer->token_type;
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    FUZZ_CHECK(type == "bearer");
    const auto lifetime = token_lifetime(*answer);
    FUZZ_CHECK(lifetime >= std::chrono::seconds(0) && lifetime <= std::chrono::hours(24 * 366));
  }

  const long status = 400 + data[0];
  const std::string said = token_error(status, body).what();
  const std::string plain = "the token endpoint answered HTTP " + std::to_string(status);
  if (said != plain) {
    const std::string_view prefix = "the token endpoint answered ";
    const std::string suffix = " (HTTP " + std::to_string(status) + ")";
    FUZZ_CHECK(said.starts_with(prefix) && said.ends_with(suffix));
    const std::string_view code = std::string_view(said).substr(prefix.size(), said.size() - prefix.size() - suffix.size());
    FUZZ_CHECK(!code.empty() && code.size() <= 64);
    FUZZ_CHECK(std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }));
  }

  for (std::string_view name : {"code", "state", "error"}) (void)redirect_query_value(body, name);
  return 0;
}
