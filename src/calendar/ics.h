#pragma once
// ICS feeds: a calendar published at an address, downloaded and expanded for one local day.
//
// A feed's address often carries a private key, so it is never written to a log line, an error
// or an event; only its host may name the feed. Downloads go to https addresses only (plain http
// only to a loopback host, for local fakes), follow at most 5 redirects and only to https, send no
// cookies, and refuse bodies over 32 MiB. A user name and password in an https address are sent
// as Basic authentication to that address's host only, never to a host a redirect names.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/local_time.h"
#include "calendar/provider.h"
#include "common/clock.h"
#include "common/http_client.h"
#include "common/result.h"

namespace quorvel::calendar {

inline constexpr std::uint64_t kMaxIcsBody = 32u << 20;
inline constexpr int kMaxIcsRedirects = 5;
inline constexpr std::chrono::seconds kIcsCacheAge{60};
// The steps (see rrule.h) all rules of a feed may take for one day, and what each rule gets
// before the rules that need more are expanded from what is left.
inline constexpr std::uint64_t kMaxFeedSteps = 1'000'000;
inline constexpr std::uint64_t kFirstRuleSteps = 10'000;
// Warnings about single events of one day's reading; the rest are counted in one line.
inline constexpr std::size_t kMaxEventWarnings = 10;

// One connected feed. Safe to share between threads: callers that meet while the feed downloads
// wait for that download and share its answer.
class IcsProvider final : public ProviderClient {
 public:
  IcsProvider(std::string url, const Clock& clock);

  ProviderKind kind() const override { return ProviderKind::Ics; }
  // The feed from the cache when it is younger than a minute, else downloaded; then the day.
  Result<std::vector<CalendarEvent>> fetch_events(LocalDate date) override;

 private:
  friend Result<std::string> fetch_ics(IcsProvider& provider);
  friend Result<std::string> fetch_ics_cached(IcsProvider& provider, std::chrono::nanoseconds max_age);

  const std::string url_;
  const std::chrono::milliseconds timeout_;
  const HttpClient client_;
  const Clock& clock_;
  std::mutex cache_mutex_;  // held across a download
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> cache_;
  // The last download, when it failed: remembered as long as a body is, so that the callers that
  // waited on it (and those after them) get its failure at once instead of each waiting out a
  // feed that drips or hangs.
  std::optional<std::pair<std::chrono::steady_clock::time_point, Error>> failure_;
};

// The limit of one download, from connecting to the end of its body, redirects included:
// QUORVEL_ICS_TIMEOUT_MS, else 20 s.
std::chrono::milliseconds ics_timeout();
// A provider for the feed at `url` (https), with an empty cache; nothing is downloaded yet.
std::shared_ptr<IcsProvider> new_ics_provider(std::string url);
std::shared_ptr<IcsProvider> new_ics_provider(std::string url, const Clock& clock);
// Downloads the feed once, past the cache. Fails with "fetch ICS feed" (no answer, a refused
// address or redirect, status 400 to 599) or "read ICS feed body" (the body broke off or is too
// large), the reason as cause. Bytes that are not UTF-8 become U+FFFD.
Result<std::string> fetch_ics(IcsProvider& provider);
// The cached text when it is younger than `max_age` on the monotonic clock, else a download that
// replaces it; a failed download leaves the cache as it was, and its failure is the answer until
// it is `max_age` old.
Result<std::string> fetch_ics_cached(IcsProvider& provider, std::chrono::nanoseconds max_age);
// The events of the local day `date` in the feed's text, sorted by start. At most
// kMaxDayEvents + 1 (bound_day_events), so a caller that keeps kMaxDayEvents sees that the day
// held more. The feed's rules share kMaxFeedSteps; the rules left out when they are spent are
// counted in one warning, and the rest of the feed is still read.
Result<std::vector<CalendarEvent>> ics_vevent(std::string_view text, LocalDate date);
// The calendar's own name (X-WR-CALNAME), when it has one, even an empty one.
std::optional<std::string> ics_calendar_name(std::string_view text);
// Whether a feed may be fetched from `url`: https (with a user name and password, if any), or
// plain http without them to a loopback host when `plain_loopback` (a feed on this machine, and
// the redirects of such a feed). The error names no part of the address.
Result<void> check_ics_address(std::string_view url, bool plain_loopback);
// The host of a feed's address in lower case, the only part of it fit to show; nothing when the
// address does not parse or has no host.
std::optional<std::string> ics_feed_host(std::string_view url);

// TEXT unescaping: "\n" and "\N" become a line feed, a backslash before any other character
// leaves that character, a final lone backslash stays.
std::optional<std::string> ics_unescape(std::optional<std::string_view> text);
// The address after a "mailto:" scheme (any case); any other text unchanged.
std::string ics_mailto(std::string_view text);

}  // namespace quorvel::calendar
