// Shared fixture pieces of the on-disk runtime-protection tests: a scratch parent directory, raw
// file helpers that bypass the code under test, and the PHP oracle.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/base64.h"
#include "base/context.h"
#include "os/process_runner.h"
#include "os/remove_tree.h"

namespace sv::protect::testing {

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/sv-ondisk-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() { (void)RemoveTree(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void WriteRaw(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadRaw(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A RASP code whose placeholders become the two settings objects of the array it returns.
inline std::string TestRaspCode() {
  return Base64Encode(
      "<?php return array('cloud' => json_decode('{{CLOUD_SETTINGS}}', true), "
      "'agent' => json_decode('{{AGENT_SETTINGS}}', true)); ?>");
}

// Runs php with `args`; the exit code and the output.
inline std::pair<int, std::string> RunPhp(std::vector<std::string> args) {
  ProcessSpec proc;
  proc.argv = {"php"};
  proc.argv.insert(proc.argv.end(), args.begin(), args.end());
  proc.env = {"PATH=/usr/bin:/bin"};
  proc.timeout = std::chrono::seconds(30);
  proc.stderr_to_stdout = true;
  auto r = SystemProcessRunner().Run(proc, Context());
  if (!r.ok()) return {-1, r.error().details};
  return {r.value().exit_code, r.value().stdout_data};
}

}  // namespace sv::protect::testing
