#include "platform/notifier.h"

#include <gio/gio.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"
#include "platform/glib_error.h"

namespace quorvel::platform {

namespace {

constexpr std::string_view kNotifierLog = "quorvel_lib::notifications";
// Notifications waiting to be sent; more are dropped (and counted) while the server hangs.
constexpr std::size_t kMaxQueued = 32;
constexpr int kCallTimeoutMs = 5000;

class SessionBusNotifier final : public Notifier {
 public:
  SessionBusNotifier(std::string app_name, std::string desktop_entry)
      : app_name_(std::move(app_name)), desktop_entry_(std::move(desktop_entry)) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "notifications");
      loop();
    });
  }

  ~SessionBusNotifier() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (bus_) g_object_unref(bus_);
  }

  void notify(std::string title, std::string body, std::function<void(const Error&)> on_failure) override {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kMaxQueued) {
        ++dropped_;
        return;
      }
      queue_.push_back({std::move(title), std::move(body), std::move(on_failure)});
    }
    wake_.notify_one();
  }

 private:
  struct Job {
    std::string title;
    std::string body;
    std::function<void(const Error&)> on_failure;
  };

  void loop() {
    for (;;) {
      Job job;
      std::size_t dropped = 0;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        std::swap(dropped, dropped_);
      }
      if (dropped > 0) log::warn(kNotifierLog, "dropped {} notification(s): the notification server does not answer", dropped);
      if (auto sent = send(job.title, job.body); !sent && job.on_failure) job.on_failure(sent.error());
    }
  }

  // A connection of its own: a bus that goes away closes it without ending the program, and the
  // next notification connects again.
  Result<void> connect() {
    if (bus_ && !g_dbus_connection_is_closed(bus_)) return {};
    if (bus_) g_object_unref(bus_);
    bus_ = nullptr;
    markup_.reset();
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return fail(take_error(error));
    bus_ = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus_) return fail(take_error(error));
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    return {};
  }

  // Whether the server reads markup in bodies; asked once per server.
  bool reads_markup() {
    if (markup_) return *markup_;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                  "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, &error);
    if (!reply) {
      log::debug(kNotifierLog, "the notification server gave no capabilities: {}", take_error(error));
      return true;  // the safe reading: escaped text shows as written wherever markup is read
    }
    GVariantIter* caps = nullptr;
    g_variant_get(reply, "(as)", &caps);
    bool markup = false;
    const gchar* cap = nullptr;
    while (g_variant_iter_next(caps, "&s", &cap)) markup = markup || std::string_view(cap) == "body-markup";
    g_variant_iter_free(caps);
    g_variant_unref(reply);
    markup_ = markup;
    return markup;
  }

  Result<void> send(const std::string& title, const std::string& body) {
    TRY_VOID(connect());
    const std::string shown = reads_markup() ? escape_markup(body) : body;
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry_.c_str()));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", title.c_str(), shown.c_str(), nullptr, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      // A server that went away may come back as another one, with other capabilities.
      markup_.reset();
      return fail(take_error(error));
    }
    g_variant_unref(reply);
    return {};
  }

  std::string app_name_;
  std::string desktop_entry_;
  GDBusConnection* bus_ = nullptr;
  std::optional<bool> markup_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::size_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::shared_ptr<Notifier> session_bus_notifier(std::string app_name, std::string desktop_entry) {
  return std::make_shared<SessionBusNotifier>(std::move(app_name), std::move(desktop_entry));
}

}  // namespace quorvel::platform
