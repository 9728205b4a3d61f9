// The ggml file format: header recognition, the number formats (f16, bf16, q5_0) against
// hand-computed values and against ggml itself, the mel filter tables against a numpy reference,
// and the tensor set whisper.cpp loads.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <ggml.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "models/ggml_encoding.h"
#include "models/ggml_format.h"
#include "models/whisper_mel_filters.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace quorvel {
namespace {

std::string header_bytes(std::uint32_t magic, std::int32_t n_vocab, std::int32_t n_audio_layer,
                         std::int32_t n_text_layer, std::int32_t n_mels, std::int32_t ftype = 1) {
  std::int32_t fields[12] = {static_cast<std::int32_t>(magic), n_vocab, 1500, 384, 6, n_audio_layer,
                             448, 384, 6, n_text_layer, n_mels, ftype};
  return std::string(reinterpret_cast<const char*>(fields), 48);
}

TEST(GgmlHeader, RecognitionRule) {
  struct Case {
    const char* what;
    std::string bytes;
    bool recognised;
  } cases[] = {
      {"tiny f16", header_bytes(kGgmlMagic, 51865, 4, 4, 80), true},
      {"128 mel bins", header_bytes(kGgmlMagic, 51866, 32, 4, 128), true},
      {"vocabulary of 50000", header_bytes(kGgmlMagic, 50000, 4, 4, 80), false},
      {"vocabulary of 50001", header_bytes(kGgmlMagic, 50001, 4, 4, 80), true},
      {"64 mel bins", header_bytes(kGgmlMagic, 51865, 4, 4, 64), false},
      {"no audio layers", header_bytes(kGgmlMagic, 51865, 0, 4, 80), false},
      {"no text layers", header_bytes(kGgmlMagic, 51865, 4, 0, 80), false},
      {"negative layers", header_bytes(kGgmlMagic, 51865, -4, 4, 80), false},
      {"other magic", header_bytes(0x67676A74, 51865, 4, 4, 80), false},
      {"47 bytes", header_bytes(kGgmlMagic, 51865, 4, 4, 80).substr(0, 47), false},
      {"ftype is not checked", header_bytes(kGgmlMagic, 51865, 4, 4, 80, 12345), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ggml_header(c.bytes).has_value(), c.recognised) << c.what;
  }
  auto info = parse_ggml_header(header_bytes(kGgmlMagic, 51865, 4, 3, 80, 2008) + "rest of the file");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (GgmlHeaderInfo{51865, 384, 4, 3, 80, 2008}));
  EXPECT_FALSE(is_multilingual(51864));
  EXPECT_TRUE(is_multilingual(51865));
}

TEST(GgmlHeader, PrefixLengthsOfBothFilterBanks) {
  EXPECT_EQ(kGgmlPrefixBytes80, 64376u);
  EXPECT_EQ(kGgmlPrefixBytes128, 102968u);
}

float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

TEST(HalfFloat, RoundsToNearestEven) {
  struct Case {
    const char* what;
    float value;
    std::uint16_t half;
  } cases[] = {
      {"one", 1.0f, 0x3C00},
      {"minus two", -2.0f, 0xC000},
      {"largest half", 65504.0f, 0x7BFF},
      {"just below the overflow tie", 65519.0f, 0x7BFF},
      {"overflow tie goes to infinity", 65520.0f, 0x7C00},
      {"tie between 1 and the next half goes to even 1", 1.0f + 0x1p-11f, 0x3C00},
      {"tie above an odd mantissa goes up", 1.0f + 3 * 0x1p-11f, 0x3C02},
      {"just above a tie goes up", from_bits(0x3F801001), 0x3C01},
      {"smallest normal", 0x1p-14f, 0x0400},
      {"largest subnormal", 1023 * 0x1p-24f, 0x03FF},
      {"subnormal tie rounding up into the normals", 1023.5f * 0x1p-24f, 0x0400},
      {"smallest subnormal", 0x1p-24f, 0x0001},
      {"half the smallest subnormal ties to zero", 0x1p-25f, 0x0000},
      {"just above half the smallest subnormal", from_bits(0x33000001), 0x0001},
      {"one and a half smallest subnormals tie to two", 3 * 0x1p-25f, 0x0002},
      {"far below the subnormals", 1e-10f, 0x0000},
      {"negative zero", -0.0f, 0x8000},
      {"infinity", std::numeric_limits<float>::infinity(), 0x7C00},
      {"minus infinity", -std::numeric_limits<float>::infinity(), 0xFC00},
      {"quiet NaN", std::numeric_limits<float>::quiet_NaN(), 0x7E00},
      {"largest float overflows", std::numeric_limits<float>::max(), 0x7C00},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_to_f16(c.value), c.half) << c.what;
}

