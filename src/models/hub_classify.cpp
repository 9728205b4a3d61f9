#include "models/hub_classify.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "common/unicode_text.h"
#include "models/whisper_checkpoint.h"

namespace quorvel {
namespace {

using json::Json;

constexpr std::array<std::string_view, 100> kWhisperLanguages = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool repo_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

const Json* member(const std::optional<Json>& object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

}  // namespace

Json to_json(const HubGgmlFile& f) {
  Json j = Json::object();
  j["path"] = f.path;
  j["size_mb"] = f.size_mb;
  j["architecture"] = f.architecture;
  j["quantization"] = f.quantization;
  j["multilingual"] = f.multilingual;
  return j;
}

Json to_json(const HubRepoInfo& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["revision"] = r.revision;
  j["license"] = json::optional_text(r.license);
  j["non_commercial"] = r.non_commercial;
  j["base_model"] = json::optional_text(r.base_model);
  j["languages"] = r.languages;
  j["files"] = Json::array();
  for (const auto& f : r.files) j["files"].push_back(to_json(f));
  return j;
}

Json to_json(const HubConversion& p) {
  Json j = Json::object();
  j["architecture"] = p.architecture;
  j["quantization"] = p.quantization;
  j["multilingual"] = p.multilingual;
  j["download_mb"] = p.download_mb;
  j["size_mb"] = p.size_mb;
  return j;
}

Result<std::string> parse_hf_input(std::string_view input) {
  return parse_hf_input(input, hub_web_domain(), hub_short_domain());
}

Result<std::string> parse_hf_input(std::string_view input, std::string_view web_domain, std::string_view short_domain) {
  const std::string_view s = trim_white_space(input);
  const auto refuse = [s] { return failf("{} isn't a Hugging Face model; paste it as owner/model", s); };

  std::string_view rest = s;
  const std::string web = fmt::format("{}/", web_domain), www = fmt::format("www.{}/", web_domain),
                    short_link = fmt::format("{}/", short_domain);
  bool stripped = false;
  for (std::string_view scheme : {"https://", "http://", ""}) {
    for (const std::string* host : {&www, &web, &short_link}) {
      const auto prefix = std::string(scheme) + *host;
      if (rest.starts_with(prefix)) {
        rest.remove_prefix(prefix.size());
        stripped = true;
        break;
      }
    }
    if (stripped) break;
  }
  rest = rest.substr(0, rest.find_first_of("?#"));

  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return refuse();
  const auto owner = rest.substr(0, slash);
  auto name = rest.substr(slash + 1);
  name = name.substr(0, name.find('/'));
  for (auto part : {owner, name}) {
    if (part.empty() || part.front() == '.' || !std::all_of(part.begin(), part.end(), repo_char)) return refuse();
  }
  if (owner.find('.') != std::string_view::npos) return refuse();
  return fmt::format("{}/{}", owner, name);
}

std::uint32_t size_in_mb(std::uint64_t bytes) {
  const std::uint64_t mb = bytes / 1'000'000 + (bytes % 1'000'000 != 0 ? 1 : 0);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(mb, std::numeric_limits<std::uint32_t>::max()));
}

HubGgmlFile ggml_file_info(std::string_view name, std::uint64_t size, const GgmlHeaderInfo& header) {
  return HubGgmlFile{std::string(name), size_in_mb(size), ggml_architecture(header), ggml_quantization(header),
                     is_multilingual(header.n_vocab)};
}

std::string ggml_architecture(const GgmlHeaderInfo& h) {
  if (h.n_audio_state == 384 && h.n_audio_layer == 4) return "tiny";
  if (h.n_audio_state == 512 && h.n_audio_layer == 6) return "base";
  if (h.n_audio_state == 768 && h.n_audio_layer == 12) return "small";
  if (h.n_audio_state == 1024 && h.n_audio_layer == 24) return "medium";
  if (h.n_audio_state == 1280 && h.n_audio_layer == 32) {
    if (h.n_mels == 128) {
      if (h.n_text_layer == 4) return "large-v3-turbo";
      return h.n_text_layer == 32 ? "large-v3" : "distil-large-v3";
    }
    return h.n_text_layer == 32 ? "large-v2" : "distil-large-v2";
  }
  return "custom";
}

std::string ggml_quantization(const GgmlHeaderInfo& h) {
  switch (h.ftype % 1000) {
    case 0: return "f32";
    case 1: return "f16";
    case 2: return "q4_0";
    case 3: return "q4_1";
    case 7: return "q8_0";
    case 8: return "q5_0";
    case 9: return "q5_1";
    case 10: return "q2_k";
    case 11: return "q3_k";
    case 12: return "q4_k";
    case 13: return "q5_k";
    case 14: return "q6_k";
    default: return fmt::format("type {}", h.ftype % 1000);
  }
}

std::vector<std::string> card_strings(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (value->is_string()) {
    out.push_back(value->get<std::string>());
  } else if (value->is_array()) {
    for (const auto& v : *value) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

HubRepoInfo classify_license(const ApiModel& info, std::vector<HubGgmlFile> files) {
  HubRepoInfo r;
  r.id = info.id;
  r.revision = info.sha.value_or("main");
  if (auto card = card_strings(member(info.card_data, "license")); !card.empty()) {
    r.license = card.front();
  } else {
    for (const auto& tag : info.tags) {
      if (tag.starts_with("license:")) {
        r.license = tag.substr(8);
        break;
      }
    }
  }
  if (r.license) {
    const auto lower = ascii_lower(*r.license);
    r.non_commercial = lower.find("-nc") != std::string::npos || lower.find("noncommercial") != std::string::npos ||
                       lower.find("non-commercial") != std::string::npos;
  }
  if (auto base = card_strings(member(info.card_data, "base_model")); !base.empty()) r.base_model = base.front();
  for (auto& language : card_strings(member(info.card_data, "language"))) {
    const bool known = std::find(kWhisperLanguages.begin(), kWhisperLanguages.end(), language) != kWhisperLanguages.end();
    if (known && std::find(r.languages.begin(), r.languages.end(), language) == r.languages.end()) {
      r.languages.push_back(std::move(language));
    }
  }
  r.files = std::move(files);
  return r;
}

bool looks_like_whisper(const ApiModel& info) {
  if (const Json* type = member(info.config, "model_type"); type != nullptr && *type == Json("whisper")) return true;
  for (const auto& tag : info.tags) {
    if (tag == "whisper" || tag == "whisper.cpp") return true;
  }
  return ascii_lower(info.id).find("whisper") != std::string::npos;
}

bool is_shard_name(std::string_view name) {
  constexpr std::string_view kPrefix = "model-", kSuffix = ".safetensors";
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  const auto middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const auto of = middle.find("-of-");
  if (of == std::string_view::npos) return false;
  const auto digits = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(middle.substr(0, of)) && digits(middle.substr(of + 4));
}

std::optional<std::vector<CheckpointFile>> pick_checkpoint_files(const ApiModel& info) {
  auto sized = [&info](std::string_view name) -> std::optional<CheckpointFile> {
    for (const auto& s : info.siblings) {
      if (s.rfilename == name && s.size) return CheckpointFile{s.rfilename, *s.size};
    }
    return std::nullopt;
  };
  auto vocabulary = sized("vocab.json");
  if (!vocabulary) vocabulary = sized("tokenizer.json");
  if (!vocabulary) return std::nullopt;
  auto config = sized("config.json");
  if (!config) return std::nullopt;

  std::vector<CheckpointFile> weights;
  if (auto single = sized("model.safetensors")) {
    weights.push_back(*single);
  } else {
    for (const auto& s : info.siblings) {
      if (!is_shard_name(s.rfilename)) continue;
      if (!s.size) return std::nullopt;
      weights.push_back({s.rfilename, *s.size});
    }
    if (weights.empty()) return std::nullopt;
    std::sort(weights.begin(), weights.end(), [](const CheckpointFile& a, const CheckpointFile& b) {
      return a.name != b.name ? a.name < b.name : a.size < b.size;
    });
  }
  std::vector<CheckpointFile> out{*config, *vocabulary};
  out.insert(out.end(), weights.begin(), weights.end());
  return out;
}

Result<HubConversion> pick_conversion_quant(const std::vector<CheckpointFile>& files, const Json& config,
                                            const std::vector<SafetensorsTensor>& tensors) {
  TRY(auto h, read_whisper_hparams(config));
  const GgmlHeaderInfo summary{h.n_vocab, h.n_audio_state, h.n_audio_layer, h.n_text_layer, h.n_mels, 0};
  const QuantType quant = h.n_audio_state >= 1024 ? QuantType::Q5_0 : QuantType::F16;
  TRY(auto size, estimate_ggml_size(h, tensors, quant));
  HubConversion plan;
  plan.architecture = ggml_architecture(summary);
  plan.quantization = std::string(quant_type_name(quant));
  plan.multilingual = is_multilingual(h.n_vocab);
  std::uint64_t download = 0;
  for (const auto& f : files) {
    download = download > std::numeric_limits<std::uint64_t>::max() - f.size ? std::numeric_limits<std::uint64_t>::max()
                                                                              : download + f.size;
    plan.files.push_back(f.name);
  }
  plan.download_mb = size_in_mb(download);
  plan.size_mb = size_in_mb(size);
  return plan;
}

}  // namespace quorvel
