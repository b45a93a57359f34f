// Test support: a real firewalld (on its iptables backend) for tests, started inside the test
// process's own mount and network namespaces on a private system bus, with a private copy of
// firewalld's configuration directory. The host's firewall, bus and configuration are never
// touched.
//
// How a test process uses it: before it starts any thread (in SetUpTestSuite or main), call
// FirewalldForTest::EnterNamespaces(); it moves the whole process into a fresh mount namespace
// and a fresh network namespace (EnterPrivateNetworkNamespace of test_tools.h) and prepares the
// mounts: /run/dbus and /run/firewalld on private tmpfs, the configuration copy over
// /etc/firewalld (FirewallBackend=iptables), and the legacy xtables binary over the nf_tables one
// (inside this namespace only). Every child the process starts afterwards (dbus-daemon,
// firewalld, firewall-cmd, ipset, iptables, the backend's tools) sees that world. Then:
//
//   FirewalldForTest fw;
//   ASSERT_TRUE(fw.Start().empty());              // "" or why it could not start
//   std::unique_ptr<Backend> backend = fw.MakeBackend();   // valid while `fw` lives
//   ...
//   fw.Stop();                                    // also done by the destructor
//
// The bus is a dbus-daemon with this file's own configuration listening on the default system
// bus path (inside the private /run/dbus), because the firewall command runner gives tools a
// fixed environment; DBUS_SYSTEM_BUS_ADDRESS is set to the same address for the test's own use.
//
// Thread safety: one FirewalldForTest per process at a time, used from the test's thread.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "firewall/command_runner.h"
#include "firewall/firewalld_backend.h"
#include "firewall/test_tools.h"
#include "firewall/tool_version.h"
#include "os/process_runner.h"

namespace sv::firewall::testing {

// Runs a tool inside the test's namespaces; what it printed on stdout ("" when it failed) and,
// optionally, whether it succeeded.
inline std::string ToolText(const std::vector<std::string>& argv, bool* ok = nullptr) {
  ProcessSpec request;
  request.argv = argv;
  request.env = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin", "LANG=C"};
  request.timeout = std::chrono::seconds(120);
  Result<ProcessResult> r = SystemProcessRunner().Run(request, Context());
  bool good = r.ok() && r.value().Succeeded();
  if (ok != nullptr) *ok = good;
  return r.ok() ? r.value().stdout_data : "";
}

class FirewalldForTest {
 public:
  static constexpr const char* kBusAddress = "unix:path=/run/dbus/system_bus_socket";

  FirewalldForTest() : runner_(SystemProcessRunner(), clock_), versions_(runner_) {}
  ~FirewalldForTest() { Stop(); }
  FirewalldForTest(const FirewalldForTest&) = delete;
  FirewalldForTest& operator=(const FirewalldForTest&) = delete;

  // Once per process, before any thread starts. "" on success, else why not (tests then skip).
  static const std::string& EnterNamespaces() {
    static const std::string reason = Prepare();
    return reason;
  }

