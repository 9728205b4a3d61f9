#include "models/model_install.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.h"
#include "models/hub_client.h"
#include "models/model_catalog.h"
#include "models/models_fakes.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "support/whisper_checkpoint_writer.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RecordingSink;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;
using test::TempDir;

const std::string kWhisperRepo = "tolvarind/whisper.cpp";
const std::string kParakeetRepo = "pemberlow/parakeet-tdt-0.6b-v3-onnx";

std::string slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::vector<std::string> request_lines(const FakeHttpServer& hub) {
  std::vector<std::string> out;
  for (const auto& r : hub.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

// The progress events of one caller: each shows the total it was given, the counts never go back,
// and the last one holds the final numbers.
void expect_progress(const RecordingSink& log, const std::string& name, std::uint64_t last_downloaded,
                     const json::Json& total) {
  auto events = log.named("model:progress");
  ASSERT_FALSE(events.empty());
  std::uint64_t previous = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e["name"], name);
    EXPECT_EQ(e["total"], total) << e.dump();
    EXPECT_GE(e["downloaded"].get<std::uint64_t>(), previous);
    previous = e["downloaded"].get<std::uint64_t>();
  }
  EXPECT_EQ(events.back()["downloaded"], last_downloaded);
  EXPECT_EQ(json::compact(events.back()).substr(0, 9), R"({"name":")");
}

Model checkpoint_model(std::vector<std::string> files, std::string quantization) {
  return test::conversion_model("hf:o/ckpt", "o/ckpt", std::move(files), std::move(quantization));
}

// Two callers at once: `second` starts once `ready` holds, `meanwhile` runs while both may be
// busy, then both are waited for.
void alongside(const std::function<void()>& first, const std::function<bool()>& ready,
               const std::function<void()>& second, const std::function<void()>& meanwhile) {
  std::thread a(first);
  while (!ready()) std::this_thread::sleep_for(5ms);
  std::thread b(second);
  meanwhile();
  a.join();
  b.join();
}

class ModelInstall : public ::testing::Test {
 protected:
  InstallOptions options() const {
    InstallOptions o;
    o.hub_endpoint = test::hub_endpoint(hub);
    // Generous, so a loaded machine never passes for a stalled hub; the stall case sets its own.
    o.stall_limit = 10s;
    return o;
  }
  Result<fs::path> install(const Model& model, RecordingSink* log = nullptr) {
    return model_download_task(log, data.path(), model, options());
  }

  TempDir data;
  FakeHttpServer hub;
};

TEST_F(ModelInstall, CatalogueModelArrivesThroughItsPartialFile) {
  const std::string body = test::model_file_bytes();
  test::serve_hub_file(hub, kWhisperRepo, "ggml-tiny.bin", body);
  // A leftover partial file from an interrupted attempt is emptied and rewritten.
  write(data.path() / "models/ggml-tiny.bin.download", "stale bytes of an earlier attempt");
  RecordingSink log;
  auto path = install(*catalog_entry("tiny"), &log);
  ASSERT_TRUE(path) << path.error().what();
  EXPECT_EQ(*path, data.path() / "models/ggml-tiny.bin");
  EXPECT_EQ(slurp(*path), body);
  EXPECT_FALSE(fs::exists(partial_path(*path)));
  EXPECT_TRUE(is_model_installed(data.path(), *catalog_entry("tiny")));

  EXPECT_EQ(request_lines(hub), (std::vector<std::string>{
                                    "HEAD /tolvarind/whisper.cpp/resolve/main/ggml-tiny.bin",
                                    "HEAD /storage/tolvarind/whisper.cpp/ggml-tiny.bin",
                                    "GET /tolvarind/whisper.cpp/resolve/main/ggml-tiny.bin",
                                    "GET /storage/tolvarind/whisper.cpp/ggml-tiny.bin"}));
  EXPECT_EQ(hub.requests()[0].header("accept-encoding"), "identity");
  expect_progress(log, "tiny", body.size(), body.size());

  // An installed model is fetched again, not skipped.
  RecordingSink again;
  ASSERT_TRUE(install(*catalog_entry("tiny"), &again));
  EXPECT_EQ(hub.requests().size(), 8u);
}

