#include "calendar/accounts.h"

#include <algorithm>

#include "calendar/ics.h"
#include "calendar/keychain.h"
#include "calendar/oauth.h"
#include "common/log.h"
#include "common/unicode_text.h"

namespace quorvel::calendar {

namespace {

constexpr std::string_view kTarget = "quorvel_lib::calendar::connect";

OAuthProvider oauth_settings(ProviderKind kind) {
  return kind == ProviderKind::Google ? google_oauth() : microsoft_oauth();
}

}  // namespace

std::optional<std::string_view> credential_account(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::Google: return kGoogleAccount;
    case ProviderKind::Microsoft: return kMicrosoftAccount;
    case ProviderKind::Ics: return kIcsAccount;
    case ProviderKind::Apple: break;
  }
  return std::nullopt;
}

std::shared_ptr<ProviderClient> new_online_provider(const ProviderMakers& makers, ProviderKind kind) {
  auto cache = std::make_shared<AccessTokenCache>();
  // The settings are read when the provider is made, so they hold for its whole life.
  AccessTokenSource token = [cache, settings = oauth_settings(kind)] { return access_token(*cache, settings); };
  return makers.online(kind, std::move(token));
}

Result<std::string> connect_provider(CalendarEngine& engine, ProviderKind kind, const UrlOpener& open_url,
                                     const std::atomic<bool>& cancel, const ProviderMakers& makers) {
  if (kind == ProviderKind::Apple) return fail("Apple Calendar is only available on macOS");
  if (kind == ProviderKind::Ics) return fail("ICS connects via calendar_connect_ics");
  TRY_VOID(oauth_connect(oauth_settings(kind), open_url, cancel));
  auto provider = new_online_provider(makers, kind);
  auto label = makers.online_label(*provider);
  std::string text = label ? std::string(utf8_prefix(*label, kMaxLabelBytes))
                           : std::string(kind == ProviderKind::Google ? "Google Calendar" : "Microsoft 365");
  engine.add_provider(std::move(provider));
  return text;
}

Result<std::string> check_ics_link(std::string_view text) {
  const std::string_view link = trim_white_space(text);
  if (!link.starts_with("webcal://") && !link.starts_with("https://")) {
    return fail("the calendar link must start with https:// or webcal://");
  }
  // The address is kept and sent as it is: a NUL would cut it short, a line feed or a blank would
  // make it another address than the one the user saw.
  if (std::any_of(link.begin(), link.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; })) {
    return fail("the calendar link cannot contain spaces or control characters");
  }
  if (link.starts_with("webcal://")) return "https://" + std::string(link.substr(9));
  return std::string(link);
}

Result<std::string> connect_ics(CalendarEngine& engine, const std::string& address, LocalDate today,
                                const ProviderMakers& makers) {
  auto provider = makers.ics(address);
  TRY(std::string text, makers.fetch_ics(*provider));
  TRY_VOID(makers.ics_events(text, today));
  std::string label = "ICS";
  if (auto name = makers.ics_name(text)) {
    label = std::move(*name);
  } else if (auto host = ics_feed_host(address)) {
    label = std::move(*host);
  }
  TRY_VOID(keychain_store(kIcsAccount, address));
  engine.add_provider(std::move(provider));
  return std::string(utf8_prefix(label, kMaxLabelBytes));
}

void restore_connections(CalendarEngine& engine, const std::vector<CalendarAccount>& accounts,
                         const ProviderMakers& makers) {
  for (const auto& account : accounts) {
    auto kind = parse_provider_kind(account.provider);
    if (!kind || *kind == ProviderKind::Apple) continue;
    auto stored = keychain_read(*credential_account(*kind));
    if (!stored) {
      const char* what = *kind == ProviderKind::Google      ? "google token"
                         : *kind == ProviderKind::Microsoft ? "microsoft token"
                                                            : "ics url";
      log::warn(kTarget, "{} restore failed: {}", what, stored.error().message());
      continue;
    }
    if (!*stored) continue;
    if (*kind == ProviderKind::Ics) {
      engine.add_provider(makers.ics(std::move(**stored)));
    } else {
      engine.add_provider(new_online_provider(makers, *kind));
    }
  }
}

std::vector<AccountStatus> list_accounts(const std::vector<CalendarAccount>& accounts, const CalendarEngine& engine) {
  std::vector<AccountStatus> list;
  for (ProviderKind kind : {ProviderKind::Google, ProviderKind::Microsoft, ProviderKind::Ics}) {
    AccountStatus status;
    status.provider = kind;
    status.connected = engine.has_provider(kind);
    const bool oauth = kind == ProviderKind::Google || kind == ProviderKind::Microsoft;
    if (oauth && (kind == ProviderKind::Google ? google_oauth() : microsoft_oauth()).client_id.empty()) {
      status.unavailable = "no_client";
    }
    status.truncated = engine.events_cut(kind);
    for (const auto& account : accounts) {
      if (account.provider != provider_name(kind)) continue;
      status.label = account.label;
      status.enabled = account.enabled;
      break;
    }
    list.push_back(std::move(status));
  }
  return list;
}

}  // namespace quorvel::calendar
