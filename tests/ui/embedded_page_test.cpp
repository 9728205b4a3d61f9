// The page built into this program: every file decodes, is found under its own path, and each
// script's content-security hash is the SHA-256 of its decoded bytes.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "ui/app_context.h"
#include "ui/asset_serving.h"
#include "ui/catalogs.h"

namespace quorvel::ui {
namespace {

std::string hash_of(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[64];
  const int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

TEST(EmbeddedPage, EveryFileDecodesUnderItsOwnPath) {
  const AssetStore& store = embedded_assets();
  ASSERT_NE(store.find("/index.html"), nullptr);
  std::vector<std::string> scripts;
  std::vector<std::string> expected_hashes;
  for (const auto& entry : store.entries()) {
    EXPECT_EQ(store.find(entry.path), &entry) << entry.path;
    auto bytes = store.get(entry.path);
    ASSERT_TRUE(bytes) << entry.path;
    EXPECT_TRUE(entry.path == "/index.html" || entry.path.starts_with("/assets/")) << entry.path;
    if (entry.path.ends_with(".js")) scripts.emplace_back(entry.path);
  }
  std::sort(scripts.begin(), scripts.end());
  for (const auto& path : scripts) expected_hashes.push_back(hash_of(*store.get(path)));
  auto hashes = store.script_hashes("/index.html");
  EXPECT_EQ(std::vector<std::string>(hashes.begin(), hashes.end()), expected_hashes);
}

TEST(EmbeddedPage, TheEntryPageLoadsOnlyFilesOfTheTable) {
  const AssetStore& store = embedded_assets();
  const std::string page = *store.get("/index.html");
  // No inline script: every script element names a source under /assets/ that the table holds.
  std::size_t at = 0;
  int scripts = 0;
  while ((at = page.find("<script", at)) != std::string::npos) {
    const std::size_t end = page.find('>', at);
    const std::string tag = page.substr(at, end - at);
    const std::size_t src = tag.find("src=\"");
    ASSERT_NE(src, std::string::npos) << tag;
    const std::string path = tag.substr(src + 5, tag.find('"', src + 5) - src - 5);
    EXPECT_EQ(serve_asset(store, path).status, 200) << path;
    ++scripts;
    at = end;
  }
  EXPECT_GE(scripts, 1);
}

// The page finds a language's module by its fixed name beside the entry, so each must be served
// under that name and export its catalogue; and no script lists them, or the entry would grow with
// every language.
TEST(EmbeddedPage, EachLanguageIsAModuleOfItsOwnThatNoScriptNames) {
  const AssetStore& store = embedded_assets();
  std::vector<std::string> modules;
  for (auto code : catalog_codes()) {
    if (code == "en") continue;
    const std::string path = "/assets/locale-" + std::string(code) + ".js";
    const AssetResponse module = serve_asset(store, path);
    ASSERT_EQ(module.status, 200) << path;
    EXPECT_EQ(module.content_type, "text/javascript") << path;
    EXPECT_NE(module.body.find(" as default}"), std::string::npos) << path << " exports no catalogue";
    modules.push_back(path.substr(std::string("/assets/").size()));
  }
  ASSERT_FALSE(modules.empty());
  for (const auto& entry : store.entries()) {
    if (!entry.path.ends_with(".js")) continue;
    const std::string script = *store.get(entry.path);
    for (const auto& name : modules) EXPECT_EQ(script.find(name), std::string::npos) << entry.path << " names " << name;
  }
}

TEST(AppContext, TheVersionIsASemanticVersion) {
  EXPECT_EQ(parse_semver("0.9.0"), (SemVer{0, 9, 0}));
  EXPECT_EQ(parse_semver("10.20.30"), (SemVer{10, 20, 30}));
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "1..3", "a.b.c", "1.2.3-rc1", "-1.2.3", " 1.2.3"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  const AppContext context = build_context(embedded_assets());
  EXPECT_TRUE(parse_semver(context.version)) << context.version;
  EXPECT_EQ(context.default_icon.rgba.size(), 32u * 32u * 4u);
}

TEST(PageGrant, OnlyTheMainWindowIsGranted) {
  const PageGrant grant = PageGrant::for_page();
  EXPECT_TRUE(grant.check("plugin:app|version", "main"));
  EXPECT_TRUE(grant.check("save_span", "other"));
  auto refused = grant.check("plugin:app|version", "other");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Command plugin:app|version not allowed by ACL");
}

}  // namespace
}  // namespace quorvel::ui