TEST_F(ModelInstall, TotalIsNullWhenAnySizeIsMissing) {
  struct Case {
    const char* what;
    FakeResponse head;
  } cases[] = {
      {"zero length", FakeResponse{200, {{"Content-Length", "0"}}, ""}},
      {"head refused", FakeResponse{405, {}, ""}},
      {"unreadable length", FakeResponse{200, {{"Content-Length", "+"}}, ""}},
  };
  const std::string files[] = {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "vocab.txt"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir fresh;
    FakeHttpServer server;
    for (const auto& f : files) {
      server.route("*", "/" + kParakeetRepo + "/resolve/main/" + f, [&, f](const FakeRequest& r) {
        if (r.method == "HEAD" && f == files[1]) return c.head;
        return FakeResponse{200, {}, f + " contents"};
      });
    }
    InstallOptions o = options();
    o.hub_endpoint = test::hub_endpoint(server);
    RecordingSink log;
    auto path = model_download_task(&log, fresh.path(), *catalog_entry("parakeet-v3"), o);
    ASSERT_TRUE(path) << path.error().what();
    EXPECT_EQ(*path, fresh.path() / "models/parakeet-v3");
    for (const auto& f : files) EXPECT_EQ(slurp(*path / f), f + " contents");
    expect_progress(log, "parakeet-v3", 23 + 29 + 9 + 3 * 9, json::Json());
  }
}

TEST_F(ModelInstall, RefusedFileStopsTheInstallationAndKeepsWhatIsDone) {
  test::serve_hub_file(hub, kParakeetRepo, "encoder-model.int8.onnx", "encoder");
  test::serve_hub_file(hub, kParakeetRepo, "vocab.txt", "vocab");
  // The second file is missing from the hub; its partial file from an earlier try is not touched.
  const fs::path folder = data.path() / "models/parakeet-v3";
  write(folder / "decoder_joint-model.int8.onnx.download", "earlier");
  auto path = install(*catalog_entry("parakeet-v3"));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().what(), "download failed for decoder_joint-model.int8.onnx: HTTP 404 Not Found");
  EXPECT_EQ(slurp(folder / "encoder-model.int8.onnx"), "encoder");
  EXPECT_EQ(slurp(folder / "decoder_joint-model.int8.onnx.download"), "earlier");
  EXPECT_FALSE(fs::exists(folder / "vocab.txt"));
  int heads = 0, gets = 0;
  for (const auto& r : hub.requests()) (r.method == "HEAD" ? heads : gets) += r.path.starts_with("/storage") ? 0 : 1;
  EXPECT_EQ(heads, 3);  // every size is asked for before the first download
  EXPECT_EQ(gets, 2);
}

TEST_F(ModelInstall, BrokenTransfersNeverReplaceTheModel) {
  const std::string body = test::file_bytes(200000);
  struct Case {
    const char* what;
    FakeResponse get;
    std::string error;
  } cases[] = {
      {"connection cut", FakeResponse{200, {}, body, 0ms, std::nullopt, 70000},
       "HTTP request failed: Transferred a partial file"},
      {"stalled", FakeResponse{200, {}, body, 0ms, 70000, std::nullopt}, "the transfer stalled"},
      {"server error", FakeResponse{503, {}, "busy"}, "download failed for ggml-tiny.bin: HTTP 503 Service Unavailable"},
  };
  const fs::path installed = data.path() / "models/ggml-tiny.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    server.route("*", "/" + kWhisperRepo + "/resolve/main/ggml-tiny.bin", [&](const FakeRequest& r) {
      return r.method == "HEAD" ? FakeResponse{200, {}, body} : c.get;
    });
    write(installed, "the model that works");
    fs::remove(partial_path(installed));
    InstallOptions o = options();
    o.hub_endpoint = test::hub_endpoint(server);
    o.stall_limit = 1s;
    auto started = std::chrono::steady_clock::now();
    auto path = model_download_task(nullptr, data.path(), *catalog_entry("tiny"), o);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().what(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(slurp(installed), "the model that works");
  }
}

