/*
 * Table-driven checks of the signal codec and path helpers. A full body decodes and re-encodes to
 * the same JSON minus unknown and false members, while every wrong-shaped body fails with
 * kSignalMalformed and null members read as unset. The cleaned and cagefs paths are checked on
 * edge inputs, and the reply's exact text is compared.
 */
#include "protect/signal_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sv::protect {
namespace {

using nlohmann::json;

TEST(SignalMessageTest, DecodesEveryMemberAndEncodesThemBack) {
  const std::string body = R"({
    "path": "/home/u/x.php", "cwd": "/home/u", "pid": 42, "request_start_time": 1700000000000,
    "runtime_sec": 31, "protect": "1.2", "php": "8.2", "sapi": "fpm-fcgi", "ip": "10.0.0.1",
    "url": "/x.php", "backtrace": [{"file": "/a.php", "line": 3, "args": [1, "b"]}],
    "intercepted_function": "unlink", "current_create_mutate_count": 5,
    "current_high_risk_count": 1, "is_excess_runtime": true, "is_self_mutation": true,
    "is_self_deletion": false, "is_user_function": true, "session_key": "ab12", "trace": 77,
    "unknown": {"ignored": true}})";
  auto s = DecodeSignal(body);
  ASSERT_TRUE(s.ok()) << s.error().details;
  EXPECT_EQ(s.value().path, "/home/u/x.php");
  EXPECT_EQ(s.value().pid, 42);
  EXPECT_EQ(s.value().trace, 77);
  EXPECT_TRUE(s.value().is_self_mutation);
  EXPECT_FALSE(s.value().IsCli());
  // Parsed JSON is compared rather than text, so member order and spacing do not matter; the
  // backtrace frame must come back unchanged.
  const json back = json::parse(s.value().ToJsonText());
  json want = json::parse(body);
  want.erase("unknown");
  want.erase("is_self_deletion");  // false is omitted
  EXPECT_EQ(back, want);
}

TEST(SignalMessageTest, BodiesOfTheWrongShapeAreMalformed) {
  // One case per way to fail: unparsable text, a non-object, a wrong kind for string, integer and
  // bool members, a fraction, an integer beyond int64, a non-array backtrace and frames that are
  // not objects.
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"({"path": 5})",
      R"({"pid": "12"})",
      R"({"pid": 1.5})",
      R"({"trace": 99999999999999999999999})",
      R"({"is_self_deletion": "yes"})",
      R"({"backtrace": {"file": "x"}})",
      R"({"backtrace": [1, 2]})",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    auto s = DecodeSignal(body);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, kSignalMalformed);
  }
  // Null and absent members read as not set.
  auto s = DecodeSignal(R"({"path": null, "pid": null})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value().path, "");
}

TEST(SignalMessageTest, CleanedPathAndCagefsPath) {
  // The cases cover the phar prefix and eval suffix removed, "Command line code" emptied even with
  // a cwd, relative paths joined to cwd and cleaned, and a relative path kept when cwd is empty.
  struct Case {
    const char* path;
    const char* cwd;
    const char* cleaned;
  } cases[] = {
      {"", "/home/u", ""},
      {"/home/u/a.php", "", "/home/u/a.php"},
      {"phar:///home/u/a.phar/x.php", "", "/home/u/a.phar/x.php"},
      {"/home/u/a.php(12) : eval()'d code", "", "/home/u/a.php"},
      {"Command line code", "/root", ""},
      {"Command line code(1) : eval()'d code", "/root", ""},
      {"a.php", "/home/u/public_html", "/home/u/public_html/a.php"},
      {"../x//y/./a.php", "/home/u/public_html", "/home/u/x/y/a.php"},
      {"a.php", "", "a.php"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SignalFromProtect s;
    s.path = c.path;
    s.cwd = c.cwd;
    EXPECT_EQ(CleanedFilepath(s), c.cleaned);
  }

  // An upper-case "/HOME/" in cwd still matches and yields lower-case "/home/", while a path under
  // "/Home/" counts as inside "/home/" and gets no cage path.
  struct CageCase {
    const char* path;
    const char* cwd;
    const char* want;
  } cage[] = {
      {"/tmp/x.php", "/home/u/public_html", "/home/u/.cagefs/tmp/x.php"},
      {"/tmp/x.php", "/HOME/u/", "/home/u/.cagefs/tmp/x.php"},
      {"/home/u/x.php", "/home/u/public_html", ""},
      {"/Home/u/x.php", "/home/u/public_html", ""},
      {"/tmp/x.php", "/var/www", ""},
      {"/tmp/x.php", "/home/u", ""},  // no "/" after the user
  };
  for (const CageCase& c : cage) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.cwd);
    EXPECT_EQ(CagefsFilepath(c.path, c.cwd), c.want);
  }
}

TEST(SignalMessageTest, ReplyCarriesActionContextAndTrace) {
  ProtectSignalContext ctx;
  // Unlike the signal encoder, the reply always writes trace and context, even when they are zero
  // or empty.
  EXPECT_EQ(EncodeSignalReply(0, ctx, 0), R"({"action":0,"context":{},"trace":0})");
  ctx.sha256 = "ab";
  ctx.size = 10;
  // Octal 0644 is expected as 420 in the JSON.
  ctx.mode = 0644;
  ctx.ctime = 5;
  ctx.mtime = 6;
  ctx.uid = 0;
  ctx.gid = 7;
  EXPECT_EQ(json::parse(EncodeSignalReply(2, ctx, 9)),
            json::parse(R"({"action":2,"context":{"sha256":"ab","size":10,"mode":420,"ctime":5,
                            "mtime":6,"uid":0,"gid":7},"trace":9})"));
}

}  // namespace
}  // namespace sv::protect
