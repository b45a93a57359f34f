/*
 * Tests the log and block handlers through a fixture. The fixture writes "hello\n" to f.php in a
 * temporary directory, applies default settings, and binds TaskFileState to its own builder as the
 * state function; its destructor removes the directory. One table runs every case through both
 * commands. Two more tests check that one response covers several directives without writing to
 * the file, and that a failing block reset leaves the item without file or prior state.
 */
#include "commands/task_log_block.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fake_clock.h"

namespace sv::commands {
namespace {

// sha256("hello\n"), as sha256sum prints it.
constexpr char kHelloSha[] = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

class LogBlockTest : public ::testing::Test {
 protected:
  // builder_ is built from clock_ and keys_, which are declared before it and so are constructed
  // first.
  LogBlockTest() : builder_(clock_, keys_, std::make_shared<file::FileStateSettings>()) {
    char tmpl[] = "/tmp/sv-logblock-XXXXXX";
    dir_ = mkdtemp(tmpl);
    file_ = dir_ + "/f.php";
    std::ofstream(file_) << "hello\n";
    CheckSetDefault(settings_);
    // Captures this, so settings_ and builder_ are read when the function is called, not when it
    // is bound.
    state_ = [this](const Context& ctx, const std::string& path, const TaskFile& t) {
      return TaskFileState(ctx, builder_, settings_, path, t);
    };
  }
  ~LogBlockTest() override { std::filesystem::remove_all(dir_); }

  // The tweak is a plain function pointer, so only captureless lambdas can adjust the target.
  static Directive Target(std::string path, void (*tweak)(TaskFile&) = nullptr) {
    Directive d;
    d.target.path = std::move(path);
    if (tweak != nullptr) tweak(d.target);
    return d;
  }
  // Sets both raw_trace and trace.id so that the response can be checked for the echoed raw trace.
  static TaskObj Command(const char* name, std::vector<Directive> ds,
                         std::optional<nlohmann::json> settings = std::nullopt) {
    TaskObj t;
    t.task = name;
    t.raw_trace = R"({"id":"t-1"})";
    t.trace.id = "t-1";
    t.directives = std::move(ds);
    t.settings = std::move(settings);
    return t;
  }

  FakeClock clock_;
  file::XattrMacKeyRegistry keys_;
  file::FileStateBuilder builder_;
  SorvelSettings settings_;
  FileStateFn state_;
  std::string dir_;
  std::string file_;
};

TEST_F(LogBlockTest, EachDirectiveGetsOneItemWithTheNewStatusOrTheCheckError) {
  struct Case {
    const char* name;
    Directive directive;
    std::optional<nlohmann::json> settings;
    std::string want_error;  // empty: success
  };
  const uint32_t me = getuid();
  // In the size-limit case, the command's 3-byte limit is below the 6-byte file, and the expected
  // code is bad_file.
  Case cases[] = {
      {"plain file", Target(file_), std::nullopt, ""},
      {"matching hash", Target(file_, [](TaskFile& t) { t.sha256 = kHelloSha; }), std::nullopt, ""},
      {"owner differs", Target(file_), std::nullopt, "non_matching_user"},
      {"hash differs", Target(file_, [](TaskFile& t) { t.sha256 = std::string(64, 'a'); }),
       std::nullopt, "non_matching_sha256"},
      {"missing file", Target(dir_ + "/none.php"), std::nullopt, "file_not_found"},
      {"missing directory", Target(dir_ + "/no/none.php"), std::nullopt, "directory_not_found"},
      {"larger than the command's limit", Target(file_), nlohmann::json{{"max_file_size_bytes", 3}},
       "bad_file"},
  };
  // Set after the table because Target's tweak cannot capture me. Index 2 is the "owner differs"
  // case.
  cases[2].directive.target.uid = me + 1;
  for (const char* name : {"log", "block"}) {
    // Log is expected to give the status "logging", and block the status "blocking".
    const std::string want_status = std::string(name) == "log" ? "logging" : "blocking";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.name);
      TaskObj cmd = Command(name, {c.directive}, c.settings);
      // Block gets a reset that only sets the status, so both commands should give identical items
      // apart from the status.
      TaskResponse r = std::string(name) == "log" ? HandleLog(Context(), state_, cmd, clock_)
                                                  : HandleBlock(
                                                        Context(), state_,
                                                        [](file::AgentFile& f, std::string_view s) {
                                                          f.status = std::string(s);
                                                          return Status::Ok();
                                                        },
                                                        cmd, clock_);
      EXPECT_EQ(r.task, name);
      EXPECT_EQ(r.raw_trace, R"({"id":"t-1"})");
      ASSERT_EQ(r.items.size(), 1u);
      const TaskResponseItem& item = r.items[0];
      ASSERT_TRUE(item.directive.has_value());
      EXPECT_EQ(item.directive->target.path, c.directive.target.path);
      if (c.want_error.empty()) {
        EXPECT_TRUE(item.success) << item.error;
        ASSERT_TRUE(item.file.has_value());
        EXPECT_EQ(item.file->status, want_status);
        EXPECT_EQ(item.file->hash.sha256, kHelloSha);
        // The previous state describes the file before the status change: the same path, hash and
        // size, but a different status.
        ASSERT_NE(item.previous, nullptr);
        EXPECT_EQ(item.previous->path, file_);
        EXPECT_EQ(item.previous->hash.sha256, kHelloSha);
        EXPECT_EQ(item.previous->size, 6);
        EXPECT_NE(item.previous->status, want_status);
      } else {
        EXPECT_FALSE(item.success);
        EXPECT_EQ(item.error, c.want_error);
      }
    }
  }
}

TEST_F(LogBlockTest, OneResponseForAllDirectivesAndNothingWrittenToTheFile) {
  const std::string other = dir_ + "/g.php";
  // A second real file, so that a success follows the failure in the middle.
  std::ofstream(other) << "other\n";
  TaskResponse r =
      HandleLog(Context(), state_,
                Command("log", {Target(file_), Target(dir_ + "/x"), Target(other)}), clock_);
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_TRUE(r.items[0].success);
  EXPECT_FALSE(r.items[1].success);
  // A failure's details travel in the item context, not in the error code.
  EXPECT_EQ(r.items[1].context.error.empty(), false) << "the details travel in the context";
  EXPECT_TRUE(r.items[2].success);
  // Reads the whole file back to show that logging changed nothing on disk.
  std::ifstream in(file_);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "hello\n");
}

TEST_F(LogBlockTest, BlockWhoseStatusResetFailsCarriesNeitherFileNorPrior) {
  TaskResponse r = HandleBlock(
      Context(), state_,
      [](file::AgentFile&, std::string_view) {
        // The error's code and details should come through as the item's error and context.
        return MakeAgentError("file_attr_remove_error", "read-only file system");
      },
      Command("block", {Target(file_)}), clock_);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_FALSE(r.items[0].success);
  EXPECT_EQ(r.items[0].error, "file_attr_remove_error");
  EXPECT_EQ(r.items[0].context.error, "read-only file system");
  // A failed reset drops both the record and the prior state.
  EXPECT_FALSE(r.items[0].file.has_value());
  EXPECT_EQ(r.items[0].previous, nullptr);
}

}  // namespace
}  // namespace sv::commands
