#pragma once
// The events the page receives, as the command families name them (see common/events.h).

#include "common/events.h"

namespace quorvel::commands {

namespace event = quorvel::event;
using quorvel::emit_or_warn;
using quorvel::event_names;

}  // namespace quorvel::commands