// Answers a hostile hub gives for a model file: each ends the installation with a clear error
// and leaves no model behind, and a refused answer leaves no partial file either.
TEST_F(ModelInstall, HostileAnswersNeverBecomeTheModel) {
  auto drip = [](std::size_t bytes) {
    FakeResponse r{200, {{"Content-Length", std::to_string(bytes)}}, ""};
    r.stream = []() -> std::optional<std::string> { return std::string("d"); };
    r.gap = 100ms;
    return r;
  };
  auto endless = [] {
    FakeResponse r{200, {}, ""};
    r.stream = []() -> std::optional<std::string> { return std::string(1 << 16, 'x'); };
    return r;
  };
  const auto hostile = test::hostile_ggml_models();
  const auto& heads = *std::find_if(hostile.begin(), hostile.end(), [](const auto& h) {
    return h.what == "attention heads that do not divide the width";
  });
  const std::string crashing = test::ggml_model_bytes(heads.file);
  struct Case {
    const char* what;
    FakeResponse head, get;
    std::string error;
    bool partial_left;
  } cases[] = {
      {"a model file that would abort whisper.cpp", FakeResponse{200, {}, crashing}, FakeResponse{200, {}, crashing},
       "ggml-tiny.bin is not a model whisper.cpp can run: " + heads.reason, false},
      {"compressed answer", FakeResponse{200, {{"Content-Length", "291503"}}, ""},
       FakeResponse{200, {{"Content-Encoding", "gzip"}}, test::file_bytes(291503)},
       "the answer came encoded as gzip, which was not asked for", false},
      {"chunked answer past the size asked for", FakeResponse{200, {{"Content-Length", "1000"}}, ""}, endless(),
       "the download of ggml-tiny.bin is longer than the 1000 bytes announced", false},
      {"a byte at a time", FakeResponse{200, {{"Content-Length", "1000"}}, ""}, drip(1000),
       "the transfer is too slow (less than 1024 bytes a second for 1 s)", true},
  };
  // The model installed before any of this keeps working.
  const fs::path installed = data.path() / "models/ggml-tiny.bin";
  const std::string working = test::model_file_bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    server.route("*", "/" + kWhisperRepo + "/resolve/main/ggml-tiny.bin",
                 [&](const FakeRequest& r) { return r.method == "HEAD" ? c.head : c.get; });
    fs::remove_all(data.path() / "models");
    write(installed, working);
    InstallOptions o = options();
    o.hub_endpoint = test::hub_endpoint(server);
    o.min_rate = {1024, 1s};
    auto started = std::chrono::steady_clock::now();
    auto path = model_download_task(nullptr, data.path(), *catalog_entry("tiny"), o);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().what(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(slurp(installed) == working);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(installed.parent_path())) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    if (c.partial_left) {
      EXPECT_EQ(left, (std::vector<std::string>{"ggml-tiny.bin", "ggml-tiny.bin.download"}));
      EXPECT_LE(fs::file_size(partial_path(installed)), 1000u);
    } else {
      EXPECT_EQ(left, std::vector<std::string>{"ggml-tiny.bin"});
    }
  }
}

TEST_F(ModelInstall, TheFileNamedIsTheFileFetched) {
  // A raw "%41" would reach the hub as "A": the other file's bytes would be installed.
  const std::string named = test::model_file_bytes(1), other = test::model_file_bytes(2);
  hub.route("*", "/o/r/resolve/main/ggml-A.bin", [&](const FakeRequest&) { return FakeResponse{200, {}, other}; });
  hub.route("*", "/o/r/resolve/main/ggml-%41.bin", [&](const FakeRequest&) { return FakeResponse{200, {}, named}; });
  Model model = test::conversion_model("hf:o/r/ggml-%41.bin", "o/r", {"ggml-%41.bin"}, "f16");
  model.custom->convert_on_device = false;
  model.custom->revision = "main";
  auto path = install(model);
  ASSERT_TRUE(path) << path.error().what();
  EXPECT_TRUE(slurp(*path) == named);
  EXPECT_EQ(hub.requests().back().target, "/o/r/resolve/main/ggml-%2541.bin");
}

// A server that sends a body without a length and closes early: the transport sees a whole
// answer, only the size announced by the size request shows that bytes are missing.
class ShortBodyServer {
 public:
  explicit ShortBodyServer(std::string announced_length) : length_(std::move(announced_length)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        std::string answer = request.starts_with("HEAD")
                                 ? "HTTP/1.1 200 OK\r\nContent-Length: " + length_ + "\r\n\r\n"
                                 : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nonly part";
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~ShortBodyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string length_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(ModelInstall, CompleteOnlyWhenTheByteCountMatches) {
  ShortBodyServer short_body("1000");
  InstallOptions o = options();
  o.hub_endpoint = short_body.endpoint();
  auto path = model_download_task(nullptr, data.path(), *catalog_entry("tiny"), o);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().what(), "the download of ggml-tiny.bin ended after 9 of 1000 bytes");
  EXPECT_FALSE(fs::exists(data.path() / "models/ggml-tiny.bin"));
  EXPECT_EQ(slurp(data.path() / "models/ggml-tiny.bin.download"), "only part");

  // Without any announced length there is no count to check against, but the short file is still
  // no model.
  ShortBodyServer unannounced("0");
  o.hub_endpoint = unannounced.endpoint();
  auto unchecked = model_download_task(nullptr, data.path(), *catalog_entry("tiny"), o);
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().what(), "ggml-tiny.bin is not a model whisper.cpp can run: the file ends inside its header");
  EXPECT_FALSE(fs::exists(data.path() / "models/ggml-tiny.bin.download"));
}

