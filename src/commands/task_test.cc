/*
 * Tests command decoding and response building. Package decoding must keep each command's trace
 * text verbatim and let encoded_path override path. It must also reject wrongly typed fields while
 * keeping the commands decoded before the bad one. The echo copy of a command redacts key and
 * secret values but leaves the parsed settings intact, and it falls back to a fixed replacement
 * when it cannot be re-encoded. Further tests pin flush timing, empty-file items, JSON member
 * order, context building, generated traces and login command handling.
 */
#include "commands/task.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/fake_clock.h"

namespace sv::commands {
namespace {

using namespace std::chrono_literals;

TEST(TaskPackage, KeepsRawTraceByteForByteAndParsesIt) {
  // Odd spacing, an escape in the span id and the trailing zero in 1.50 check that raw_trace is
  // the exact substring, while the ids come from parsing it.
  const std::string trace =
      R"({ "id" : "t-1", "span":{"id":"s\u0031"} ,"context":{"type":"auditd","n":1.50}})";
  const std::string text =
      R"({"commands":[{"task":"sync","trace":)" + trace +
      R"(,"extra":[1,{"}":"]"}]}],"metadata":{"poll_limit":5,"poll_delay_secs":2}})";
  DecodedPackage d = DecodeTaskPackage(text);
  ASSERT_TRUE(d.status.ok()) << d.status.error().details;
  ASSERT_EQ(d.package.commands.size(), 1u);
  const TaskObj& t = d.package.commands[0];
  EXPECT_EQ(t.raw_trace, trace);
  EXPECT_EQ(t.trace.id, "t-1");
  ASSERT_TRUE(t.trace.span.has_value());
  EXPECT_EQ(t.trace.span->id, "s1");
  EXPECT_EQ(t.trace.context["type"], "auditd");
  EXPECT_EQ(d.package.metadata.poll_limit, 5);
  EXPECT_EQ(d.package.metadata.poll_delay_secs, 2);
  // A command without secrets is echoed exactly as received.
  EXPECT_EQ(t.echo, R"({"task":"sync","trace":)" + trace + R"(,"extra":[1,{"}":"]"}]})");
}

TEST(TaskPackage, WrongKindsRejectThePackageButKeepEarlierCommands) {
  struct Case {
    const char* name;
    const char* text;
    // decoded is how many commands survive in the package after the error. A bad second command
    // keeps the first one.
    size_t decoded;
  } cases[] = {
      {"not json", "{\"commands\":[", 0},
      {"not an object", "[1,2]", 0},
      {"commands not a list", R"({"commands":{"task":"sync"}})", 0},
      {"task a number", R"({"commands":[{"task":"log"},{"task":7}]})", 1},
      {"settings a list", R"({"commands":[{"task":"log","settings":[]}]})", 0},
      {"directive target path a number",
       R"({"commands":[{"task":"log","directives":[{"target":{"path":3}}]}]})", 0},
      {"uid out of range",
       R"({"commands":[{"task":"log","directives":[{"target":{"uid":4294967296}}]}]})", 0},
      {"bad encoded_path",
       R"({"commands":[{"task":"log","directives":[{"target":{"encoded_path":"%%"}}]}]})", 0},
      {"poll_limit fraction", R"({"metadata":{"poll_limit":1.5}})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedPackage d = DecodeTaskPackage(c.text);
    // Every case fails the whole package, including a fractional metadata value.
    EXPECT_FALSE(d.status.ok());
    EXPECT_EQ(d.package.commands.size(), c.decoded);
  }
}

TEST(TaskPackage, EncodedPathReplacesPath) {
  // Bytes that are not valid UTF-8 reach the path only through encoded_path, which is
  // base64-decoded and preferred over the plain "/x".
  const std::string raw_path = std::string("/home/u/\xff\x01weird.php");
  const std::string text =
      R"({"commands":[{"task":"quarantine","directives":[{"target":{"path":"/x","encoded_path":")" +
      Base64Encode(raw_path) + R"(","uid":33,"pid":-1,"size":12}}]}]})";
  DecodedPackage d = DecodeTaskPackage(text);
  ASSERT_TRUE(d.status.ok());
  const TaskFile& f = d.package.commands[0].directives[0].target;
  EXPECT_EQ(f.path, raw_path);
  EXPECT_EQ(f.uid, 33u);
  EXPECT_EQ(f.pid, -1);
  EXPECT_EQ(f.size, 12);
}

