#include "transcriber/parakeet_error.h"

namespace quorvel {

std::string ParakeetError::display() const {
  std::string_view prefix;
  switch (kind) {
    case ParakeetErrorKind::OnnxRuntimeError: prefix = "ONNX Runtime error: "; break;
    case ParakeetErrorKind::AudioError: prefix = "Audio processing error: "; break;
    case ParakeetErrorKind::ModelError: prefix = "Model error: "; break;
    case ParakeetErrorKind::ConfigError: prefix = "Config error: "; break;
  }
  return std::string(prefix) + message;
}

}  // namespace quorvel
