/*
 * Exercises the configuration reader from raw text to agent settings. Parse and ReadFile turn
 * content into an AgentConfig, ApplyConfigToSettings copies it into SorvelSettings, and
 * LoadConfigAndSettings and ReadConfigAndSettings chain reading, checks and settings, with
 * ReadConfigAndSettings ending the process on fatal errors. Every reader gets an injected
 * path_exists predicate, so the default scan bases depend on a set of paths chosen by the test
 * rather than by the host. Most tests are tables of cases run in a loop, with SCOPED_TRACE naming
 * the input of a failing case.
 */
#include "core/config.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

namespace sv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The seven cron directories the reader appends after the configured or default bases, in the
// order the tests expect; CredentialsOnly compares them at scan_bases[i + 1].
const char* const kCron[] = {"/etc/cron.d/",      "/etc/cron.daily/",   "/etc/cron.hourly/",
                             "/etc/cron.weekly/", "/etc/cron.monthly/", "/etc/cron.yearly/",
                             "/var/spool/cron/"};

// A reader on a host where only the listed default bases exist.
ConfigReader ReaderWith(std::set<std::string> existing) {
  ConfigReaderOptions options;
  // The set is captured by copy, so the predicate stays valid after ReaderWith returns; a path
  // exists only on an exact string match, trailing slash included.
  options.path_exists = [existing](const std::string& p) { return existing.count(p) > 0; };
  return ConfigReader(options);
}

// Parses as "/cfg/agent.conf" with only "/home/" existing by default. On failure it records a
// nonfatal expectation with the error code and details and returns an empty AgentConfig, so the
// calling test goes on and fails at its own checks instead of calling value() on an error.
AgentConfig MustParse(std::string_view content, std::set<std::string> existing = {"/home/"}) {
  ConfigReader reader = ReaderWith(std::move(existing));
  auto r = reader.Parse("/cfg/agent.conf", content);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().code + " " + r.error().details);
  return r.ok() ? std::move(r).value() : AgentConfig{};
}

// Lists the scan base paths in order, for compact checks on which bases were produced.
std::vector<std::string> Paths(const AgentConfig& c) {
  std::vector<std::string> out;
  for (const auto& b : c.scan_bases) out.push_back(b.path);
  return out;
}

// Without a base key the reader uses the defaults that exist (here only /home/) and appends the
// cron directories: 1 + 7 = 8 bases.
TEST(ConfigGrammar, CredentialsOnlyGivesHomeAndCronBases) {
  AgentConfig c = MustParse("client_id = id1\nclient_secret = s3cr3t\n");
  EXPECT_EQ(c.client_id, "id1");
  EXPECT_EQ(c.client_secret, "s3cr3t");
  ASSERT_EQ(c.scan_bases.size(), 8u);
  EXPECT_EQ(c.scan_bases[0].path, "/home/");
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(c.scan_bases[i + 1].path, kCron[i]);
  // Type 1 is what user_base gives (see the normalisation table); base, scan_base and users give
  // 0.
  for (const auto& b : c.scan_bases) EXPECT_EQ(b.type, 1) << b.path;
}

