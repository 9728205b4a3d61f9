#include "app/pending_subsystems.h"

#include <algorithm>
#include <array>


namespace quorvel {

void restore_connections(calendar::CalendarEngine&, const Config&) {}

std::optional<json::Json> build_snapshot(const Config&, const json::Json&) { return json::Json::object(); }

}  // namespace quorvel