TEST_F(ModelInstall, TwoCallersShareOneInstallation) {
  const std::string body = test::model_file_bytes();
  hub.route("*", "/" + kWhisperRepo + "/resolve/main/ggml-base.bin", [&](const FakeRequest& r) {
    // Slow enough that the second caller arrives while the first one runs.
    return FakeResponse{200, {}, body, r.method == "GET" ? 400ms : 0ms};
  });
  RecordingSink first_log, second_log;
  Result<fs::path> first, second;
  alongside([&] { first = install(*catalog_entry("base"), &first_log); },
            [&] { return hub.requests().size() >= 2; },
            [&] { second = install(*catalog_entry("base"), &second_log); }, [] {});
  ASSERT_TRUE(first) << first.error().what();
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(hub.requests().size(), 2u);  // one HEAD, one GET
  expect_progress(first_log, "base", body.size(), body.size());
  expect_progress(second_log, "base", body.size(), body.size());

  // Once it has ended, the next caller starts a new installation.
  ASSERT_TRUE(install(*catalog_entry("base")));
  EXPECT_EQ(hub.requests().size(), 4u);
}

TEST_F(ModelInstall, CallersWhoJoinedTakeOverWhenTheLeaderStops) {
  const std::string body = test::model_file_bytes();
  std::atomic<int> gets{0};
  hub.route("*", "/" + kWhisperRepo + "/resolve/main/ggml-small.bin", [&](const FakeRequest& r) {
    if (r.method == "GET" && gets++ == 0) return FakeResponse{200, {}, body, 0ms, 1000, std::nullopt};
    return FakeResponse{200, {}, body};
  });
  std::atomic<bool> stop_leader{false};
  InstallOptions leader_options = options();
  leader_options.stall_limit = 30s;
  leader_options.cancel = &stop_leader;
  Result<fs::path> led, joined;
  RecordingSink joined_log;
  alongside([&] { led = model_download_task(nullptr, data.path(), *catalog_entry("small"), leader_options); },
            [&] { return gets.load() > 0; }, [&] { joined = install(*catalog_entry("small"), &joined_log); },
            [&] {
              std::this_thread::sleep_for(200ms);
              stop_leader = true;
            });
  ASSERT_FALSE(led);
  EXPECT_EQ(led.error().what(), "cancelled");
  ASSERT_TRUE(joined) << joined.error().what();
  EXPECT_EQ(slurp(*joined), body);
  EXPECT_EQ(gets.load(), 2);
  // The follower saw the leader's first thousand bytes, then its own installation.
  auto events = joined_log.named("model:progress");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["downloaded"], 1000);
  EXPECT_EQ(events.back()["downloaded"], body.size());
}

TEST_F(ModelInstall, JoinedCallersGetTheErrorWithItsCauses) {
  test::serve_hub_file(hub, "o/ckpt", "model.safetensors", "weights");
  const Model model = checkpoint_model({"model.safetensors"}, "q5_0");
  std::atomic<bool> release{false};
  InstallOptions o = options();
  o.convert = [&](const ConversionHandoff& h, const PublishFetched&) -> Result<void> {
    while (!release) std::this_thread::sleep_for(5ms);
    return fail(Error("converting " + h.model.name, Error("the checkpoint holds no weights")));
  };
  Result<fs::path> led, joined;
  alongside([&] { led = model_download_task(nullptr, data.path(), model, o); },
            [&] { return hub.requests().size() >= 4; },
            [&] { joined = model_download_task(nullptr, data.path(), model, o); },
            [&] {
              std::this_thread::sleep_for(100ms);
              release = true;
            });
  ASSERT_FALSE(led);
  EXPECT_EQ(led.error().message(), "converting hf:o/ckpt");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(), "converting hf:o/ckpt: the checkpoint holds no weights");
  EXPECT_EQ(hub.requests().size(), 4u);
}

