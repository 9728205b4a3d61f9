#include "platform/shortcut_host.h"

namespace quorvel::platform {

namespace {

class UnavailableShortcuts final : public ShortcutHost {
 public:
  explicit UnavailableShortcuts(std::string reason) : reason_(std::move(reason)) {}
  Result<void> unregister_all() override { return {}; }
  Result<void> register_shortcut(const Accelerator&, std::string_view) override { return fail(reason_); }
  bool available() const override { return false; }

 private:
  std::string reason_;
};

}  // namespace

std::shared_ptr<ShortcutHost> unavailable_shortcuts(std::string reason) {
  return std::make_shared<UnavailableShortcuts>(std::move(reason));
}

}  // namespace quorvel::platform
