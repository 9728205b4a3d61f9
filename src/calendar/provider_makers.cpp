// The program's providers for the accounts: Google Calendar, Microsoft Graph and ICS feeds.

#include "calendar/accounts.h"
#include "calendar/google.h"
#include "calendar/graph.h"
#include "calendar/ics.h"

namespace quorvel::calendar {

const ProviderMakers& real_providers() {
  static const ProviderMakers makers = [] {
    ProviderMakers m;
    m.online = [](ProviderKind kind, AccessTokenSource token) -> std::shared_ptr<ProviderClient> {
      if (kind == ProviderKind::Google) return new_google_provider(std::move(token));
      return new_graph_provider(std::move(token));
    };
    m.online_label = [](ProviderClient& provider) -> Result<std::string> {
      if (provider.kind() == ProviderKind::Google) return google_primary_calendar(static_cast<GoogleProvider&>(provider));
      return graph_profile(static_cast<GraphProvider&>(provider));
    };
    m.ics = [](std::string url) -> std::shared_ptr<ProviderClient> { return new_ics_provider(std::move(url)); };
    m.fetch_ics = [](ProviderClient& provider) { return fetch_ics(static_cast<IcsProvider&>(provider)); };
    m.ics_events = ics_vevent;
    m.ics_name = ics_calendar_name;
    return m;
  }();
  return makers;
}

}  // namespace quorvel::calendar
