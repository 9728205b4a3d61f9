// The safetensors header reader: lengths, dtypes, shapes and extents, checked arithmetic, and
// extents that overlap or leave the file.
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/safetensors.h"

namespace quorvel {
namespace {

using testing::HasSubstr;

std::string with_length(const std::string& header, std::uint64_t n) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &n, 8);
  return out + header;
}
std::string file_of(const std::string& header) { return with_length(header, header.size()); }

Result<SafetensorsHeader> read(const std::string& bytes, std::optional<std::uint64_t> file_size = std::nullopt) {
  return read_safetensors_header(memory_source(bytes), file_size);
}

TEST(SafetensorsHeader, RefusedHeaders) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"header longer than 16 MiB", with_length("", 16777217), "not a safetensors file (header of 16777217 bytes)"},
      {"five bytes", "\x10\0\0\0\0", "reading the safetensors header: unexpected end of file"},
      {"header shorter than its length", with_length("{}", 40), "reading the safetensors header: unexpected end of file"},
      {"a JSON array", file_of("[1, 2]"), "not a safetensors file: invalid type: sequence, expected a map"},
      {"not JSON", file_of("{\"a\": "), "not a safetensors file"},
      {"an integer dtype", file_of(R"({"w":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})"),
       "safetensors: w is I64, not a float type"},
      {"lower-case dtype", file_of(R"({"w":{"dtype":"f32","shape":[1],"data_offsets":[0,4]}})"),
       "safetensors: w is f32, not a float type"},
      {"no dtype", file_of(R"({"w":{"shape":[1],"data_offsets":[0,4]}})"), "safetensors: w is untyped, not a float type"},
      {"a tensor that is not an object", file_of(R"({"w":[1]})"), "safetensors: w is untyped, not a float type"},
      {"a length one short", file_of(R"({"w":{"dtype":"F16","shape":[3,4],"data_offsets":[0,23]}})"),
       "safetensors: w is malformed"},
      {"a negative dimension", file_of(R"({"w":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})"),
       "safetensors: w is malformed"},
      {"a fractional dimension", file_of(R"({"w":{"dtype":"F32","shape":[1.0],"data_offsets":[0,4]}})"),
       "safetensors: w is malformed"},
      {"no shape", file_of(R"({"w":{"dtype":"F32","data_offsets":[0,4]}})"), "safetensors: w is malformed"},
      {"end before begin", file_of(R"({"w":{"dtype":"F32","shape":[6],"data_offsets":[24,0]}})"),
       "safetensors: w is malformed"},
      {"one offset", file_of(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[4]}})"), "safetensors: w is malformed"},
      {"a count past 64 bits", file_of(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})"),
       "safetensors: w is malformed"},
      {"a byte size past 64 bits", file_of(R"({"w":{"dtype":"F32","shape":[4611686018427387905],"data_offsets":[0,4]}})"),
       "safetensors: w is malformed"},
      {"an offset past 64 bits",
       file_of(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[18446744073709551612,18446744073709551616]}})"),
       "safetensors: w is malformed"},
      {"a dimension past 64 bits", file_of(R"({"w":{"dtype":"F32","shape":[18446744073709551616],"data_offsets":[0,4]}})"),
       "safetensors: w is malformed"},
      {"overlapping extents",
       file_of(R"({"a":{"dtype":"F32","shape":[25],"data_offsets":[0,100]},"b":{"dtype":"F32","shape":[25],"data_offsets":[96,196]}})"),
       "safetensors: b overlaps a"},
      {"a repeated tensor name", file_of(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{}})"),
       "not a safetensors file: duplicate field `a`"},
  };
  for (const auto& c : cases) {
    auto r = read(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().what(), HasSubstr(c.error)) << c.what;
  }
}

TEST(SafetensorsHeader, TensorsInDataOrderWithAbsoluteOffsets) {
  const std::string header =
      R"({"__metadata__":{"format":"pt"},)"
      R"("b":{"dtype":"F16","shape":[3,4],"data_offsets":[100,124],"extra":true},)"
      R"("a":{"dtype":"BF16","shape":[50],"data_offsets":[0,100]},)"
      R"("s":{"dtype":"F32","shape":[],"data_offsets":[124,128]},)"
      R"("z":{"dtype":"F32","shape":[0,7],"data_offsets":[128,128]}})";
  const std::uint64_t n = header.size();
  auto r = read(file_of(header) + std::string(128, 'x'), 8 + n + 128);
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0], (SafetensorsTensor{"a", {50}, 8 + n, 100, SafetensorsDtype::BF16}));
  EXPECT_EQ((*r)[1], (SafetensorsTensor{"b", {3, 4}, 8 + n + 100, 24, SafetensorsDtype::F16}));
  EXPECT_EQ((*r)[2], (SafetensorsTensor{"s", {}, 8 + n + 124, 4, SafetensorsDtype::F32}));
  EXPECT_EQ((*r)[3].len, 0u);

  auto only_metadata = read(file_of(R"({"__metadata__":{"anything":[1,2]}})"));
  ASSERT_TRUE(only_metadata);
  EXPECT_TRUE(only_metadata->empty());
}

TEST(SafetensorsHeader, ExtentsMustLieInsideTheFile) {
  const std::string header = R"({"w":{"dtype":"F32","shape":[1000],"data_offsets":[0,4000]}})";
  const std::uint64_t n = header.size();
  EXPECT_TRUE(read(file_of(header), 8 + n + 4000));
  auto short_file = read(file_of(header), 8 + n + 3999);
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().what(), "safetensors: w lies past the end of the file");

  // A length that claims more than the file holds is refused before a buffer is made for it.
  auto huge_claim = read(with_length("{}", 16777216), 100);
  ASSERT_FALSE(huge_claim);
  EXPECT_EQ(huge_claim.error().message(), "reading the safetensors header");
}

TEST(SafetensorsHeader, ReadsExactlyTheHeaderAndNothingBeyond) {
  const std::string header = R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
  const std::string bytes = file_of(header) + "DATA";
  std::size_t consumed = 0;
  auto source = memory_source(bytes);
  ByteSource counting = [&](char* out, std::size_t want) {
    consumed += want;
    return source(out, want);
  };
  ASSERT_TRUE(read_safetensors_header(counting));
  EXPECT_EQ(consumed, 8 + header.size());

  // Exactly 16 MiB of header is still read.
  std::string padded = header;
  padded.resize(16777216, ' ');
  EXPECT_TRUE(read(file_of(padded)));
}

}  // namespace
}  // namespace quorvel
