// Real child processes for the monitor's tests: a program (usually a copy of sleep placed in a
// temporary folder under a chosen name) started with chosen arguments, optionally as another
// user. Start returns once the exec has happened (a close-on-exec pipe closes at exec), so
// /proc already shows the new image.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sv::monitor {

inline constexpr uid_t kNobody = 65534;
inline constexpr char kNeedsRoot[] = "starting processes as nobody and as root needs root";

// A temporary folder that other users may enter (children run as nobody exec from it).
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/sv_monitor_XXXXXX";
    path_ = ::mkdtemp(tmpl);
    ::chmod(path_.c_str(), 0755);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Copies `from` to "<folder>/<name>" with mode 0755 and returns the new path.
  std::string CopyProgram(const std::string& from, const std::string& name) const {
    const std::string to = path_ + "/" + name;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
    return to;
  }

 private:
  std::string path_;
};

class Child {
 public:
  // Runs `program` with `args` (argv[0] included) as `uid` when given; cwd `cwd` when given.
  static Child Start(const std::string& program, const std::vector<std::string>& args,
                     std::optional<uid_t> uid = std::nullopt,
                     std::optional<std::string> cwd = std::nullopt) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(126);
      if (uid) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0) {
          ::_exit(126);
        }
      }
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) > 0) {
    }
    ::close(fds[0]);
    Child child;
    child.pid_ = pid;
    return child;
  }
  Child() = default;
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  ~Child() { KillAndReap(); }

  pid_t pid() const { return pid_; }
  bool Alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && !Zombie(); }
  // Waits for the child; the signal that ended it (0 when it exited or was already reaped).
  int Reap() {
    if (pid_ <= 0) return 0;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  void KillAndReap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Reap();
  }

 private:
  bool Zombie() const {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid_);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return true;
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string s(buf, n);
    size_t close = s.rfind(')');
    return close == std::string::npos || close + 2 >= s.size() || s[close + 2] == 'Z';
  }
  pid_t pid_ = -1;
};

}  // namespace sv::monitor
