#pragma once
// Fixtures of the Google and Graph provider tests: a fake service on 127.0.0.1 behind TLS, trusted
// through SSL_CERT_FILE and named by the provider's endpoint variable; the machine's zone set for
// a scope; token sources that count their calls; items from JSON text.

#include <time.h>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "calendar/provider.h"
#include "common/json.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/tls_front.h"

namespace quorvel::calendar::test {

// The machine's zone for a scope. localtime_r reads TZ only when told to.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& tz) {
    env_.emplace().set("TZ", tz);
    tzset();
  }
  ~ScopedZone() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<quorvel::test::ScopedEnv> env_;
};

// A fake calendar service reached over https, as the provider finds it through `variable`.
struct FakeService {
  explicit FakeService(const char* variable) : tls(http.port()) {
    env.set("SSL_CERT_FILE", tls.ca_file().string()).set(variable, tls.url());
  }
  // Answers `body` with status `status` to GETs of `path`.
  void answer(const std::string& path, std::string body, int status = 200) {
    http.route("GET", path, [body = std::move(body), status](const quorvel::test::FakeRequest&) {
      return quorvel::test::FakeResponse{status, {{"Content-Type", "application/json; charset=utf-8"}}, body};
    });
  }

  quorvel::test::FakeHttpServer http;
  quorvel::test::TlsFront tls;
  quorvel::test::ScopedEnv env;
};

// An error status and the text a call fails with.
struct StatusCase {
  int status;
  const char* error;
};

// Each error status fails the day's listing and the account label with the status's text alone,
// whatever the bodies say. `list` and `label` make the two calls.
template <typename List, typename Label>
void expect_statuses_fail(FakeService& service, std::span<const StatusCase> cases, const std::string& list_path,
                          const std::string& list_body, const std::string& label_path, const std::string& label_body,
                          List list, Label label) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    service.answer(list_path, list_body, c.status);
    service.answer(label_path, label_body, c.status);
    auto events = list();
    ASSERT_FALSE(events.has_value());
    EXPECT_EQ(events.error().what(), c.error);
    auto name = label();
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().what(), c.error);
  }
}

// A token source that gives "token-<n>" on its n-th call, counting from 1.
struct CountingTokens {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  AccessTokenSource source() const {
    return [calls = calls]() -> Result<std::string> { return "token-" + std::to_string(++*calls); };
  }
};

inline json::Json json_of(std::string_view text) {
  auto parsed = json::parse_strict(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(json::Json());
}

// An item record of a provider read from JSON text.
template <typename Item>
Item item_of(std::string_view text) {
  Item item;
  auto read = read_value(json_of(text), item);
  EXPECT_TRUE(read.has_value()) << text << ": " << (read ? "" : read.error().what());
  return item;
}

}  // namespace quorvel::calendar::test
