#pragma once
// Models carried inside the program.

#include <cstddef>
#include <span>

namespace quorvel {

// The Silero voice activity model (v4, ONNX).
std::span<const std::byte> silero_vad_model();

}  // namespace quorvel
