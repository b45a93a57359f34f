/*
 * Table test of TaskFileState against a fresh temporary file that holds "hello\n" (6 bytes). Each
 * case sets some identity fields on a TaskFile. It then expects either success, with the known
 * hash and size 6, or one specific error code. The cases cover a matching identity, an owner
 * mismatch (ignored for type "cron"), size and hash mismatches, a missing file and a missing
 * directory.
 */
#include "commands/task_file_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fake_clock.h"

namespace sv::commands {
namespace {

namespace fs = std::filesystem;

// sha256("hello\n"), as sha256sum prints it.
constexpr char kHelloSha[] = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

TEST(TaskFileState, IdentityChecks) {
  char tmpl[] = "/tmp/sv-tfs-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/f.php";
  std::ofstream(path) << "hello\n";
  FakeClock clock;
  file::XattrMacKeyRegistry keys;
  file::FileStateBuilder builder(clock, keys, std::make_shared<file::FileStateSettings>());
  SorvelSettings settings;
  CheckSetDefault(settings);

  struct Case {
    const char* name;
    std::string path;
    TaskFile tf;
    std::string want;  // empty: ok
  };
  // Applies a setter to a default TaskFile so that each case names only the fields it sets.
  auto with = [](auto f) {
    TaskFile t;
    f(t);
    return t;
  };
  // The test created the file, so the current uid is its owner, and me + 1 is a different owner.
  const uint32_t me = getuid();
  Case cases[] = {
      {"plain", path, {}, ""},
      {"matching owner, size and hash", path, with([&](TaskFile& t) {
         t.uid = me;
         // 6 is the byte length of "hello\n".
         t.size = 6;
         t.sha256 = kHelloSha;
       }),
       ""},
      {"other owner", path, with([&](TaskFile& t) { t.uid = me + 1; }), "non_matching_user"},
      {"other owner of a crontab is fine", path, with([&](TaskFile& t) {
         t.uid = me + 1;
         t.type = "cron";
       }),
       ""},
      {"other size", path, with([](TaskFile& t) { t.size = 7; }), "non_matching_size"},
      {"other hash", path, with([](TaskFile& t) { t.sha256 = std::string(64, 'a'); }),
       "non_matching_sha256"},
      {"missing file", dir + "/nope.php", {}, "file_not_found"},
      {"missing directory", dir + "/no/such.php", {}, "directory_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskFileStateResult r = TaskFileState(Context(), builder, settings, c.path, c.tf);
    if (c.want.empty()) {
      // On failure, the error code and details are printed to make the failing case readable.
      ASSERT_TRUE(r.status.ok()) << r.status.error().code << " " << r.status.error().details;
      EXPECT_EQ(r.current.hash.sha256, kHelloSha);
      EXPECT_EQ(r.current.size, 6);
    } else {
      ASSERT_FALSE(r.status.ok());
      EXPECT_EQ(r.status.error().code, c.want);
    }
  }
  // Removes the temporary directory and everything the cases created in it.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sv::commands
