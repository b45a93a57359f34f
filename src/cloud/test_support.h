// Helpers for the cloud tests only (header-only, never linked into the agent): running a child
// process argv by argv and capturing its output, and finding the source tree.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace sv::testing {

struct ProcessOutput {
  int exit_code = -1;
  std::string out;  // stdout and stderr together
};

inline ProcessOutput RunProcess(const std::vector<std::string>& argv) {
  ProcessOutput res;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return res;
  // Built before fork: the child of a threaded process must not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) res.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

inline std::string SourceDir() {
  const char* d = std::getenv("SV_SOURCE_DIR");
  return d ? d : ".";
}

inline std::string TrimNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A real S3 store (Swift with s3api on loopback) shared by the tests of one executable:
// register it with ::testing::AddGlobalTestEnvironment(new SwiftStore). The bucket
// "agent-bucket" exists; Read runs tests/swift/s3_read.py against it.
class SwiftStore : public ::testing::Environment {
 public:
  static inline std::string endpoint;

  void SetUp() override {
    char tmpl[] = "/tmp/sv-swift-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto res =
        RunProcess({"/bin/bash", SourceDir() + "/tests/swift/swift-store.sh", "start", dir_});
    ASSERT_EQ(res.exit_code, 0) << res.out;
    endpoint = TrimNewline(res.out.substr(res.out.rfind("http://")));
    auto mk = Read({"mkbucket"});
    ASSERT_EQ(mk.exit_code, 0) << mk.out;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    RunProcess({"/bin/bash", SourceDir() + "/tests/swift/swift-store.sh", "stop", dir_});
    std::filesystem::remove_all(dir_);
  }
  static ProcessOutput Read(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", SourceDir() + "/tests/swift/s3_read.py",
                               endpoint, "agent-bucket"});
    return RunProcess(args);
  }

 private:
  std::string dir_;
};

}  // namespace sv::testing