TEST(TaskEcho, RedactsMacKeysAndStorageSecretsOnly) {
  const std::string key1 = Base64Encode(std::string(32, 'a'));
  const std::string key2 = Base64Encode(std::string(32, 'b'));
  const std::string text =
      R"({"task":"settings","trace":{"id":"x"},"settings":{"xattr_mac":{"keys":[{"key":")" + key1 +
      R"(","epoch":1},{"key":")" + key2 +
      R"(","epoch":2}]},"s3":{"bucket":"b","access_key":"AK","secret_key":"SK-secret","agent_token":"TOKEN-secret"},"truncate_limit":9}})";
  auto t = DecodeTaskObj(text);
  ASSERT_TRUE(t.ok());
  const std::string& echo = t.value().echo;
  // Searches the whole echo text, so a secret surviving anywhere fails the test, not just one at
  // its expected position.
  EXPECT_EQ(echo.find(key1), std::string::npos);
  EXPECT_EQ(echo.find(key2), std::string::npos);
  EXPECT_EQ(echo.find("SK-secret"), std::string::npos);
  EXPECT_EQ(echo.find("TOKEN-secret"), std::string::npos);
  auto doc = nlohmann::json::parse(echo);
  const auto& s = doc["settings"];
  EXPECT_EQ(s["xattr_mac"]["keys"][0]["key"], std::string(kRedacted));
  EXPECT_EQ(s["xattr_mac"]["keys"][1]["key"], std::string(kRedacted));
  EXPECT_EQ(s["xattr_mac"]["keys"][1]["epoch"], 2);
  EXPECT_EQ(s["s3"]["secret_key"], std::string(kRedacted));
  EXPECT_EQ(s["s3"]["agent_token"], std::string(kRedacted));
  EXPECT_EQ(s["s3"]["access_key"], "AK");
  EXPECT_EQ(s["s3"]["bucket"], "b");
  EXPECT_EQ(s["truncate_limit"], 9);
  EXPECT_EQ(doc["trace"]["id"], "x");
  EXPECT_EQ(kRedacted.size(), 44u);
  // The command itself keeps the real values for the handler.
  EXPECT_EQ((*t.value().settings)["s3"]["secret_key"], "SK-secret");
}

TEST(TaskEcho, UnencodableCommandWithSecretsIsReplacedWhole) {
  // Invalid UTF-8 inside a string: nlohmann parses it but cannot dump it strictly.
  const std::string text =
      "{\"task\":\"settings\",\"settings\":{\"s3\":{\"secret_key\":\"k\"},"
      "\"note\":\"\xff\"}}";
  // With a secret present, the whole echo becomes the fixed replacement rather than any part of
  // the text.
  const std::string echo = RedactCommandForEcho(text);
  EXPECT_EQ(echo, kUnsafeEchoReplacement);
}

TEST(TaskResponse, ShouldFlushCountsFromTheFirstItem) {
  FakeClock clock;
  TaskResponse r;
  // With no items there is nothing to flush, whatever the limits.
  EXPECT_FALSE(r.ShouldFlush(0, 1s, clock)) << "no items";
  AddTaskResponseItem(r, true, nullptr, nullptr, nullptr, "", nullptr, clock);
  // Limit 1 with one item flushes at once. A zero or negative interval never flushes by time. A
  // 10s interval flushes from 10s after the first item on.
  struct Case {
    int64_t limit;
    Duration interval;
    Duration elapsed;
    bool want;
  } cases[] = {
      {1, 0s, 0s, true},   {5, 0s, 100s, false}, {5, 10s, 9s, false},
      {5, 10s, 10s, true}, {5, 10s, 11s, true},  {5, -1s, 100s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.limit << " " << c.interval.count() << " " << c.elapsed.count());
    // Each case gets a fresh clock and response, so elapsed time counts from that case's own first
    // item.
    FakeClock fresh;
    TaskResponse r2;
    AddTaskResponseItem(r2, true, nullptr, nullptr, nullptr, "", nullptr, fresh);
    fresh.Advance(c.elapsed);
    EXPECT_EQ(r2.ShouldFlush(c.limit, c.interval, fresh), c.want);
  }
}

