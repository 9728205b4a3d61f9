#include "platform/gtk_shell.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "common/events.h"
#include "common/log.h"
#include "platform/browser.h"
#include "platform/glib_error.h"
#include "platform/page_event_queue.h"
#include "ui/asset_serving.h"

namespace quorvel::platform {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view kGtkShellLog = "quorvel_lib::shell";
// Events waiting for the UI thread; beyond this the oldest are dropped (and counted).
constexpr std::size_t kMaxQueuedEvents = 4096;
// An agent's events make a session's history on the page; they may fill far more room.
constexpr std::size_t kMaxQueuedAgentEvents = 65536;
// The page's message handler, as the page looks it up (window.webkit.messageHandlers.quorvel).
constexpr const char* kHandler = "quorvel";
// How long the page may take to write what the user typed before the program ends.
constexpr guint kPageSettleMs = 2000;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

bool env_is_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Runs a task posted from another thread on the GTK loop.
struct Posted {
  std::function<void()> task;
  std::weak_ptr<std::atomic<bool>> alive;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  if (auto alive = posted->alive.lock(); alive && alive->load()) posted->task();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<Posted*>(data); }

// The PNGs as pixbufs, for gtk_window_set_icon_list; null when none decodes.
GList* decode_icons(const std::vector<std::span<const std::uint8_t>>& pngs) {
  GList* list = nullptr;
  for (const auto& png : pngs) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) list = g_list_append(list, g_object_ref(pixbuf));
    g_object_unref(loader);
  }
  return list;
}

