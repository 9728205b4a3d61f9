// The hub client against a fake hub: model-info statuses and records, the gating rule, the
// request time limit, the derived-models listing and ranged reads.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_hub.h"
#include "models/hub_client.h"

namespace quorvel {
namespace {

using json::Json;
using test::FakeResponse;
using testing::HasSubstr;

class HubClientTest : public testing::Test {
 protected:
  test::FakeHub hub;
  HubClient client = *HubClient::create();
};

TEST_F(HubClientTest, ModelInfoStatuses) {
  struct Case {
    int status;
    const char* outcome;  // "record", "nothing" or the error
  } cases[] = {{200, "record"},
               {404, "nothing"},
               {401, "nothing"},
               {403, "Hugging Face answered HTTP 403"},
               {429, "Hugging Face answered HTTP 429"},
               {503, "Hugging Face answered HTTP 503"}};
  for (const auto& c : cases) {
    test::HubRepo repo{.id = fmt::format("o/status-{}", c.status)};
    repo.info_status = c.status;
    hub.add(repo);
    auto r = fetch_model_info(client, repo.id, std::nullopt);
    if (std::string_view(c.outcome) == "record") {
      ASSERT_TRUE(r && *r) << c.status;
      EXPECT_EQ((*r)->id, repo.id);
    } else if (std::string_view(c.outcome) == "nothing") {
      ASSERT_TRUE(r) << c.status;
      EXPECT_FALSE(*r) << c.status;
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error().what(), c.outcome);
    }
  }
}

TEST_F(HubClientTest, ModelInfoRequestAndRecord) {
  hub.server().route("GET", "/api/models/o/m/revision/v1.0", [](const test::FakeRequest&) {
    return FakeResponse{200, {}, R"({"id":"O/M","tags":["whisper"],"siblings":[{"rfilename":"a.bin","size":12},
      {"rfilename":"b.bin"}],"cardData":null,"gated":"manual","private":true,"likes":3})"};
  });
  auto r = fetch_model_info(client, "o/m", "v1.0");
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().what());
  const auto& info = **r;
  EXPECT_EQ(info.id, "O/M");
  EXPECT_FALSE(info.sha);
  EXPECT_FALSE(info.card_data);
  EXPECT_EQ(info.siblings, (std::vector<Sibling>{{"a.bin", 12}, {"b.bin", std::nullopt}}));
  EXPECT_TRUE(is_gated(info));
  EXPECT_TRUE(info.is_private);

  auto request = hub.requests().back();
  EXPECT_EQ(request.target, "/api/models/o/m/revision/v1.0?blobs=true");
  EXPECT_EQ(request.header("user-agent"), "Quorvel/0.9.0");
  EXPECT_FALSE(request.header("authorization"));

  for (const char* body : {R"({"sha":"x"})", R"({"id":"o/m","tags":null})", R"({"id":7})", R"({"id":"o/m","siblings":[{}]})",
                           "[]", "not json"}) {
    hub.server().route("GET", "/api/models/o/bad", [body](const test::FakeRequest&) { return FakeResponse{200, {}, body}; });
    auto bad = fetch_model_info(client, "o/bad", std::nullopt);
    ASSERT_FALSE(bad) << body;
    EXPECT_EQ(bad.error().message(), "error decoding response body") << body;
  }
}

TEST(HubGating, AnythingButNullOrFalseIsGated) {
  for (auto [value, gated] : std::initializer_list<std::pair<Json, bool>>{
           {nullptr, false}, {false, false}, {true, true}, {"auto", true}, {"manual", true}, {0, true}, {Json::object(), true}}) {
    ApiModel m;
    m.gated = value;
    EXPECT_EQ(is_gated(m), gated) << value.dump();
  }
}

TEST_F(HubClientTest, ARequestThatTakesTooLongFails) {
  test::ScopedEnv env;
  env.set("QUORVEL_HF_TIMEOUT_MS", "200");
  auto quick = *HubClient::create();
  hub.server().route("GET", "/api/models/o/slow", [](const test::FakeRequest&) {
    FakeResponse r{200, {}, R"({"id":"o/slow"})"};
    r.delay = std::chrono::seconds(10);
    return r;
  });
  auto start = std::chrono::steady_clock::now();
  auto r = fetch_model_info(quick, "o/slow", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "the request timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(HubClientTest, DerivedModelsListing) {
  hub.set_derived("o/base", {test::HubRepo{.id = "b/second"}, test::HubRepo{.id = "a/first"}});
  auto listed = list_derived_models(client, "o/base");
  ASSERT_TRUE(listed) << listed.error().what();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "b/second");
  EXPECT_EQ(hub.requests().back().target, "/api/models?filter=base_model:o/base&full=true&limit=100");

  hub.set_derived("o/missing", {}, 404);
  auto missing = list_derived_models(client, "o/missing");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().what(), HasSubstr("404"));
  EXPECT_THAT(missing.error().what(), HasSubstr("/api/models?filter=base_model:o/missing"));

  hub.server().route("GET", "/api/models", [](const test::FakeRequest&) {
    return FakeResponse{200, {}, R"([{"id":"a/b"},{"sha":"no id"}])"};
  });
  EXPECT_FALSE(list_derived_models(client, "o/any"));
}

