#include "app/pending_subsystems.h"

#include <algorithm>
#include <array>


namespace quorvel {

void restore_connections(calendar::CalendarEngine&, const Config&) {}

}  // namespace quorvel
