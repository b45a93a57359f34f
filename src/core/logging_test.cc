/*
 * Tests AgentLogger against a file in a temporary directory. The tests cover JSON lines and the
 * level threshold, the settings-to-level mapping, and reopening after the file is renamed or
 * removed. They also cover the fallback when the file cannot be opened, the single installed hook
 * and its guard against re-entry, and the plain-text layout. TearDown removes the log and its .1
 * copy before the directory, since rmdir only removes an empty directory.
 */
#include "core/logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace sv {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sv-logging-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent.log";
  }
  void TearDown() override {
    for (const char* name : {"/agent.log", "/agent.log.1"}) ::unlink((dir_ + name).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(LoggingTest, WritesJsonLinesAtOrAboveThreshold) {
  AgentLogger logger;
  ASSERT_TRUE(logger.Init(path_).ok());
  logger.SetThreshold(LogLevel::kInfo);
  EXPECT_FALSE(logger.Enabled(LogLevel::kDebug));
  EXPECT_TRUE(logger.Enabled(LogLevel::kInfo));
  // The entry is at the threshold, so it is written; the whole file then parses as one JSON object
  // and ends in a newline.
  logger.Write({LogLevel::kInfo, "Starting service", {{"service", "Stats"}, {"n", 3}}});
  auto line = ReadAll(path_);
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["msg"], "Starting service");
  EXPECT_EQ(j["service"], "Stats");
  EXPECT_EQ(j["n"], 3);
  EXPECT_TRUE(j.contains("time"));
  EXPECT_EQ(line.back(), '\n');
}

TEST_F(LoggingTest, SettingLevelsMapToLoggerLevels) {
  struct Case {
    int64_t setting;
    LogLevel want;
  } cases[] = {{0, LogLevel::kPanic}, {1, LogLevel::kPanic},   {2, LogLevel::kFatal},
               {3, LogLevel::kError}, {4, LogLevel::kWarning}, {5, LogLevel::kInfo},
               {6, LogLevel::kDebug}, {7, LogLevel::kTrace},   {8, LogLevel::kError},
               {-1, LogLevel::kError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(LogLevelFromSetting(c.setting), c.want);
  }
}

TEST_F(LoggingTest, RotationReopensAtThePathAndLeavesTheRenamedFileAlone) {
  AgentLogger logger;
  ASSERT_TRUE(logger.Init(path_).ok());
  logger.Write({LogLevel::kWarning, "before", {}});
  // Right after Init the path still names the opened inode.
  EXPECT_FALSE(logger.CheckRotate());  // same inode: nothing to do
  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  EXPECT_TRUE(logger.CheckRotate());
  logger.Write({LogLevel::kWarning, "after", {}});
  EXPECT_NE(ReadAll(path_ + ".1").find("before"), std::string::npos);
  // The renamed file keeps what was written before the rotation and gets nothing after it, because
  // the logger reopened at the original path.
  EXPECT_EQ(ReadAll(path_ + ".1").find("after"), std::string::npos);
  EXPECT_NE(ReadAll(path_).find("after"), std::string::npos);

  // A removed file is recreated too.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // stat now fails with ENOENT, which also counts as rotation, and O_CREAT makes the file again.
  EXPECT_TRUE(logger.CheckRotate());
  logger.Write({LogLevel::kWarning, "again", {}});
  EXPECT_NE(ReadAll(path_).find("again"), std::string::npos);
}

TEST_F(LoggingTest, UnopenableFileFallsBackToStandardError) {
  AgentLogger logger;
  Status s = logger.Init(dir_ + "/missing/agent.log");
  EXPECT_FALSE(s.ok());
  // A failed open leaves the inode at zero, and Init can still switch to standard error
  // afterwards.
  EXPECT_EQ(logger.inode(), 0u);
  EXPECT_TRUE(logger.Init("-").ok());
}

class RecordingHook : public LogHook {
 public:
  explicit RecordingHook(AgentLogger* logger) : logger_(logger) {}
  void Fire(const LogEntry& entry) override {
    seen.push_back(entry.msg);
    // A hook that logs must not see its own entry again.
    logger_->Write({LogLevel::kWarning, "from hook", {}});
  }
  std::vector<std::string> seen;

 private:
  AgentLogger* logger_;
};

TEST_F(LoggingTest, HookSeesEveryEntryOnceAndIsNeverReentered) {
  AgentLogger logger;
  ASSERT_TRUE(logger.Init(path_).ok());
  auto hook = std::make_shared<RecordingHook>(&logger);
  logger.InstallHook(hook);
  logger.InstallHook(std::make_shared<RecordingHook>(&logger));  // ignored: first one stays
  logger.Write({LogLevel::kError, "one", {}});
  logger.Write({LogLevel::kWarning, "two", {}});
  // Each entry reaches the hook once; the hook's own entry is written to the file but never handed
  // back, otherwise seen would also hold "from hook".
  EXPECT_EQ(hook->seen, (std::vector<std::string>{"one", "two"}));
  EXPECT_NE(ReadAll(path_).find("from hook"), std::string::npos);
}

TEST(PlainLayoutTest, QuotesOnlyWhatNeedsIt) {
  LogEntry e{LogLevel::kWarning, "Received signal", {{"path", "/a/b"}, {"error", "x y"}}};
  // Values made only of letters, digits and -._/@^+ stay bare, like /a/b; the space in the message
  // and in x y forces quotes.
  EXPECT_EQ(FormatPlainLogLine(e, "2026-01-02T03:04:05Z"),
            "time=\"2026-01-02T03:04:05Z\" level=warning msg=\"Received signal\" path=/a/b "
            "error=\"x y\"");
}

}  // namespace
}  // namespace sv
