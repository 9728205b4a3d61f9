#pragma once
// Microsoft 365: the events of the account's calendar through Microsoft Graph.

#include <memory>
#include <string>

#include "calendar/provider.h"
#include "common/result.h"

namespace quorvel::calendar {

class GraphProvider;

// A provider that asks `token` for an access token before every request.
std::shared_ptr<GraphProvider> new_graph_provider(AccessTokenSource token);
// The account's mail address, else its user principal name: the account's label.
Result<std::string> graph_profile(GraphProvider& provider);

}  // namespace quorvel::calendar