// Without compositing WebKitGTK never paints a view transition's new state: the window stays one
// flat colour until the program starts again. The page then sees no startViewTransition and
// switches at once, as it does where the platform has none.
void disable_view_transitions(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    if (id == "ViewTransitions" || id == "CrossDocumentViewTransitions") {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

}  // namespace

bool display_available() { return env_is_set("DISPLAY") || env_is_set("WAYLAND_DISPLAY"); }

// --- the main window -------------------------------------------------------------------------

class GtkMainWindow final : public Window {
 public:
  GtkMainWindow(GtkShell::Impl& shell, std::string label) : shell_(shell), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  void show() override;
  void hide() override;
  void unminimize() override;
  void set_focus() override;
  bool visible() const override { return visible_.load(); }
  std::optional<WindowGeometry> geometry() const override;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<bool> visible_{false};
  bool maximized = false;
  // The size and place before the window was maximised, kept for the window-state file.
  WindowGeometry normal{};

 private:
  void on_ui(std::function<void(GtkMainWindow&)> step);

  GtkShell::Impl& shell_;
  std::string label_;
};

// --- the shell's state ------------------------------------------------------------------------

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  GtkShellOptions options;
  std::thread::id ui_thread;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> exit_requested{false};
  int exit_code = 0;
  // The page's last writes before the loop ends (see settle_page_then_quit).
  guint settle_timer = 0;
  GCancellable* settle_cancel = nullptr;
  bool settling = false;

  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<GtkMainWindow> main;
  mutable std::mutex windows_mutex;

  // Events for the page, waiting for the UI thread.
  PageEventQueue events{kMaxQueuedEvents, kMaxQueuedAgentEvents};
  // The events the page in the view listens to, with their listener ids; reset by every load.
  std::map<std::string, std::set<std::int64_t>, std::less<>> listeners;
  std::int64_t next_listener = 1;
  // Their names, for the senders on other threads that ask before they build an event.
  mutable std::mutex listened_mutex;
  std::set<std::string, std::less<>> listened;
  void listeners_changed() {
    std::lock_guard lock(listened_mutex);
    listened.clear();
    for (const auto& [name, ids] : listeners) listened.insert(name);
  }

  // The theme the settings ask for (none: the desktop's), and the desktop's own preference.
  std::optional<Theme> theme;
  std::optional<bool> desktop_prefers_dark;
  gboolean gtk_default_dark = FALSE;
  GDBusConnection* session_bus = nullptr;
  guint portal_subscription = 0;

  // The page may hold text the user typed and not yet written (the document reviewer writes a
  // second after the last key): it is asked to write it, and the loop ends once it has or after
  // kPageSettleMs. Its writes are commands, which the loop goes on answering meanwhile.
  void settle_page_then_quit() {
    if (gtk_main_level() == 0) return;
    WebKitWebView* view = nullptr;
    {
      std::lock_guard lock(windows_mutex);
      if (main) view = main->view;
    }
    if (!view) {
      gtk_main_quit();
      return;
    }
    settling = true;
    settle_timer = g_timeout_add(kPageSettleMs, [](gpointer data) -> gboolean {
      auto* impl = static_cast<Impl*>(data);
      impl->settle_timer = 0;
      impl->quit_loop();
      return G_SOURCE_REMOVE;
    }, this);
    settle_cancel = g_cancellable_new();
    static constexpr std::string_view kSettle =
        "return typeof window.__quorvelBeforeExit === 'function' ? window.__quorvelBeforeExit() : null;";
    webkit_web_view_call_async_javascript_function(
        view, kSettle.data(), static_cast<gssize>(kSettle.size()), nullptr, nullptr, nullptr, settle_cancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
            g_object_unref(value);
          }
          if (error) g_error_free(error);
          static_cast<Impl*>(data)->quit_loop();
        },
        this);
  }

  // Ends the loop, after the page has settled when `settle` is set. The loop may not run yet (an
  // exit during setup): then run() does not enter it.
  void request_exit(int code, bool settle) {
    if (exit_requested.exchange(true)) return;
    exit_code = code;
    g_idle_add_full(G_PRIORITY_HIGH, settle ? +[](gpointer data) -> gboolean {
      static_cast<Impl*>(data)->settle_page_then_quit();
      return G_SOURCE_REMOVE;
    } : +[](gpointer) -> gboolean {
      if (gtk_main_level() > 0) gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, this, nullptr);
  }

  void quit_loop() {
    if (!settling) return;
    settling = false;
    if (settle_timer != 0) g_source_remove(settle_timer);
    settle_timer = 0;
    if (settle_cancel) {
      g_cancellable_cancel(settle_cancel);
      g_clear_object(&settle_cancel);
    }
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void post(std::function<void()> task) {
    if (exit_requested.load()) return;
    auto* posted = new Posted{std::move(task), alive};
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, drop_posted);
  }

  // Runs `step` on the UI thread and waits for its answer.
  template <typename T>
  Result<T> on_ui(std::function<Result<T>()> step) {
    if (std::this_thread::get_id() == ui_thread) return step();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    post([promise, step = std::move(step)] { promise->set_value(step()); });
    while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (exit_requested.load()) return fail("the program is quitting");
    }
    return future.get();
  }

  std::string origin() const { return self->context_.origin(); }

  // Whether `uri` lies on the page's own origin.
  bool same_origin(std::string_view uri) const {
    const std::string o = origin();
    return uri == o || uri.starts_with(o + "/");
  }

  void create_context();
  void create_main_window(bool automation_view);
  void load_page();
  void serve(WebKitURISchemeRequest* request);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void schedule_flush();
  void flush_events();
  // Runs a script of the shell's own in the page, on the UI thread; nothing while no page is shown.
  void run_in_page(const std::string& script);
  void apply_theme();
  void watch_desktop_theme();
  void on_main_destroyed();
};

void GtkMainWindow::on_ui(std::function<void(GtkMainWindow&)> step) {
  if (std::this_thread::get_id() == shell_.ui_thread) {
    if (window) step(*this);
    return;
  }
  shell_.post([this, step = std::move(step)] {
    if (window) step(*this);
  });
}

void GtkMainWindow::show() {
  on_ui([](GtkMainWindow& w) { gtk_widget_show(w.window); });
}

void GtkMainWindow::hide() {
  on_ui([](GtkMainWindow& w) { gtk_widget_hide(w.window); });
}

