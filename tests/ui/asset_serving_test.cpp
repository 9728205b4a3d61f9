// Serving the page's files from a small table of real brotli streams: lookups, the fallback to the
// entry page for page routes, 404 for missing assets, content types and malformed paths.

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <map>

#include "ui/asset_serving.h"

namespace quorvel::ui {
namespace {

std::string compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A table over files given as path -> bytes; a value starting with "!" is stored as it is, not as
// a brotli stream.
class FixtureStore {
 public:
  explicit FixtureStore(const std::map<std::string, std::string>& files) {
    for (const auto& [path, bytes] : files) {
      keys_.push_back(path);
      stored_.push_back(bytes.starts_with("!") ? bytes.substr(1) : compress(bytes));
    }
    auto table = generate_perfect_hash(keys_, 3);
    EXPECT_TRUE(table);
    displacements_ = table->displacements;
    for (std::size_t slot : table->slots) {
      const std::string& s = stored_[slot];
      entries_.push_back({keys_[slot], {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}});
    }
    store_ = AssetStore(table->hash_key, displacements_, entries_, {});
  }
  const AssetStore& store() const { return store_; }

 private:
  std::vector<std::string> keys_;
  std::vector<std::string> stored_;
  std::vector<Displacement> displacements_;
  std::vector<AssetEntry> entries_;
  AssetStore store_;
};

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

const FixtureStore& fixture() {
  static const FixtureStore store({
      {"/index.html", "<!doctype html><title>entry</title>"},
      {"/about.html", "<p>about</p>"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/assets/main-AbC_12-x.js", "export const x = 1;"},
      {"/assets/main-AbC_12-x.css", "body{}"},
      {"/assets/hanken-Xy.woff2", "wOF2font"},
      {"/assets/picture-Q1.dat", kPng},
      {"/assets/broken-Zz.js", "!not a brotli stream"},
  });
  return store;
}

TEST(AssetServing, AnswersStoredFilesAndPageRoutes) {
  struct Case {
    const char* request;
    int status;
    const char* body;  // nullptr: not checked
    const char* type;
  };
  const Case cases[] = {
      {"/", 200, "<!doctype html><title>entry</title>", "text/html"},
      {"", 200, "<!doctype html><title>entry</title>", "text/html"},
      {"/index.html", 200, "<!doctype html><title>entry</title>", "text/html"},
      {"/assets/main-AbC_12-x.js", 200, "export const x = 1;", "text/javascript"},
      {"/assets/main-AbC_12-x.css", 200, "body{}", "text/css"},
      {"/assets/hanken-Xy.woff2", 200, "wOF2font", "font/woff2"},
      // The bytes tell a PNG whatever its name says.
      {"/assets/picture-Q1.dat", 200, nullptr, "image/png"},
      {"/%61bout.html", 200, "<p>about</p>", "text/html"},
      // Page routes: ".html" appended, "/index.html" appended, then the entry page.
      {"/about", 200, "<p>about</p>", "text/html"},
      {"/docs/", 200, "<p>docs</p>", "text/html"},
      {"/settings/general", 200, "<!doctype html><title>entry</title>", "text/html"},
      {"/../../etc/passwd", 200, "<!doctype html><title>entry</title>", "text/html"},
      // Files under /assets/ never fall back to the entry page.
      {"/assets/main-AbC_12-y.js", 404, nullptr, nullptr},
      {"/assets/../../etc/passwd", 404, nullptr, nullptr},
      {"/assets/broken-Zz.js", 404, nullptr, nullptr},
      // Malformed escapes and NUL bytes name nothing.
      {"/%zz", 404, nullptr, nullptr},
      {"/index.html%", 404, nullptr, nullptr},
      {"/index.html%00", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const AssetResponse r = serve_asset(fixture().store(), c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.request;
    }
    if (c.type) {
      EXPECT_EQ(r.content_type, c.type) << c.request;
    }
    EXPECT_EQ(r.document, c.status == 200 && r.content_type.starts_with("text/html")) << c.request;
  }
  EXPECT_EQ(serve_asset(fixture().store(), "/assets/picture-Q1.dat").body, kPng);
}

TEST(AssetStore, NeverAnswersAPathWithAnotherFile) {
  // Any text lands on some slot; only the final comparison tells it apart from the file there.
  using namespace std::string_view_literals;
  for (std::string_view path : {"/index.htm"sv, "/index.html/"sv, "index.html"sv, "/INDEX.HTML"sv, "/about.html\0"sv, "/zzz"sv}) {
    EXPECT_EQ(fixture().store().find(path), nullptr) << path;
  }
  for (const auto& entry : fixture().store().entries()) {
    EXPECT_EQ(fixture().store().find(entry.path), &entry) << entry.path;
  }
}

TEST(AssetStore, ABrokenStreamIsAMissingAsset) {
  EXPECT_FALSE(fixture().store().get("/assets/broken-Zz.js"));
  const std::string stream = compress("complete");
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size());
  EXPECT_EQ(brotli_decode(bytes), "complete");
  EXPECT_FALSE(brotli_decode(bytes.first(bytes.size() - 1)));
  std::string trailing = stream + "x";
  EXPECT_FALSE(brotli_decode({reinterpret_cast<const std::uint8_t*>(trailing.data()), trailing.size()}));
}

}  // namespace
}  // namespace quorvel::ui