TEST_F(HubClientTest, RangesAreReadNoFurtherThanAsked) {
  test::HubRepo repo{.id = "o/files"};
  repo.files["ranged.bin"] = {.bytes = "0123456789abcdefghij"};
  repo.files["whole.bin"] = {.bytes = std::string(1 << 20, 'x'), .ignore_range = true};
  repo.files["gone.bin"] = {.bytes = "", .status = 404};
  hub.add(repo);

  auto part = fetch_range(client, "o/files", "main", "ranged.bin", 8, 16);
  ASSERT_TRUE(part && *part);
  EXPECT_EQ(**part, "89abcdefghij");  // the file ends before the range does
  EXPECT_EQ(hub.requests().back().header("range"), "bytes=8-23");
  EXPECT_EQ(hub.requests().back().path, "/o/files/resolve/main/ranged.bin");

  auto whole = fetch_range(client, "o/files", "0123abcd", "whole.bin", 0, 48);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->size(), 48u);

  auto gone = fetch_range(client, "o/files", "main", "gone.bin", 0, 48);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST(HubAddresses, AreBuiltOnlyFromCheckedParts) {
  struct Case {
    const char* what;
    Result<std::string> built;
    std::string expected;  // the path, or the error
  } cases[] = {
      {"file", hub_file_path("o/r", "main", "ggml-tiny.bin"), "/o/r/resolve/main/ggml-tiny.bin"},
      {"pull request and odd file", hub_file_path("o/r", "refs/pr/1", "sub dir/m#1.bin"),
       "/o/r/resolve/refs%2Fpr%2F1/sub%20dir/m%231.bin"},
      {"escape in a file name", hub_file_path("o/r", "main", "ggml-%41.bin"), "/o/r/resolve/main/ggml-%2541.bin"},
      {"query in a revision", hub_file_path("o/r", "main?x=1", "m.bin"), "/o/r/resolve/main%3Fx%3D1/m.bin"},
      {"url", hub_file_url("https://hub", "o.x/r_y-z", "3f9a0c1", "a/b/c.bin"),
       "https://hub/o.x/r_y-z/resolve/3f9a0c1/a/b/c.bin"},
      {"model info", hub_model_info_path("o/r", std::nullopt), "/api/models/o/r?blobs=true"},
      {"model info at a revision", hub_model_info_path("o/r", "v1/x?y"), "/api/models/o/r/revision/v1%2Fx%3Fy?blobs=true"},
      {"derived models", hub_derived_models_path("o/r"), "/api/models?filter=base_model:o/r&full=true&limit=100"},
      {"parent folder", hub_file_path("o/r", "main", "../../secret"), "the hub file name \"../../secret\" is not allowed"},
      {"parent inside", hub_file_path("o/r", "main", "sub/../x.bin"), "the hub file name \"sub/../x.bin\" is not allowed"},
      {"hidden file", hub_file_path("o/r", "main", ".hidden.bin"), "the hub file name \".hidden.bin\" is not allowed"},
      {"backslash", hub_file_path("o/r", "main", "a\\b.bin"), "the hub file name \"a\\b.bin\" is not allowed"},
      {"empty part", hub_file_path("o/r", "main", "a//b.bin"), "the hub file name \"a//b.bin\" is not allowed"},
      {"absolute", hub_file_path("o/r", "main", "/abs.bin"), "the hub file name \"/abs.bin\" is not allowed"},
      {"dot revision", hub_file_path("o/r", "..", "m.bin"), "the hub revision \"..\" is not allowed"},
      {"empty revision", hub_model_info_path("o/r", ""), "the hub revision \"\" is not allowed"},
      {"header in a revision", hub_model_info_path("o/r", "main\r\nX: y"), "the hub revision \"main\r\nX: y\" is not allowed"},
      {"parent repository", hub_model_info_path("o/../r", std::nullopt), "the hub repository \"o/../r\" is not allowed"},
      {"no owner", hub_file_path("o", "main", "m.bin"), "the hub repository \"o\" is not allowed"},
      {"query in a repository", hub_derived_models_path("o/r&full=false"),
       "the hub repository \"o/r&full=false\" is not allowed"},
      {"plain http elsewhere", hub_file_url("http://hub", "o/r", "main", "m.bin"),
       "the model hub address QUORVEL_HF_ENDPOINT is neither https nor http to this machine"},
      {"user information before the host", hub_file_url("http://localhost:x@hub", "o/r", "main", "m.bin"),
       "the model hub address QUORVEL_HF_ENDPOINT is neither https nor http to this machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.built ? *c.built : c.built.error().what(), c.expected);
  }
}

TEST_F(HubClientTest, RefusedNamesNeverReachTheHub) {
  EXPECT_FALSE(fetch_model_info(client, "o/r", "../main"));
  EXPECT_FALSE(list_derived_models(client, "o/r?x"));
  EXPECT_FALSE(fetch_range(client, "o/r", "main", "../x.bin", 0, 48));
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(HubClientTest, AnswersAreCapped) {
  auto huge = [](bool announced) {
    FakeResponse r{200, {}, ""};
    if (announced) r.headers = {{"Content-Length", "2000000000"}};
    r.stream = []() -> std::optional<std::string> { return std::string(1 << 16, ' '); };
    return r;
  };
  hub.server().route("GET", "/api/models/o/announced", [&](const test::FakeRequest&) { return huge(true); });
  hub.server().route("GET", "/api/models/o/chunked", [&](const test::FakeRequest&) { return huge(false); });
  hub.server().route("GET", "/api/models", [&](const test::FakeRequest&) { return huge(true); });
  for (const char* repo : {"o/announced", "o/chunked"}) {
    auto r = fetch_model_info(client, repo, std::nullopt);
    ASSERT_FALSE(r) << repo;
    EXPECT_EQ(r.error().what(), "the answer is larger than 64 MiB") << repo;
  }
  auto listed = list_derived_models(client, "o/base");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().what(), "the answer is larger than 64 MiB");
}

}  // namespace
}  // namespace quorvel
