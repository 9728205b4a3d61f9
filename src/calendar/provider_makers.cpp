// The program's providers for the accounts. A provider whose code is not part of this build
// answers every request with an error that says so.

#include "calendar/accounts.h"
#include "calendar/google.h"
#include "calendar/graph.h"
#include "calendar/ics.h"

namespace quorvel::calendar {

namespace {

class MissingProvider final : public ProviderClient {
 public:
  MissingProvider(ProviderKind kind, std::string why) : kind_(kind), why_(std::move(why)) {}
  ProviderKind kind() const override { return kind_; }
  Result<std::vector<CalendarEvent>> fetch_events(LocalDate) override { return fail(why_); }
  const std::string& why() const { return why_; }

 private:
  ProviderKind kind_;
  std::string why_;
};

Result<std::string> missing(ProviderClient& provider) {
  return fail(static_cast<MissingProvider&>(provider).why());
}

}  // namespace

const ProviderMakers& real_providers() {
  static const ProviderMakers makers = [] {
    ProviderMakers m;
    m.online = [](ProviderKind kind, AccessTokenSource) -> std::shared_ptr<ProviderClient> {
      return std::make_shared<MissingProvider>(kind, fmt::format("the {} calendar is not part of this build",
                                                                 provider_name(kind)));
    };
    m.online_label = missing;
    m.ics = [](std::string) -> std::shared_ptr<ProviderClient> {
      return std::make_shared<MissingProvider>(ProviderKind::Ics, "ICS feeds are not part of this build");
    };
    m.fetch_ics = missing;
    m.ics_events = [](std::string_view, LocalDate) -> Result<std::vector<CalendarEvent>> {
      return fail("ICS feeds are not part of this build");
    };
    m.ics_name = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return m;
  }();
  return makers;
}

}  // namespace quorvel::calendar