void GtkMainWindow::unminimize() {
  on_ui([](GtkMainWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

void GtkMainWindow::set_focus() {
  on_ui([](GtkMainWindow& w) {
    gtk_window_present(GTK_WINDOW(w.window));
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
  });
}

std::optional<WindowGeometry> GtkMainWindow::geometry() const {
  if (std::this_thread::get_id() != shell_.ui_thread || !window) return std::nullopt;
  if (maximized) {
    WindowGeometry g = normal;
    g.maximized = true;
    return g;
  }
  WindowGeometry g;
  gtk_window_get_position(GTK_WINDOW(window), &g.x, &g.y);
  gtk_window_get_size(GTK_WINDOW(window), &g.width, &g.height);
  return g;
}

// --- the page's scheme ------------------------------------------------------------------------

void GtkShell::Impl::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
  const bool our_host = host != nullptr && self->context_.page_host == host;
  if (parsed) g_uri_unref(parsed);
  if (!our_host || !self->context_.assets) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  ui::AssetResponse answer = ui::serve_asset(*self->context_.assets, webkit_uri_scheme_request_get_path(request));
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers replace the response's own: the type goes in them too.
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (answer.document) {
    soup_message_headers_append(headers, "Content-Security-Policy", self->context_.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// --- the bridge ---------------------------------------------------------------------------------

namespace {

// Answers one message of the page through its reply, on the UI thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void answer(const std::string& message) const {
    JSCValue* value = jsc_value_new_string(context, message.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

std::string result_message(const Json& id, bool ok, const std::string& text) {
  if (ok) return fmt::format(R"({{"type":"result","id":{},"ok":true,"value":{}}})", id.dump(), text);
  return json::compact(Json{{"type", "result"}, {"id", id}, {"ok", false}, {"error", text}});
}

}  // namespace

void GtkShell::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // Only the page of the app's own origin reaches the backend: frames are refused by the content
  // security policy, and navigation elsewhere by the view's policy, so the view's document is
  // the only caller left to check.
  const char* uri = main && main->view ? webkit_web_view_get_uri(main->view) : nullptr;
  if (uri == nullptr || !same_origin(uri) || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "this page may not call the backend");
    return;
  }
  GString_ text(jsc_value_to_string(value));
  auto parsed = json::parse_strict(text.get());
  if (!parsed || !parsed->is_object()) {
    webkit_script_message_reply_return_error_message(reply, "unreadable message");
    return;
  }
  const Json& m = *parsed;
  const Json id = m.value("id", Json(nullptr));
  const std::string type = m.value("type", std::string());
  auto answer_now = [&](bool ok, const std::string& text_or_json) { pending->answer(result_message(id, ok, text_or_json)); };

  if (type == "invoke" && m.contains("cmd") && m["cmd"].is_string()) {
    Invocation call;
    call.command = m["cmd"].get<std::string>();
    call.payload = m.value("args", Json::object());
    std::weak_ptr<std::atomic<bool>> weak_alive = alive;
    call.responder = Responder([this, pending, id, weak_alive](bool ok, std::string answer) {
      // A command that answers after the window closed has no page left to answer.
      auto a = weak_alive.lock();
      if (!a || !a->load()) return;
      auto message = std::make_shared<std::string>(result_message(id, ok, answer));
      auto deliver = [pending, message] { pending->answer(*message); };
      if (std::this_thread::get_id() == ui_thread) {
        deliver();
      } else {
        post(deliver);
      }
    });
    self->handle_invoke(std::move(call));
  } else if ((type == "listen" || type == "unlisten") && m.contains("event") && m["event"].is_string()) {
    if (auto allowed = self->context_.grant.check("plugin:event|" + type, "main"); !allowed) {
      answer_now(false, allowed.error().message());
      return;
    }
    const std::string event = m["event"].get<std::string>();
    if (type == "listen") {
      const std::int64_t listener = next_listener++;
      listeners[event].insert(listener);
      listeners_changed();
      answer_now(true, std::to_string(listener));
    } else {
      auto it = listeners.find(event);
      if (it != listeners.end() && m.contains("listener") && m["listener"].is_number_integer()) {
        it->second.erase(m["listener"].get<std::int64_t>());
        if (it->second.empty()) listeners.erase(it);
      }
      listeners_changed();
      answer_now(true, "null");
    }
  } else {
    answer_now(false, "unknown message");
  }
}

void GtkShell::Impl::schedule_flush() {
  post([this] { flush_events(); });
}

void GtkShell::Impl::flush_events() {
  auto batch = events.take();
  if (batch.dropped > 0) log::warn(kGtkShellLog, "dropped {} event(s) for the page: the window fell behind", batch.dropped);
  std::string script;
  for (const auto& [name, payload] : batch.events) {
    if (!listeners.contains(name)) continue;
    script += fmt::format(R"(window.__QUORVEL_RECEIVE__({{"type":"event","event":{},"payload":{}}});)",
                          Json(name).dump(), payload);
  }
  if (!script.empty()) run_in_page(script);
}

void GtkShell::Impl::run_in_page(const std::string& script) {
  if (!main || !main->view) return;
  webkit_web_view_evaluate_javascript(main->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// --- navigation ---------------------------------------------------------------------------------

gboolean GtkShell::Impl::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool ours = same_origin(uri) || (uri.starts_with("blob:") && same_origin(std::string_view(uri).substr(5)));
  if (ours && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  webkit_policy_decision_ignore(decision);
  // A link the user followed opens in the browser; nothing else leaves the page.
  const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (!ours && clicked && webkit_navigation_action_is_user_gesture(action) && ui::PageGrant::opener_allows(uri)) {
    if (auto opened = self->open_url(uri); !opened) {
      log::warn(kGtkShellLog, "could not open a link in the browser: {}", opened.error().what());
    }
  } else {
    log::debug(kGtkShellLog, "refused a navigation away from the page");
  }
  return TRUE;
}

// --- building the window ------------------------------------------------------------------------

void GtkShell::Impl::create_context() {
  std::error_code ec;
  fs::create_directories(options.web_data_dir, ec);
  fs::create_directories(options.web_cache_dir, ec);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options.web_data_dir.c_str(), "base-cache-directory", options.web_cache_dir.c_str(),
      nullptr);
  web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme = self->context_.page_scheme;
  webkit_web_context_register_uri_scheme(
      web_context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->serve(request); }, this,
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->on_message(value, reply);
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);

  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* impl = static_cast<Impl*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "quorvel");
                       auto v = ui::parse_semver(impl->self->context_.version).value_or(ui::SemVer{});
                       webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                                           static_cast<guint64>(v.minor),
                                                           static_cast<guint64>(v.patch));
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                          auto* impl = static_cast<Impl*>(data);
                                          if (!impl->main || !impl->main->view) return nullptr;
                                          gtk_widget_show(impl->main->window);
                                          return impl->main->view;
                                        }),
                                        impl);
                     }),
                     this);
  }
}

