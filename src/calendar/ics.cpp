#include "calendar/ics.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "calendar/evidence.h"
#include "calendar/ics_reader.h"
#include "calendar/ics_recurrence.h"
#include "calendar/ics_time.h"
#include "common/digest.h"
#include "common/env.h"
#include "common/files.h"
#include "common/log.h"

namespace quorvel::calendar {
namespace {

using namespace std::chrono;

constexpr std::string_view kIcsLog = "quorvel_lib::calendar::ics";
constexpr seconds kIcsTimeout{20};

// ---- addresses -------------------------------------------------------------------------------

// The program's rule for addresses that carry a secret, except that the feed's own https address
// may carry a user name and password (`credentials`), which then go to its host only; an https
// feed also never redirects to plain http, not even on this machine.
Result<void> check_parsed(const UrlParts& url, bool plain_loopback, bool credentials) {
  if (url.credentials) {
    if (!credentials) return fail("the address carries a user name or password");
    if (url.scheme != "https") return fail("the address carries a user name or password and does not use https");
    if (url.host.empty()) return fail("the address has no host");
    return {};
  }
  TRY_VOID(check_service_address(url));
  if (url.scheme != "https" && !plain_loopback) return fail("the address does not use https");
  return {};
}

Result<UrlParts> parse_address(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return fail("the address is not a valid URL");
  return url;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---- the day's events ------------------------------------------------------------------------

std::string occurrence_id(std::string_view uid, SysTime instant) {
  return fmt::format("{}/{}", uid, format_rfc3339(to_system_local(instant), ZeroOffset::Numeric));
}

// DTEND − DTSTART; without DTEND the DURATION; else (or when neither reads) a day for a date and
// nothing for a time.
Nanos duration_of(const IcsComponent& event, const IcsTime& start) {
  if (const IcsProperty* end = event.property("DTEND")) {
    if (auto read = ics_datetime(*end, end->value.value_or(""))) return ics_span(start, *read);
  } else if (const IcsProperty* duration = event.property("DURATION")) {
    if (auto read = ics_duration(start, duration->value.value_or(""))) return *read;
  }
  return start.all_day ? Nanos{hours{24}} : Nanos{0};
}

// The end of an event that starts at `start`, at the offset in force when it ends.
DateTime end_of(const DateTime& start, Nanos duration) { return to_system_local(ics_shift(start.instant, duration)); }

bool overlaps(const DateTime& start, const DateTime& end, const DayWindow& window) {
  return start < window.end && end > window.start;
}

bool passed_over(const IcsProperty& attendee) {
  if (!attendee.value) return true;
  auto cutype = attendee.param_value("CUTYPE");
  if (!cutype) return false;
  const std::string kind = [&] {
    std::string s(*cutype);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
  }();
  return kind == "ROOM" || kind == "RESOURCE";
}

CalendarEvent event_fields(const IcsComponent& event, std::string id, const DateTime& start, const DateTime& end,
                           bool all_day) {
  CalendarEvent out;
  out.provider = ProviderKind::Ics;
  out.id = std::move(id);
  out.title = ics_unescape(event.value("SUMMARY")).value_or("");
  out.start = start;
  out.end = end;
  out.all_day = all_day;
  out.declined = false;
  const auto status = event.value("STATUS");
  out.cancelled = status && ascii_iequal(*status, "CANCELLED");

  std::optional<std::vector<std::string>> participants;
  if (event.property("ATTENDEE") != nullptr) {
    participants.emplace();
    if (auto organizer = event.value("ORGANIZER")) participants->push_back(ics_mailto(*organizer));
    for (const auto& p : event.properties) {
      if (ascii_iequal(p.name, "ATTENDEE") && !passed_over(p)) participants->push_back(ics_mailto(*p.value));
    }
  }
  std::string text;
  for (std::string_view name : {"DESCRIPTION", "LOCATION", "URL", "CONFERENCE", "X-MICROSOFT-SKYPETEAMSMEETINGURL",
                                "X-GOOGLE-CONFERENCE"}) {
    if (auto value = event.value(name)) {
      if (!text.empty()) text += ' ';
      text += *value;
    }
  }
  out.evidence = meeting_link_evidence(participants, text, out.title);
  return out;
}

// Whole seconds of the occurrences a UID's overrides replace; unreadable ones replace none.
std::vector<std::int64_t> override_instants(const std::vector<const IcsComponent*>& overrides) {
  std::vector<std::int64_t> out;
  for (const IcsComponent* o : overrides) {
    const IcsProperty* rid = o->property("RECURRENCE-ID");
    if (auto read = ics_datetime(*rid, rid->value.value_or(""))) {
      out.push_back(floor<seconds>(read->at.instant).time_since_epoch().count());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One day of one feed being put together. Events are held to a little over a day's share as they
// come (kMaxDayEvents + 1, so the engine can tell the day held more), and the feed's rules share
// one allowance of steps: each rule first gets a small one, and the rules that need more are
// expanded after all others, from what is left.
struct Day {
  const DayWindow& window;
  std::vector<CalendarEvent> events;
  std::uint64_t steps = kMaxFeedSteps;
  std::vector<const IcsComponent*> deferred;  // rules that needed more than their first allowance
  std::size_t starved = 0;                    // rules left out when the allowance ran out
  std::size_t warnings = 0;

  void add(CalendarEvent e) {
    events.push_back(std::move(e));
    if (events.size() >= 4 * (kMaxDayEvents + 1)) bound_day_events(events, window.start, kMaxDayEvents + 1);
  }
  // A warning about one event. A feed read every minute must not fill the log with thousands of
  // them: past kMaxEventWarnings they are only counted.
  template <typename... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) {
    if (warnings++ < kMaxEventWarnings) log::warn(kIcsLog, f, std::forward<Args>(args)...);
  }
};

struct Master {
  const IcsComponent* component;
  std::string_view uid;
  const std::vector<const IcsComponent*>* overrides;
};

// `first_pass`: the rule gets the small allowance and is deferred when it needs more.
void add_master(const Master& m, Day& day, bool first_pass) {
  const IcsComponent& master = *m.component;
  const IcsProperty* dtstart = master.property("DTSTART");
  if (dtstart == nullptr) {
    day.warn("ICS event {} has no DTSTART; skipping", m.uid);
    return;
  }
  auto start = ics_datetime(*dtstart, dtstart->value.value_or(""));
  if (!start) {
    day.warn("ICS event {}: bad DTSTART: {}", m.uid, start.error().message());
    return;
  }
  const Nanos duration = duration_of(master, *start);
  if (!master.value("RRULE")) {
    const DateTime end = end_of(start->at, duration);
    if (overlaps(start->at, end, day.window)) {
      day.add(event_fields(master, std::string(m.uid), start->at, end, start->all_day));
    }
    return;
  }
  if (day.steps == 0) {
    ++day.starved;
    return;
  }
  std::uint64_t allowed = std::min(day.steps, first_pass ? kFirstRuleSteps : kMaxRuleSteps);
  const std::uint64_t given = allowed;
  auto occurrences = ics_recurrence_starts(master, *start, ics_shift(day.window.start.instant, -duration),
                                           day.window.end.instant, allowed);
  day.steps -= given - allowed;
  if (!occurrences) {
    if (allowed == 0 && first_pass && given < kMaxRuleSteps) {
      day.deferred.push_back(m.component);
    } else if (allowed == 0 && given < kMaxRuleSteps) {
      ++day.starved;
    } else {
      day.warn("ICS event {}: bad recurrence rule: {}", m.uid, occurrences.error().message());
    }
    return;
  }
  if (occurrences->capped) day.warn("ICS event {}: occurrence expansion hit the {} cap", m.uid, kMaxIcsOccurrences);
  const std::vector<std::int64_t> suppressed =
      m.overrides ? override_instants(*m.overrides) : std::vector<std::int64_t>{};
  // Occurrences differ only in their id and times: the fields are read once.
  std::optional<CalendarEvent> fields;
  for (const DateTime& at : occurrences->starts) {
    const DateTime end = end_of(at, duration);
    if (!overlaps(at, end, day.window)) continue;
    if (std::binary_search(suppressed.begin(), suppressed.end(), floor<seconds>(at.instant).time_since_epoch().count())) {
      continue;
    }
    if (!fields) fields = event_fields(master, std::string(), at, end, start->all_day);
    CalendarEvent e = *fields;
    e.id = occurrence_id(m.uid, at.instant);
    e.start = at;
    e.end = end;
    day.add(std::move(e));
  }
}

void add_override(const IcsComponent& event, std::string_view uid, Day& day) {
  const IcsProperty* dtstart = event.property("DTSTART");
  if (dtstart == nullptr) return;
  const IcsProperty* rid = event.property("RECURRENCE-ID");
  auto replaced = ics_datetime(*rid, rid->value.value_or(""));
  auto start = ics_datetime(*dtstart, dtstart->value.value_or(""));
  if (!replaced || !start) {
    day.warn("ICS event {}: unparseable override; skipping", uid);
    return;
  }
  const DateTime end = end_of(start->at, duration_of(event, *start));
  if (!overlaps(start->at, end, day.window)) return;
  day.add(event_fields(event, occurrence_id(uid, replaced->at.instant), start->at, end, start->all_day));
}

}  // namespace

// ---- provider and download -------------------------------------------------------------------

std::chrono::milliseconds ics_timeout() {
  auto ms = env_whole_number("QUORVEL_ICS_TIMEOUT_MS", 86'400'000, kIcsLog);
  return ms ? milliseconds(*ms) : duration_cast<milliseconds>(kIcsTimeout);
}

IcsProvider::IcsProvider(std::string url, const Clock& clock)
    : url_(std::move(url)), timeout_(ics_timeout()), client_(HttpClient::Options{timeout_, "quorvel/0.9.0"}), clock_(clock) {}

Result<std::vector<CalendarEvent>> IcsProvider::fetch_events(LocalDate date) {
  TRY(auto text, fetch_ics_cached(*this, kIcsCacheAge));
  return ics_vevent(text, date);
}

std::shared_ptr<IcsProvider> new_ics_provider(std::string url) { return new_ics_provider(std::move(url), system_clock()); }
std::shared_ptr<IcsProvider> new_ics_provider(std::string url, const Clock& clock) {
  return std::make_shared<IcsProvider>(std::move(url), clock);
}

Result<std::string> fetch_ics(IcsProvider& provider) {
  auto refused = [](Error cause) { return fail(Error("fetch ICS feed", std::move(cause))); };
  auto url = parse_address(provider.url_);
  if (!url) return refused(url.error());
  const bool local = url->scheme == "http";
  if (auto ok = check_parsed(*url, true, true); !ok) return refused(ok.error());
  // A user name and password go as Basic authentication, and only to the feed's own host.
  const std::string host = url->host;
  std::optional<std::string> authorization;
  if (url->credentials) {
    authorization = "Basic " + base64_encode(url->user.value_or("") + ":" + url->password.value_or(""));
  }

  const auto deadline = steady_clock::now() + provider.timeout_;
  for (int redirects = 0;; ++redirects) {
    HttpRequest request;
    request.url = url->url_without_credentials;
    if (authorization && url->host == host && url->scheme == "https") request.headers.emplace_back("Authorization", *authorization);
    request.follow_redirects = false;
    request.timeout = std::max(milliseconds{1}, duration_cast<milliseconds>(deadline - steady_clock::now()));
    std::string body;
    bool too_large = false;
    request.on_head = [&](long, const HttpHeaders& headers) {
      for (const auto& [name, value] : headers) {
        if (name == "content-length" && std::strtoull(value.c_str(), nullptr, 10) > kMaxIcsBody) too_large = true;
      }
      return !too_large;
    };
    request.on_data = [&](std::string_view chunk) {
      if (body.size() + chunk.size() > kMaxIcsBody) {
        too_large = true;
        return false;
      }
      body.append(chunk);
      return true;
    };
    auto response = provider.client_.send(request);
    if (too_large) {
      return fail(Error("read ICS feed body", Error(fmt::format("the feed is larger than {} MiB", kMaxIcsBody >> 20))));
    }
    if (!response) {
      // A transfer that broke off after its head is a body that could not be read.
      return fail(Error(body.empty() ? "fetch ICS feed" : "read ICS feed body", response.error()));
    }
    if (is_redirect(response->status) && response->header("location")) {
      if (redirects == kMaxIcsRedirects) return refused(Error(fmt::format("more than {} redirects", kMaxIcsRedirects)));
      auto next = resolve_url(url->url_without_credentials, *response->header("location"));
      if (!next) return refused(Error("a redirect names an address that is not a valid URL"));
      url = std::move(next);
      if (auto ok = check_parsed(*url, local, false); !ok) return refused(ok.error().context("a redirect is refused"));
      continue;
    }
    if (response->status >= 400 && response->status <= 599) return refused(http_status_error(response->status));
    return lossy_utf8(body);
  }
}

Result<std::string> fetch_ics_cached(IcsProvider& provider, std::chrono::nanoseconds max_age) {
  std::lock_guard lock(provider.cache_mutex_);
  const auto now = provider.clock_.monotonic();
  if (provider.cache_ && now - provider.cache_->first < max_age) return provider.cache_->second;
  if (provider.failure_ && now - provider.failure_->first < max_age) return fail(provider.failure_->second);
  auto text = fetch_ics(provider);
  if (!text) {
    provider.failure_.emplace(provider.clock_.monotonic(), text.error());
    return text;
  }
  provider.failure_.reset();
  provider.cache_.emplace(provider.clock_.monotonic(), *text);
  return text;
}

// ---- reading the feed ------------------------------------------------------------------------

Result<std::vector<CalendarEvent>> ics_vevent(std::string_view text, LocalDate date) {
  TRY(auto document, parse_ics(text));
  TRY(auto window, day_window_utc(date));

  std::vector<Master> masters;
  std::vector<std::string_view> override_uids;  // in order of first appearance
  std::map<std::string_view, std::vector<const IcsComponent*>> overrides;
  for (const auto& component : document.calendar.children) {
    if (!ascii_iequal(component.name, "VEVENT")) continue;
    auto uid = component.value("UID");
    if (!uid) continue;
    if (component.property("RECURRENCE-ID") != nullptr) {
      auto& list = overrides[*uid];
      if (list.empty()) override_uids.push_back(*uid);
      list.push_back(&component);
    } else {
      masters.push_back(Master{&component, *uid, nullptr});
    }
  }
  for (auto& m : masters) {
    if (auto found = overrides.find(m.uid); found != overrides.end()) m.overrides = &found->second;
  }

  Day day{window};
  for (const auto& m : masters) add_master(m, day, true);
  if (!day.deferred.empty()) {
    std::size_t next = 0;
    for (const auto& m : masters) {
      if (next < day.deferred.size() && m.component == day.deferred[next]) {
        ++next;
        add_master(m, day, false);
      }
    }
  }
  if (day.starved > 0) {
    log::warn(kIcsLog, "ICS feed: {} recurring events left out of {}: its rules took more than {} steps", day.starved,
              format_date(date), kMaxFeedSteps);
  }
  for (std::string_view uid : override_uids) {
    for (const IcsComponent* o : overrides[uid]) add_override(*o, uid, day);
  }
  if (day.warnings > kMaxEventWarnings) {
    log::warn(kIcsLog, "ICS feed: {} more warnings about its events on {} left out", day.warnings - kMaxEventWarnings,
              format_date(date));
  }
  bound_day_events(day.events, window.start, kMaxDayEvents + 1);
  sort_by_start(day.events);
  return std::move(day.events);
}

std::optional<std::string> ics_calendar_name(std::string_view text) {
  auto document = parse_ics(text);
  if (!document) return std::nullopt;
  return ics_unescape(document->calendar.value("X-WR-CALNAME"));
}

Result<void> check_ics_address(std::string_view url, bool plain_loopback) {
  TRY(auto parsed, parse_address(url));
  return check_parsed(parsed, plain_loopback, true);
}

std::optional<std::string> ics_feed_host(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  return std::move(parsed->host);
}

std::optional<std::string> ics_unescape(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string out;
  out.reserve(text->size());
  for (std::size_t i = 0; i < text->size(); ++i) {
    const char c = (*text)[i];
    if (c != '\\' || i + 1 == text->size()) {
      out += c;
      continue;
    }
    const char next = (*text)[++i];
    out += next == 'n' || next == 'N' ? '\n' : next;
  }
  return out;
}

std::string ics_mailto(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && ascii_iequal(text.substr(0, colon), "mailto")) {
    return std::string(text.substr(colon + 1));
  }
  return std::string(text);
}

}  // namespace quorvel::calendar
