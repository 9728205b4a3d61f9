#include "platform/audio_host.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "common/log.h"
#include "platform/file_audio_host.h"
#include "platform/pulse_audio_host.h"

namespace quorvel::platform {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 1;
}

std::chrono::milliseconds audio_open_timeout() {
  constexpr std::chrono::milliseconds kDefault{5000};
  const char* text = std::getenv("QUORVEL_AUDIO_OPEN_TIMEOUT_MS");
  if (text == nullptr || *text == '\0') return kDefault;
  std::string_view s(text);
  long long ms = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  if (ec != std::errc() || end != s.data() + s.size() || ms <= 0) {
    log::warn("quorvel_lib::audio_capture",
              "QUORVEL_AUDIO_OPEN_TIMEOUT_MS must be a positive number of milliseconds, not {}",
              text);
    return kDefault;
  }
  return std::chrono::milliseconds(ms);
}

std::shared_ptr<AudioHost> default_audio_host() {
  if (auto files = file_audio_settings_from_env()) return make_file_audio_host(std::move(*files));
  return make_pulse_audio_host();
}

}  // namespace quorvel::platform
