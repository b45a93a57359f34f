// Test helpers: a scratch directory of fake tools (shell scripts) and a private network
// namespace for tests that run the real `nft`.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "os/process_runner.h"

namespace sv::firewall::testing {

// What the real `nft` prints for `args` ("" when it fails): the tests' view of the kernel.
inline std::string NftText(const std::vector<std::string>& args) {
  ProcessSpec request;
  request.argv = {"/usr/sbin/nft"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  Result<ProcessResult> r = SystemProcessRunner().Run(request, Context());
  return r.ok() ? r.value().stdout_data : "";
}

// A temporary directory removed (with its files) when the object goes.
class ToolDir {
 public:
  ToolDir() {
    char tmpl[] = "/tmp/sv_firewall_tools.XXXXXX";
    char* made = mkdtemp(tmpl);
    if (made != nullptr) path_ = made;
  }
  ~ToolDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

  // Writes an executable shell script named `name`; returns its path.
  std::string AddScript(const std::string& name, const std::string& body) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    chmod(file.c_str(), 0755);
    return file;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

// Moves the calling thread (and so every child and thread it starts afterwards) into a fresh,
// empty network namespace, once per process. Must run before the test starts any thread.
// Returns "" on success, else why not: then tests that need it must skip.
inline const std::string& EnterPrivateNetworkNamespace() {
  static const std::string reason = []() -> std::string {
    struct stat before, after;
    if (stat("/proc/self/ns/net", &before) != 0) return "cannot read /proc/self/ns/net";
    if (unshare(CLONE_NEWNET) != 0) {
      return std::string("cannot create a network namespace: ") + std::strerror(errno);
    }
    if (stat("/proc/thread-self/ns/net", &after) != 0 || after.st_ino == before.st_ino) {
      return "the network namespace did not change";
    }
    return "";
  }();
  return reason;
}

}  // namespace sv::firewall::testing
