#include "transcriber/tdt_decoder.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Scores given by a script: each step answers with the next entry and records where the loop
// asked, and with which last token and state version.
class ScriptedJoint final : public JointNetwork {
 public:
  struct Step {
    std::vector<float> scores;
  };
  struct Call {
    std::size_t frame;
    std::int32_t last;
    int state;
    bool operator==(const Call&) const = default;
  };

  explicit ScriptedJoint(std::vector<std::vector<float>> steps) : steps_(std::move(steps)) {}

  ParakeetResult<std::span<const float>> step(std::size_t frame, std::int32_t last_token) override {
    calls.push_back({frame, last_token, state});
    if (next_ >= steps_.size()) {
      return parakeet_fail(ParakeetErrorKind::ModelError, "script ran out at frame {}", frame);
    }
    pending_ = static_cast<int>(calls.size());
    return std::span<const float>(steps_[next_++]);
  }
  ParakeetResult<void> accept_states() override {
    state = pending_;
    return {};
  }

  std::vector<Call> calls;
  int state = 0;  // the step whose states are current; 0 = the zero states

 private:
  std::vector<std::vector<float>> steps_;
  std::size_t next_ = 0;
  int pending_ = 0;
};

// Scores for a vocabulary of 4 (blank = 3) and durations 0..4 picking `token` and `duration`.
std::vector<float> pick(int token, int duration, std::size_t durations = 5) {
  std::vector<float> s(4 + durations, 0.0f);
  s[static_cast<std::size_t>(token)] = 1.0f;
  if (durations > 0) s[4 + static_cast<std::size_t>(duration)] = 1.0f;
  return s;
}

constexpr int kBlank = 3;

struct DecodeCase {
  const char* name;
  std::size_t frames;
  std::vector<std::vector<float>> steps;
  std::vector<std::int32_t> tokens;
  std::vector<ScriptedJoint::Call> calls;
};

TEST(TdtGreedyDecode, FollowsTokensAndDurations) {
  std::vector<std::vector<float>> ten_tokens(10, pick(1, 0, 0));
  ten_tokens.push_back(pick(kBlank, 0, 0));
  std::vector<ScriptedJoint::Call> capped_calls;
  for (int i = 0; i < 10; ++i) capped_calls.push_back({0, i == 0 ? kBlank : 1, i});
  capped_calls.push_back({1, 1, 10});

  const DecodeCase cases[] = {
      {"blank advances one frame", 3, {pick(kBlank, 0), pick(kBlank, 0), pick(kBlank, 0)}, {},
       {{0, kBlank, 0}, {1, kBlank, 0}, {2, kBlank, 0}}},
      {"token with duration 3 moves three frames on and updates the states", 5,
       {pick(1, 3), pick(kBlank, 0), pick(kBlank, 0)}, {1},
       {{0, kBlank, 0}, {3, 1, 1}, {4, 1, 1}}},
      {"blank with duration 2 keeps states and last token", 3, {pick(2, 0), pick(kBlank, 2), pick(0, 1)}, {2, 0},
       {{0, kBlank, 0}, {0, 2, 1}, {2, 2, 1}}},
      {"token without duration stays on the frame", 2, {pick(0, 0), pick(2, 0), pick(kBlank, 0), pick(kBlank, 0)},
       {0, 2}, {{0, kBlank, 0}, {0, 0, 1}, {0, 2, 2}, {1, 2, 2}}},
      {"a duration beyond the end stops the walk", 3, {pick(1, 4)}, {1}, {{0, kBlank, 0}}},
      {"no duration scores: the tenth token of a frame moves on", 2, ten_tokens, std::vector<std::int32_t>(10, 1),
       capped_calls},
      {"all scores equal: the last wins, so blank and the longest duration", 5,
       {std::vector<float>(9, 0.5f), pick(kBlank, 0)}, {}, {{0, kBlank, 0}, {4, kBlank, 0}}},
      {"one duration score counts as none", 2, {pick(1, 0, 1), pick(kBlank, 0, 1), pick(kBlank, 0, 1)}, {1},
       {{0, kBlank, 0}, {0, 1, 1}, {1, 1, 1}}},
      {"no scores at all: blank", 2, {{}, {}}, {}, {{0, kBlank, 0}, {1, kBlank, 0}}},
      {"no frames", 0, {}, {}, {}},
  };
  for (const DecodeCase& c : cases) {
    ScriptedJoint joint(c.steps);
    auto tokens = tdt_greedy_decode(c.frames, 4, joint);
    ASSERT_TRUE(tokens) << c.name << ": " << tokens.error().display();
    EXPECT_EQ(*tokens, c.tokens) << c.name;
    EXPECT_EQ(joint.calls, c.calls) << c.name;
  }
}

TEST(TdtGreedyDecode, RefusesTooFewScoresAndPassesFailuresOn) {
  ScriptedJoint short_scores({{0.0f, 1.0f}});
  auto tokens = tdt_greedy_decode(3, 4, short_scores);
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().display(), "Model error: Failed to extract logits: 2 scores for a vocabulary of 4 tokens");

  ScriptedJoint runs_out({pick(1, 0)});
  tokens = tdt_greedy_decode(3, 4, runs_out);
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().display(), "Model error: script ran out at frame 0");
}

}  // namespace
}  // namespace quorvel