  // Starts the bus and firewalld (when not running) and waits until firewalld answers and its
  // rules are in force (at most 120 s). `fresh` first drops the permanent direct configuration
  // and every rule and ipset of the namespace. "" on success, else why not.
  std::string Start(bool fresh = true) {
    if (!EnterNamespaces().empty()) return EnterNamespaces();
    if (fresh) {
      StopFirewalld(SIGTERM);
      std::error_code ignored;
      std::filesystem::remove(ConfigDir() + "/direct.xml", ignored);
      ResetKernelState();
    }
    if (bus_pid_ <= 0) {
      bus_pid_ = Spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + BusConfig()},
                       ConfigDir() + "/../dbus.log");
      if (!WaitFor([] { return access("/run/dbus/system_bus_socket", F_OK) == 0; })) {
        return "dbus-daemon did not start";
      }
    }
    if (firewalld_pid_ <= 0) {
      firewalld_pid_ =
          Spawn({"/usr/sbin/firewalld", "--nofork", "--nopid"}, ConfigDir() + "/../firewalld.log");
    }
    bool up = WaitFor([] {
      bool ok = false;
      std::string state = ToolText({"/usr/bin/firewall-cmd", "--state"}, &ok);
      return ok && state.find("running") != std::string::npos &&
             ToolText({"/usr/sbin/iptables", "-S", "INPUT"}).find("INPUT_direct") !=
                 std::string::npos;
    });
    return up ? "" : "firewalld did not come up (see " + ConfigDir() + "/../firewalld.log)";
  }

  // Ends firewalld (it removes its rules on the way out) and the bus.
  void Stop() {
    StopFirewalld(SIGTERM);
    StopChild(bus_pid_, SIGTERM);
  }
  // Kills firewalld at once: it leaves the rules it installed in the kernel.
  void Kill() { StopFirewalld(SIGKILL); }
  bool Reload() {
    bool ok = false;
    ToolText({"/usr/bin/firewall-cmd", "--reload"}, &ok);
    return ok;
  }
  // firewall-cmd's stdout for `args`.
  std::string Cmd(const std::vector<std::string>& args, bool* ok = nullptr) {
    std::vector<std::string> argv = {"/usr/bin/firewall-cmd"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ToolText(argv, ok);
  }

  // A backend on this firewalld; valid while this object lives.
  std::unique_ptr<FirewalldBackend> MakeBackend() {
    return std::make_unique<FirewalldBackend>(runner_, versions_, clock_);
  }
  CommandRunner& runner() { return runner_; }

  // Flushes the namespace's iptables rules and chains and destroys its ipsets.
  static void ResetKernelState() {
    for (const char* tool : {"/usr/sbin/iptables", "/usr/sbin/ip6tables"}) {
      ToolText({tool, "-F"});
      ToolText({tool, "-X"});
    }
    ToolText({"/usr/sbin/ipset", "destroy"});
  }

 private:
  static std::string& ScratchDir() {
    static std::string dir;
    return dir;
  }
  static std::string ConfigDir() { return ScratchDir() + "/etc"; }
  static std::string BusConfig() { return ScratchDir() + "/bus.conf"; }

  static std::string Prepare() {
    if (geteuid() != 0) return "needs root";
    for (const char* tool : {"/usr/sbin/firewalld", "/usr/bin/firewall-cmd", "/usr/bin/dbus-daemon",
                             "/usr/sbin/ipset", "/usr/sbin/xtables-legacy-multi"}) {
      if (access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
    }
    if (unshare(CLONE_NEWNS) != 0) {
      return std::string("cannot create a mount namespace: ") + std::strerror(errno);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("cannot make mounts private: ") + std::strerror(errno);
    }
    const std::string& netns = EnterPrivateNetworkNamespace();
    if (!netns.empty()) return netns;
    char tmpl[] = "/tmp/sv_firewalld.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return "cannot make a scratch directory";
    ScratchDir() = tmpl;
    std::error_code ec;
    std::filesystem::copy("/etc/firewalld", ConfigDir(), std::filesystem::copy_options::recursive,
                          ec);
    if (ec) return "cannot copy /etc/firewalld: " + ec.message();
    {
      std::ifstream in(ConfigDir() + "/firewalld.conf");
      std::stringstream conf;
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("FirewallBackend", 0) == 0) line = "FirewallBackend=iptables";
        conf << line << "\n";
      }
      std::ofstream(ConfigDir() + "/firewalld.conf") << conf.str();
    }
    std::ofstream(BusConfig()) << kBusConfig;
    for (const char* dir : {"/run/dbus", "/run/firewalld"}) {
      mkdir(dir, 0755);
      if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
        return std::string("cannot mount tmpfs on ") + dir + ": " + std::strerror(errno);
      }
    }
    if (mount(ConfigDir().c_str(), "/etc/firewalld", nullptr, MS_BIND, nullptr) != 0) {
      return std::string("cannot bind the configuration: ") + std::strerror(errno);
    }
    if (mount("/usr/sbin/xtables-legacy-multi", "/usr/sbin/xtables-nft-multi", nullptr, MS_BIND,
              nullptr) != 0) {
      return std::string("cannot bind the legacy xtables: ") + std::strerror(errno);
    }
    ToolText({"/usr/sbin/ip", "link", "set", "lo", "up"});
    setenv("DBUS_SYSTEM_BUS_ADDRESS", kBusAddress, 1);
    return "";
  }

  static pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* env[] = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin", "LANG=C", nullptr};
    execve(args[0], args.data(), const_cast<char* const*>(env));
    _exit(127);
  }

  template <typename Ready>
  static bool WaitFor(Ready ready) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  static void StopChild(pid_t& pid, int sig) {
    if (pid <= 0) return;
    kill(pid, sig);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid = -1;
  }
  void StopFirewalld(int sig) { StopChild(firewalld_pid_, sig); }

  static constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
)";

  RealClock clock_;
  CommandRunner runner_;
  ToolVersions versions_;
  pid_t bus_pid_ = -1;
  pid_t firewalld_pid_ = -1;
};

}  // namespace sv::firewall::testing
