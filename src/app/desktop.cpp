#include "app/desktop.h"

#include <pthread.h>

#include <cstdio>
#include <set>

#include "app/app_state.h"
#include "app/desktop_session.h"
#include "app/entry.h"
#include "app/paths.h"
#include "app/setup.h"
#include "app/termination.h"
#include "app/transcriber_link.h"
#include "calendar/accounts.h"
#include "calendar/capture_view.h"
#include "app/usage_link.h"
#include "commands/commands.h"
#include "git_sync/interrupted_pull.h"
#include "models/hub_client.h"
#include "transcriber/embedded_models.h"
#include "common/log.h"
#include "platform/headless_shell.h"
#include "ui/app_context.h"
#include "updater/updater_plugin.h"

namespace quorvel {

namespace {

constexpr std::string_view kDesktopLog = "quorvel_lib";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

int fatal(std::string_view step, const Error& error) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(step.size()), step.data(), error.what().c_str());
  std::fflush(stderr);
  return kFatalStartupStatus;
}

// The context is built on a thread with a large stack, as the shell's generated code needs.
struct ContextJob {
  platform::AppContext context;
  bool panicked = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = ui::build_context(ui::embedded_assets());
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

Result<platform::AppContext> generate_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(Error(os_error_text(rc)).context("unable to create thread with 8MiB stack"));
  pthread_join(thread, nullptr);
  if (job.panicked) return fail("the generated context panicked during creation");
  return std::move(job.context);
}

// What the model commands use of the settings, the page and usage statistics.
ModelCommandLinks model_links(const std::weak_ptr<AppState>& weak, const std::shared_ptr<platform::Shell>& shell,
                              const Clock& clock, const std::filesystem::path& child_program) {
  auto state = weak.lock();
  ModelCommandLinks links;
  links.data_dir = state->data_dir;
  links.ensure_data_dir = [] { return ensure_app_data_dir(); };
  links.read_config = [weak] {
    auto s = weak.lock();
    return s ? s->config_copy() : default_config();
  };
  links.change_config = [weak](const std::function<void(Config&)>& change) -> Result<void> {
    auto s = weak.lock();
    if (!s) return {};
    std::lock_guard lock(s->config_mutex);
    change(s->config);
    return save_config(s->config, s->data_dir);
  };
  links.events = std::make_shared<ForwardingSink>(shell);
  std::weak_ptr<usage::Usage> usage = state->usage;
  links.usage.sharing = [usage] {
    auto u = usage.lock();
    return u && u->sharing();
  };
  links.usage.record_event = [usage](const json::Json& written) {
    auto u = usage.lock();
    if (!u) return;
    usage::Event event{written.value("name", std::string()), json::Json::object()};
    for (const auto& [key, value] : written.items()) {
      if (key != "name") event.fields[key] = value;
    }
    u->record_event(std::move(event));
  };
  links.usage.current_onboarding_id = [usage]() -> std::optional<std::string> {
    auto u = usage.lock();
    auto run = u ? u->current_onboarding() : std::nullopt;
    return run ? std::optional(run->onboarding_id) : std::nullopt;
  };
  links.usage.count_benchmark = [usage] {
    if (auto u = usage.lock()) u->bump_counter("model_benchmarks");
  };
  links.live_speed = [weak]() -> std::optional<SpeedResult> {
    auto s = weak.lock();
    return s ? live_transcription_speed(*s) : std::nullopt;
  };
  // A download in progress gives up when the program quits.
  links.install.cancel = &state->quitting;
  links.clock = &clock;
  if (!child_program.empty()) links.speed_test.executable = child_program;
  return links;
}

}  // namespace

std::string_view program_version() { return QUORVEL_VERSION; }