TEST(HalfFloat, AgreesWithGgmlAndWidensExactly) {
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    const auto half = static_cast<std::uint16_t>(h);
    const float wide = f16_to_f32(half);
    if (std::isnan(wide)) {
      EXPECT_TRUE(std::isnan(ggml_fp16_to_fp32(half)));
      continue;
    }
    ASSERT_EQ(std::bit_cast<std::uint32_t>(wide), std::bit_cast<std::uint32_t>(ggml_fp16_to_fp32(half))) << h;
    ASSERT_EQ(f32_to_f16(wide), half) << h;
  }
  std::mt19937 rng(5);
  for (int i = 0; i < 200000; ++i) {
    // Every exponent the half range touches, with random mantissas (ties included by chance).
    const float v = from_bits((rng() & 0x807FFFFFu) | ((100u + rng() % 60u) << 23));
    ASSERT_EQ(f32_to_f16(v), ggml_fp32_to_fp16(v)) << v;
  }
}

TEST(HalfFloat, WholeRowsConvertAsSingleValuesDo) {
  // Rows may take the processor's own conversion; it must agree with the value-by-value one.
  std::vector<float> row;
  std::mt19937 rng(3);
  for (std::uint32_t special : {0x7FC00000u, 0xFFC00001u, 0x7F800001u, 0x7FBFFFFFu, 0x7F800000u, 0x80000001u, 0x33000000u,
                                0x387FC000u, 0x477FF000u, 0x477FE000u}) {
    row.push_back(from_bits(special));
  }
  for (int i = 0; i < 10000; ++i) row.push_back(from_bits(rng()));
  std::string bytes;
  append_f16(row, bytes);
  ASSERT_EQ(bytes.size(), row.size() * 2);
  for (std::size_t i = 0; i < row.size(); ++i) {
    std::uint16_t h;
    std::memcpy(&h, bytes.data() + 2 * i, 2);
    ASSERT_EQ(h, f32_to_f16(row[i])) << std::hex << std::bit_cast<std::uint32_t>(row[i]);
  }
}

TEST(BFloat16, WidensToTheUpperHalfAndQuietsNaNs) {
  EXPECT_EQ(bf16_to_f32(0x3F80), 1.0f);
  EXPECT_EQ(bf16_to_f32(0xC0A0), -5.0f);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(bf16_to_f32(0x7F81)), 0x7FC10000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(bf16_to_f32(0x7F80)), 0x7F800000u);
}

std::string block_hex(const std::array<std::uint8_t, kQ5_0BlockBytes>& b) {
  std::string out;
  for (auto byte : b) out += fmt::format("{:02x}", byte);
  return out;
}

// d (f16), qh (u32), qs (16 bytes), all little-endian.
std::string expected_block(std::uint16_t d, std::uint32_t qh, const std::array<std::uint8_t, 16>& qs) {
  std::array<std::uint8_t, kQ5_0BlockBytes> b{};
  std::memcpy(b.data(), &d, 2);
  std::memcpy(b.data() + 2, &qh, 4);
  std::memcpy(b.data() + 6, qs.data(), 16);
  return block_hex(b);
}

TEST(Q5_0, HandComputedBlocks) {
  std::array<float, 32> zeros{};
  // max = 0 gives d = 0 / -16 = -0.0 and every level 16 (bit 4 set everywhere, low nibbles 0).
  EXPECT_EQ(block_hex(quantize_q5_0_block(zeros)), expected_block(0x8000, 0xFFFFFFFF, {}));

  // The largest magnitude twice with opposite signs: the first (-3 at 2) sets d = 0.1875, so -3
  // is level 0 and 3 is min(31, 32) = 31.
  std::array<float, 32> tie{};
  tie[2] = -3.0f;
  tie[9] = 3.0f;
  std::array<std::uint8_t, 16> tie_qs{};
  tie_qs[9] = 0x0F;
  EXPECT_EQ(block_hex(quantize_q5_0_block(tie)), expected_block(0x3200, 0xFFFFFFFB, tie_qs));

  // A NaN never sets the scale and comes out as level 0; 1.0 sets d = -0.0625 (level 0 too).
  std::array<float, 32> with_nan{};
  with_nan[0] = std::numeric_limits<float>::quiet_NaN();
  with_nan[1] = 1.0f;
  EXPECT_EQ(block_hex(quantize_q5_0_block(with_nan)), expected_block(0xAC00, 0xFFFFFFFC, {}));

  // An infinity becomes the scale (d = -inf, so 1/d = -0): finite values sit at level 16 and the
  // infinity itself, inf × -0 = NaN, at level 0.
  std::array<float, 32> with_inf{};
  with_inf[5] = std::numeric_limits<float>::infinity();
  with_inf[20] = 2.0f;
  EXPECT_EQ(block_hex(quantize_q5_0_block(with_inf)), expected_block(0xFC00, 0xFFFFFFDF, {}));

  // Every level once: -16 … 15 with the scale set by -16 at position 0.
  std::array<float, 32> ramp{};
  for (int j = 0; j < 32; ++j) ramp[static_cast<std::size_t>(j)] = static_cast<float>(j - 16);
  // max = -16 (first largest magnitude), d = 1, id = 1: level = trunc(x + 16.5) = j, capped at 31.
  std::array<std::uint8_t, 16> ramp_qs{};
  for (int j = 0; j < 16; ++j) ramp_qs[static_cast<std::size_t>(j)] = static_cast<std::uint8_t>((j & 0xF) | (((j + 16) & 0xF) << 4));
  EXPECT_EQ(block_hex(quantize_q5_0_block(ramp)), expected_block(0x3C00, 0xFFFF0000, ramp_qs));
}

