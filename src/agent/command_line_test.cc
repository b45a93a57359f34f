/*
 * Checks ParseCommandLine against the defaults, every accepted flag spelling, the help forms and
 * each error message, then checks the usage text's entries and their order. Each table-driven loop
 * labels its cases with SCOPED_TRACE, so a failure names the arguments behind it.
 */
#include "agent/command_line.h"

#include <gtest/gtest.h>

#include "core/settings.h"

namespace sv {
namespace {

// With no arguments the result must hold the member defaults plus the service URL that
// ParseCommandLine fills in, since the struct leaves that field empty.
TEST(CommandLineTest, DefaultsWithoutArguments) {
  auto r = ParseCommandLine({});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().sorvel_dir, "/var/cache/sorvel-agent/");
  EXPECT_EQ(r.value().customer_config, "/etc/sorvel-agent.conf");
  EXPECT_EQ(r.value().log_file, "/var/log/sorvel-agent.log");
  EXPECT_EQ(r.value().service_url, kDefaultServiceUrl);
  EXPECT_FALSE(r.value().verbose);
  EXPECT_FALSE(r.value().help);
}

TEST(CommandLineTest, FlagFormsTable) {
  struct Case {
    std::vector<std::string> args;
    std::string sorvel_dir, customer_config, log_file, service_url;
    bool verbose;
  };
  // Short names for the defaults, so each row spells out only the field it changes.
  const std::string d = "/var/cache/sorvel-agent/", c = "/etc/sorvel-agent.conf",
                    l = "/var/log/sorvel-agent.log", u = kDefaultServiceUrl;
  // The "--" row keeps log_file at its default because those arguments become rest, and the
  // "-log_file=" row shows that an explicit empty value is kept rather than replaced by the
  // default.
  const Case cases[] = {
      {{"-sorvel_dir", "/a/"}, "/a/", c, l, u, false},
      {{"--sorvel_dir", "/a/"}, "/a/", c, l, u, false},
      {{"-sorvel_dir=/a/"}, "/a/", c, l, u, false},
      {{"--sorvel_dir=/a/"}, "/a/", c, l, u, false},
      {{"--customer_config=/x.conf", "-log_file", "-"}, d, "/x.conf", "-", u, false},
      {{"-service_url", "http://127.0.0.1:9/"}, d, c, l, "http://127.0.0.1:9/", false},
      {{"-verbose"}, d, c, l, u, true},
      {{"--verbose"}, d, c, l, u, true},
      {{"-verbose=true"}, d, c, l, u, true},
      {{"--verbose=false"}, d, c, l, u, false},
      // A boolean never takes the next argument: "x" ends the flags.
      {{"-verbose", "x", "-log_file", "/l"}, d, c, l, u, true},
      // A value may itself start with a dash or contain "=".
      {{"-log_file", "-", "-service_url=http://h/?a=b"}, d, c, "-", "http://h/?a=b", false},
      {{"--", "-log_file", "/l"}, d, c, l, u, false},
      {{"-log_file="}, d, c, "", u, false},
  };
  for (const Case& tc : cases) {
    // Joining gives each case a readable trace label, e.g. "-verbose x -log_file /l ".
    std::string joined;
    for (auto& a : tc.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = ParseCommandLine(tc.args);
    // On failure this stops the case and prints the parser's reason from details.
    ASSERT_TRUE(r.ok()) << r.error().details;
    EXPECT_EQ(r.value().sorvel_dir, tc.sorvel_dir);
    EXPECT_EQ(r.value().customer_config, tc.customer_config);
    EXPECT_EQ(r.value().log_file, tc.log_file);
    EXPECT_EQ(r.value().service_url, tc.service_url);
    EXPECT_EQ(r.value().verbose, tc.verbose);
  }
}

TEST(CommandLineTest, HelpForms) {
  // Both help names with one and two dashes; each must set help without an error.
  for (const char* h : {"-h", "--h", "-help", "--help"}) {
    SCOPED_TRACE(h);
    auto r = ParseCommandLine({h});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().help);
  }
}

TEST(CommandLineTest, ErrorsTable) {
  struct Case {
    std::vector<std::string> args;
    std::string details;
  };
  // Each reason is matched as a substring of details. The "---log_file" row fails on syntax before
  // its next argument is ever read.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--sorvel_dir"}, "flag needs an argument: -sorvel_dir"},
      {{"-verbose=maybe"}, "invalid boolean value \"maybe\" for -verbose"},
      {{"---log_file", "x"}, "bad flag syntax: ---log_file"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args[0]);
    auto r = ParseCommandLine(tc.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, kCommandLineError);
    EXPECT_NE(r.error().details.find(tc.details), std::string::npos) << r.error().details;
  }
}

TEST(CommandLineTest, UsageListsEveryFlagWithItsHelpText) {
  std::string u = CommandLineUsage("sorvel-agent");
  // rfind starting at position 0 can only match at 0, so this is a prefix check.
  EXPECT_EQ(u.rfind("Usage of sorvel-agent:\n", 0), 0u);
  // Entries are matched whole, tab-indented help line included; the service_url entry stops after
  // its help text, so the test does not depend on the built-in URL.
  const char* expected[] = {
      "  -customer_config string\n    \tSorvel customer config file. (default "
      "\"/etc/sorvel-agent.conf\")\n",
      "  -log_file string\n    \tSorvel log file. (default \"/var/log/sorvel-agent.log\")\n",
      "  -service_url string\n    \tSorvel service url.",
      "  -sorvel_dir string\n    \tSorvel base directory. (default "
      "\"/var/cache/sorvel-agent/\")\n",
      "  -verbose\n    \tEnable verbose output/logging\n",
  };
  size_t last = 0;
  for (const char* e : expected) {
    SCOPED_TRACE(e);
    size_t at = u.find(e);
    ASSERT_NE(at, std::string::npos);
    // Strictly rising positions prove table order; last starts at 0, where the header sits, so the
    // first entry must follow it.
    EXPECT_GT(at, last);  // alphabetical order
    last = at;
  }
}

}  // namespace
}  // namespace sv
