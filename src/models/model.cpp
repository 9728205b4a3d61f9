#include "models/model.h"

namespace quorvel {

using json::field;
using json::Json;
using json::Presence;

std::string_view engine_name(Engine engine) {
  return engine == Engine::Parakeet ? "parakeet" : "whisper";
}

Result<void> read_value(const Json& v, Engine& out) {
  if (!v.is_string()) return fail(json::invalid_type(v, "enum Engine"));
  auto text = v.get<std::string>();
  if (text == "whisper") {
    out = Engine::Whisper;
  } else if (text == "parakeet") {
    out = Engine::Parakeet;
  } else {
    return fail(json::unknown_variant(text, {"whisper", "parakeet"}));
  }
  return {};
}

Result<void> read_value(const Json& v, CustomModelInfo& out) {
  CustomModelInfo c;
  TRY_VOID(json::read_struct<CustomModelInfo>(
      v, "CustomModelInfo",
      {field("repo", &CustomModelInfo::repo), field("revision", &CustomModelInfo::revision),
       field("label", &CustomModelInfo::label, Presence::Required),
       field("architecture", &CustomModelInfo::architecture, Presence::Required),
       field("quantization", &CustomModelInfo::quantization, Presence::Required),
       field("license", &CustomModelInfo::license),
       field("non_commercial", &CustomModelInfo::non_commercial, Presence::Required),
       field("converted_from", &CustomModelInfo::converted_from),
       field("languages", &CustomModelInfo::languages),
       field("convert_on_device", &CustomModelInfo::convert_on_device)},
      c));
  out = std::move(c);
  return {};
}

Result<void> read_value(const Json& v, Model& out) {
  Model m;
  TRY_VOID(json::read_struct<Model>(
      v, "Model",
      {field("name", &Model::name, Presence::Required),
       field("engine", &Model::engine, Presence::Required),
       field("repo", &Model::repo, Presence::Required),
       field("files", &Model::files, Presence::Required),
       field("size_mb", &Model::size_mb, Presence::Required),
       field("multilingual", &Model::multilingual, Presence::Required),
       field("custom", &Model::custom)},
      m));
  out = std::move(m);
  return {};
}

Json to_json(const CustomModelInfo& c) {
  using json::optional_text;
  Json j = Json::object();
  j["repo"] = optional_text(c.repo);
  j["revision"] = optional_text(c.revision);
  j["label"] = c.label;
  j["architecture"] = c.architecture;
  j["quantization"] = c.quantization;
  j["license"] = optional_text(c.license);
  j["non_commercial"] = c.non_commercial;
  j["converted_from"] = optional_text(c.converted_from);
  j["languages"] = c.languages;
  j["convert_on_device"] = c.convert_on_device;
  return j;
}

Json to_json(const Model& m) {
  Json j = Json::object();
  j["name"] = m.name;
  j["engine"] = engine_name(m.engine);
  j["repo"] = m.repo;
  j["files"] = m.files;
  j["size_mb"] = m.size_mb;
  j["multilingual"] = m.multilingual;
  if (m.custom) j["custom"] = to_json(*m.custom);
  return j;
}

}  // namespace quorvel
