#pragma once
// System-wide keyboard shortcuts. At most the shortcuts registered through the host are held; a
// press and a release of one reach the handler given when the host was made. Called on the UI
// thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/accelerator.h"

namespace quorvel::platform {

class ShortcutHost {
 public:
  virtual ~ShortcutHost() = default;
  virtual Result<void> unregister_all() = 0;
  // `text` is the accelerator as the user wrote it, for messages.
  virtual Result<void> register_shortcut(const Accelerator& accelerator, std::string_view text) = 0;
  // False where the desktop lets no program have global shortcuts at all (Wayland).
  virtual bool available() const { return true; }
};

// true: pressed, false: released.
using ShortcutHandler = std::function<void(bool pressed)>;

// A host where the desktop offers no global shortcuts: registering fails with `reason`.
std::shared_ptr<ShortcutHost> unavailable_shortcuts(std::string reason);

}  // namespace quorvel::platform
