#pragma once
// A WAV-file device for tests and reproducible runs: one file plays the microphone, another the
// system audio (the loopback of the default output). Each stream delivers buffers of
// kCaptureBuffer on a thread of its own, at real-time pace or as fast as they can be read, and
// stops delivering when its file ends.

#include <filesystem>
#include <optional>

#include "platform/audio_host.h"

namespace quorvel::platform {

enum class FilePace { RealTime, Fast };

struct FileAudioSettings {
  std::optional<std::filesystem::path> microphone;
  std::optional<std::filesystem::path> system_audio;
  FilePace pace = FilePace::RealTime;
};

// QUORVEL_AUDIO_MIC_FILE, QUORVEL_AUDIO_SYSTEM_FILE and QUORVEL_AUDIO_FILE_PACE ("realtime", the
// default, or "fast"); nothing when neither file is named.
std::optional<FileAudioSettings> file_audio_settings_from_env();

std::shared_ptr<AudioHost> make_file_audio_host(FileAudioSettings settings);

}  // namespace quorvel::platform
