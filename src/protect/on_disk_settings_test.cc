/*
 * Tests ParseOctalMode's accepted values and exact error texts, the settings decode and the member
 * order of the encoding, the defaults of paths and policies, the rejected member kinds, and
 * BuildRaspLoader's replacement of placeholders and its errors.
 */
#include "protect/on_disk_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace sv::protect {
namespace {

using nlohmann::json;

TEST(OnDiskSettingsTest, OctalModes) {
  struct Case {
    const char* text;
    // A want of -1 marks an error case, which is then checked against the exact error text.
    int want;  // -1: error
    const char* error;
  } cases[] = {
      {"0644", 0644, ""},
      {"711", 0711, ""},
      {"07777", 07777, ""},
      {"", -1, "empty octal string"},
      {"10000", -1, "octal \"10000\" exceeds 07777"},
      {"0x1", -1, "strconv.ParseUint: parsing \"0x1\": invalid syntax"},
      {"0-1", -1, "strconv.ParseUint: parsing \"0-1\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseOctalMode(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().details, c.error);
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value(), static_cast<mode_t>(c.want));
    }
  }
}

TEST(OnDiskSettingsTest, DecodesAndEncodesInOrder) {
  // "unknown" is ignored. Because "file" has no uid or gid, the encoding writes 0 for both, leaves
  // out the unset optional members, and still writes is_valid as false.
  const json in = json::parse(R"({"enabled":true,"dir":{"parent_dir":"/srv/share",
      "required_bits_octal":"0755","required_owner_uid":0,"required_owner_gid":7},
      "file":{"filename":"l.php","required_bits_octal":"0640"},
      "module_settings":{"a":1},"context":"c","assert_interval_secs":5,"unknown":1})");
  auto s = DecodeRaspOnDiskSettings(in);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value().parent_dir, "/srv/share");
  EXPECT_EQ(s.value().dir.required_owner_gid, 7);
  EXPECT_EQ(s.value().LoaderFileName(), "l.php");
  EXPECT_EQ(
      EncodeRaspOnDiskSettings(s.value()),
      R"({"enabled":true,"dir":{"parent_dir":"/srv/share","required_bits_octal":"0755",)"
      R"("required_owner_uid":0,"required_owner_gid":7},"file":{"filename":"l.php",)"
      R"("required_bits_octal":"0640","required_owner_uid":0,"required_owner_gid":0},)"
      R"("module_settings":{"a":1},"context":"c","assert_interval_secs":5,"is_valid":false})");
  // A set parent_dir takes precedence over the state directory passed in.
  EXPECT_EQ(RaspOnDiskFullDirectory(s.value(), "/var/lib/x/"), "/srv/share/sorvel-protect");
  RaspOnDiskSettings empty;
  EXPECT_EQ(RaspOnDiskFullDirectory(empty, "/var/lib/sorvel-agent/"),
            "/var/lib/sorvel-agent/share/sorvel-protect");
  // The state directory has no trailing slash, and Join still inserts one.
  EXPECT_EQ(RaspOnDiskStagingDirectory(empty, "/var/lib/sorvel-agent"),
            "/var/lib/sorvel-agent/share/.sorvel-protect-tmp");
  EXPECT_EQ(empty.DirectoryPolicy().required_bits_octal, "0711");
  EXPECT_EQ(empty.FilePolicy().required_bits_octal, "0644");

  // A wrong kind at the top level, a non-object "dir", a nested non-string filename, an integer
  // given as a string, and a non-object top value.
  for (const char* bad : {R"({"enabled":"yes"})", R"({"dir":[]})", R"({"file":{"filename":3}})",
                          R"({"assert_interval_secs":"5"})", R"([])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeRaspOnDiskSettings(json::parse(bad)).ok());
  }
}

TEST(OnDiskSettingsTest, LoaderReplacesTheFirstPlaceholdersOnly) {
  // The second CLOUD placeholder must stay untouched.
  const std::string code =
      "<?php $c = '{{CLOUD_SETTINGS}}'; $a = '{{AGENT_SETTINGS}}'; $x = '{{CLOUD_SETTINGS}}';";
  std::string b64 = Base64Encode(code);
  auto got = BuildRaspLoader(b64, R"({"k":"it's \\ x"})", {"/d/svvisitors.php"});
  ASSERT_TRUE(got.ok());
  // The apostrophe becomes \', and each of the two backslashes in the JSON text is doubled to
  // four.
  EXPECT_EQ(got.value(),
            R"(<?php $c = '{"k":"it\'s \\\\ x"}'; $a = '{"includes":["/d/svvisitors.php"]}'; )"
            R"($x = '{{CLOUD_SETTINGS}}';)");
  // "{}" counts as empty settings, just as an empty string does.
  EXPECT_EQ(BuildRaspLoader("", "{}", {}).error().details, "rasp code or settings empty");
  EXPECT_EQ(BuildRaspLoader(b64, "", {}).error().details, "rasp code or settings empty");
  // "!!" is not valid base64, so the failure comes from decoding and not from the emptiness check.
  EXPECT_TRUE(BuildRaspLoader("!!", "{\"a\":1}", {})
                  .error()
                  .details.starts_with("rasp code base64 decode failed: "));
}

}  // namespace
}  // namespace sv::protect
