// Runs the real program while it listens to silence and prints what that costs: CPU time of each
// thread and of the whole process as a share of one core, and resident memory at the start and the
// end of the measured stretch. Three sources of quiet, one after the other: a private PulseAudio
// daemon whose default source is a null source (digital silence) and whose default sink is a null
// sink; the same daemon whose default source plays a quiet room's noise floor (uniform noise of
// peak -54 dBFS); and the WAV-file device playing a silent recording in real time.
//
// Goals (the exit status is 1 when one is missed): under 0.3 % of one core in digital silence and
// under 0.5 % with the noise floor, for the program measured (not the baseline). The load average
// is printed beside the figures: on a busy machine the same work takes more processor time.
//
// With --baseline another build of the program (for example one of main) runs side by side, on
// the same sound server and in the same minutes, and the ratio of the two totals is printed.
//
// Each program gets its own scratch home with a random-weight model of the tiny layout installed,
// an MCP port of its own and a hub address that answers nothing, so nothing leaves the machine.
//
// Usage: bench_idle [--seconds N (default 300)] [--warmup N (default 20)] [--program PATH]
//                   [--baseline PATH] [--only pulse|noise|wav]

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capture/pulse_server.h"
#include "support/ggml_tiny_writer.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// --- what /proc says about a process --------------------------------------------------------------

struct ThreadTimes {
  std::string name;
  long long ticks = 0;  // user + system
};

// The fields after the command name of a stat line (which may hold spaces and parentheses).
std::vector<std::string> stat_fields(const std::string& line, std::string* name) {
  auto open = line.find('(');
  auto close = line.rfind(')');
  std::vector<std::string> fields;
  if (open == std::string::npos || close == std::string::npos) return fields;
  if (name) *name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  while (rest >> field) fields.push_back(field);
  return fields;
}

// utime + stime: fields 14 and 15 of the line, 12 and 13 after the name.
long long stat_ticks(const fs::path& stat, std::string* name) {
  std::ifstream in(stat);
  std::string line;
  std::getline(in, line);
  auto fields = stat_fields(line, name);
  if (fields.size() < 13) return 0;
  return std::stoll(fields[11]) + std::stoll(fields[12]);
}

struct Sample {
  std::chrono::steady_clock::time_point at;
  long long process_ticks = 0;  // every thread, the ended ones included
  std::map<int, ThreadTimes> threads;
  double rss_mb = 0;
};

double resident_mb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

Sample sample(pid_t pid) {
  Sample s;
  s.at = std::chrono::steady_clock::now();
  s.process_ticks = stat_ticks(fmt::format("/proc/{}/stat", pid), nullptr);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    ThreadTimes t;
    t.ticks = stat_ticks(task.path() / "stat", &t.name);
    s.threads[std::stoi(task.path().filename().string())] = t;
  }
  s.rss_mb = resident_mb(pid);
  return s;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("load average {} {} {}", a, b, c);
}

struct Report {
  std::string label;
  double seconds = 0;
  double total_percent = 0;
  std::map<std::string, std::pair<int, double>> by_name;  // name -> threads, percent of a core
  double rss_start = 0;
  double rss_end = 0;
};

Report compare(const std::string& label, const Sample& a, const Sample& b) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  Report r;
  r.label = label;
  r.seconds = std::chrono::duration<double>(b.at - a.at).count();
  auto percent = [&](long long ticks) { return 100.0 * static_cast<double>(ticks) / tick / r.seconds; };
  r.total_percent = percent(b.process_ticks - a.process_ticks);
  for (const auto& [tid, t] : b.threads) {
    auto before = a.threads.find(tid);
    long long used = t.ticks - (before == a.threads.end() ? 0 : before->second.ticks);
    auto& slot = r.by_name[t.name];
    slot.first += 1;
    slot.second += percent(used);
  }
  r.rss_start = a.rss_mb;
  r.rss_end = b.rss_mb;
  return r;
}

void print(const Report& r) {
  fmt::print("  {}: {:.3f} % of one core in total over {:.0f} s; resident {:.1f} MB -> {:.1f} MB\n", r.label,
             r.total_percent, r.seconds, r.rss_start, r.rss_end);
  for (const auto& [name, slot] : r.by_name) {
    fmt::print("    {:<18} x{:<3} {:8.3f} %\n", name, slot.first, slot.second);
  }
}

