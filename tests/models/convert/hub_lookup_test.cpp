// hf_lookup against a fake hub: every verdict, candidate choice, the derived-model search with its
// failures left out, the on-device conversion plan, refusals, and requests kept few at a time
// with results in input order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_hub.h"
#include "models/hub_lookup.h"
#include "support/whisper_checkpoint_writer.h"

namespace quorvel {
namespace {

using json::Json;
using test::FakeHub;
using test::HubFile;
using test::HubRepo;
using testing::HasSubstr;

HubFile ggml(std::uint64_t listed_size, std::int32_t n_vocab = 51865, std::int32_t state = 384,
             std::int32_t layers = 4, std::int32_t ftype = 1) {
  return HubFile{.bytes = test::ggml_header_bytes(n_vocab, state, layers, layers, 80, ftype), .listed_size = listed_size};
}

// A Whisper checkpoint as the hub lists it, its weights served as far as their headers.
void add_checkpoint(HubRepo& repo, const test::CheckpointOptions& options = {}) {
  repo.files["config.json"] = {.bytes = test::checkpoint_config_json(options)};
  repo.files["vocab.json"] = {.bytes = "{}", .listed_size = 800'000};
  for (auto& prefix : test::checkpoint_safetensors_prefixes(options)) {
    repo.files[prefix.name] = {.bytes = prefix.bytes, .listed_size = prefix.file_size};
  }
}

TEST(HfLookup, ReadyRepositoryListsItsUsableFilesSmallestFirst) {
  FakeHub hub;
  HubRepo repo{.id = "owner/ready", .tags = {"license:mit"}};
  repo.card_data = {{"language", {"de", "en"}}, {"base_model", "openai/whisper-base"}};
  repo.files["ggml-base.bin"] = ggml(142'000'000, 51865, 512, 6, 2008);
  repo.files["ggml-tiny.bin"] = ggml(75'000'000, 51864);
  repo.files["below-floor.bin"] = ggml(9'999'999);
  repo.files["at-floor.gguf.bin"] = ggml(10'000'000, 51865, 384, 4, 1);
  repo.files["at-floor.gguf.bin"].bytes = test::ggml_header_bytes(51865, 384, 4, 4, 80, 1, 0x46554747);
  repo.files["gone.bin"] = {.bytes = "", .listed_size = 50'000'000, .status = 404};
  repo.files["broken.bin"] = {.bytes = "", .listed_size = 60'000'000, .cut = true};
  repo.files["unsized.bin"] = {.bytes = "", .size_known = false};
  repo.files["README.md"] = {.bytes = "# model", .listed_size = 20'000'000};
  hub.add(repo);

  test::LogLines logs;
  auto r = hf_lookup("https://huggingface.co/owner/ready/tree/main");
  auto lines = logs.take();
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(json::compact(to_json(*r)),
            R"({"kind":"ready","repo":{"id":"owner/ready","revision":"0123abcd","license":"mit","non_commercial":false,)"
            R"("base_model":"openai/whisper-base","languages":["de","en"],"files":[)"
            R"({"path":"ggml-tiny.bin","size_mb":75,"architecture":"tiny","quantization":"f16","multilingual":false},)"
            R"({"path":"ggml-base.bin","size_mb":142,"architecture":"base","quantization":"q5_0","multilingual":true}]}})");
  // Headers are read at the commit the hub answered for, only of candidates at or above the floor.
  EXPECT_EQ(hub.count("/owner/ready/resolve/0123abcd/"), 5u);
  EXPECT_EQ(hub.count("/owner/ready/resolve/0123abcd/below-floor.bin"), 0u);
  EXPECT_THAT(lines, HasSubstr("hf: reading broken.bin of owner/ready: "));
  EXPECT_THAT(lines, testing::Not(HasSubstr("gone.bin")));
}

TEST(HfLookup, OnlyTheTwelveLargestCandidatesAreRead) {
  FakeHub hub;
  HubRepo repo{.id = "o/many"};
  for (int i = 0; i < 20; ++i) repo.files[fmt::format("m{:02}.bin", i)] = ggml(10'000'000 + static_cast<std::uint64_t>(i));
  hub.add(repo);
  auto r = hf_lookup("o/many");
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->repo.files.size(), 12u);
  EXPECT_EQ(hub.count("/o/many/resolve/"), 12u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(hub.count(fmt::format("/o/many/resolve/0123abcd/m{:02}.bin", i)), 0u) << i;
}

TEST(HfLookup, NotWhisper) {
  FakeHub hub;
  HubRepo repo{.id = "o/llama", .tags = {"text-generation"}};
  repo.config = {{"model_type", "llama"}};
  repo.files["weights.bin"] = {.bytes = "GGUF", .listed_size = 4'000'000'000};
  hub.add(repo);
  auto r = hf_lookup("o/llama");
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(json::compact(to_json(*r)),
            R"({"kind":"unsupported","repo":{"id":"o/llama","revision":"0123abcd","license":null,"non_commercial":false,)"
            R"("base_model":null,"languages":[],"files":[]},"reason":"not_whisper"})");
  EXPECT_EQ(hub.count("/api/models"), 1u);  // no derived-models search
}

TEST(HfLookup, DerivedRepositoriesWithGgmlFilesAreOfferedInListingOrder) {
  FakeHub hub;
  HubRepo base{.id = "o/whisper-base-de", .tags = {"whisper"}};
  hub.add(base);

  HubRepo hidden{.id = "x/private", .is_private = true};
  hidden.files["m.bin"] = ggml(20'000'000);
  HubRepo gated{.id = "x/gated", .gated = "auto"};
  gated.files["m.bin"] = ggml(20'000'000);
  HubRepo no_bin{.id = "x/no-bin"};
  no_bin.files["model.safetensors"] = {.bytes = "x"};
  HubRepo vanished{.id = "x/vanished", .info_status = 404};
  vanished.files["m.bin"] = ggml(20'000'000);
  HubRepo slow{.id = "x/slow", .card_data = {{"license", "cc-by-nc-4.0"}}};
  slow.files["ggml-model.bin"] = ggml(30'000'000);
  slow.files["ggml-model.bin"].delay = std::chrono::milliseconds(150);
  HubRepo fast{.id = "x/fast"};
  fast.files["ggml-model-q5_0.bin"] = ggml(20'000'000, 51865, 384, 4, 2008);
  HubRepo unusable{.id = "x/unusable"};
  unusable.files["m.bin"] = {.bytes = "not ggml at all, not even close to it, no no no no", .listed_size = 20'000'000};
  for (auto* r : {&hidden, &gated, &no_bin, &vanished, &slow, &fast, &unusable}) hub.add(*r);
  hub.set_derived("o/whisper-base-de", {hidden, gated, no_bin, vanished, slow, fast, unusable});

  test::LogLines logs;
  auto r = hf_lookup("o/whisper-base-de");
  auto lines = logs.take();
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->kind, HubLookup::Kind::NeedsConversion);
  ASSERT_EQ(r->conversions.size(), 2u);
  EXPECT_EQ(r->conversions[0].id, "x/slow");
  EXPECT_TRUE(r->conversions[0].non_commercial);
  EXPECT_EQ(r->conversions[1].id, "x/fast");
  EXPECT_EQ(r->conversions[1].files[0].quantization, "q5_0");
  EXPECT_FALSE(r->convert);
  EXPECT_TRUE(r->repo.files.empty());
  EXPECT_THAT(lines, HasSubstr("hf: conversion: x/vanished vanished"));
  // Private, gated and bin-less repositories are never asked about.
  EXPECT_EQ(hub.count("/api/models/x/private"), 0u);
  EXPECT_EQ(hub.count("/api/models/x/gated"), 0u);
  EXPECT_EQ(hub.count("/api/models/x/no-bin"), 0u);
  EXPECT_THAT(json::compact(to_json(*r)), testing::EndsWith(R"("convert":null})"));
}

TEST(HfLookup, ACheckpointThisDeviceCanConvert) {
  FakeHub hub;
  HubRepo repo{.id = "o/whisper-tiny-nl", .card_data = {{"language", "nl"}}};
  repo.config = {{"model_type", "whisper"}};
  add_checkpoint(repo);
  hub.add(repo);
  hub.set_derived("o/whisper-tiny-nl", {});

  auto r = hf_lookup("o/whisper-tiny-nl");
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->kind, HubLookup::Kind::NeedsConversion);
  EXPECT_TRUE(r->conversions.empty());
  ASSERT_TRUE(r->convert);
  EXPECT_EQ(r->convert->architecture, "tiny");
  EXPECT_EQ(r->convert->quantization, "f16");
  EXPECT_TRUE(r->convert->multilingual);
  EXPECT_EQ(r->convert->files, (std::vector<std::string>{"config.json", "vocab.json", "model.safetensors"}));
  EXPECT_GT(r->convert->size_mb, 70u);
  EXPECT_LT(r->convert->size_mb, 80u);
  // Only header bytes leave the hub: 1 MiB of config.json at most, 8 bytes, then the header.
  std::vector<std::string> ranges;
  for (const auto& q : hub.requests()) {
    if (q.path.find("/resolve/0123abcd/") != std::string::npos) ranges.push_back(q.path + " " + *q.header("range"));
  }
  const auto header_len = test::checkpoint_safetensors_prefixes({})[0].bytes.size() - 8;
  EXPECT_THAT(ranges, testing::UnorderedElementsAre("/o/whisper-tiny-nl/resolve/0123abcd/config.json bytes=0-1048575",
                                                    "/o/whisper-tiny-nl/resolve/0123abcd/model.safetensors bytes=0-7",
                                                    fmt::format("/o/whisper-tiny-nl/resolve/0123abcd/model.safetensors bytes=8-{}",
                                                                header_len + 7)));
}

TEST(HfLookup, AWhisperModelWithNothingUsable) {
  FakeHub hub;
  HubRepo repo{.id = "o/whisper-broken", .tags = {"whisper"}};
  add_checkpoint(repo);
  repo.files["config.json"].status = 404;
  hub.add(repo);
  hub.set_derived("o/whisper-broken", {});
  test::LogLines logs;
  auto r = hf_lookup("o/whisper-broken");
  auto lines = logs.take();
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->kind, HubLookup::Kind::Unsupported);
  EXPECT_EQ(r->reason, "no_conversion");
  EXPECT_THAT(lines, HasSubstr("hf: o/whisper-broken can't be converted: no config.json"));
}

TEST(HfLookup, RefusalsBeforeAnyFileIsRead) {
  FakeHub hub;
  HubRepo gated{.id = "o/gated", .tags = {"whisper"}, .gated = "manual"};
  gated.files["ggml.bin"] = ggml(20'000'000);
  hub.add(gated);
  hub.add(HubRepo{.id = "o/login", .info_status = 401});
  hub.add(HubRepo{.id = "o/limited", .info_status = 429});

  EXPECT_EQ(hf_lookup("o/gated").error().what(),
            "o/gated can only be downloaded by people signed in to Hugging Face, which Quorvel doesn't do");
  EXPECT_EQ(hub.count("/o/gated/resolve/"), 0u);
  EXPECT_EQ(hf_lookup(" o/login ").error().what(), "Hugging Face has no public model called o/login");
  EXPECT_EQ(hf_lookup("o/nowhere").error().what(), "Hugging Face has no public model called o/nowhere");
  EXPECT_EQ(hf_lookup("o/limited").error().what(), "Hugging Face answered HTTP 429");
  EXPECT_EQ(hf_lookup("o/x y").error().what(), "o/x y isn't a Hugging Face model; paste it as owner/model");
}

TEST(HfLookup, AFailedDerivedSearchFailsTheLookupEvenWithAConvertibleCheckpoint) {
  FakeHub hub;
  HubRepo repo{.id = "o/whisper-small-x"};
  add_checkpoint(repo);
  hub.add(repo);
  hub.set_derived("o/whisper-small-x", {}, 200, /*cut=*/true);
  auto r = hf_lookup("o/whisper-small-x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().what(), HasSubstr("HTTP request failed"));
}

TEST(HfLookup, RequestsRunAFewAtATimeAndResultsKeepListingOrder) {
  FakeHub hub;
  hub.add(HubRepo{.id = "o/whisper-large", .tags = {"whisper"}});
  std::vector<HubRepo> derived;
  for (int i = 0; i < 30; ++i) {
    HubRepo d{.id = fmt::format("d/fine-tune-{:02}", i)};
    d.files["ggml-model.bin"] = ggml(20'000'000);
    // Later repositories answer sooner, so completion order is the reverse of listing order.
    d.files["ggml-model.bin"].delay = std::chrono::milliseconds(5 * (30 - i));
    hub.add(d);
    derived.push_back(d);
  }
  hub.set_derived("o/whisper-large", derived);
  auto r = hf_lookup("o/whisper-large");
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->conversions.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(r->conversions[static_cast<std::size_t>(i)].id, derived[static_cast<std::size_t>(i)].id);
  EXPECT_LE(hub.max_in_flight(), static_cast<int>(kHubRequestsInFlight));
  EXPECT_GE(hub.max_in_flight(), 2);
}

}  // namespace
}  // namespace quorvel
