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
#include "common/files.h"
#include "common/log.h"

namespace quorvel::calendar {
namespace {

using namespace std::chrono;

constexpr std::string_view kTarget = "quorvel_lib::calendar::ics";
constexpr seconds kIcsTimeout{20};

// ---- addresses -------------------------------------------------------------------------------

// The program's rule for addresses that carry a secret; an https feed also never redirects to
// plain http, not even on this machine.
Result<void> check_parsed(const UrlParts& url, bool plain_loopback) {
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

// DTEND − DTSTART, or a day for a date and nothing for a time when DTEND is missing or unreadable.
Nanos duration_of(const IcsComponent& event, const IcsTime& start) {
  if (const IcsProperty* end = event.property("DTEND")) {
    if (auto read = ics_datetime(*end, end->value.value_or(""))) return read->at.instant - start.at.instant;
  }
  return start.all_day ? Nanos{hours{24}} : Nanos{0};
}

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

void add_master(const IcsComponent& master, std::string_view uid, const std::vector<const IcsComponent*>* overrides,
                const DayWindow& window, std::vector<CalendarEvent>& out) {
  const IcsProperty* dtstart = master.property("DTSTART");
  if (dtstart == nullptr) {
    log::warn(kTarget, "ICS event {} has no DTSTART; skipping", uid);
    return;
  }
  auto start = ics_datetime(*dtstart, dtstart->value.value_or(""));
  if (!start) {
    log::warn(kTarget, "ICS event {}: bad DTSTART: {}", uid, start.error().message());
    return;
  }
  const Nanos duration = duration_of(master, *start);
  if (!master.value("RRULE")) {
    const DateTime end = start->at + duration;
    if (overlaps(start->at, end, window)) out.push_back(event_fields(master, std::string(uid), start->at, end, start->all_day));
    return;
  }
  const std::vector<std::int64_t> suppressed = overrides ? override_instants(*overrides) : std::vector<std::int64_t>{};
  auto occurrences = ics_recurrence_starts(master, *start, window.start.instant - duration, window.end.instant);
  if (!occurrences) {
    log::warn(kTarget, "ICS event {}: bad recurrence rule: {}", uid, occurrences.error().message());
    return;
  }
  if (occurrences->capped) log::warn(kTarget, "ICS event {}: occurrence expansion hit the {} cap", uid, kMaxIcsOccurrences);
  for (const DateTime& at : occurrences->starts) {
    const DateTime end = at + duration;
    if (!overlaps(at, end, window)) continue;
    if (std::binary_search(suppressed.begin(), suppressed.end(), floor<seconds>(at.instant).time_since_epoch().count())) {
      continue;
    }
    out.push_back(event_fields(master, occurrence_id(uid, at.instant), at, end, start->all_day));
  }
}

void add_override(const IcsComponent& event, std::string_view uid, const DayWindow& window,
                  std::vector<CalendarEvent>& out) {
  const IcsProperty* dtstart = event.property("DTSTART");
  if (dtstart == nullptr) return;
  const IcsProperty* rid = event.property("RECURRENCE-ID");
  auto replaced = ics_datetime(*rid, rid->value.value_or(""));
  auto start = ics_datetime(*dtstart, dtstart->value.value_or(""));
  if (!replaced || !start) {
    log::warn(kTarget, "ICS event {}: unparseable override; skipping", uid);
    return;
  }
  const DateTime end = start->at + duration_of(event, *start);
  if (!overlaps(start->at, end, window)) return;
  out.push_back(event_fields(event, occurrence_id(uid, replaced->at.instant), start->at, end, start->all_day));
}

}  // namespace

// ---- provider and download -------------------------------------------------------------------

IcsProvider::IcsProvider(std::string url, const Clock& clock)
    : url_(std::move(url)), client_(HttpClient::Options{kIcsTimeout, "quorvel/0.9.0"}), clock_(clock) {}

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
  if (auto ok = check_parsed(*url, true); !ok) return refused(ok.error());

  const auto deadline = steady_clock::now() + kIcsTimeout;
  for (int redirects = 0;; ++redirects) {
    HttpRequest request;
    request.url = url->url;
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
      auto next = resolve_url(url->url, *response->header("location"));
      if (!next) return refused(Error("a redirect names an address that is not a valid URL"));
      url = std::move(next);
      if (auto ok = check_parsed(*url, local); !ok) return refused(ok.error().context("a redirect is refused"));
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
  TRY(auto text, fetch_ics(provider));
  provider.cache_.emplace(provider.clock_.monotonic(), text);
  return text;
}

// ---- reading the feed ------------------------------------------------------------------------

Result<std::vector<CalendarEvent>> ics_vevent(std::string_view text, LocalDate date) {
  TRY(auto document, parse_ics(text));
  TRY(auto window, day_window_utc(date));

  std::vector<std::pair<const IcsComponent*, std::string_view>> masters;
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
      masters.emplace_back(&component, *uid);
    }
  }

  std::vector<CalendarEvent> events;
  for (const auto& [master, uid] : masters) {
    auto found = overrides.find(uid);
    add_master(*master, uid, found == overrides.end() ? nullptr : &found->second, window, events);
  }
  for (std::string_view uid : override_uids) {
    for (const IcsComponent* o : overrides[uid]) add_override(*o, uid, window, events);
  }
  sort_by_start(events);
  return events;
}

std::optional<std::string> ics_calendar_name(std::string_view text) {
  auto document = parse_ics(text);
  if (!document) return std::nullopt;
  return ics_unescape(document->calendar.value("X-WR-CALNAME"));
}

Result<void> check_ics_address(std::string_view url, bool plain_loopback) {
  TRY(auto parsed, parse_address(url));
  return check_parsed(parsed, plain_loopback);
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