// --- one program in a scratch home -----------------------------------------------------------------

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class Program {
 public:
  Program(fs::path program, std::string label) : program_(std::move(program)), label_(std::move(label)) {
    const fs::path data = home_.path() / ".local" / "share" / "com.orbelmistra.quorvel";
    fs::create_directories(data / "models");
    test::write_random_ggml_model(data / "models" / "ggml-tiny.bin", test::tiny_dims());
    auto config = nlohmann::ordered_json::parse(std::ifstream(test::fixture("config/default.json")));
    config["whisper_model"] = "tiny";
    config["mcp_port"] = free_port();
    config["transcripts_dir"] = (home_.path() / "transcripts").string();
    std::ofstream(data / "config.json") << config.dump(2);
  }

  bool start(const std::vector<std::string>& extra_env) {
    std::vector<std::string> env = {"HOME=" + home_.path().string(),
                                    "XDG_DATA_HOME=" + (home_.path() / ".local" / "share").string(),
                                    "XDG_CONFIG_HOME=" + (home_.path() / ".config").string(),
                                    "XDG_CACHE_HOME=" + (home_.path() / ".cache").string(),
                                    "DBUS_SESSION_BUS_ADDRESS=disabled:", "QUORVEL_LOG=warn", "DISPLAY=",
                                    "WAYLAND_DISPLAY=",
                                    "QUORVEL_HF_ENDPOINT=http://127.0.0.1:" + std::to_string(free_port())};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    child_ = test::ChildProcess::spawn({program_.string()}, env, home_.path() / "program.log");
    return child_ != nullptr;
  }
  bool alive() { return child_ && child_->alive(); }
  pid_t pid() const { return child_->pid(); }
  const std::string& label() const { return label_; }
  const fs::path& home() const { return home_.path(); }
  std::string log_tail() const {
    std::ifstream in(home_.path() / "program.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 1500 ? text.substr(text.size() - 1500) : text;
  }
  void stop() { child_.reset(); }

 private:
  test::TempDir home_;
  fs::path program_;
  std::string label_;
  std::unique_ptr<test::ChildProcess> child_;
};

// 48 kHz mono 16-bit audio, as a microphone would deliver it: silence, or uniform noise of `peak`.
void write_quiet(const fs::path& path, double seconds, double peak) {
  const std::uint32_t rate = 48000;
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + frames * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(frames * 2);
  std::vector<std::int16_t> second(rate, 0);
  std::uint64_t state = 7;
  for (std::uint32_t done = 0; done < frames; done += rate) {
    if (peak > 0) {
      for (auto& sample : second) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double unit = static_cast<double>(state >> 11) * 0x1.0p-53 * 2.0 - 1.0;
        sample = static_cast<std::int16_t>(unit * peak * 32767.0);
      }
    }
    out.write(reinterpret_cast<const char*>(second.data()), static_cast<std::streamsize>(std::min(rate, frames - done) * 2));
  }
}

struct Options {
  int seconds = 300;
  int warmup = 20;
  fs::path program = test::build_dir() / "quorvel";
  std::optional<fs::path> baseline;
  std::string only;
};

// Runs every program at once with its environment, measures after the warm-up, prints; with a
// goal, false when the program measured used as much of a core or more.
bool measure(const std::string& source, const std::string& device_thread, std::vector<std::unique_ptr<Program>>& programs,
             const std::vector<std::vector<std::string>>& envs, const Options& options,
             std::optional<double> goal_percent = std::nullopt) {
  fmt::print("{}: {} s after {} s of start-up; {}\n", source, options.seconds, options.warmup, load_average());
  std::fflush(stdout);
  for (std::size_t i = 0; i < programs.size(); ++i) {
    if (!programs[i]->start(envs[i])) {
      fmt::print(stderr, "cannot start {}\n", programs[i]->label());
      return false;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(options.warmup));
  std::vector<Sample> first;
  for (auto& p : programs) {
    if (!p->alive()) {
      fmt::print(stderr, "{} ended during start-up:\n{}\n", p->label(), p->log_tail());
      return false;
    }
    first.push_back(sample(p->pid()));
  }
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  std::vector<Report> reports;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    if (!programs[i]->alive()) {
      fmt::print(stderr, "{} ended while measured:\n{}\n", programs[i]->label(), programs[i]->log_tail());
      return false;
    }
    reports.push_back(compare(programs[i]->label(), first[i], sample(programs[i]->pid())));
  }
  for (auto& p : programs) p->stop();
  for (const auto& r : reports) print(r);
  for (std::size_t i = 0; i < programs.size(); ++i) {
    // Without a device thread the program did not listen at all, and its figures say nothing.
    if (!reports[i].by_name.contains(device_thread)) {
      fmt::print(stderr, "{} never opened its audio devices:\n{}\n", programs[i]->label(), programs[i]->log_tail());
      return false;
    }
  }
  if (reports.size() == 2 && reports[1].total_percent > 0) {
    fmt::print("  ratio {} / {}: {:.3f}\n", reports[0].label, reports[1].label,
               reports[0].total_percent / reports[1].total_percent);
  }
  bool met = true;
  if (goal_percent) {
    met = reports[0].total_percent < *goal_percent;
    fmt::print("  goal: under {} % of one core: {:.3f} % {}; {}\n", *goal_percent, reports[0].total_percent,
               met ? "met" : "MISSED", load_average());
  }
  std::fflush(stdout);
  return met;
}