void GtkShell::Impl::create_main_window(bool automation_view) {
  const ui::WindowSettings* settings = nullptr;
  for (const auto& w : self->context_.windows) {
    if (w.label == "main") settings = &w;
  }
  if (!settings) return;
  auto window = std::make_shared<GtkMainWindow>(*this, settings->label);

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(web_settings, options.hardware_acceleration
                                                                     ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                     : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (!options.hardware_acceleration) disable_view_transitions(web_settings);
  webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, options.console_to_stdout);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  webkit_settings_set_default_charset(web_settings, "utf-8");
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, "settings", web_settings, "is-controlled-by-automation",
                                            automation_view ? TRUE : FALSE, nullptr));
  g_object_unref(web_settings);
  window->view = view;

  GtkWidget* gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window->window = gtk_window;
  gtk_window_set_title(GTK_WINDOW(gtk_window), settings->title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(gtk_window), settings->resizable);
  gtk_window_set_decorated(GTK_WINDOW(gtk_window), settings->decorations);
  GdkGeometry hints{};
  hints.min_width = settings->min_width;
  hints.min_height = settings->min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(gtk_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  int width = settings->width;
  int height = settings->height;
  if (options.geometry && options.geometry->width > 0 && options.geometry->height > 0) {
    width = std::max(options.geometry->width, settings->min_width);
    height = std::max(options.geometry->height, settings->min_height);
    gtk_window_move(GTK_WINDOW(gtk_window), options.geometry->x, options.geometry->y);
    window->normal = *options.geometry;
  }
  gtk_window_set_default_size(GTK_WINDOW(gtk_window), width, height);
  if (options.geometry && options.geometry->maximized) gtk_window_maximize(GTK_WINDOW(gtk_window));
  const auto& icon = self->context_.default_icon;
  if (GList* icons = decode_icons(options.icon_pngs)) {
    gtk_window_set_icon_list(GTK_WINDOW(gtk_window), icons);
    g_list_free_full(icons, g_object_unref);
  } else if (icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(gtk_window), pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));

  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                  gpointer data) -> gboolean { return static_cast<Impl*>(data)->decide(d, t); }),
                   this);
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     // A new document has none of the old one's listeners.
                     if (event != WEBKIT_LOAD_STARTED) return;
                     static_cast<Impl*>(data)->listeners.clear();
                     static_cast<Impl*>(data)->listeners_changed();
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     impl->listeners.clear();
                     impl->listeners_changed();
                     if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                     log::warn(kGtkShellLog, "the page's web process ended ({}); loading the page again",
                               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash");
                     webkit_web_view_reload(v);
                   }),
                   this);
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     // WebDriver ends its session by closing the window: the program ends with it,
                     // at once, as the page is already going away.
                     auto* impl = static_cast<Impl*>(data);
                     if (impl->options.automation) impl->request_exit(0, false);
                   }),
                   this);
  g_signal_connect(gtk_window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     WindowEvent event{WindowEvent::Kind::CloseRequested};
                     return impl->main && impl->main->fire(event) ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(gtk_window, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Impl*>(data)->on_main_destroyed(); }),
                   this);
  g_signal_connect(gtk_window, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     if (impl->main) impl->main->visible_ = true;
                   }),
                   this);
  g_signal_connect(gtk_window, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     if (impl->main) impl->main->visible_ = false;
                   }),
                   this);
  g_signal_connect(gtk_window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     if (impl->main) impl->main->maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(gtk_window, "configure-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure*, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     if (impl->main && !impl->main->maximized) {
                       auto& n = impl->main->normal;
                       gtk_window_get_position(GTK_WINDOW(w), &n.x, &n.y);
                       gtk_window_get_size(GTK_WINDOW(w), &n.width, &n.height);
                     }
                     return FALSE;
                   }),
                   this);
  {
    std::lock_guard lock(windows_mutex);
    main = window;
  }
  apply_theme();
  load_page();
  // Under WebDriver the window shows when the session asks for it.
  if (settings->visible && !options.automation) {
    gtk_widget_show_all(gtk_window);
    if (settings->focus) gtk_window_present(GTK_WINDOW(gtk_window));
  } else {
    gtk_widget_show(GTK_WIDGET(view));
  }
}

