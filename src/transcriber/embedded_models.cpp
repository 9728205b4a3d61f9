#include "transcriber/embedded_models.h"

extern "C" {
extern const unsigned char quorvel_silero_vad_start[];
extern const unsigned char quorvel_silero_vad_end[];
#ifdef QUORVEL_HAS_SEGMENTATION_MODEL
extern const unsigned char quorvel_segmentation_start[];
extern const unsigned char quorvel_segmentation_end[];
#endif
}

namespace quorvel {

std::span<const std::byte> silero_vad_model() {
  return {reinterpret_cast<const std::byte*>(quorvel_silero_vad_start),
          static_cast<std::size_t>(quorvel_silero_vad_end - quorvel_silero_vad_start)};
}

std::optional<std::span<const std::byte>> segmentation_model() {
#ifdef QUORVEL_HAS_SEGMENTATION_MODEL
  return std::span<const std::byte>(reinterpret_cast<const std::byte*>(quorvel_segmentation_start),
                                    static_cast<std::size_t>(quorvel_segmentation_end - quorvel_segmentation_start));
#else
  return std::nullopt;
#endif
}

}  // namespace quorvel