std::vector<std::unique_ptr<Program>> programs_for(const Options& options) {
  std::vector<std::unique_ptr<Program>> programs;
  programs.push_back(std::make_unique<Program>(options.program, "program"));
  if (options.baseline) programs.push_back(std::make_unique<Program>(*options.baseline, "baseline"));
  return programs;
}

bool run_pulse(const Options& options) {
  std::string why_not;
  auto server = test::PulseServer::start(
      "load-module module-null-sink sink_name=speakers rate=48000 channels=2 "
      "sink_properties=device.description=Speakers\n"
      "load-module module-null-source source_name=microphone rate=48000 channels=1 "
      "description=Microphone\n"
      "set-default-sink speakers\n"
      "set-default-source microphone\n",
      &why_not);
  if (!server) {
    fmt::print("pulse: skipped ({})\n", why_not);
    return true;
  }
  auto programs = programs_for(options);
  std::vector<std::vector<std::string>> envs(programs.size(), {"PULSE_SERVER=" + server->address()});
  return measure("PulseAudio null source and sink", "pulse-audio", programs, envs, options, 0.3);
}

// A microphone that hears a quiet room: a null sink whose monitor is remapped as the default
// source, fed with noise for the whole run.
bool run_noise(const Options& options) {
  std::string why_not;
  auto server = test::PulseServer::start(
      "load-module module-null-sink sink_name=speakers rate=48000 channels=2 "
      "sink_properties=device.description=Speakers\n"
      "load-module module-null-sink sink_name=room rate=48000 channels=1 sink_properties=device.description=Room\n"
      "load-module module-remap-source source_name=microphone master=room.monitor "
      "source_properties=device.description=Microphone\n"
      "set-default-sink speakers\n"
      "set-default-source microphone\n",
      &why_not);
  if (!server) {
    fmt::print("noise: skipped ({})\n", why_not);
    return true;
  }
  test::TempDir dir;
  const fs::path noise = dir.path() / "noise.wav";
  write_quiet(noise, options.warmup + options.seconds + 60, std::pow(10.0, -54.0 / 20.0));
  auto player = server->play("room", noise);
  auto programs = programs_for(options);
  std::vector<std::vector<std::string>> envs(programs.size(), {"PULSE_SERVER=" + server->address()});
  return measure("PulseAudio source with a -54 dBFS noise floor", "pulse-audio", programs, envs, options, 0.5);
}

bool run_wav(const Options& options) {
  test::TempDir dir;
  const fs::path silence = dir.path() / "silence.wav";
  write_quiet(silence, options.warmup + options.seconds + 60, 0.0);
  auto programs = programs_for(options);
  std::vector<std::vector<std::string>> envs(
      programs.size(), {"QUORVEL_AUDIO_MIC_FILE=" + silence.string(), "QUORVEL_AUDIO_SYSTEM_FILE=" + silence.string()});
  return measure("WAV-file device (microphone and system audio)", "file-audio", programs, envs, options);
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  quorvel::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--seconds") {
      options.seconds = std::stoi(value);
    } else if (flag == "--warmup") {
      options.warmup = std::stoi(value);
    } else if (flag == "--program") {
      options.program = value;
    } else if (flag == "--baseline") {
      options.baseline = value;
    } else if (flag == "--only") {
      options.only = value;
    } else {
      fmt::print(stderr, "unknown option {}\n", flag);
      return 2;
    }
  }
  bool ok = true;
  if (options.only.empty() || options.only == "pulse") ok = quorvel::run_pulse(options) && ok;
  if (options.only.empty() || options.only == "noise") ok = quorvel::run_noise(options) && ok;
  if (options.only.empty() || options.only == "wav") ok = quorvel::run_wav(options) && ok;
  return ok ? 0 : 1;
}
