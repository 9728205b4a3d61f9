#pragma once
// Calendar accounts: connecting a Google or Microsoft account (the OAuth flow) or an ICS feed,
// restoring the connections at start-up from the credential store, and listing their state.
//
// An account is three things: its entry in the settings (label, enabled), its credential entry
// (refresh token or feed address) and the provider the engine holds ("connected"). A failed
// connect changes none of them. Connects block (the browser, the network); they run on workers,
// several at once. list_accounts is called with the settings lock held and takes the engine's
// providers lock inside it.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calendar/engine.h"
#include "calendar/oauth_flow.h"
#include "calendar/records.h"
#include "settings/config.h"

namespace quorvel::calendar {

// How accounts make their providers: the Google, Microsoft Graph and ICS providers, or what a
// test puts in their place.
struct ProviderMakers {
  // A Google or Microsoft provider taking its access tokens from `token`.
  std::function<std::shared_ptr<ProviderClient>(ProviderKind kind, AccessTokenSource token)> online;
  // The account label the service gives (primary calendar id, mail address).
  std::function<Result<std::string>(ProviderClient& provider)> online_label;
  std::function<std::shared_ptr<ProviderClient>(std::string url)> ics;
  // The feed downloaded once, past any cache.
  std::function<Result<std::string>(ProviderClient& provider)> fetch_ics;
  std::function<Result<std::vector<CalendarEvent>>(std::string_view text, LocalDate date)> ics_events;
  std::function<std::optional<std::string>(std::string_view text)> ics_name;
};
// The program's own providers.
const ProviderMakers& real_providers();

// Account labels are names the services and feeds choose (a calendar's name may be megabytes);
// they are cut to this many bytes before they reach the settings.
inline constexpr std::size_t kMaxLabelBytes = 200;

// A new Google or Microsoft provider with an empty token cache over the settings of its kind.
std::shared_ptr<ProviderClient> new_online_provider(const ProviderMakers& makers, ProviderKind kind);

// Runs the OAuth flow for google or microsoft, then makes the provider, reads its label ("Google
// Calendar" or "Microsoft 365" when it cannot be read) and hands it to the engine. apple and ics
// fail at once.
Result<std::string> connect_provider(CalendarEngine& engine, ProviderKind kind, const UrlOpener& open_url,
                                     const std::atomic<bool>& cancel, const ProviderMakers& makers = real_providers());

// The feed address to connect: trimmed, webcal:// turned into https://; anything but those two
// schemes (byte for byte), and an address holding a blank or a control character, is refused.
Result<std::string> check_ics_link(std::string_view text);

// Downloads and reads the feed once, stores its address, hands the provider to the engine and
// answers the label: the feed's calendar name, else the address's host, else "ICS".
Result<std::string> connect_ics(CalendarEngine& engine, const std::string& address, LocalDate today,
                                const ProviderMakers& makers = real_providers());

// For each account in order, whatever its flag: the provider of its kind when a credential is
// stored. No network request; a failing credential store is a warning for that account only.
void restore_connections(CalendarEngine& engine, const std::vector<CalendarAccount>& accounts,
                         const ProviderMakers& makers = real_providers());

// google, microsoft, ics, in this order: connected, and the first settings account's label and flag.
std::vector<AccountStatus> list_accounts(const std::vector<CalendarAccount>& accounts, const CalendarEngine& engine);

// The credential entry of a kind; nothing for apple.
std::optional<std::string_view> credential_account(ProviderKind kind);

}  // namespace quorvel::calendar
