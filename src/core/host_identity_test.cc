/*
 * Tests the host description in four ways. ParseOsRelease is run against a table of os-release
 * texts. ReadDistribution and GetAgentInfo are run against a temporary root that HostRootTest
 * creates and fills through Put. ApplyUname is fed unterminated fields, and AgentInfo::ToJson is
 * checked for its exact JSON output.
 */
#include "core/host_identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace sv {
namespace {

// The family cases exercise the reverse lineage search: almalinux and cloudlinux list rhel first
// but reach rhel through fedora or centos, opensuse-leap reaches suse through opensuse, and an ID
// with no ID_LIKE becomes its own family.
TEST(OsRelease, Fixtures) {
  struct Case {
    const char* label;
    std::string text;
    Distribution want;
  } cases[] = {
      {"debian",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\nID=debian\n",
       {"debian", "debian", "12"}},
      {"ubuntu",
       "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\nID_LIKE=debian\n",
       {"ubuntu", "debian", "22.04"}},
      {"almalinux",
       "NAME=\"AlmaLinux\"\nVERSION_ID=\"9.3\"\nID=\"almalinux\"\nID_LIKE=\"rhel centos fedora\"\n",
       {"almalinux", "rhel", "9.3"}},
      {"cloudlinux",
       "ID=\"cloudlinux\"\nID_LIKE=\"rhel fedora centos\"\nVERSION_ID='8.9'\n",
       {"cloudlinux", "rhel", "8.9"}},
      {"opensuse",
       "ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\nVERSION_ID=\"15.5\"\n",
       {"opensuse-leap", "suse", "15.5"}},
      {"unknown lineage", "ID=foo\nID_LIKE=bar\nVERSION_ID=1\n", {"foo", "bar", "1"}},
      {"comments and blanks", "# c\n\n  ID=arch  \nBUILD_ID=rolling\n", {"arch", "arch", ""}},
      {"escaped quotes", "ID=\"we\\\"ird\"\nVERSION_ID=\"1\"\n", {"we\"ird", "we\"ird", "1"}},
      {"empty", "", {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Distribution d = ParseOsRelease(c.text);
    EXPECT_EQ(d.name, c.want.name);
    EXPECT_EQ(d.family, c.want.family);
    EXPECT_EQ(d.version, c.want.version);
  }
}

class HostRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sv-root-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Creates any missing parent directories of rel under root_ before writing, so os-release can be
  // placed under etc or usr/lib.
  void Put(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << content;
  }
  std::string root_;
};

TEST_F(HostRootTest, EtcThenUsrLibAndFullName) {
  Put("usr/lib/os-release", "ID=fallback\nVERSION_ID=3\n");
  // Only the usr/lib file exists at this point, so the fallback is read.
  EXPECT_EQ(ReadDistribution(root_).name, "fallback");
  Put("etc/os-release", "ID=\"  centos \"\nVERSION_ID=\" 7 \"\n");
  ConfigGroup cfg{"/etc/x.conf", {"t1"}, {}};
  AgentInfo info = GetAgentInfo(cfg, root_);
  // The name keeps the spaces inside the quoted value, yet the family still resolves to rhel
  // because Family trims the ID, and full trims both of its parts.
  EXPECT_EQ(info.host.os.name, "  centos ");
  EXPECT_EQ(info.host.os.full, "centos 7");
  EXPECT_EQ(info.host.os.family, "rhel");
  EXPECT_EQ(info.config, cfg);
  // These checks read the real host, since GetAgentInfo always calls gethostname and uname; the
  // platform check expects a Linux kernel.
  EXPECT_FALSE(info.host.hostname.empty());
  EXPECT_FALSE(info.host.os.kernel.empty());
  EXPECT_EQ(info.host.os.platform, "Linux");

  Put("etc/os-release", "NAME=x\n");  // no ID or version: full stays empty
  EXPECT_EQ(GetAgentInfo(cfg, root_).host.os.full, "");
  std::filesystem::remove_all(root_ + "/etc");
  std::filesystem::remove_all(root_ + "/usr");
  // With neither os-release file present, the distribution comes back empty.
  EXPECT_EQ(GetAgentInfo(cfg, root_).host.os.name, "");
}

TEST(Uname, FieldsStopAtZeroOrFieldEnd) {
  struct utsname uts;
  // Filling with 'x' leaves release and version without any zero byte, so Field must stop at the
  // array size; strcpy then terminates the two fields that are checked by value.
  memset(&uts, 'x', sizeof uts);  // fields without a terminating zero
  strcpy(uts.sysname, "Linux");
  strcpy(uts.machine, "x86_64");
  HostInfo host;
  ApplyUname(uts, host);
  EXPECT_EQ(host.architecture, "x86_64");
  EXPECT_EQ(host.os.platform, "Linux");
  EXPECT_EQ(host.os.kernel, std::string(sizeof uts.release, 'x'));
  EXPECT_EQ(host.os.build.size(), sizeof uts.version);
}

TEST(AgentInfoJson, Layout) {
  AgentInfo info;
  info.fingerprint = "abcdefgh01234567";
  info.host.hostname = "web1";
  info.host.architecture = "x86_64";
  info.host.os = {"6.1.0", "#1 SMP", "Linux", "debian", "debian", "12", "debian 12"};
  // With no config lines, the group carries path and an empty tags array but no config member.
  info.config = {"/etc/sorvel-agent.conf", {}, {}};
  JsonWriter w;
  info.ToJson(w);
  ASSERT_TRUE(w.status().ok());
  EXPECT_EQ(w.str(),
            R"({"fingerprint":"abcdefgh01234567","host":{"hostname":"web1","architecture":)"
            R"("x86_64","os":{"kernel":"6.1.0","build":"#1 SMP","platform":"Linux","name":)"
            R"("debian","family":"debian","version":"12","full":"debian 12"}},"config":)"
            R"({"path":"/etc/sorvel-agent.conf","tags":[]}})");
  info.config.config = {"client_id = a", "client_secret ="};
  JsonWriter w2;
  info.ToJson(w2);
  // The second layout is checked through a parser, since only the added config array matters here.
  auto j = nlohmann::json::parse(w2.str());
  EXPECT_EQ(j["config"]["config"], nlohmann::json::array({"client_id = a", "client_secret ="}));
}

}  // namespace
}  // namespace sv