TEST(ConfigGrammar, DefaultBasesFollowWhatExists) {
  // Each case lists which default locations exist and the bases expected before the cron ones;
  // /home/ comes before /var/www/ when both exist.
  struct Case {
    std::set<std::string> existing;
    std::vector<std::string> first;
  } cases[] = {
      {{"/home/", "/var/www/"}, {"/home/", "/var/www/"}},
      {{"/var/www/"}, {"/var/www/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.front());
    AgentConfig cfg = MustParse("client_id=a\n", c.existing);
    // The total is the defaults that exist plus the seven cron bases, e.g. 2 + 7 = 9 for the first
    // case.
    ASSERT_EQ(cfg.scan_bases.size(), c.first.size() + 7);
    for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(cfg.scan_bases[i].path, c.first[i]);
  }
  // With neither default present and no base in the file, parsing fails: the cron directories
  // alone are not enough.
  ConfigReader reader = ReaderWith({});
  auto r = reader.Parse("/x", "client_id=a\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code,
            "no scan base configured in config file, and default locations (/home/, /var/www/) "
            "do not exist");
}

// Every line form and what it leaves in the record.
TEST(ConfigGrammar, LineFormsTable) {
  // Each row is a one-line file. Lines whose first non-blank character is # or ; are dropped from
  // the record, while sections, blank lines and malformed pairs are kept verbatim. A trailing \r
  // is cut before recording. A ; comment is removed before the '=' count, so "x;y=z" yields x,
  // while two '=' without one ("a=b") make the line set nothing. A # inside a value is kept as
  // text.
  struct Case {
    std::string line;
    std::string client_id;              // expected client id after the line
    std::vector<std::string> recorded;  // the `config` list
  } cases[] = {
      {"client_id = abc", "abc", {"client_id = abc"}},
      {"client_id = abc ; note", "abc", {"client_id = abc ; note"}},
      {"client_id=abc", "abc", {"client_id=abc"}},
      {"\t client_id \t=\t abc \t", "abc", {"\t client_id \t=\t abc \t"}},
      {"client_id = abc\r", "abc", {"client_id = abc"}},
      {"# client_id = abc", "", {}},
      {"   ; client_id = abc", "", {}},
      {";client_id = abc", "", {}},
      {"[section]", "", {"[section]"}},
      {"[client_id = abc]", "", {"[client_id = abc]"}},
      {"   ", "", {"   "}},
      {"client_id # = abc", "", {"client_id # = abc"}},  // key "client_id #" is unknown
      {"client_id = a=b", "", {"client_id = a=b"}},      // two "=": ignored
      {"client_id =", "", {"client_id ="}},
      {"= abc", "", {"= abc"}},
      {"client_id", "", {"client_id"}},
      {"Client_Id = abc", "", {"Client_Id = abc"}},  // keys are case-sensitive
      {"client_id = abc # not a comment",
       "abc # not a comment",
       {"client_id = abc # not a comment"}},
      {"client_id = x;y=z", "x", {"client_id = x;y=z"}},
      {"unknown_key = 1", "", {"unknown_key = 1"}},
      {"global_exclude_dirs = (", "", {"global_exclude_dirs = ("}},
  };
  // Each file gets a trailing newline and the default /home/ base, so a line that sets nothing
  // still parses; the record path is the name passed to Parse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    AgentConfig cfg = MustParse(c.line + "\n");
    EXPECT_EQ(cfg.client_id, c.client_id);
    EXPECT_EQ(cfg.config.config, c.recorded);
    EXPECT_EQ(cfg.config.path, "/cfg/agent.conf");
  }
}

// The secret's line is recorded cut after its '=', dropping the value and the trailing comment. A
// line with two '=' is not a pair, so it leaves the first secret in place and is recorded whole.
TEST(ConfigGrammar, ClientSecretIsNotRecorded) {
  AgentConfig c = MustParse("client_secret = topsecret ; c\nclient_secret=x=y\n");
  EXPECT_EQ(c.client_secret, "topsecret");
  EXPECT_THAT(c.config.config, ElementsAre("client_secret =", "client_secret=x=y"));
  for (const auto& line : c.config.config)
    EXPECT_THAT(line, ::testing::Not(HasSubstr("topsecret")));
}

TEST(ConfigGrammar, KeyedSettings) {
  // broker sets the same field as service_url and, as the later line, wins. T counts as true,
  // while "maybe" leaves static rules unset. Tags split on commas with spaces trimmed and empty
  // pieces kept, and a second tags line appends.
  AgentConfig c = MustParse(
      "service_url = https://a.example/\n"
      "broker = https://b.example/\n"
      "sorvelprotect.ip = 10.0.0.1\n"
      "sorvelprotect.port = 1800\n"
      "auditd_enabled = T\n"
      "auditd_static_rules = maybe\n"
      "tags = web, prod ,,eu\n"
      "tags = extra\n");
  EXPECT_EQ(c.service_url, "https://b.example/");
  EXPECT_EQ(c.protect_ip_address, "10.0.0.1");
  EXPECT_EQ(c.protect_port, 1800);
  EXPECT_EQ(c.auditd_customer_enabled, true);
  EXPECT_FALSE(c.auditd_customer_static_rules.has_value());
  EXPECT_THAT(c.config.tags, ElementsAre("web", "prod", "", "eu", "extra"));

  // The preset port, URL and tag show that the file's values replace what the settings held.
  SorvelSettings s;
  s.protect.port = 5;
  s.service_url = "https://old/";
  s.config.tags = {"stale"};
  ApplyConfigToSettings(c, s);
  EXPECT_EQ(s.service_url, "https://b.example/");
  EXPECT_EQ(s.protect.ip_address, "10.0.0.1");
  EXPECT_EQ(s.protect.port, 1800);
  EXPECT_EQ(s.auditd.customer_enabled, true);
  EXPECT_THAT(s.config.tags, ElementsAre("web", "prod", "", "eu", "extra"));

  // Keys absent from the file keep what the record had.
  SorvelSettings kept;
  kept.service_url = "https://keep/";
  ApplyConfigToSettings(MustParse("client_id=a\n"), kept);
  EXPECT_EQ(kept.service_url, "https://keep/");
  // kept never had tags, so this only checks that none appear.
  EXPECT_TRUE(kept.config.tags.empty());
}

// Hosts are lowercased and split on commas and whitespace, with empty entries dropped; an empty
// value and a missing key both give an empty list.
TEST(ConfigGrammar, UpgradeHostsComeOnlyFromTheFile) {
  const struct {
    std::string line;
    std::vector<std::string> hosts;
  } cases[] = {
      {"upgrade_allowed_hosts = Mirror.Example.NET", {"mirror.example.net"}},
      {"upgrade_allowed_hosts = a.example, b.example  c.example,,",
       {"a.example", "b.example", "c.example"}},
      {"upgrade_allowed_hosts =", {}},
      {"client_id = x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    AgentConfig config = MustParse(c.line + "\n");
    EXPECT_EQ(config.upgrade_allowed_hosts, c.hosts);
    // The file is the list's only source: a re-read without the key restores the built-in
    // hosts instead of keeping an old override.
    SorvelSettings s;
    s.upgrade_allowed_hosts = {"stale.example"};
    ApplyConfigToSettings(config, s);
    // The stale override is replaced in every case, including by an empty list.
    EXPECT_EQ(s.upgrade_allowed_hosts, c.hosts);
  }
}

TEST(ConfigGrammar, NumbersAndBooleans) {
  // A port is signed decimal with an optional sign. Trailing junk ("12x") or overflow stores 0
  // rather than leaving the port unset, since comparing the optional with 0 only passes when it
  // holds 0.
  struct Case {
    std::string value;
    int64_t port;
    std::optional<bool> enabled;
  } cases[] = {
      {"1721", 1721, std::nullopt}, {"+12", 12, std::nullopt}, {"-3", -3, std::nullopt},
      {"12x", 0, std::nullopt},     {"", 0, std::nullopt},     {"99999999999999999999", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    AgentConfig cfg = MustParse("sorvelprotect.port = " + c.value + "\n");
    if (c.value.empty()) {
      EXPECT_FALSE(cfg.protect_port.has_value());  // "key =" is not a pair
    } else {
      EXPECT_EQ(cfg.protect_port, c.port);
    }
  }
  // Booleans accept 1/0, t/f and true/false in lower, upper or capitalised form, and a last line
  // without a newline is still read; mixed case such as tRuE, and words such as yes or on, leave
  // the value unset.
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(MustParse("auditd_enabled=" + t).auditd_customer_enabled, true) << t;
  }
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(MustParse("auditd_enabled=" + f).auditd_customer_enabled, false) << f;
  }
  for (std::string bad : {"yes", "tRuE", "2", "on"}) {
    EXPECT_FALSE(MustParse("auditd_enabled=" + bad).auditd_customer_enabled.has_value()) << bad;
  }
}

// A base is made absolute, with doubled inner slashes collapsed and a trailing slash added:
// var/www//html becomes /var/www/html/. A parenthesised group, even one holding a slash such as
// (a/b), is its own component, and the text around it becomes slash-wrapped components. ///a keeps
// one leading slash too many in path, yet its component is /a/.
TEST(ConfigScanBases, PathNormalisationAndComponents) {
  struct Case {
    std::string key, value, path;
    int type;
    std::vector<std::string> components;
  } cases[] = {
      {"base", "var/www//html", "/var/www/html/", 0, {"/var/www/html/"}},
      {"scan_base", "/srv/", "/srv/", 0, {"/srv/"}},
      {"users", "/srv", "/srv/", 0, {"/srv/"}},
      {"user_base", "/home/", "/home/", 1, {"/home/"}},
      {"base",
       "/var/www/(.*)/public/",
       "/var/www/(.*)/public/",
       0,
       {"/var/www/", "(.*)", "/public/"}},
      {"base",
       "/(home|srv)/(a/b)/x/y",
       "/(home|srv)/(a/b)/x/y/",
       0,
       {"(home|srv)", "(a/b)", "/x/", "/y/"}},
      {"base", "///a", "//a/", 0, {"/a/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    AgentConfig cfg = MustParse(c.key + " = " + c.value + "\n");
    ASSERT_EQ(cfg.scan_bases.size(), 8u);  // no defaults once a base is given; cron added
    const SorvelConfig& b = cfg.scan_bases[0];
    EXPECT_EQ(b.path, c.path);
    EXPECT_EQ(b.type, c.type);
    std::vector<std::string> comps;
    for (const auto& comp : b.components) {
      comps.push_back(comp.comp_string);
      // A component gets its own compiled regex exactly when its text starts with '('.
      EXPECT_EQ(comp.regex != nullptr, comp.comp_string.starts_with("(")) << comp.comp_string;
    }
    EXPECT_EQ(comps, c.components);
    ASSERT_NE(b.regex, nullptr);
    // The base expression is the path anchored with ^, so it matches paths under the base but not
    // paths that only contain it, as the two matches below show.
    EXPECT_EQ(b.regex->pattern(), "^" + c.path);
  }
  // The base path is a pattern: a parenthesised piece matches.
  AgentConfig cfg = MustParse("base = /var/www/(.*)/public/\n");
  EXPECT_TRUE(RE2::PartialMatch("/var/www/site1/public/index.php", *cfg.scan_bases[0].regex));
  EXPECT_FALSE(RE2::PartialMatch("/srv/var/www/site1/public/", *cfg.scan_bases[0].regex));
}

// Exclusion keys before the first base go into the template that later bases copy. Each base line
// starts a new section, and later exclusions go to the newest base. So /a keeps only the
// template's cache and ^nobody$, while /b gets cache|tmp|logs and two user patterns.
TEST(ConfigScanBases, ExclusionsFollowSections) {
  AgentConfig c = MustParse(
      "exclude_dirs = cache\n"
      "exclude_users = ^nobody$\n"
      "base = /a\n"
      "base = /b\n"
      "exclude_dirs = tmp\n"
      "exclude_dirs = logs\n"
      "exclude_users = ^guest$\n");
  ASSERT_EQ(Paths(c)[0], "/a/");
  const SorvelConfig& a = c.scan_bases[0];
  const SorvelConfig& b = c.scan_bases[1];
  ASSERT_EQ(a.exclude_dirs.size(), 1u);
  EXPECT_EQ(a.exclude_dirs[0].comp_string, "cache");
  EXPECT_EQ(a.exclude_dirs_old.size(), 1u);
  EXPECT_EQ(a.exclude_users.size(), 1u);
  ASSERT_EQ(b.exclude_dirs.size(), 1u);
  // exclude_dirs holds one expression joining all patterns with '|'; exclude_dirs_old keeps each
  // pattern in order.
  EXPECT_EQ(b.exclude_dirs[0].comp_string, "cache|tmp|logs");
  ASSERT_EQ(b.exclude_dirs_old.size(), 3u);
  EXPECT_EQ(b.exclude_dirs_old[2].comp_string, "logs");
  ASSERT_EQ(b.exclude_users.size(), 2u);
  // The joined expression is unanchored, so logs matches anywhere in the path, and /a's expression
  // never saw logs.
  EXPECT_TRUE(RE2::PartialMatch("/b/x/logs/y", *b.exclude_dirs[0].regex));
  EXPECT_FALSE(RE2::PartialMatch("/a/x/logs/y", *a.exclude_dirs[0].regex));
  // Cron bases are copies of the template (its first-section exclusions), not of the last base.
  EXPECT_EQ(c.scan_bases[2].exclude_dirs[0].comp_string, "cache");
}

TEST(ConfigScanBases, TwoPatternsJoinIntoOneExpression) {
  // With a single section the two patterns a and b become the one expression a|b.
  AgentConfig c = MustParse("base=/x\nexclude_dirs = a\nexclude_dirs = b\n");
  const SorvelConfig& b = c.scan_bases[0];
  ASSERT_EQ(b.exclude_dirs.size(), 1u);
  EXPECT_EQ(b.exclude_dirs[0].comp_string, "a|b");
  ASSERT_EQ(b.exclude_dirs_old.size(), 2u);
  EXPECT_EQ(b.exclude_dirs_old[0].comp_string, "a");
  EXPECT_EQ(b.exclude_dirs_old[1].comp_string, "b");
}

TEST(ConfigQuarantine, UserQuarantineTable) {
  // The value is a path containing $USER, then optional uid, gid and octal mode. Prefix is the
  // text before the first $USER and postfix the text up to the next $USER or end, trailing slash
  // dropped. uid and gid default to $USER and mode to 0700, while an unparsable mode such as 9
  // gives 0. A non-empty postfix becomes a (^|/)name(/|$) exclusion with metacharacters escaped:
  // q+x turns into q\+x.
  struct Case {
    std::string value;
    std::string user_path, prefix, postfix, uid, gid;
    int64_t mode;
    std::string exclusion;  // "" for none
  } cases[] = {
      {"/home/$USER/.quarantine 1000 1000 750", "/home/$USER/.quarantine", "/home/", "/.quarantine",
       "1000", "1000", 0750, "(^|/)\\.quarantine(/|$)"},
      {"/home/$USER/q/", "/home/$USER/q", "/home/", "/q", "$USER", "$USER", 0700, "(^|/)q(/|$)"},
      {"/q/$USER", "/q/$USER", "/q/", "", "$USER", "$USER", 0700, ""},
      {"/a/$USER/b/$USER/c u g 9", "/a/$USER/b/$USER/c", "/a/", "/b/", "u", "g", 0, "(^|/)b(/|$)"},
      {"/no/user/here", "/no/user/here", "", "", "$USER", "$USER", 0700, ""},
      {"/home/$USER/q+x 1 2 0644", "/home/$USER/q+x", "/home/", "/q+x", "1", "2", 0644,
       "(^|/)q\\+x(/|$)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Each case gets its own base /x, so the exclusion count reflects the quarantine key alone.
    AgentConfig cfg = MustParse("base=/x\nquarantine.user = " + c.value + "\n");
    const SorvelConfig& b = cfg.scan_bases[0];
    EXPECT_EQ(b.quarantine.user_path, c.user_path);
    EXPECT_EQ(b.quarantine.user_prefix, c.prefix);
    EXPECT_EQ(b.quarantine.user_postfix, c.postfix);
    EXPECT_EQ(b.quarantine.uid, c.uid);
    EXPECT_EQ(b.quarantine.gid, c.gid);
    EXPECT_EQ(b.quarantine.mode, c.mode);
    if (c.exclusion.empty()) {
      EXPECT_TRUE(b.exclude_dirs.empty());
    } else {
      ASSERT_EQ(b.exclude_dirs.size(), 1u);
      EXPECT_EQ(b.exclude_dirs[0].comp_string, c.exclusion);
    }
  }
}

TEST(ConfigQuarantine, GlobalKeepFilesAndDays) {
  // days_to_undo before any base sets the template, giving /a 7. The global path is added as an
  // exclusion without its outer slashes. keep_files "no" turns it off but "No" leaves the default
  // true, and "soon" as days gives 0, as with the port. /b does not inherit /a's global path.
  AgentConfig c = MustParse(
      "quarantine.days_to_undo = 7\n"
      "base = /a\n"
      "quarantine.global = /var/quarantine/\n"
      "quarantine.keep_files = no\n"
      "base = /b\n"
      "quarantine.keep_files = No\n"
      "quarantine.days_to_undo = soon\n");
  const auto& a = c.scan_bases[0];
  const auto& b = c.scan_bases[1];
  EXPECT_EQ(a.quarantine.days_to_undo, 7);
  EXPECT_EQ(a.quarantine.global_path, "/var/quarantine/");
  EXPECT_FALSE(a.quarantine.keep_files);
  ASSERT_EQ(a.exclude_dirs.size(), 1u);
  EXPECT_EQ(a.exclude_dirs[0].comp_string, "(^|/)var/quarantine(/|$)");
  EXPECT_EQ(b.quarantine.days_to_undo, 0);
  EXPECT_TRUE(b.quarantine.keep_files);
  EXPECT_TRUE(b.quarantine.global_path.empty());
  // Template defaults reach bases created before any quarantine key.
  AgentConfig d = MustParse("base=/z\n");
  // 21 days and keep_files true are the template defaults when no key changes them.
  EXPECT_EQ(d.scan_bases[0].quarantine.days_to_undo, 21);
  EXPECT_TRUE(d.scan_bases[0].quarantine.keep_files);
}

TEST(ConfigErrors, BadPatternsAreFatalWithTheirFields) {
  // Each bad pattern fails with regex_compile_error, and fatal_fields says where. Exclusion keys
  // give the line number (blank lines count, hence 3), a bad group in a base gives the group as
  // field, and a failing whole-base expression gives the anchored expression as piece; filename is
  // the name given to Parse.
  struct Case {
    std::string content;
    std::string extra_field;  // "line", "field" or "piece"
    std::string extra_value;
  } cases[] = {
      {"client_id=a\nexclude_dirs = (\n", "line", "2"},
      {"base=/x\n\nexclude_users = [z\n", "line", "3"},
      {"base = /var/(a[)/x\n", "field", "(a[)"},
      {"base = /var/a[/x\n", "piece", "^/var/a[/x/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ConfigReader reader = ReaderWith({"/home/"});
    auto r = reader.Parse("/f.conf", c.content);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "regex_compile_error");
    bool found = false;
    for (const auto& f : reader.fatal_fields()) {
      if (f.key == c.extra_field) {
        found = true;
        EXPECT_EQ(f.value, c.extra_value);
      }
      if (f.key == "filename") {
        EXPECT_EQ(f.value, "/f.conf");
      }
    }
    EXPECT_TRUE(found);
  }
}

// Each test gets a new directory from mkdtemp, removed with its contents at teardown. Write uses a
// temporary stream, so the file is closed and flushed before the path is returned.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sv-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string dir_;
};

// The same reader reads the file twice into one settings object; two tags and four recorded lines
// show that re-reads do not pile up. With no default existing, base=/srv gives 1 + 7 = 8 bases.
TEST_F(ConfigFileTest, ReadsRealFileAndRebuildsOnReread) {
  std::string p = Write("a.conf", "client_id=a\nclient_secret=b\ntags=x,y\nbase=/srv\n");
  ConfigReader reader = ReaderWith({});
  SorvelSettings s;
  for (int i = 0; i < 2; ++i) {
    auto r = reader.ReadFile(p);
    ASSERT_TRUE(r.ok());
    ApplyConfigToSettings(r.value(), s);
    EXPECT_EQ(r.value().scan_bases.size(), 8u);
  }
  EXPECT_THAT(s.config.tags, ElementsAre("x", "y"));
  EXPECT_EQ(s.config.config.size(), 4u);
}

TEST_F(ConfigFileTest, LineLengthLimit) {
  ConfigReader reader = ReaderWith({"/home/"});
  // "tags=" is 5 bytes, so the padding makes the line exactly one byte under the limit, newline
  // excluded.
  std::string ok_line = "tags=" + std::string(kMaxConfigLineBytes - 1 - 5, 'a');
  ASSERT_EQ(ok_line.size(), kMaxConfigLineBytes - 1);
  EXPECT_TRUE(reader.ReadFile(Write("ok.conf", ok_line + "\n")).ok());
  // One byte more fails with config_line_too_long, even after a good first line.
  auto r = reader.ReadFile(Write("long.conf", "client_id=a\n" + ok_line + "a\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "config_line_too_long");
  auto missing = reader.ReadFile(dir_ + "/absent.conf");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "config_read_failed");
}

// LoadConfigAndSettings gives a missing file and an over-long line the same read-failure code,
// requires both credentials with a message naming the missing one, and passes a regex error
// through with its own code.
TEST_F(ConfigFileTest, LoadConfigAndSettingsErrors) {
  struct Case {
    std::string content;  // empty: no file
    std::string code;
  } cases[] = {
      {"", "Failed to read config file"},
      {"client_secret=b\n", "Config file must define a 'client_id'"},
      {"client_id=a\n", "Config file must define a 'client_secret'"},
      {"client_id=a\nclient_secret=b\nexclude_dirs=(\n", "regex_compile_error"},
      {"client_id=a\nclient_secret=b\n" + std::string(70000, 'x') + "\n",
       "Failed to read config file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::string p = c.content.empty() ? dir_ + "/none.conf" : Write("c.conf", c.content);
    ConfigReader reader = ReaderWith({"/home/"});
    SorvelSettings s;
    auto r = LoadConfigAndSettings(p, s, reader);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
  }
  ConfigReader reader = ReaderWith({"/home/"});
  SorvelSettings s;
  auto r = LoadConfigAndSettings(
      Write("good.conf", "client_id=a\nclient_secret=b\nsorvelprotect.port=0\n"), s, reader);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(s.protect.port, 1721);  // 0 from the file is "not set"
  // 300 is the heartbeat interval when the file does not set one, and config.path is the path that
  // was loaded.
  EXPECT_EQ(s.heartbeat_interval, 300);
  EXPECT_EQ(s.config.path, dir_ + "/good.conf");
}

TEST(FatalConfigError, TextNamesTheProblemAndTheFile) {
  // The text is the error, then a fixed instruction with the documentation link and the expected
  // config location.
  EXPECT_EQ(FatalConfigErrorText("Failed to read config file"),
            std::string("Failed to read config file: Visit ") + kConfigDocumentationUrl +
                " to download a basic Agent configuration file, and generate a client_id and "
                "client_secret if you do not have one. Place this in /etc/sorvel-agent.conf "
                "and restart the sorvel-agent service.");
}

TEST(FatalConfigErrorDeathTest, ExitsWith255AfterNotifying) {
  // The threadsafe style re-runs the test in the child rather than forking the current state, as
  // gtest advises when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FatalConfigHooks hooks;
  // Both hooks print to stderr, so the pattern checks that the systemd status line is sent first,
  // as STATUS= plus the full text, then reports are flushed, then the exit code is 255.
  hooks.notify_systemd = [](std::string_view s) {
    std::fprintf(stderr, "NOTIFY<%.*s>\n", static_cast<int>(s.size()), s.data());
  };
  hooks.flush_error_reports = [] { std::fprintf(stderr, "FLUSHED\n"); };
  EXPECT_EXIT(FatalConfigError("/x.conf", "Config file must define a 'client_id'", hooks),
              ::testing::ExitedWithCode(255),
              "NOTIFY<STATUS=Config file must define a 'client_id': Visit .*restart the "
              "sorvel-agent service.>\nFLUSHED");
}

TEST_F(ConfigFileTest, ReadConfigAndSettingsExitStatuses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ConfigReaderOptions options;
  // Every path exists, so a file without bases gets both defaults plus the cron set: 2 + 7 = 9.
  options.path_exists = [](const std::string&) { return true; };
  FatalConfigHooks hooks;
  std::string missing = dir_ + "/missing.conf";
  // A missing file goes through the fatal path and exits 255 with its text, while a bad pattern
  // exits 1 with a RegEx compile message instead.
  EXPECT_EXIT(
      {
        SorvelSettings s;
        ReadConfigAndSettings(missing, s, options, hooks);
      },
      ::testing::ExitedWithCode(255), "Failed to read config file: Visit");
  std::string bad = Write("bad.conf", "client_id=a\nclient_secret=b\nexclude_dirs = (x\n");
  EXPECT_EXIT(
      {
        SorvelSettings s;
        ReadConfigAndSettings(bad, s, options, hooks);
      },
      ::testing::ExitedWithCode(1), "RegEx compile error");
  std::string good = Write("good.conf", "client_id=a\nclient_secret=b\n");
  SorvelSettings s;
  AgentConfig c = ReadConfigAndSettings(good, s, options, hooks);
  EXPECT_EQ(c.client_id, "a");
  EXPECT_EQ(c.scan_bases.size(), 9u);
}

TEST(ConfigPathPieces, CachedAndCompiled) {
  // PathPieces splits the path on slashes, unlike components. A piece gets a regex when its text
  // starts with '(', so (s)x gets one even though it is inside the literal component /(s)x/, while
  // var does not.
  AgentConfig c = MustParse("base = /var/www/(.*)/(s)x\n");
  const SorvelConfig& b = c.scan_bases[0];
  auto pieces = b.PathPieces();
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].text, "var");
  EXPECT_EQ(pieces[0].regex, nullptr);
  EXPECT_EQ(pieces[2].text, "(.*)");
  ASSERT_NE(pieces[2].regex, nullptr);
  EXPECT_EQ(pieces[3].text, "(s)x");  // a literal component, but a pattern piece
  EXPECT_NE(pieces[3].regex, nullptr);
  EXPECT_EQ(b.components.back().comp_string, "/(s)x/");
  EXPECT_EQ(b.PathPieces()[2].regex, pieces[2].regex);  // the second call is served from cache
  // SplitConfigPath drops empty segments and keeps a group containing a slash as one piece.
  EXPECT_THAT(SplitConfigPath("//a/(b/c)//d/"), ElementsAre("a", "(b/c)", "d"));
}

TEST(StartupSettings, ExtractFromLoginCommands) {
  // A settings command must carry complete s3 credentials and a non-empty xattr_mac.keys array.
  // The xattr_mac object goes as JSON text to the applier, whose error is wrapped into the startup
  // message. No commands, or only other tasks, succeed with nothing applied. Bad JSON or a wrongly
  // typed field gives settings_decode_failed.
  const std::string good_s3 =
      R"("s3":{"bucket":"b","region":"r","access_key":"ak","secret_key":"sk","use_path_style":true})";
  const std::string good_mac = R"("xattr_mac":{"keys":[{"key":"AAAA","epoch":1}]})";
  struct Case {
    std::vector<LoginCommand> commands;
    std::string error;  // "" for success
    bool mac_fails = false;
  } cases[] = {
      {{}, ""},
      {{{"sync", "{}"}}, ""},
      {{{"settings", "{" + good_s3 + "," + good_mac + "}"}}, ""},
      {{{"settings", "{" + good_mac + "}"}}, "missing credentials in settings during startup"},
      {{{"settings", R"({"s3":{"bucket":"b","region":"r","access_key":"ak"},)" + good_mac + "}"}},
       "missing credentials in settings during startup"},
      {{{"settings", "{" + good_s3 + "}"}}, "missing xattr MAC keys in settings during startup"},
      {{{"settings", "{" + good_s3 + R"(,"xattr_mac":{"keys":[]}})"}},
       "missing xattr MAC keys in settings during startup"},
      {{{"settings", "{" + good_s3 + R"(,"xattr_mac":[1]})"}},
       "missing xattr MAC keys in settings during startup"},
      {{{"settings", "{" + good_s3 + "," + good_mac + "}"}},
       "invalid xattr MAC keys in settings during startup: xattr mac malformed",
       true},
      {{{"settings", R"({"s3":{"bucket":5}})"}}, "settings_decode_failed"},
      {{{"settings", "not json"}}, "settings_decode_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    SorvelSettings s;
    std::string applied;
    // The applier keeps the JSON it was given and fails only in the case that asks for it.
    MacKeyApplier apply = [&](const std::string& json) -> Status {
      applied = json;
      if (c.mac_fails) return MakeAgentError("xattr mac malformed", "");
      return Status::Ok();
    };
    Status st = ExtractStartupSettingsFromLoginCommands(c.commands, &s, apply);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.code();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().code, c.error);
    }
    // Only successful settings cases check the decoded s3 fields and the JSON passed to the
    // applier.
    if (c.error.empty() && !c.commands.empty() && c.commands[0].task == "settings") {
      EXPECT_EQ(s.s3.bucket, "b");
      EXPECT_EQ(s.s3.secret_key, "sk");
      EXPECT_TRUE(s.s3.use_path_style);
      EXPECT_EQ(nlohmann::json::parse(applied)["keys"][0]["epoch"], 1);
    }
  }
  // A null settings pointer is rejected even when there are no commands to look at.
  EXPECT_EQ(ExtractStartupSettingsFromLoginCommands({}, nullptr, nullptr).error().code,
            "settings cannot be nil");
}

}  // namespace
}  // namespace sv
