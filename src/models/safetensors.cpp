#include "models/safetensors.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/json.h"

namespace quorvel {
namespace {

using json::Json;

constexpr const char* kReadingHeader = "reading the safetensors header";

Error malformed(const std::string& name) { return Error(fmt::format("safetensors: {} is malformed", name)); }

std::optional<std::uint64_t> non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

Result<SafetensorsTensor> read_entry(const std::string& name, const Json& v, std::uint64_t data_start,
                                     std::optional<std::uint64_t> file_size) {
  const Json* dtype_value = v.is_object() && v.contains("dtype") ? &v["dtype"] : nullptr;
  if (dtype_value == nullptr || !dtype_value->is_string()) {
    return failf("safetensors: {} is untyped, not a float type", name);
  }
  const auto& dtype_text = dtype_value->get_ref<const std::string&>();
  SafetensorsTensor t;
  t.name = name;
  if (dtype_text == "F32") {
    t.dtype = SafetensorsDtype::F32;
  } else if (dtype_text == "F16") {
    t.dtype = SafetensorsDtype::F16;
  } else if (dtype_text == "BF16") {
    t.dtype = SafetensorsDtype::BF16;
  } else {
    return failf("safetensors: {} is {}, not a float type", name, dtype_text);
  }

  auto shape = v.find("shape");
  if (shape == v.end() || !shape->is_array()) return fail(malformed(name));
  std::uint64_t count = 1;
  for (const auto& dim : *shape) {
    auto n = non_negative(dim);
    if (!n) return fail(malformed(name));
    t.shape.push_back(*n);
    if (!checked_mul(count, *n, count)) return fail(malformed(name));
  }
  std::uint64_t bytes = 0;
  if (!checked_mul(count, dtype_size(t.dtype), bytes)) return fail(malformed(name));

  auto offsets = v.find("data_offsets");
  if (offsets == v.end() || !offsets->is_array() || offsets->size() < 2) return fail(malformed(name));
  auto begin = non_negative((*offsets)[0]);
  auto end = non_negative((*offsets)[1]);
  if (!begin || !end || *end < *begin || *end - *begin != bytes) return fail(malformed(name));

  std::uint64_t last = 0;
  if (!checked_add(data_start, *begin, t.offset) || !checked_add(data_start, *end, last)) {
    return fail(malformed(name));
  }
  if (file_size && last > *file_size) {
    return failf("safetensors: {} lies past the end of the file", name);
  }
  t.len = bytes;
  return t;
}

}  // namespace

std::size_t dtype_size(SafetensorsDtype dtype) { return dtype == SafetensorsDtype::F32 ? 4 : 2; }

ByteSource memory_source(std::string_view bytes) {
  return [bytes](char* out, std::size_t want) mutable -> Result<void> {
    if (bytes.size() < want) return fail("unexpected end of file");
    std::memcpy(out, bytes.data(), want);
    bytes.remove_prefix(want);
    return {};
  };
}

Result<SafetensorsHeader> read_safetensors_header(const ByteSource& source, std::optional<std::uint64_t> file_size) {
  unsigned char length_bytes[8];
  if (auto r = source(reinterpret_cast<char*>(length_bytes), 8); !r) return fail(r.error().context(kReadingHeader));
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | length_bytes[i];
  if (n > kMaxSafetensorsHeader) return failf("not a safetensors file (header of {} bytes)", n);
  if (file_size && 8 + n > *file_size) {
    return fail(Error("unexpected end of file").context(kReadingHeader));
  }

  std::string text(static_cast<std::size_t>(n), '\0');
  if (auto r = source(text.data(), text.size()); !r) return fail(r.error().context(kReadingHeader));
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error().context("not a safetensors file"));
  if (!parsed->is_object()) {
    return fail(json::invalid_type(*parsed, "a map").context("not a safetensors file"));
  }

  const std::uint64_t data_start = 8 + n;
  SafetensorsHeader header;
  for (const auto& [name, value] : parsed->items()) {
    if (name == "__metadata__") continue;
    TRY(auto tensor, read_entry(name, value, data_start, file_size));
    header.push_back(std::move(tensor));
  }
  std::stable_sort(header.begin(), header.end(),
                   [](const SafetensorsTensor& a, const SafetensorsTensor& b) { return a.offset < b.offset; });
  // Two tensors sharing bytes would make one write the other's data; the format never does it.
  for (std::size_t i = 1; i < header.size(); ++i) {
    const auto& prev = header[i - 1];
    if (header[i].offset < prev.offset + prev.len) {
      return failf("safetensors: {} overlaps {}", header[i].name, prev.name);
    }
  }
  return header;
}

}  // namespace quorvel
