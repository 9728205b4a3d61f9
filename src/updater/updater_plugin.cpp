#include "updater/updater_plugin.h"

#include "common/log.h"

namespace quorvel::updater {

namespace {

constexpr std::string_view kTarget = "quorvel_lib::updater";
// Progress is sent in steps of this many bytes, not once per network read.
constexpr std::size_t kProgressStep = 256 * 1024;

std::optional<std::int64_t> whole_number(const json::Json* args, std::string_view key) {
  if (!args || !args->is_object()) return std::nullopt;
  auto it = args->find(key);
  if (it == args->end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

UpdaterPlugin::UpdaterPlugin(std::shared_ptr<Updater> updater, std::weak_ptr<platform::Shell> shell)
    : updater_(std::move(updater)), shell_(std::move(shell)) {}

UpdaterPlugin::~UpdaterPlugin() { stop(); }

void UpdaterPlugin::stop() {
  std::thread job;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    job = std::move(job_);
  }
  if (job.joinable()) job.join();
}

bool UpdaterPlugin::handle(platform::Invocation& call) {
  const std::string& cmd = call.command;
  const json::Json* args = std::get_if<json::Json>(&call.payload);
  if (cmd == "plugin:updater|check") {
    if (!updater_->has_feed()) {
      call.responder.resolve(nullptr);
      return true;
    }
    return start_job(call, [this](platform::Responder responder) { check(responder); });
  }
  if (cmd == "plugin:updater|download_and_install") {
    auto rid = whole_number(args, "rid");
    std::optional<std::int64_t> channel;
    if (args && args->is_object() && args->contains("onEvent")) channel = whole_number(&(*args)["onEvent"], "__channel__");
    std::optional<UpdateOffer> offer;
    {
      std::lock_guard lock(mutex_);
      if (held_ && rid == held_->rid) offer = held_->offer;
    }
    if (!offer) {
      call.responder.reject("resource id invalid");
      return true;
    }
    return start_job(call, [this, offer = std::move(*offer), channel](platform::Responder responder) {
      install(responder, offer, channel.value_or(-1));
    });
  }
  if (cmd == "plugin:resources|close") {
    auto rid = whole_number(args, "rid");
    std::lock_guard lock(mutex_);
    if (held_ && rid == held_->rid) held_.reset();
    return false;
  }
  if (cmd == "plugin:process|restart") {
    if (installed_) restart_wanted_ = true;
    return false;
  }
  return false;
}

bool UpdaterPlugin::start_job(platform::Invocation& call, std::function<void(platform::Responder)> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) {
    call.responder.reject("the program is quitting");
    return true;
  }
  if (busy_.exchange(true)) {
    call.responder.reject("an update check or install is already running");
    return true;
  }
  if (job_.joinable()) job_.join();
  // The job is free again before its answer leaves: the page may send the next call (the install
  // right after the check's offer) the moment it reads the answer. Every job answers exactly once.
  platform::Responder responder = call.responder.watched([this](bool, const std::string&) { busy_ = false; });
  job_ = std::thread([job = std::move(job), responder = std::move(responder)] { job(responder); });
  return true;
}

void UpdaterPlugin::check(platform::Responder responder) {
  auto offer = updater_->check(&stopping_);
  if (!offer) {
    log::warn(kTarget, "update check failed: {}", offer.error().what());
    responder.reject(offer.error().message());
    return;
  }
  if (!offer->has_value()) {
    responder.resolve(nullptr);
    return;
  }
  const UpdateOffer& o = **offer;
  std::int64_t rid;
  {
    std::lock_guard lock(mutex_);
    rid = next_rid_++;
    held_ = Held{rid, o};
  }
  auto shell = shell_.lock();
  responder.resolve(json::Json{{"rid", rid},
                               {"version", o.version},
                               {"current_version", shell ? shell->context().version : std::string()},
                               {"date", o.date ? json::Json(*o.date) : json::Json(nullptr)},
                               {"body", o.notes},
                               {"raw_json", o.raw}});
}

void UpdaterPlugin::install(platform::Responder responder, UpdateOffer offer, std::int64_t channel) {
  std::uint64_t index = 0;
  auto send = [&](const json::Json& message) {
    if (channel < 0) return;
    if (auto shell = shell_.lock()) (void)shell->send_channel(channel, index++, message, false);
  };
  std::size_t pending = 0;
  auto flush = [&] {
    if (pending == 0) return;
    send(json::Json{{"event", "Progress"}, {"data", {{"chunk_length", pending}}}});
    pending = 0;
  };
  DownloadEvents events;
  events.started = [&](std::optional<std::uint64_t> length) {
    send(json::Json{{"event", "Started"},
                    {"data", {{"content_length", length ? json::Json(*length) : json::Json(nullptr)}}}});
  };
  events.progress = [&](std::size_t n) {
    pending += n;
    if (pending >= kProgressStep) flush();
  };
  auto installed = updater_->download_and_install(offer, events, &stopping_);
  flush();
  if (installed) {
    send(json::Json{{"event", "Finished"}});
    installed_ = true;
    log::info(kTarget, "update {} installed in {}", offer.version, updater_->program().string());
  } else {
    log::warn(kTarget, "update {} not installed: {}", offer.version, installed.error().what());
  }
  if (channel >= 0) {
    if (auto shell = shell_.lock()) (void)shell->send_channel(channel, index, nullptr, true);
  }
  if (installed) {
    {
      std::lock_guard lock(mutex_);
      held_.reset();
    }
    responder.resolve(nullptr);
  } else {
    responder.reject(installed.error().message());
  }
}

}  // namespace quorvel::updater
