// Test helpers for the remediation tests: temporary trees, real system users made with
// useradd (removed again), scan bases parsed by the real configuration reader, and file
// helpers. Header-only; used by *_test.cc in this folder only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/config.h"
#include "core/settings.h"
#include "file/file_state.h"
#include "file/xattr_mac_keys.h"
#include "os/process_runner.h"
#include "remediation/target_state.h"

namespace sv::remediation::testing {

inline std::string RunOk(const std::vector<std::string>& argv,
                         std::optional<std::string> input = std::nullopt,
                         int* exit_code = nullptr) {
  ProcessSpec request;
  request.argv = argv;
  request.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
  request.timeout = std::chrono::seconds(30);
  request.stdin_data = std::move(input);
  auto r = SystemProcessRunner().Run(request, Context());
  if (!r.ok()) {
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << r.error().details;
    return "";
  }
  if (exit_code != nullptr) {
    *exit_code = r.value().exit_code;
  } else {
    EXPECT_EQ(r.value().exit_code, 0)
        << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.value().stderr_data;
  }
  return r.value().stdout_data + r.value().stderr_data;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/svrem-XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    // Immutable flags set by a test would block the removal.
    RunOk({"chattr", "-R", "-i", path_}, std::nullopt, &ignored_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
  int ignored_ = 0;
};

// A real user, removed in the destructor.
class TestUser {
 public:
  explicit TestUser(std::string_view tag) {
    static int counter = 0;
    name_ = "svr" + std::string(tag) + std::to_string(::getpid() % 100000) + "x" +
            std::to_string(counter);
    // A uid of its own per user: the agent caches uid-to-name lookups, so a uid freed by one
    // test and reused by the next would still carry the old name.
    const int uid = 20000 + static_cast<int>((::getpid() * 37 + counter * 1009) % 30000);
    RunOk({"useradd", "-M", "-N", "-u", std::to_string(uid), "-s", "/usr/sbin/nologin", name_});
    ++counter;
    struct passwd* pw = ::getpwnam(name_.c_str());
    EXPECT_NE(pw, nullptr);
    if (pw != nullptr) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;
  ~TestUser() {
    int rc = 0;
    RunOk({"crontab", "-u", name_, "-r"}, std::nullopt, &rc);
    RunOk({"userdel", name_}, std::nullopt, &rc);
  }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

inline void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// sha256sum as an independent oracle.
inline std::string Sha256Oracle(const std::string& path) {
  std::string out = RunOk({"sha256sum", path});
  return out.substr(0, 64);
}

// Scan bases as the real configuration reader builds them from `text`.
inline std::vector<SorvelConfig> BasesFrom(const std::string& text) {
  ConfigReaderOptions options;
  options.path_exists = [](const std::string&) { return false; };
  ConfigReader reader(options);
  auto r = reader.Parse("/agent.conf", "client_id = a\nclient_secret = b\n" + text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().details);
  return r.ok() ? r.value().scan_bases : std::vector<SorvelConfig>{};
}

// A small ext4 file system on a loop device, mounted at `mount_point` (which must exist) until
// destruction. `error()` tells why it could not be made (no loop devices in a container, no
// mkfs); the test then skips.
class LoopExt4 {
 public:
  LoopExt4(const std::string& image, const std::string& mount_point)
      : image_(image), mount_point_(mount_point) {
    int rc = 0;
    RunOk({"truncate", "-s", "16M", image_}, std::nullopt, &rc);
    if (rc == 0) RunOk({"mkfs.ext4", "-q", "-F", image_}, std::nullopt, &rc);
    if (rc != 0) {
      error_ = "cannot make an ext4 image";
      return;
    }
    std::string out = RunOk({"mount", "-o", "loop", image_, mount_point_}, std::nullopt, &rc);
    if (rc != 0) {
      error_ = "cannot loop-mount an ext4 image: " + out;
      return;
    }
    mounted_ = true;
    ::chmod(mount_point_.c_str(), 0755);
  }
  ~LoopExt4() {
    if (!mounted_) return;
    int rc = 0;
    RunOk({"chattr", "-R", "-i", mount_point_}, std::nullopt, &rc);
    // The loop device is released with the last unmount (mount sets autoclear).
    RunOk({"umount", mount_point_}, std::nullopt, &rc);
    if (rc != 0) RunOk({"umount", "-l", mount_point_}, std::nullopt, &rc);
  }
  LoopExt4(const LoopExt4&) = delete;
  LoopExt4& operator=(const LoopExt4&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string image_;
  std::string mount_point_;
  bool mounted_ = false;
  std::string error_;
};

// The agent's target-state check (the command layer's TaskFileState on a real state builder with
// default settings), as the agent wires it. Must outlive the functions it hands out.
class RealTargetState {
 public:
  RealTargetState()
      : builder_(SystemClock(), keys_, std::make_shared<file::FileStateSettings>()), settings_([] {
          auto s = std::make_shared<SorvelSettings>();
          CheckSetDefault(*s);
          return std::shared_ptr<const SorvelSettings>(std::move(s));
        }()) {}
  RealTargetState(const RealTargetState&) = delete;
  RealTargetState& operator=(const RealTargetState&) = delete;

  TaskFileStateFn Fn() const {
    return MakeTaskFileStateFn(builder_, [s = settings_] { return s; });
  }
  const file::FileStateBuilder& builder() const { return builder_; }

 private:
  file::XattrMacKeyRegistry keys_;
  file::FileStateBuilder builder_;
  std::shared_ptr<const SorvelSettings> settings_;
};

}  // namespace sv::remediation::testing