void GtkShell::Impl::load_page() {
  const std::string uri = origin() + self->context_.windows.front().url;
  webkit_web_view_load_uri(main->view, uri.c_str());
}

void GtkShell::Impl::on_main_destroyed() {
  std::shared_ptr<GtkMainWindow> gone;
  {
    std::lock_guard lock(windows_mutex);
    gone = std::move(main);
  }
  if (!gone) return;
  WindowEvent destroyed{WindowEvent::Kind::Destroyed};
  gone->fire(destroyed);
  gone->window = nullptr;
  gone->view = nullptr;
  // The last window is gone: nothing is left to show the program.
  self->exit(exit_code);
}

// --- appearance ---------------------------------------------------------------------------------

void GtkShell::Impl::apply_theme() {
  bool dark = gtk_default_dark;
  if (theme) {
    dark = *theme == Theme::Dark;
  } else if (desktop_prefers_dark) {
    dark = *desktop_prefers_dark;
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  if (main && main->view) {
    // The page's own paper colour, so no white flashes before it paints.
    GdkRGBA background{};
    gdk_rgba_parse(&background, dark ? "#1c1a17" : "#fdfbf7");
    webkit_web_view_set_background_color(main->view, &background);
  }
}

namespace {

// The desktop's colour-scheme setting as the settings portal gives it: 1 prefers dark, 2 prefers
// light, 0 states no preference (none).
std::optional<bool> read_color_scheme(GVariant* value) {
  GVariant* inner = value;
  while (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) inner = g_variant_get_variant(inner);
  std::optional<bool> dark;
  if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    const guint32 scheme = g_variant_get_uint32(inner);
    if (scheme == 1) dark = true;
    if (scheme == 2) dark = false;
  }
  if (inner && inner != value) g_variant_unref(inner);
  return dark;
}

}  // namespace