TEST_F(ModelInstall, ConversionModelsKeepFetchedCheckpointFiles) {
  const std::string weights = test::file_bytes(50000);
  test::serve_hub_file(hub, "o/ckpt", "config.json", "{\"fresh\":true}");
  test::serve_hub_file(hub, "o/ckpt", "vocab.json", "{}");
  test::serve_hub_file(hub, "o/ckpt", "model.safetensors", weights);
  const Model model = checkpoint_model({"config.json", "vocab.json", "model.safetensors"}, "f16");
  const fs::path checkpoint = checkpoint_dir(data.path(), model);
  write(checkpoint / "config.json", "{\"kept\":1}");  // 10 bytes from an earlier attempt

  std::optional<ConversionHandoff> seen;
  InstallOptions o = options();
  o.convert = [&](const ConversionHandoff& h, const PublishFetched& publish) -> Result<void> {
    seen = h;
    publish(h.fetched + h.safetensors_sum / 2);
    publish(h.fetched + h.safetensors_sum);
    write(model_path(h.data_dir, h.model), "ggml");
    fs::remove_all(checkpoint_dir(h.data_dir, h.model));
    return {};
  };
  RecordingSink log;
  auto path = model_download_task(&log, data.path(), model, o);
  ASSERT_TRUE(path) << path.error().what();
  EXPECT_EQ(*path, data.path() / "models/custom/hf_o_ckpt/ggml-model-f16.bin");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->model, model);
  EXPECT_EQ(seen->fetched, 10 + 2 + weights.size());
  EXPECT_EQ(seen->safetensors_sum, weights.size());
  EXPECT_FALSE(fs::exists(checkpoint));
  for (const auto& r : hub.requests()) {
    EXPECT_FALSE(r.method == "GET" && r.path.ends_with("config.json")) << "kept file fetched again";
  }
  auto events = log.named("model:progress");
  ASSERT_FALSE(events.empty());
  EXPECT_GE(events.front()["downloaded"], 10);
  EXPECT_EQ(events.back()["downloaded"], 10 + 2 + 2 * weights.size());
  EXPECT_EQ(events.back()["total"], 14 + 2 + 2 * weights.size());

  // A checkpoint the converter cannot read stays for the next attempt; the error names the model.
  o.convert = convert_downloaded_checkpoint;
  auto failed = model_download_task(nullptr, data.path(), model, o);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "converting hf:o/ckpt");
  EXPECT_TRUE(fs::exists(checkpoint / "model.safetensors"));
  EXPECT_FALSE(fs::exists(partial_path(model_path(data.path(), model))));
}

TEST_F(ModelInstall, CheckpointFromTheHubIsConvertedIntoTheModel) {
  test::TempDir source;
  test::CheckpointOptions narrow;
  narrow.dims.n_audio_state = narrow.dims.n_text_state = 64;
  narrow.dims.n_audio_head = narrow.dims.n_text_head = 1;
  narrow.dims.n_audio_layer = narrow.dims.n_text_layer = 1;
  auto files = test::write_whisper_checkpoint(source.path(), narrow);
  ASSERT_TRUE(files);
  std::uint64_t fetched = 0;
  for (const fs::path& f : {files->config, files->vocabulary, files->weights.at(0)}) {
    test::serve_hub_file(hub, "o/ckpt", f.filename().string(), slurp(f));
    fetched += fs::file_size(f);
  }
  const Model model = checkpoint_model({"config.json", "vocab.json", "model.safetensors"}, "q5_0");
  RecordingSink log;
  auto path = install(model, &log);
  ASSERT_TRUE(path) << path.error().what();
  EXPECT_EQ(*path, data.path() / "models/custom/hf_o_ckpt/ggml-model-q5_0.bin");
  EXPECT_TRUE(is_model_installed(data.path(), model));
  EXPECT_FALSE(fs::exists(checkpoint_dir(data.path(), model)));
  // The conversion's share is weighed as the size of the weights.
  const std::uint64_t total = fetched + fs::file_size(files->weights.at(0));
  expect_progress(log, model.name, total, total);
}

