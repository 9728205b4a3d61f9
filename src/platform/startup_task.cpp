#include "platform/startup_task.h"

#include <cctype>

#include "common/files.h"
#include "platform/desktop_entry.h"

namespace quorvel::platform {

namespace {

bool is_false(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string lower;
  for (char c : *value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "false";
}

bool is_true(const std::optional<std::string>& value) { return value && *value == "true"; }

class XdgAutostart final : public StartupTask {
 public:
  XdgAutostart(std::filesystem::path file, std::string text) : file_(std::move(file)), text_(std::move(text)) {}

  Result<StartupState> state() override {
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) {
      if (ec) return failf("cannot read {}: {}", file_.string(), ec.message());
      return StartupState::Disabled;
    }
    TRY(std::string text, read_file(file_));
    // What the desktop's startup-applications settings write when the user switches it off.
    if (is_true(desktop_entry_value(text, "Hidden")) ||
        is_false(desktop_entry_value(text, "X-GNOME-Autostart-enabled"))) {
      return StartupState::DisabledByUser;
    }
    return StartupState::Enabled;
  }

  Result<StartupState> request_enable() override {
    TRY_VOID(create_dirs(file_.parent_path()));
    TRY_VOID(write_file_atomic(file_, text_, {.mode = 0644}));
    return state();
  }

  Result<void> disable() override {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
    if (ec) return failf("cannot remove {}: {}", file_.string(), ec.message());
    return {};
  }

 private:
  std::filesystem::path file_;
  std::string text_;
};

}  // namespace

std::shared_ptr<StartupTask> xdg_autostart(std::filesystem::path file, std::string entry_text) {
  return std::make_shared<XdgAutostart>(std::move(file), std::move(entry_text));
}

}  // namespace quorvel::platform
