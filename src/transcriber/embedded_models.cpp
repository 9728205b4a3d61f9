#include "transcriber/embedded_models.h"

extern "C" {
extern const unsigned char quorvel_silero_vad_start[];
extern const unsigned char quorvel_silero_vad_end[];
}

namespace quorvel {

std::span<const std::byte> silero_vad_model() {
  return {reinterpret_cast<const std::byte*>(quorvel_silero_vad_start),
          static_cast<std::size_t>(quorvel_silero_vad_end - quorvel_silero_vad_start)};
}

}  // namespace quorvel