void GtkShell::Impl::watch_desktop_theme() {
  session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!session_bus) return;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      session_bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  if (!reply) {
    log::debug(kGtkShellLog, "no desktop colour scheme from the settings portal: {}", take_error(error));
    return;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  desktop_prefers_dark = read_color_scheme(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  portal_subscription = g_dbus_connection_signal_subscribe(
      session_bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
      "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
        if (key && std::string_view(key) == "color-scheme") {
          auto* impl = static_cast<Impl*>(data);
          impl->desktop_prefers_dark = read_color_scheme(value);
          impl->apply_theme();
        }
        if (value) g_variant_unref(value);
      },
      this, nullptr);
}

// --- the shell ------------------------------------------------------------------------------------

GtkShell::GtkShell(GtkShellOptions options) : Shell(options.runtime), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->options = std::move(options);
  impl_->ui_thread = std::this_thread::get_id();
}

GtkShell::~GtkShell() {
  impl_->alive->store(false);
  if (impl_->session_bus) {
    if (impl_->portal_subscription) g_dbus_connection_signal_unsubscribe(impl_->session_bus, impl_->portal_subscription);
    g_object_unref(impl_->session_bus);
  }
  if (impl_->content) g_object_unref(impl_->content);
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

Result<std::shared_ptr<GtkShell>> GtkShell::open(GtkShellOptions options) {
  if (!display_available()) return fail("no display: DISPLAY and WAYLAND_DISPLAY are unset");
  if (!gtk_init_check(nullptr, nullptr)) return fail("GTK could not open the display");
  auto shell = std::shared_ptr<GtkShell>(new GtkShell(std::move(options)));
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &shell->impl_->gtk_default_dark,
               nullptr);
  shell->impl_->watch_desktop_theme();
  return shell;
}

Result<void> GtkShell::build(const AppContext& context) {
  if (context.windows.empty()) return fail("the application context has no window");
  if (!context.assets) return fail("the application context carries no page");
  context_ = context;
  impl_->create_context();
  return {};
}

int GtkShell::run(std::function<void(RunEvent)> on_run_event) {
  impl_->create_main_window(impl_->options.automation);
  if (on_run_event) on_run_event(RunEvent::Ready);
  run_setup();
  if (!impl_->exit_requested.load()) gtk_main();
  if (on_run_event) {
    on_run_event(RunEvent::ExitRequested);
    on_run_event(RunEvent::Exit);
  }
  impl_->alive->store(false);
  std::shared_ptr<GtkMainWindow> main;
  {
    std::lock_guard lock(impl_->windows_mutex);
    main = impl_->main;
  }
  if (main && main->window) gtk_widget_destroy(main->window);
  return impl_->exit_code;
}

std::shared_ptr<Window> GtkShell::window(std::string_view label) const {
  std::lock_guard lock(impl_->windows_mutex);
  if (impl_->main && impl_->main->label() == label) return impl_->main;
  return nullptr;
}

void GtkShell::post(std::function<void()> task) { impl_->post(std::move(task)); }

void GtkShell::exit(int code) { impl_->request_exit(code, true); }

bool GtkShell::on_x11() const {
  // By type name: the X11 headers' macros would clash with names of ours.
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display";
}

bool GtkShell::on_ui_thread() const { return std::this_thread::get_id() == impl_->ui_thread; }

bool GtkShell::listening(std::string_view name) const {
  if (has_listener(name)) return true;
  {
    std::lock_guard lock(impl_->listened_mutex);
    if (!impl_->listened.contains(name)) return false;
  }
  if (name != event::kAudioLevel) return true;
  std::lock_guard lock(impl_->windows_mutex);
  return impl_->main && impl_->main->visible();
}

GtkWindow* GtkShell::main_gtk_window() const {
  return impl_->main && impl_->main->window ? GTK_WINDOW(impl_->main->window) : nullptr;
}

Result<void> GtkShell::deliver(std::string_view name, const json::Json& payload) {
  {
    std::lock_guard lock(impl_->windows_mutex);
    if (!impl_->main) return fail("no window is open");
  }
  // The first event of a batch schedules the flush that takes them all.
  if (impl_->events.push(name, payload)) impl_->schedule_flush();
  return {};
}

