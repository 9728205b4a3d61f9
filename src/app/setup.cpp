#include "app/setup.h"

#include <cstdio>

#include "agents/conflict_agent.h"
#include "app/desktop.h"
#include "app/minute_loop.h"
#include "app/paths.h"
#include "app/transcriber_link.h"
#include "app/usage_link.h"
#include "calendar/capture_view.h"
#include "commands/events.h"
#include "common/files.h"
#include "common/log.h"

namespace quorvel {

namespace {

constexpr std::string_view kSetupLog = "quorvel_lib";

// A thread the program cannot do without did not start.
[[noreturn]] void fatal_thread(const Error& error) {
  std::fprintf(stderr, "failed to spawn thread: %s\n", error.what().c_str());
  std::fflush(stderr);
  std::_Exit(kFatalStartupStatus);
}

void register_links(const std::shared_ptr<platform::Shell>& app, const std::shared_ptr<DesktopServices>& desktop) {
  if (desktop->is_packaged()) {
    log::debug(kSetupLog, "quorvel:// comes from the package manifest");
  } else {
    for (const auto& scheme : app->context().link_schemes) {
      if (auto registered = desktop->register_link_scheme(scheme); !registered) {
        log::warn(kSetupLog, "deep link registration failed: {}", registered.error().what());
        break;
      }
    }
  }
  std::weak_ptr<DesktopServices> weak = desktop;
  app->listen("deep-link://new-url", [weak](const json::Json& links) {
    auto desktop = weak.lock();
    if (!desktop || !links.is_array()) return;
    for (const auto& link : links) {
      if (link.is_string()) desktop->handle_link(link.get<std::string>());
    }
  });
}

void start_audio(const std::shared_ptr<platform::Shell>& app, const SetupBundle& bundle) {
  auto state = bundle.state;
  // The state keeps what it starts here, and the shell keeps the state: a strong handle back to
  // the shell would keep both alive for ever.
  auto events = std::make_shared<ForwardingSink>(app);
  std::weak_ptr<AppState> weak = state;
  capture::AudioThreadsConfig config;
  config.host = state->audio_host ? state->audio_host : platform::default_audio_host();
  config.controller = state->capture;
  config.painted = state->painted;
  config.calendar = state->calendar_view ? state->calendar_view : capture::no_calendar();
  config.read_plan_settings = plan_settings_reader(weak);
  config.devices = capture::AudioDevicesSettings{bundle.config.mic_device, bundle.config.system_audio_enabled};
  config.read_mic_device = [weak, first = bundle.config.mic_device] {
    auto s = weak.lock();
    if (!s) return first;
    std::lock_guard lock(s->config_mutex);
    return s->config.mic_device;
  };
  config.links.events = events;
  config.links.set_recording = [weak](bool recording) {
    if (auto s = weak.lock()) s->recording.set(recording);
  };
  config.links.request_transcriber_reset = [weak] {
    if (auto s = weak.lock()) reset_transcriber(*s);
  };
  config.clock = bundle.clock;
  auto threads = capture::AudioThreads::start(std::move(config));
  if (!threads) {
    log::error(kSetupLog, "could not start the audio threads: {}", threads.error().what());
    return;
  }
  auto mixed = (*threads)->take_mixed();
  state->audio_threads.set(std::shared_ptr<capture::AudioThreads>(std::move(*threads)));
  if (auto started = start_transcription(state, bundle.config, std::move(mixed), events); !started) {
    log::error(kSetupLog, "could not start the transcriber: {}", started.error().what());
  }
  if (auto control = state->transcriber.get(); control && bundle.summary) {
    bundle.summary->model(control->model(), control);
  }
}

calendar::EngineLoopLinks calendar_loop_links(const std::shared_ptr<platform::Shell>& app,
                                              const std::shared_ptr<AppState>& state, const Clock& clock) {
  std::weak_ptr<AppState> weak = state;
  calendar::EngineLoopLinks links;
  links.engine = state->calendar;
  links.store = calendar::store_spans(state->store);
  links.enabled_kinds = [weak] {
    auto s = weak.lock();
    if (!s) return std::vector<calendar::ProviderKind>{};
    std::lock_guard lock(s->config_mutex);
    return calendar::enabled_kinds(s->config.calendar_accounts);
  };
  links.skipped_keys = [weak] {
    auto s = weak.lock();
    return s && s->capture ? s->capture->skipped_event_ids() : std::vector<std::string>{};
  };
  // The state keeps the thread and the shell keeps the state: the thread holds both weakly.
  links.events = std::make_shared<ForwardingSink>(app);
  std::weak_ptr<DesktopServices> desktop = state->desktop;
  links.notify_meeting_due = [desktop](const calendar::Notice& notice) {
    if (auto d = desktop.lock()) d->notify_meeting_due(notice.title);
  };
  links.clock = &clock;
  return links;
}

}  // namespace

void load_cached_agent_catalog(const std::shared_ptr<platform::Shell>& app) {
  auto state = app->try_state<AppState>();
  if (!state) return;
  auto path = agents_catalog_path();
  if (!path) return;
  auto bytes = read_file(*path);
  if (!bytes) return;
  auto probes = agents::read_probes(*bytes);
  if (!probes) return;
  auto catalog = agents::catalog_from_probes(*probes);
  if (!catalog) return;
  if (state->agents) state->agents->catalog().load_cached_probes(std::move(*catalog));
}

void on_main_window_event(const std::shared_ptr<platform::Window>& window, DesktopServices& desktop,
                          platform::WindowEvent& event) {
  if (event.kind != platform::WindowEvent::Kind::CloseRequested) return;
  event.prevent_close = true;
  if (auto saved = desktop.save_window_state(); !saved) {
    log::warn(kSetupLog, "could not save window state: {}", saved.error().what());
  }
  // A hidden window could only come back through the tray: without one on screen, closing quits.
  if (desktop.closing_quits()) {
    desktop.quit();
    return;
  }
  window->hide();
}

void emit_git_changed(EventSink& events, usage::Usage* usage, const json::Json& pass) {
  // The statistics get the pass first, so a failed emit still leaves them their record.
  if (usage) usage->record_git_events(pass);
  commands::emit_or_warn(events, commands::event::kGitChanged, pass, kSetupLog);
}

void setup_app(const std::shared_ptr<platform::Shell>& app, const SetupBundle& bundle) {
  auto state = bundle.state;
  if (!state->desktop) state->desktop = std::make_shared<DesktopServices>();
  auto desktop = state->desktop;
  desktop->attach(app, state);

  load_cached_agent_catalog(app);

  if (state->agents) {
    std::weak_ptr<AgentManager> agents = state->agents;
    app->runtime().spawn([agents] {
      // Probes unless a probed catalogue is already cached; one from the file is not enough.
      if (auto a = agents.lock()) a->catalog().refresh(std::chrono::nanoseconds::max());
    });
  }

  // The autostart entry stands in for the package's startup task, so the pass runs unpackaged too.
  desktop->spawn_startup_task_sync();

  if (auto applied = desktop->apply_global_shortcut(bundle.config.shortcut); !applied) {
    log::warn(kSetupLog, "{}", applied.error().what());
  }
  desktop->apply_appearance(bundle.config.appearance);
  if (auto tray = desktop->install_tray(bundle.config.hide_dock_icon); !tray) {
    log::warn(kSetupLog, "tray install failed: {}", tray.error().what());
  }
  register_links(app, desktop);

  if (auto window = app->window("main")) {
    std::weak_ptr<platform::Window> weak_window = window;
    std::weak_ptr<DesktopServices> weak_desktop = desktop;
    window->on_window_event([weak_window, weak_desktop](platform::WindowEvent& event) {
      auto w = weak_window.lock();
      auto d = weak_desktop.lock();
      if (w && d) on_main_window_event(w, *d, event);
    });
  }

  start_audio(app, bundle);

  // Binds and serves on threads of its own; a port in use is a warning and nothing more.
  app->runtime().spawn([weak = std::weak_ptr<AppState>(state), port = bundle.config.mcp_port,
                        summary = bundle.summary] {
    auto s = weak.lock();
    if (!s || s->quitting) return;
    std::string failure;
    std::shared_ptr<McpHttpServer> server = mcp_http_server(s->store, s->usage, port, &failure);
    // Port 0 asks for any free port: the summary names the one bound.
    if (summary) summary->mcp(server ? server->port() : port, server ? std::nullopt : std::optional(failure));
    s->mcp_server.set(std::move(server));
    // A quit that began meanwhile may have looked for the server before it was there.
    if (s->quitting) s->mcp_server.take();
  });

  if (state->git_sync) {
    std::weak_ptr<platform::Shell> weak_app = app;
    std::weak_ptr<usage::Usage> weak_usage = state->usage;
    state->git_sync->set_outcome_listener([weak_app, weak_usage](const git::GitOutcome& outcome) {
      auto a = weak_app.lock();
      auto u = weak_usage.lock();
      if (a) emit_git_changed(*a, u.get(), git::to_json(outcome));
    });
    // A rebase that stops on conflicts goes to the coding agent the settings pick, when there is one.
    std::weak_ptr<AppState> weak_state = state;
    state->git_sync->set_conflict_resolver([weak_state](const GitSettings& settings) -> std::optional<git::ResolverAgent> {
      auto s = weak_state.lock();
      if (!s || !s->agents) return std::nullopt;
      auto picked = agents::pick_conflict_resolver(settings.conflicts, s->agents->catalog(), s->config_mutex, s->config,
                                                   agents::conflict_run_limit());
      if (!picked) return std::nullopt;
      return git::ResolverAgent{std::move(picked->agent_id), std::move(picked->name), std::move(picked->run)};
    });
  }

  MinuteLoopLinks minute;
  minute.usage = state->usage;
  std::weak_ptr<AppState> weak_state = state;
  minute.app_state = [weak_state] { return weak_state.lock(); };
  minute.transcribed_total = [](AppState& s) { return transcribed_total(s); };
  minute.refresh_catalog = [weak_state](std::chrono::seconds max_age) -> std::optional<json::Json> {
    auto s = weak_state.lock();
    if (!s || !s->agents) return std::nullopt;
    auto catalog = s->agents->catalog().refresh(max_age);
    return catalog ? std::optional<json::Json>(agents::to_json(*catalog)) : std::nullopt;
  };
  minute.build_snapshot = [](AppState& s, const json::Json& catalog) -> std::optional<json::Json> {
    return build_usage_snapshot(s, catalog);
  };
  minute.clock = bundle.clock;
  auto minute_loop = spawn_minute_loop(std::move(minute));
  if (!minute_loop) fatal_thread(minute_loop.error());
  state->minute_loop.set(std::move(*minute_loop));

  if (state->calendar) {
    auto thread = calendar::CalendarEngineThread::start(calendar_loop_links(app, state, *bundle.clock));
    if (!thread) fatal_thread(thread.error());
    state->calendar_thread.set(std::move(*thread));
  }
}

void stop_background_work(AppState& state) {
  state.quitting = true;
  // A pull in progress is cut short (its git is killed), aborts its rebase and writes the lines it
  // held, so that the transcriber's last lines go straight to their day files.
  if (state.git_sync) state.git_sync->stop();
  // Readers first, then the producers of lines from the source down: the audio threads end the
  // transcriber's input, and the transcriber writes its last line before it ends.
  state.mcp_server.take();
  state.minute_loop.take();
  // The calendar's pass saves spans: it ends before the lines' producers do.
  state.calendar_thread.take();
  // The device opener may still wait for the page's first paint.
  if (state.painted) state.painted->set();
  state.audio_threads.take();
  state.transcriber_thread.take();
}

}  // namespace quorvel
