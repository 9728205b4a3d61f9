#pragma once
// In-memory stand-ins for the desktop's pieces, for tests of the desktop services: a tray that
// keeps its menu as ids and texts, a shortcut host, a notifier that records what it was asked to
// post, and a startup task with a state the test sets.

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/notifier.h"
#include "platform/shortcut_host.h"
#include "platform/startup_task.h"
#include "platform/tray_host.h"

namespace quorvel::test {

class MemoryTray final : public platform::TrayHost {
 public:
  Result<void> install(std::vector<platform::TrayItem> menu, std::vector<platform::TrayItem> detached,
                       std::function<void(std::string_view)> on_menu, std::function<void()> on_activate) override {
    std::lock_guard lock(mutex_);
    for (const auto& item : menu) {
      menu_.push_back(item.kind == platform::TrayItem::Kind::Separator ? "-" : item.id);
      add(item);
    }
    for (const auto& item : detached) add(item);
    on_menu_ = std::move(on_menu);
    on_activate_ = std::move(on_activate);
    return {};
  }
  Result<void> set_text(std::string_view id, std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (!texts_.contains(std::string(id))) return failf("no entry {}", id);
    texts_[std::string(id)] = text;
    return {};
  }
  Result<void> set_enabled(std::string_view id, bool enabled) override {
    std::lock_guard lock(mutex_);
    if (!texts_.contains(std::string(id))) return failf("no entry {}", id);
    enabled_[std::string(id)] = enabled;
    return {};
  }
  Result<void> set_checked(std::string_view id, bool checked) override {
    std::lock_guard lock(mutex_);
    checked_[std::string(id)] = checked;
    return {};
  }
  std::optional<bool> checked(std::string_view id) const override {
    std::lock_guard lock(mutex_);
    auto it = checked_.find(std::string(id));
    if (it == checked_.end()) return std::nullopt;
    return it->second;
  }
  Result<void> remove(std::string_view id) override {
    std::lock_guard lock(mutex_);
    auto it = std::find(menu_.begin(), menu_.end(), id);
    if (it == menu_.end()) return failf("{} is not in the menu", id);
    menu_.erase(it);
    return {};
  }
  bool hosted() const override { return host; }
  Result<void> insert(std::string_view id, std::size_t position) override {
    std::lock_guard lock(mutex_);
    if (refuse_insert) return fail("the menu refused the entry");
    menu_.insert(menu_.begin() + static_cast<std::ptrdiff_t>(std::min(position, menu_.size())), std::string(id));
    return {};
  }

  // The menu's entries, as their texts ("-" for a separator); a disabled entry is marked "(off)".
  std::vector<std::string> shown() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& id : menu_) {
      if (id == "-") {
        out.push_back("-");
        continue;
      }
      std::string text = texts_.at(id);
      if (auto it = enabled_.find(id); it != enabled_.end() && !it->second) text += " (off)";
      out.push_back(text);
    }
    return out;
  }
  std::string text(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = texts_.find(id);
    return it == texts_.end() ? std::string() : it->second;
  }
  bool enabled(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = enabled_.find(id);
    return it == enabled_.end() || it->second;
  }
  // Chooses an entry as a click would.
  void choose(std::string_view id) {
    std::function<void(std::string_view)> on_menu;
    {
      std::lock_guard lock(mutex_);
      on_menu = on_menu_;
    }
    if (on_menu) on_menu(id);
  }
  bool installed() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(on_menu_);
  }

  bool refuse_insert = false;
  // Whether a tray host shows the icon.
  std::atomic<bool> host{true};

 private:
  void add(const platform::TrayItem& item) {
    if (!item.id.empty()) texts_[item.id] = item.text;
    if (item.kind == platform::TrayItem::Kind::Check) checked_[item.id] = item.checked;
    for (const auto& child : item.children) add(child);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> menu_;
  std::map<std::string, std::string> texts_;
  std::map<std::string, bool> enabled_;
  std::map<std::string, bool> checked_;
  std::function<void(std::string_view)> on_menu_;
  std::function<void()> on_activate_;
};

class FakeShortcuts final : public platform::ShortcutHost {
 public:
  Result<void> unregister_all() override {
    std::lock_guard lock(mutex_);
    registered_.reset();
    return {};
  }
  Result<void> register_shortcut(const platform::Accelerator&, std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (text == taken) return failf("{} is already taken by another program", text);
    registered_ = std::string(text);
    return {};
  }
  std::optional<std::string> registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }

  // An accelerator another program holds.
  std::string taken;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> registered_;
};

class RecordingNotifier final : public platform::Notifier {
 public:
  void notify(std::string title, std::string body, std::function<void(const Error&)> on_failure) override {
    std::lock_guard lock(mutex_);
    if (failing) {
      if (on_failure) on_failure(Error("org.freedesktop.DBus.Error.ServiceUnknown"));
      return;
    }
    posted_.push_back(title + " | " + body);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(posted_, {});
  }

  bool failing = false;

 private:
  std::mutex mutex_;
  std::vector<std::string> posted_;
};

class FakeStartupTask final : public platform::StartupTask {
 public:
  explicit FakeStartupTask(platform::StartupState state = platform::StartupState::Disabled) : state_(state) {}
  Result<platform::StartupState> state() override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  Result<platform::StartupState> request_enable() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("request_enable");
    state_ = enable_gives;
    return state_;
  }
  Result<void> disable() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("disable");
    state_ = platform::StartupState::Disabled;
    return {};
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  void set(platform::StartupState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }

  // What the system answers to a request to enable.
  platform::StartupState enable_gives = platform::StartupState::Enabled;

 private:
  std::mutex mutex_;
  platform::StartupState state_;
  std::vector<std::string> calls_;
};

}  // namespace quorvel::test