TEST(Q5_0, MatchesGgmlsReferenceQuantiser) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  const std::size_t n = 32 * 4096;
  std::vector<float> values(n);
  for (auto& v : values) v = normal(rng);
  // Blocks with exact ties and repeated extremes, which test the first-maximum rule.
  for (std::size_t j = 0; j < 32; ++j) values[j] = (j % 2 == 0 ? 0.5f : -0.5f);
  for (std::size_t j = 32; j < 64; ++j) values[j] = static_cast<float>(j % 7) * 0.25f - 0.75f;

  std::string ours;
  append_q5_0(values, ours);
  std::string theirs(n / 32 * 22, '\0');
  ASSERT_EQ(ggml_quantize_chunk(GGML_TYPE_Q5_0, values.data(), theirs.data(), 0, 1, static_cast<std::int64_t>(n), nullptr),
            theirs.size());
  ASSERT_EQ(ours.size(), theirs.size());
  EXPECT_TRUE(ours == theirs);
}

TEST(MelFilters, EqualTheNumpyReferenceBitForBit) {
  for (int n_mels : {80, 128}) {
    test::TempDir dir;
    auto out = dir.path() / "mel.f32";
    auto run = test::run_process("/usr/bin/python3", {(test::source_dir() / "tests/models/convert/mel_reference.py").string(),
                                                      std::to_string(n_mels), out.string()});
    if (run.status != 0 && run.err.find("No module named 'numpy'") != std::string::npos) {
      GTEST_SKIP() << "numpy is not installed for /usr/bin/python3";
    }
    ASSERT_EQ(run.status, 0) << run.err;
    auto reference = read_file(out);
    ASSERT_TRUE(reference);
    auto ours = whisper_mel_filters(n_mels);
    ASSERT_EQ(ours.size(), static_cast<std::size_t>(n_mels) * 201);
    ASSERT_EQ(reference->size(), ours.size() * 4);
    EXPECT_EQ(std::memcmp(reference->data(), ours.data(), reference->size()), 0) << n_mels << " bins";
  }
  EXPECT_NEAR(whisper_mel_filters(80)[1], 0.02486259f, 1e-8f);
  EXPECT_TRUE(whisper_mel_filters(64).empty());
}

TEST(TensorSet, TinyHasTheCountsAndShapesWhisperCppCreates) {
  WhisperDimensions tiny{51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80};
  auto set = whisper_tensor_set(tiny);
  EXPECT_EQ(set.size(), 11u + 15 * 4 + 24 * 4);
  EXPECT_EQ(set.at("encoder.conv1.weight"), (std::vector<std::int64_t>{3, 80, 384}));
  EXPECT_EQ(set.at("encoder.conv2.bias"), (std::vector<std::int64_t>{1, 384}));
  EXPECT_EQ(set.at("decoder.token_embedding.weight"), (std::vector<std::int64_t>{384, 51865}));
  EXPECT_EQ(set.at("decoder.blocks.3.cross_attn.key.weight"), (std::vector<std::int64_t>{384, 384}));
  EXPECT_EQ(set.at("encoder.blocks.0.mlp.0.weight"), (std::vector<std::int64_t>{384, 1536}));
  EXPECT_FALSE(set.contains("encoder.blocks.0.attn.key.bias"));
  EXPECT_FALSE(set.contains("encoder.blocks.0.cross_attn.query.weight"));
  EXPECT_FALSE(set.contains("encoder.blocks.4.attn_ln.weight"));
}

}  // namespace
}  // namespace quorvel
