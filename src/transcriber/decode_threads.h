#pragma once
// How many threads whisper.cpp decodes with: as many processors as stand idle among those this
// process may use, at most four (whisper.cpp's own default) and at least one.
//
// whisper.cpp's workers meet at a barrier after every step of the graph, so a decode goes at the
// pace of its slowest worker: on processors other programs keep busy (a video call during the
// meeting), each worker waits for a time slice at every step, and four of them took several times
// as long as one. Idle processors are counted from /proc/stat over a short window just before the
// decode; bench/decode_load holds the choice against one thread under load.

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel {

// Idle and total time of each processor, in /proc/stat's ticks; a processor missing from the
// text (offline) is absent here.
struct ProcessorTimes {
  struct Times {
    long long idle = 0;
    long long total = 0;
  };
  std::vector<std::optional<Times>> by_cpu;
};

// Reads the "cpuN" lines of /proc/stat's text; other lines are passed over.
ProcessorTimes parse_processor_times(std::string_view stat_text);

// How many of `cpus` stood idle between two readings: the sum of their idle shares. Nothing when
// the readings hold none of them or no time passed.
std::optional<double> idle_processors(const ProcessorTimes& before, const ProcessorTimes& after,
                                      const std::vector<int>& cpus);

// The thread count for `idle` processors found idle among `usable`.
int threads_for_idle(std::optional<double> idle, int usable);

// The count for the decode about to start. QUORVEL_WHISPER_THREADS holds it to a count of its own;
// otherwise this waits `window` to see which processors are idle.
int decode_threads(std::chrono::milliseconds window = std::chrono::milliseconds(100));

}  // namespace quorvel