Result<void> GtkShell::deliver_message(std::string message) {
  {
    std::lock_guard lock(impl_->windows_mutex);
    if (!impl_->main) return fail("no window is open");
  }
  // Posted tasks run in order, so a channel's messages reach the page in the order they were sent.
  post([impl = impl_.get(), message = std::move(message)] {
    impl->run_in_page("window.__QUORVEL_RECEIVE__(" + message + ");");
  });
  return {};
}

Result<void> GtkShell::set_theme(std::optional<Theme> theme) {
  return impl_->on_ui<void>([this, theme]() -> Result<void> {
    impl_->theme = theme;
    impl_->apply_theme();
    return {};
  });
}

// --- dialogs, opener and clipboard ---------------------------------------------------------------

namespace {

Result<std::optional<fs::path>> run_chooser(GtkShell::Impl& impl, GtkFileChooserAction action, std::string title,
                                            std::string filter_name, std::vector<std::string> extensions) {
  if (std::this_thread::get_id() == impl.ui_thread) return fail("a dialog cannot wait on the UI thread");
  auto promise = std::make_shared<std::promise<std::optional<fs::path>>>();
  auto future = promise->get_future();
  impl.post([&impl, promise, action, title, filter_name, extensions] {
    GtkWindow* parent = impl.main && impl.main->window ? GTK_WINDOW(impl.main->window) : nullptr;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
    if (!extensions.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, filter_name.c_str());
      for (const auto& e : extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    auto* held = new std::shared_ptr<std::promise<std::optional<fs::path>>>(promise);
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       auto* p = static_cast<std::shared_ptr<std::promise<std::optional<fs::path>>>*>(data);
                       std::optional<fs::path> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GString_ name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
                         if (name) chosen = fs::path(name.get());
                       }
                       (*p)->set_value(std::move(chosen));
                       delete p;
                       g_object_unref(dialog);
                     }),
                     held);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (impl.exit_requested.load()) return std::optional<fs::path>();
  }
  return future.get();
}

Result<void> launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return fail(take_error(error));
  return {};
}

std::string file_uri(const fs::path& path) {
  GString_ uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri ? uri.get() : std::string();
}

}  // namespace

Result<std::optional<fs::path>> GtkShell::pick_folder() {
  return run_chooser(*impl_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose a folder", "", {});
}

Result<std::optional<fs::path>> GtkShell::pick_file(std::string filter_name, std::vector<std::string> extensions) {
  return run_chooser(*impl_, GTK_FILE_CHOOSER_ACTION_OPEN, "Choose a file", std::move(filter_name),
                     std::move(extensions));
}

// The desktop's default handler through GIO, which reads desktop entries as the desktop does. A
// command named in QUORVEL_BROWSER replaces it; where GIO knows no handler, xdg-open is asked (it
// also tries $BROWSER and the common browsers).
Result<void> GtkShell::open_url(std::string_view url) {
  if (const char* browser = std::getenv("QUORVEL_BROWSER"); browser != nullptr && *browser != '\0') {
    return open_in_browser(url);
  }
  auto opened = launch_default(std::string(url));
  if (opened) return opened;
  if (open_in_browser(url)) return {};
  return opened;
}

Result<void> GtkShell::open_path(const fs::path& path) {
  const std::string uri = file_uri(path);
  if (uri.empty()) return failf("{} is not a path the file manager can open", path.string());
  return launch_default(uri);
}

Result<void> GtkShell::reveal_item_in_dir(const fs::path& path) {
  const std::string uri = file_uri(path);
  if (uri.empty()) return failf("{} is not a path the file manager can show", path.string());
  if (impl_->session_bus) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->session_bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
    log::debug(kGtkShellLog, "no file manager answered ShowItems ({}); opening the folder", take_error(error));
  }
  return open_path(path.parent_path());
}

Result<void> GtkShell::write_clipboard(std::string text) {
  return impl_->on_ui<void>([text = std::move(text)]() -> Result<void> {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    return {};
  });
}

}  // namespace quorvel::platform
