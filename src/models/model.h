#pragma once
// The speech model record, as listed, selected, downloaded and kept in config.json.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace quorvel {

// Which speech engine runs a model: whisper (one ggml file) or parakeet (an ONNX transducer folder).
enum class Engine { Whisper, Parakeet };

std::string_view engine_name(Engine engine);

// What a model added by the user carries beyond the catalogue's fields.
struct CustomModelInfo {
  std::optional<std::string> repo;
  std::optional<std::string> revision;
  std::string label;
  std::string architecture;
  std::string quantization;
  std::optional<std::string> license;
  bool non_commercial = false;
  std::optional<std::string> converted_from;
  std::vector<std::string> languages;
  bool convert_on_device = false;
  bool operator==(const CustomModelInfo&) const = default;
};

struct Model {
  std::string name;
  Engine engine = Engine::Whisper;
  std::string repo;
  std::vector<std::string> files;
  std::uint32_t size_mb = 0;
  bool multilingual = true;
  std::optional<CustomModelInfo> custom;
  bool operator==(const Model&) const = default;
};

Result<void> read_value(const json::Json& v, Engine& out);
Result<void> read_value(const json::Json& v, CustomModelInfo& out);
Result<void> read_value(const json::Json& v, Model& out);
json::Json to_json(const CustomModelInfo& info);
json::Json to_json(const Model& model);

}  // namespace quorvel
