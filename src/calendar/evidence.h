#pragma once
// Meeting evidence: whether an event's data shows a real meeting, a block of reserved time, or
// neither. Pure; never fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/records.h"

namespace quorvel::calendar {

// `participants` are addresses in provider order; absent means the provider knows nothing of them
// (not the same as an empty list). `text` is the event's descriptive text and links.
Evidence meeting_link_evidence(const std::optional<std::vector<std::string>>& participants, std::string_view text,
                               std::string_view title);

// Lower case with the diacritics of the folding table taken off, trimmed.
std::string fold_title(std::string_view title);

}  // namespace quorvel::calendar