TEST(TaskResponse, EmptyFileMakesTheItemFail) {
  FakeClock clock;
  TaskResponse r;
  file::AgentFile empty;
  // A default AgentFile counts as empty, so a success request becomes a failed item with
  // caught_agent_exception and no file.
  AddTaskResponseItem(r, true, nullptr, &empty, nullptr, "", nullptr, clock);
  // A failure item keeps its own error code and gets no context error, even with an empty file.
  AddTaskResponseItem(r, false, nullptr, &empty, nullptr, "file_not_found", nullptr, clock);
  file::AgentFile real;
  real.path = "/a";
  AddTaskResponseItem(r, true, nullptr, &real, nullptr, "", nullptr, clock);
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_FALSE(r.items[0].success);
  EXPECT_EQ(r.items[0].error, "caught_agent_exception");
  EXPECT_EQ(r.items[0].context.error, "agent_object empty");
  EXPECT_FALSE(r.items[0].file.has_value());
  EXPECT_EQ(r.items[1].error, "file_not_found");
  EXPECT_TRUE(r.items[1].context.error.empty());
  EXPECT_TRUE(r.items[2].success);
  EXPECT_TRUE(r.items[2].file.has_value());
  EXPECT_GT(r.items[2].timestamp, 0);
}

TEST(TaskResponse, JsonMembersInOrderWithOmissions) {
  auto t = DecodeTaskObj(R"({"trace":{"id":"abc", "k":1},"task":"log"})");
  ASSERT_TRUE(t.ok());
  FakeClock clock;
  TaskResponse r = NewTaskResponse(t.value(), clock);
  r.timestamp = 1234;
  TaskItemContext ctx;
  // Tags are added as b then a but written sorted. Mode 0644 appears as decimal 420.
  ctx.WithTag("b").WithTag("a").WithPriorOwnership(1, 2, 0644);
  AddTaskResponseItem(r, false, nullptr, nullptr, nullptr, "oops", &ctx, clock);
  r.items[0].timestamp = 5;
  // Arguments pair up as key then value. The pair whose key is 7 is dropped, leaving error and n.
  r.context = NewContext({"error", "x", 7, "skipped", "n", 1});
  JsonWriter w;
  w.Value(r);
  ASSERT_TRUE(w.status().ok());
  // The trace is written exactly as received, spacing included. The command member echoes the
  // input, and absent fields such as file are omitted.
  const std::string want =
      R"({"@timestamp":1234,"task":"log","trace":{"id":"abc", "k":1},"agent":{"version":"4.3.82"},)"
      R"("command":{"trace":{"id":"abc", "k":1},"task":"log"},"items":[{"@timestamp":5,"success":false,)"
      R"("error":"oops","context":{"tags":["a","b"],"prior_uid":1,"prior_gid":2,"prior_mode":420}}],)"
      R"("complete":true,"terminated":false,"context":{"error":"x","n":1}})";
  EXPECT_EQ(w.str(), want);
}

TEST(TaskResponse, NewContextRejectsOddArguments) {
  // An odd count cannot pair up, so no context is built. An empty list gives an empty context.
  EXPECT_FALSE(NewContext({"a", 1, "b"}).has_value());
  auto c = NewContext({});
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->empty());
}

TEST(TaskObj, NewTaskHasAFreshTrace) {
  TaskObj a = NewTask("debug");
  TaskObj b = NewTask("debug");
  EXPECT_EQ(a.task, "debug");
  EXPECT_EQ(a.trace.id.size(), 36u);
  EXPECT_NE(a.trace.id, b.trace.id);
  EXPECT_EQ(nlohmann::json::parse(a.raw_trace)["id"], a.trace.id);
}

TEST(LoginCommands, BadCommandIsLeftOutAndSettingsReachStartup) {
  const std::string key = Base64Encode(std::string(32, 'z'));
  TaskPackage pkg = PackageFromLoginCommands(
      {R"({"task":"settings","trace":{"id":"s"},"settings":{"s3":{"bucket":"b","region":"r","access_key":"a","secret_key":"s"},"xattr_mac":{"keys":[{"key":")" +
           key + R"(","epoch":5}]}}})",
       R"({"task":7})", R"({"task":"sync","trace":{"id":"y"}})"});
  ASSERT_EQ(pkg.commands.size(), 2u);
  EXPECT_EQ(pkg.commands[1].trace.id, "y");
  SorvelSettings settings;
  std::string applied;
  // The settings command fills the startup settings and passes the callback a string containing
  // the key.
  Status st = ExtractStartupSettingsFromLoginCommands(LoginCommandsFromPackage(pkg), &settings,
                                                      [&](const std::string& mac) {
                                                        applied = mac;
                                                        return Status::Ok();
                                                      });
  ASSERT_TRUE(st.ok()) << st.error().code;
  EXPECT_EQ(settings.s3.bucket, "b");
  EXPECT_NE(applied.find(key), std::string::npos);
}

}  // namespace
}  // namespace sv::commands