TEST_F(ModelInstall, UnsafeNamesNeverReachTheHub) {
  auto hub_model = [](std::string repo, std::optional<std::string> revision, std::string file) {
    Model m;
    m.name = "hf:x";
    m.repo = std::move(repo);
    m.files = {"config.json", std::move(file)};
    m.custom = CustomModelInfo{.revision = std::move(revision), .label = "x", .architecture = "a", .quantization = "q"};
    return m;
  };
  struct Case {
    Model model;
    std::string error;
  } cases[] = {
      {hub_model("o/r", std::nullopt, "../../secret"), "the hub file name \"../../secret\" is not allowed"},
      {hub_model("o/r", std::nullopt, "sub/../x.bin"), "the hub file name \"sub/../x.bin\" is not allowed"},
      {hub_model("o/r", std::nullopt, ".env"), "the hub file name \".env\" is not allowed"},
      {hub_model("o/r", std::nullopt, "a\\b.bin"), "the hub file name \"a\\b.bin\" is not allowed"},
      {hub_model("o/r", std::nullopt, "a//b.bin"), "the hub file name \"a//b.bin\" is not allowed"},
      {hub_model("o/r", std::nullopt, "/abs.bin"), "the hub file name \"/abs.bin\" is not allowed"},
      {hub_model("o/r", "..", "m.bin"), "the hub revision \"..\" is not allowed"},
      {hub_model("o/r", "", "m.bin"), "the hub revision \"\" is not allowed"},
      {hub_model("o/r", "main\r\nX: y", "m.bin"), "the hub revision \"main\r\nX: y\" is not allowed"},
      {hub_model("o/../r", std::nullopt, "m.bin"), "the hub repository \"o/../r\" is not allowed"},
      {hub_model("o", std::nullopt, "m.bin"), "the hub repository \"o\" is not allowed"},
      {hub_model("o/r?x=1", std::nullopt, "m.bin"), "the hub repository \"o/r?x=1\" is not allowed"},
  };
  for (const auto& c : cases) {
    auto path = install(c.model);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().what(), c.error);
  }
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_FALSE(fs::exists(data.path() / "models"));

  Model imported = hub_model("", std::nullopt, "m.bin");
  imported.name = "file:m.bin";
  auto path = install(imported);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().what(),
            "file:m.bin came from a file on this device and is no longer there; add it again");
}

TEST(HubAddresses, InstallationsTakeTheCustomRevisionElseMain) {
  EXPECT_EQ(install_revision(*catalog_entry("tiny")), "main");
  Model pinned = test::conversion_model("hf:o/r", "o/r", {"m.bin"}, "f16");
  pinned.custom->revision = "c0ffee";
  EXPECT_EQ(install_revision(pinned), "c0ffee");
}

TEST(HubAddresses, ContentLengths) {
  struct Case {
    std::string text;
    bool allow_zero;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"1234", false, 1234}, {"+1234", false, 1234}, {"0", false, std::nullopt}, {"0", true, 0},
      {"18446744073709551615", false, 18446744073709551615ull}, {"18446744073709551616", false, std::nullopt},
      {"", false, std::nullopt}, {"+", false, std::nullopt}, {"-1", false, std::nullopt},
      {"12 ", false, std::nullopt}, {"1e3", false, std::nullopt}, {"++1", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.text, c.allow_zero), c.value) << c.text;
}

TEST(HubAddresses, SettingsFromTheEnvironment) {
  test::ScopedEnv env;
  env.set("QUORVEL_HF_ENDPOINT", "http://127.0.0.1:9/hub//").set("QUORVEL_HF_STALL_SECS", "5");
  env.set("QUORVEL_HF_MIN_RATE", "100").set("QUORVEL_HF_MIN_RATE_SECS", "2");
  auto o = install_options_from_env();
  EXPECT_EQ(o.hub_endpoint, "http://127.0.0.1:9/hub");
  EXPECT_EQ(o.stall_limit, 5s);
  EXPECT_EQ(o.min_rate.bytes_per_second, 100u);
  EXPECT_EQ(o.min_rate.window, 2s);
  env.set("QUORVEL_HF_ENDPOINT", std::nullopt).set("QUORVEL_HF_STALL_SECS", "soon");
  env.set("QUORVEL_HF_MIN_RATE", "0").set("QUORVEL_HF_MIN_RATE_SECS", "-1");
  o = install_options_from_env();
  EXPECT_EQ(o.hub_endpoint, "https://huggingface.co");
  EXPECT_EQ(o.stall_limit, 30s);
  EXPECT_EQ(o.min_rate.bytes_per_second, 1024u);
  EXPECT_EQ(o.min_rate.window, 60s);
}

}  // namespace
}  // namespace quorvel
