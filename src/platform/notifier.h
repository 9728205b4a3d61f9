#pragma once
// Desktop notifications through the session bus's org.freedesktop.Notifications server. Posting
// never blocks its caller: notifications are sent in order from a thread of their own, and a
// failure reaches `on_failure` there. A server that reads markup in bodies gets the body escaped,
// so text from outside (meeting titles) shows as written.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(std::string title, std::string body, std::function<void(const Error&)> on_failure) = 0;
};

// The text as notification-body markup shows it: &, <, >, " and ' as entities.
std::string escape_markup(std::string_view text);

// Posts as `app_name`, naming the program's desktop entry (without ".desktop") in the hints.
std::shared_ptr<Notifier> session_bus_notifier(std::string app_name, std::string desktop_entry);

}  // namespace quorvel::platform
