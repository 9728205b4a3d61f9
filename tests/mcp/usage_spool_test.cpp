// The MCP usage spool between the stdio process and the desktop application, and the cleaning of
// client names and versions.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/files.h"
#include "common/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "usage/client_sanitizers.h"
#include "usage/mcp_spool.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(Sanitizers, ClientNamesAndVersions) {
  struct NameCase {
    std::string in;
    const char* out;
  };
  const NameCase names[] = {
      {"Claude Code", "Claude Code"}, {" ~", " ~"},           {"", "unknown"},
      {std::string(64, 'n'), nullptr}, {std::string(65, 'n'), "unknown"},
      {"tab\there", "unknown"},       {"caf\xc3\xa9", "unknown"}, {"del\x7f", "unknown"},
  };
  for (const auto& c : names) {
    EXPECT_EQ(sanitize_client_name(c.in), c.out ? std::string(c.out) : c.in) << c.in;
  }
  struct VersionCase {
    std::string in;
    bool kept;
  };
  const VersionCase versions[] = {
      {"1.2.3", true}, {"0.1.0-beta.2+build-7", true}, {"1", true},       {std::string(32, '1'), true},
      {"", false},     {std::string(33, '1'), false},  {"v1.2", false},  {"1.2 beta", false},
      {"1_2", false},  {".1", false},                   {"1.2\xc3\xa9", false},
  };
  for (const auto& c : versions) {
    auto out = sanitize_version(c.in);
    EXPECT_EQ(out.has_value(), c.kept) << c.in;
    if (out) {
      EXPECT_EQ(*out, c.in);
    }
  }
}

TEST(SpoolLine, WrittenFormAndReading) {
  EXPECT_EQ(spool_line_text(SpoolConnected{"a", "1"}), R"({"event":"connected","client":"a","version":"1"})");
  EXPECT_EQ(spool_line_text(SpoolTool{"read_span"}), R"({"event":"tool","name":"read_span"})");
  struct Case {
    const char* text;
    std::optional<SpoolLine> line;
  };
  const Case cases[] = {
      {R"({"name":"read_span","event":"tool"})", SpoolTool{"read_span"}},
      {R"({"event":"tool","name":"x","extra":1})", SpoolTool{"x"}},
      {R"({"event":"connected","client":"c","version":"v"})", SpoolConnected{"c", "v"}},
      {R"({"event":"connected","client":"c"})", std::nullopt},
      {R"({"event":"tool","name":"a","name":"b"})", std::nullopt},
      {R"({"event":"other","name":"a"})", std::nullopt},
      {R"({"name":"a"})", std::nullopt},
      {R"({"event":"tool","name":5})", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_spool_line(c.text), c.line) << c.text;
}

class Spool : public ::testing::Test {
 protected:
  fs::path spool() const { return tmp_.path() / kMcpSpoolFile; }
  fs::path draining() const { return tmp_.path() / kMcpSpoolDrainingFile; }
  test::TempDir tmp_;
};

TEST_F(Spool, AppendsLinesThatTheDrainTakesOverInOrder) {
  spool_mcp_usage(tmp_.path(), SpoolConnected{"c", "1"});
  spool_mcp_usage(tmp_.path(), SpoolTool{"search_spans"});
  struct stat st {};
  ASSERT_EQ(::stat(spool().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Lines the application must skip, between good ones, with a CRLF and a last line without LF.
  int fd = open_append(spool()).value();
  ASSERT_TRUE(write_all(fd, "\n{\"other\":1}\r\n{\"event\":\"tool\",\"name\":\"read_span\"}"));
  ::close(fd);
  EXPECT_EQ(drain_mcp_spool(tmp_.path()),
            (std::vector<SpoolLine>{SpoolConnected{"c", "1"}, SpoolTool{"search_spans"}, SpoolTool{"read_span"}}));
  EXPECT_FALSE(fs::exists(spool()));
  EXPECT_FALSE(fs::exists(draining()));
}

TEST_F(Spool, DrainWithoutSpoolTouchesNothingAndALeftoverIsReplaced) {
  ASSERT_TRUE(write_file_atomic(draining(), "{\"event\":\"tool\",\"name\":\"old\"}\n"));
  EXPECT_TRUE(drain_mcp_spool(tmp_.path()).empty());
  EXPECT_TRUE(fs::exists(draining()));
  spool_mcp_usage(tmp_.path(), SpoolTool{"new"});
  EXPECT_EQ(drain_mcp_spool(tmp_.path()), (std::vector<SpoolLine>{SpoolTool{"new"}}));
  EXPECT_FALSE(fs::exists(draining()));
}

TEST_F(Spool, AFullSpoolLosesItsOldestLinesAndSaysHowMany) {
  // Each line is 32 bytes: {"event":"tool","name":"t00"} and a line feed.
  test::LogCapture log("warn");
  for (int i = 0; i < 10; ++i) spool_mcp_usage(tmp_.path(), SpoolTool{fmt::format("t{:02}", i)}, 200);
  // Six lines fill 192 bytes; the seventh would pass 200, so the oldest go down to 100 bytes
  // (three lines) before it is written, and again at the tenth.
  EXPECT_EQ(drain_mcp_spool(tmp_.path()), (std::vector<SpoolLine>{SpoolTool{"t06"}, SpoolTool{"t07"}, SpoolTool{"t08"},
                                                                  SpoolTool{"t09"}}));
  EXPECT_EQ(test::LogCapture::count(log.text(), "the MCP usage spool reached 200 bytes: dropped its 3 oldest lines"), 2)
      << log.text();
}

TEST_F(Spool, AFolderThatCannotBeWrittenIsAWarningOnly) {
  testing::internal::CaptureStderr();
  log::install_with(log::Filter::parse("", log::Level::Warn), log::Style::Never);
  spool_mcp_usage(tmp_.path() / "missing", SpoolTool{"read_span"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quorvel_lib::usage::stdio: could not spool MCP usage: No such file or directory"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace quorvel
