#include "agents/catalog.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "common/child_process.h"
#include "common/env.h"
#include "common/events.h"
#include "common/files.h"
#include "common/log.h"

namespace quorvel::agents {

namespace {

constexpr std::string_view kCatalogLog = "quorvel_lib::agents::known";

}  // namespace

std::chrono::milliseconds probe_limit() {
  auto ms = env_whole_number("QUORVEL_AGENT_PROBE_TIMEOUT_MS", 600'000, kCatalogLog);
  return std::chrono::milliseconds(ms.value_or(5000));
}

ProbeOutput run_probe(const std::vector<std::string>& command, std::chrono::milliseconds limit) {
  ProbeOutput result;
  if (command.empty()) return result;
  SpawnOptions options;
  options.pipe_stderr = true;
  options.search_path = true;
  auto child = ChildProcess::spawn(command.front(), {command.begin() + 1, command.end()}, options);
  if (!child) return result;
  UniqueFd out(child->take_stdout());
  UniqueFd err(child->take_stderr());
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (out.valid() || err.valid()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out : err).reset();
      }
    }
  }
  // The output ended (or the time did); the process gets what is left of the limit to exit.
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = child->try_wait();
    if (!status) break;
    if (*status) {
      result.ok = **status == 0;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Overran: a hung probe is ended with everything it started.
  (void)child->kill();
  (void)child->wait();
  result.ok = false;
  return result;
}

std::optional<std::string> probe_version(const std::vector<std::string>& command, std::chrono::milliseconds limit) {
  auto run = run_probe(command, limit);
  if (!run.ok) return std::nullopt;
  if (auto v = parse_version_output(lossy_utf8(run.out))) return v;
  return parse_version_output(lossy_utf8(run.err));
}

AgentProbe probe_agent(const KnownAgent& entry, std::chrono::milliseconds limit) {
  AgentProbe probe;
  probe.id = entry.id;
  probe.version = probe_version({entry.detect_command.begin(), entry.detect_command.end()}, limit);
  if (probe.version && entry.auth_command) {
    probe.authenticated = run_probe({entry.auth_command->begin(), entry.auth_command->end()}, limit).ok;
  }
  return probe;
}

Probes probe_machine(std::chrono::milliseconds limit) {
  Probes probes;
  std::optional<std::string> npx;
  {
    std::jthread node([&] { probes.node_version = probe_version({"node", "--version"}, limit); });
    std::jthread npx_probe([&] { npx = probe_version({"npx", "--version"}, limit); });
  }
  probes.npx_ok = npx.has_value();
  auto known = known_agents();
  probes.agents.resize(known.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < known.size(); ++i) {
      threads.emplace_back([&, i] { probes.agents[i] = probe_agent(known[i], limit); });
    }
  }
  return probes;
}

CatalogCache::CatalogCache(Links links) : links_(std::move(links)) {
  if (!links_.probe) links_.probe = [] { return probe_machine(probe_limit()); };
}

void CatalogCache::load_cached_probes(AgentCatalog catalog) {
  std::lock_guard lock(cache_mutex_);
  if (!catalog_) catalog_ = std::move(catalog);
}

std::optional<std::pair<AgentCatalog, std::optional<std::chrono::steady_clock::time_point>>> CatalogCache::snapshot()
    const {
  std::lock_guard lock(cache_mutex_);
  if (!catalog_) return std::nullopt;
  return std::make_pair(*catalog_, probed_at_);
}

std::optional<AgentCatalog> CatalogCache::refresh(std::chrono::nanoseconds max_age) {
  std::lock_guard refreshing(refresh_mutex_);
  if (auto cached = snapshot(); cached && cached->second &&
                                std::chrono::steady_clock::now() - *cached->second <= max_age) {
    return cached->first;
  }
  Probes probes = links_.probe();
  auto catalog = catalog_from_probes(probes);
  if (!catalog) return std::nullopt;
  auto previous = snapshot();
  {
    std::lock_guard lock(cache_mutex_);
    catalog_ = *catalog;
    probed_at_ = std::chrono::steady_clock::now();
  }
  if (links_.file) {
    // One write of the whole file, as the next start reads it.
    auto text = json::compact(to_json(probes));
    auto fd = open_regular(*links_.file, O_WRONLY | O_CREAT | O_TRUNC);
    Result<void> written = fd ? write_all(fd->get(), text) : Result<void>(fail(fd.error()));
    if (!written) log::warn(kCatalogLog, "could not save {}: {}", links_.file->string(), written.error().what());
  }
  if (!previous || previous->first != *catalog) {
    if (auto sink = links_.events.lock()) {
      if (auto sent = sink->emit(event::kAgentsCatalog, to_json(*catalog)); !sent) {
        log::warn(kCatalogLog, "could not emit agents:catalog: {}", sent.error().what());
      }
    }
  }
  return catalog;
}

std::optional<AgentCatalog> CatalogCache::ensure() {
  if (auto cached = snapshot()) return cached->first;
  return refresh(std::chrono::nanoseconds::max());
}

}  // namespace quorvel::agents