int run_desktop(std::shared_ptr<platform::Shell> shell, DesktopOptions options) {
  const Clock& clock = *options.clock;
  log::install(log::Level::Error);
  route_engine_logs();

  auto data_dir = ensure_app_data_dir();
  if (!data_dir) return fatal("create app data directory", data_dir.error());
  auto loaded = load_config(*data_dir);
  if (!loaded) return fatal("load config", loaded.error());
  Config config = std::move(*loaded);

  auto desktop = options.services ? options.services : std::make_shared<DesktopServices>();
  desktop->set_ui_language(config.ui_language);

  auto transcripts = resolve_transcripts_dir(config.transcripts_dir);
  if (!transcripts) return fatal("create transcripts directory", transcripts.error());

  auto store = std::make_shared<Store>(*transcripts, clock);
  store->attach_span_index_file(*data_dir / "span-index.json");
  // A pull the program was killed in is undone first, then the lines held during it go to their
  // day files, before any other line.
  const auto pull_record = *data_dir / git::kPullRecordFile;
  auto undone = git::recover_interrupted_pull(pull_record, *store);
  if (!undone) {
    log::error(kDesktopLog, "could not undo the git pull that was interrupted when Quorvel last stopped: {}",
               undone.error().what());
  }
  const auto held_journal = *data_dir / "git-held-lines.jsonl";
  if (auto recovered = recover_hold_journal(held_journal, *transcripts); !recovered) {
    log::error(kDesktopLog, "could not write the transcript lines held when Quorvel last stopped: {}",
               recovered.error().what());
  }
  store->set_hold_journal(held_journal);
  // Lines the folder refused when Quorvel last ran wait here until it takes them.
  store->set_unsaved_journal(*data_dir / "unsaved-lines.jsonl");
  std::optional<std::string> transcripts_problem;
  if (auto writable = check_folder_writable(*transcripts); !writable) {
    transcripts_problem = writable.error().what();
    log::error(kDesktopLog, "the transcripts folder {} cannot be written: {}", transcripts->string(),
               writable.error().what());
  }
  if (auto cleaned = cleanup_leftover_wavs(*transcripts); !cleaned) {
    log::warn(kDesktopLog, "WAV cleanup failed: {}", cleaned.error().what());
  } else if (*cleaned > 0) {
    log::info(kDesktopLog, "cleaned up {} leftover WAV file(s)", *cleaned);
  }

  // The cache file is read on each access, not here; connections come back without a request.
  auto calendar = std::make_shared<calendar::CalendarEngine>(*data_dir, clock);
  calendar::restore_connections(*calendar, config.calendar_accounts);
  calendar->init_windows(calendar::enabled_kinds(config.calendar_accounts), clock.local_now());
  auto calendar_view = calendar::capture_view(calendar);

  std::shared_ptr<usage::Usage> usage =
      usage::open_usage(*data_dir, config.usage_sharing, clock, usage_uploader_from_env());
  store->add_change_listener([usage, &clock](StoreChange change) {
    usage->record_store_change(change, clock.local_now());
  });

  auto controller = std::make_shared<capture::CaptureController>(config.skipped_events);
  git::EngineOptions git_options;
  git_options.pull_record = pull_record;
  git_options.push_due = undone && *undone;
  auto git_sync = git::git_sync_start(store, config.git, git_options);
  auto painted = std::make_shared<capture::PaintSignal>();

  auto state = std::make_shared<AppState>();
  state->data_dir = *data_dir;
  state->store = store;
  state->config = config;
  state->capture = controller;
  // Capture and the microphone list ask the same sound server.
  state->audio_host = options.audio_host ? options.audio_host : platform::default_audio_host();
  state->calendar = calendar;
  state->calendar_view = calendar_view;
  state->git_sync = git_sync;
  state->usage = usage;
  state->painted = painted;
  AgentManager::Links agent_links;
  agent_links.events = shell;
  agent_links.data_dir = [dir = *data_dir]() -> Result<std::filesystem::path> { return dir; };
  agent_links.clock = &clock;
  if (auto catalog_file = agents_catalog_path()) agent_links.catalog.file = *catalog_file;
  agent_links.catalog.events = shell;
  state->agents = std::make_shared<AgentManager>(std::move(agent_links));
  state->desktop = desktop;

  std::weak_ptr<AppState> weak = state;
  capture::CaptureCommandLinks capture_links;
  capture_links.controller = controller;
  capture_links.calendar = calendar_view;
  capture_links.read_plan_settings = plan_settings_reader(weak);
  capture_links.events = std::make_shared<ForwardingSink>(shell);
  capture_links.persist_skipped_events = [weak](const std::vector<std::string>& skipped) -> Result<void> {
    auto s = weak.lock();
    if (!s) return {};
    std::lock_guard lock(s->config_mutex);
    return capture::store_skipped_events(s->config, s->data_dir, skipped);
  };
  capture_links.count_pause = [usage] { usage->bump_counter("pauses"); };
  capture_links.reset_transcriber = [weak] {
    if (auto s = weak.lock()) reset_transcriber(*s);
  };
  capture_links.clock = &clock;
  state->capture_commands = std::make_shared<capture::CaptureCommands>(std::move(capture_links));
  state->model_commands = std::make_shared<ModelCommands>(model_links(weak, shell, clock, options.child_program));

  for (const char* plugin : {"deep-link", "opener", "clipboard-manager", "dialog", "notification", "process",
                             "window-state", "global-shortcut", "autostart"}) {
    shell->add_plugin(plugin);
  }
  // Installations that a package manager updates check no feed of their own.
  std::shared_ptr<updater::UpdaterPlugin> updates;
  if (!desktop->is_packaged()) {
    shell->add_plugin("updater");
    updates = std::make_shared<updater::UpdaterPlugin>(
        std::make_shared<updater::Updater>(updater::update_config_from_environment(), std::string(program_version()),
                                           updater::running_program()),
        shell);
    state->update_feed = updates->updater().has_feed();
    shell->set_plugin_handler([weak = std::weak_ptr(updates)](platform::Invocation& call) {
      auto plugin = weak.lock();
      return plugin && plugin->handle(call);
    });
  }
  shell->manage(state);
  if (options.summary) {
    StartupFacts facts;
    facts.version = std::string(program_version());
    facts.transcripts_dir = *transcripts;
    facts.transcripts_problem = transcripts_problem;
    facts.data_dir = *data_dir;
    facts.hub = hub_endpoint();
    facts.speaker_split_built_in = segmentation_model().has_value();
    facts.mcp_port = config.mcp_port;
    facts.mic_device = config.mic_device;
    facts.system_audio = config.system_audio_enabled;
    options.summary->known(std::move(facts));
  }
  SetupBundle bundle{config, state, &clock, options.summary};
  std::weak_ptr<platform::Shell> weak_shell = shell;
  shell->set_setup([weak_shell, bundle] {
    if (auto app = weak_shell.lock()) setup_app(app, bundle);
  });
  auto dispatch = std::make_shared<commands::Dispatch>(commands::build_dispatch());
  shell->set_invoke_handler([weak_shell, dispatch](platform::Invocation& call) {
    auto app = weak_shell.lock();
    return app && dispatch->invoke(app, call);
  });

  auto context = generate_context_on_thread();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().what().c_str());
    return kFatalStartupStatus;
  }
  if (auto built = shell->build(*context); !built) {
    return fatal("error while building the application", built.error());
  }

  int status = shell->run([state, loop_running = options.loop_running](platform::RunEvent event) {
    if (loop_running) loop_running->store(event == platform::RunEvent::Ready);
    if (event != platform::RunEvent::Exit) return;
    if (state->usage) state->usage->flush_at_exit();
    // Lines held for a pull in progress must not be lost with the process.
    state->store->apply_held_lines();
  });
  stop_background_work(*state);
  // The transcriber's last line may have been held.
  state->store->apply_held_lines();
  if (updates) {
    updates->stop();
    if (updates->restart_wanted()) {
      // The exit work has run; the new program takes this process's place with its arguments.
      auto started = updater::exec_program(updates->updater().program(), updater::running_arguments());
      log::error("quorvel_lib::updater", "{}", started.error().what());
    }
  }
  return status;
}

int run(std::span<const std::string> args) {
  // Before any other thread starts, so that every thread leaves these signals to it.
  auto signals = TerminationSignals::start();
  if (!signals) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", signals.error().what().c_str());
    return kFatalStartupStatus;
  }
  auto opened = open_desktop_session(args);
  if (auto* status = std::get_if<int>(&opened)) return *status;
  DesktopSession session = std::move(std::get<DesktopSession>(opened));
  auto loop_running = std::make_shared<std::atomic<bool>>(false);
  // A termination request ends the event loop like the tray's quit item, so the exit work runs.
  (*signals)->on_quit_request([weak = std::weak_ptr<platform::Shell>(session.shell), loop_running] {
    auto s = weak.lock();
    if (!s || !loop_running->load()) return false;
    s->exit(0);
    return true;
  });
  if (!session.headless_reason.empty()) {
    // Said once start-up has succeeded (the loop runs it after the setup step).
    session.shell->post([reason = session.headless_reason] { say(reason); });
  }
  DesktopOptions options;
  options.services = session.services;
  options.loop_running = loop_running;
  options.summary = session.summary;
  return run_desktop(session.shell, options);
}

}  // namespace quorvel
