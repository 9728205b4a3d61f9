#include "transcriber/diarizer.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "transcriber/embedded_models.h"
#include "transcriber/transducer_fixtures.h"

namespace quorvel {
namespace {

// Class per frame: 0 nobody, 1..3 one speaker, 4 = {0,1}, 5 = {0,2}, 6 = {1,2}.
std::vector<float> scores_of(const std::vector<int>& classes) {
  std::vector<float> scores;
  for (int c : classes) {
    for (int k = 0; k < 7; ++k) scores.push_back(k == c ? 0.0f : -10.0f);
  }
  return scores;
}

std::vector<int> runs(std::initializer_list<std::pair<int, int>> parts) {
  std::vector<int> out;
  for (auto [cls, count] : parts) out.insert(out.end(), static_cast<std::size_t>(count), cls);
  return out;
}

// Turns straight from frame classes, each frame `hop` samples, before folding and merging.
std::vector<SpeakerTurn> built(const std::vector<int>& classes, std::size_t n) {
  auto scores = scores_of(classes);
  return build_turns(smooth_activity(speaker_activity(scores, classes.size(), 7)), n);
}

TEST(SpeakerSplit, BuildsTurnsFromFrameClasses) {
  struct Case {
    const char* name;
    std::vector<int> classes;
    std::size_t n;
    std::vector<SpeakerTurn> expected;
  };
  const Case cases[] = {
      {"nobody speaks", runs({{0, 50}}), 50'000, {}},
      {"one speaker throughout; the tail past F * hop belongs to nobody", runs({{1, 100}}), 100'037,
       {{0, 100'000, 0}}},
      {"a pause inside one speaker's stretch stays in the turn", runs({{1, 30}, {0, 10}, {1, 30}}), 70'000,
       {{0, 70'000, 0}}},
      {"a pause between two speakers belongs to neither", runs({{1, 30}, {0, 10}, {2, 30}}), 70'000,
       {{0, 30'000, 0}, {40'000, 70'000, 1}}},
      {"speakers 0 and 2 at once open a turn for speaker 0", runs({{5, 20}, {0, 10}}), 30'000, {{0, 20'000, 0}}},
      {"a speaker keeps the turn while another joins in", runs({{1, 30}, {4, 20}, {2, 20}}), 70'000,
       {{0, 50'000, 0}, {50'000, 70'000, 1}}},
      {"a lone active frame disappears", runs({{0, 10}, {3, 1}, {0, 10}}), 21'000, {}},
      {"a lone silent frame is filled in, so the turn does not change hands",
       runs({{1, 10}, {2, 1}, {1, 10}}), 21'000, {{0, 21'000, 0}}},
      {"at the first frame three of four frames are needed", runs({{2, 2}, {0, 20}}), 22'000, {}},
      {"hop 0 when frames outnumber samples", runs({{1, 50}}), 49, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(built(c.classes, c.n), c.expected);
  }
}

TEST(SpeakerSplit, FoldsShortTurnsAndMergesSpeakers) {
  struct Case {
    const char* name;
    std::vector<SpeakerTurn> turns;
    std::vector<SpeakerTurn> folded;
    std::vector<SpeakerTurn> merged;
  };
  const Case cases[] = {
      {"short turns around a long one fold into it",
       {{0, 5'000, 1}, {5'000, 25'000, 0}, {25'000, 28'000, 1}},
       {{0, 28'000, 0}},
       {{0, 28'000, 0}}},
      {"only short turns give one turn of the first speaker",
       {{0, 5'000, 1}, {5'000, 11'000, 0}},
       {{0, 11'000, 1}},
       {{0, 11'000, 1}}},
      {"a short turn between two of one speaker joins them",
       {{0, 20'000, 0}, {20'000, 24'000, 1}, {24'000, 44'000, 0}},
       {{0, 24'000, 0}, {24'000, 44'000, 0}},
       {{0, 44'000, 0}}},
      {"12,800 samples stand alone, 12,799 fold",
       {{0, 12'800, 0}, {12'800, 25'599, 1}, {25'599, 38'399, 2}},
       {{0, 25'599, 0}, {25'599, 38'399, 2}},
       {{0, 25'599, 0}, {25'599, 38'399, 2}}},
      {"merging keeps the larger end", {{0, 20'000, 1}, {10'000, 15'000, 1}}, {}, {{0, 20'000, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.folded.empty()) {
      EXPECT_EQ(fold_short_turns(c.turns), c.folded);
    }
    EXPECT_EQ(merge_same_speaker(c.folded.empty() ? c.turns : c.folded), c.merged);
  }
}

TEST(SpeakerSplit, ReadsScoresAsLogitsOrLogProbabilities) {
  // Fewer than 7 classes are filled with 0: [-10, 10] makes speaker 0 certain.
  std::vector<float> two(40, 0.0f);
  for (std::size_t f = 0; f < 20; ++f) two[f * 2] = -10.0f, two[f * 2 + 1] = 10.0f;
  EXPECT_EQ(turns_from_scores(two, 20, 2, 20 * 1000), (std::vector<SpeakerTurn>{{0, 20'000, 0}}));
  // Classes past the seventh are ignored.
  std::vector<float> nine;
  for (std::size_t f = 0; f < 20; ++f) {
    for (int k = 0; k < 9; ++k) nine.push_back(k == 2 ? 5.0f : k >= 7 ? 50.0f : 0.0f);
  }
  EXPECT_EQ(turns_from_scores(nine, 20, 9, 20 * 1000), (std::vector<SpeakerTurn>{{0, 20'000, 1}}));
  EXPECT_TRUE(turns_from_scores({}, 0, 7, 1000).empty());
}

class DiarizerModel : public ::testing::Test {
 protected:
  static std::vector<std::byte> model_bytes(const std::string& variant) {
    test::TempDir dir;
    auto file = dir.path() / "segmentation.onnx";
    test::make_segmentation_model(file, variant);
    std::ifstream in(file, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
  }
  void SetUp() override {
    if (auto missing = test::missing_python_onnx()) GTEST_SKIP() << *missing;
  }
};

// Frames of 270 samples, each filled with its class's level (see make_segmentation_model.py).
std::vector<float> levels(const std::vector<int>& classes, std::size_t tail) {
  std::vector<float> out;
  for (int c : classes) out.insert(out.end(), 270, static_cast<float>(c) / 10.0f);
  out.insert(out.end(), tail, 0.0f);
  return out;
}

TEST_F(DiarizerModel, SplitsSpeakersThroughTheNetwork) {
  auto diarizer = Diarizer::from_model(model_bytes("scripted"));
  ASSERT_TRUE(diarizer.has_value()) << diarizer.error().what();
  // 130 frames and 100 samples more: hop = 35,200 / 130 = 270.
  auto buffer = levels(runs({{1, 60}, {0, 10}, {2, 60}}), 100);
  auto turns = (*diarizer)->diarize(buffer);
  ASSERT_TRUE(turns.has_value()) << turns.error().what();
  EXPECT_EQ(*turns, (std::vector<SpeakerTurn>{{0, 16'200, 0}, {18'900, 35'100, 1}}));

  auto empty = (*diarizer)->diarize({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // A short second speaker folds into the first.
  auto folded = (*diarizer)->diarize(levels(runs({{1, 60}, {3, 20}}), 0));
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(*folded, (std::vector<SpeakerTurn>{{0, 21'600, 0}}));
}

TEST_F(DiarizerModel, RefusesANetworkWithoutLogits) {
  auto diarizer = Diarizer::from_model(model_bytes("no-logits"));
  ASSERT_TRUE(diarizer.has_value()) << diarizer.error().what();
  auto turns = (*diarizer)->diarize(levels(runs({{1, 60}}), 0));
  ASSERT_FALSE(turns.has_value());
  EXPECT_EQ(turns.error().what(), "segmentation model returned no `logits` output");

  std::vector<std::byte> garbage(100, std::byte{7});
  EXPECT_FALSE(Diarizer::from_model(garbage).has_value());
}

// A build given a model (-DQUORVEL_SEGMENTATION_MODEL) splits speakers; any other says why not.
TEST(SpeakerSplit, BuiltInModelOrAReason) {
  auto diarizer = new_diarizer();
  if (segmentation_model()) {
    EXPECT_TRUE(diarizer.has_value()) << diarizer.error().what();
    return;
  }
  ASSERT_FALSE(diarizer.has_value());
  EXPECT_EQ(diarizer.error().what(), "no speaker-segmentation model was built into this program");
}

}  // namespace
}  // namespace quorvel
