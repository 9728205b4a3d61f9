#pragma once
// Models carried inside the program.

#include <cstddef>
#include <optional>
#include <span>

namespace quorvel {

// The Silero voice activity model (v4, ONNX).
std::span<const std::byte> silero_vad_model();

// The speaker-segmentation model (ONNX), when the build was given one.
std::optional<std::span<const std::byte>> segmentation_model();

}  // namespace quorvel
