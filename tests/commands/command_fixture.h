#pragma once
// In-process command tests: the dispatch in a running headless shell over an AppState whose
// neighbours are fakes that write each effect into one ordered list.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "commands/commands.h"
#include "platform/headless_shell.h"
#include "support/desktop_fakes.h"
#include "support/temp_dir.h"
#include "calendar/calendar_fakes.h"

namespace quorvel::test {

// One ordered log of what the fakes were asked to do.
class Effects {
 public:
  void add(std::string effect) {
    std::lock_guard lock(mutex_);
    list_.push_back(std::move(effect));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(list_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> list_;
};

class FakeUsage final : public usage::Usage {
 public:
  explicit FakeUsage(Effects& effects, bool sharing) : effects_(effects), sharing_(sharing) {}
  bool sharing() const override { return sharing_; }
  void set_sharing(bool on) override {
    effects_.add(fmt::format("usage.set_sharing({})", on));
    sharing_ = on;
  }
  void record_event(usage::Event event) override {
    effects_.add("usage.record " + json::compact(usage::to_json(event)));
  }
  void bump_counter(std::string_view counter) override { effects_.add(fmt::format("usage.bump({})", counter)); }

 private:
  Effects& effects_;
  std::atomic<bool> sharing_;
};

// An engine whose thread never starts, with its settings updates recorded.
class FakeGitSync final : public git::GitSyncEngine {
 public:
  FakeGitSync(Effects& effects, std::shared_ptr<Store> store) : GitSyncEngine(std::move(store), {}), effects_(effects) {}
  void update_settings(GitSettings settings) override {
    effects_.add(fmt::format("git.update_settings(commit_day_end={})", settings.commit_day_end));
  }

 private:
  Effects& effects_;
};

// The desktop services over in-memory pieces, with the operations set_config calls recorded.
class FakeDesktop final : public DesktopServices {
 public:
  FakeDesktop(Effects& effects, DesktopPlatform platform) : DesktopServices(std::move(platform)), effects_(effects) {}
  void set_ui_language(std::string_view code) override { effects_.add(fmt::format("desktop.set_ui_language({})", code)); }
  void refresh_tray_menu() override { effects_.add("desktop.refresh_tray_menu"); }
  void apply_dock_icon_visibility(bool hide) override {
    effects_.add(fmt::format("desktop.apply_dock_icon_visibility({})", hide));
  }
  void apply_appearance(Appearance a) override {
    effects_.add(fmt::format("desktop.apply_appearance({})", appearance_name(a)));
  }
  void spawn_startup_task_sync() override { effects_.add("desktop.spawn_startup_task_sync"); }

 private:
  Effects& effects_;
};

struct Answer {
  bool ok = false;
  json::Json value;
  std::string error;
};

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Answer call(const std::string& cmd, json::Json args = json::Json::object());
  // The same without waiting for the answer.
  std::future<Answer> call_async(const std::string& cmd, json::Json args = json::Json::object());
  // The events sent so far, as (name, payload) pairs, and forgets them.
  std::vector<std::pair<std::string, json::Json>> take_events();
  // Appends a transcript line at a local time ("2025-03-01T10:00:00+02:00").
  void line(std::string_view t, std::string_view text);
  // config.json as the data folder holds it now.
  json::Json saved_config() const;

  TempDir tmp_;
  ScopedEnv env_;
  std::filesystem::path data_dir_;
  std::filesystem::path transcripts_;
  Effects effects_;
  std::shared_ptr<FakeUsage> usage_;
  // The real engine over a scripted Google calendar (no account is enabled until a test says so).
  std::shared_ptr<calendar::CalendarEngine> calendar_;
  std::shared_ptr<calendar::test::ScriptedProvider> google_;
  // The desktop's pieces under the desktop services.
  std::shared_ptr<FakeShortcuts> shortcuts_ = std::make_shared<FakeShortcuts>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::shared_ptr<MemoryTray> tray_ = std::make_shared<MemoryTray>();
  std::shared_ptr<AppState> state_;
  std::shared_ptr<platform::HeadlessShell> shell_;
  commands::Dispatch dispatch_;
  std::thread loop_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, json::Json>> events_;
};

}  // namespace quorvel::test
