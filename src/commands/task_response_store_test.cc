// End to end: commands through the processor, responses into a real S3 store (Swift with
// s3api), read back with botocore.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "cloud/publisher.h"
#include "cloud/test_support.h"
#include "commands/task_processor.h"
#include "commands/task_settings.h"
#include "file/xattr_mac_keys.h"

namespace sv::commands {
namespace {

using sv::testing::RunProcess;
using sv::testing::SourceDir;
using sv::testing::TrimNewline;

using sv::testing::SwiftStore;
// Registering at static initialisation has the test framework set up the store once, before any
// test runs, and tear it down afterwards.
const ::testing::Environment* const kSwift = ::testing::AddGlobalTestEnvironment(new SwiftStore);

// Splits the listing on newlines and skips empty pieces, so a trailing newline adds no key.
std::vector<std::string> Keys(const std::string& prefix) {
  auto res = SwiftStore::Read({"list", prefix});
  EXPECT_EQ(res.exit_code, 0) << res.out;
  std::vector<std::string> out;
  std::string s = res.out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Two settings commands go through the processor to the real store. The first, with valid keys and
// S3 credentials, must be stored complete with every secret redacted. The second, with a key one
// byte short, must be stored as an incomplete answer carrying an error.
TEST(TaskResponseStore, SettingsResponsesLandUnderTheCommandKeyWithSecretsRedacted) {
  Publisher publisher(SystemClock());
  S3PublishSettings s3;
  s3.client.bucket = "agent-bucket";
  s3.client.region = "us-east-1";
  s3.client.access_key = "test:tester";
  s3.client.secret_key = "testing";
  s3.client.endpoint_override = SwiftStore::endpoint;
  s3.client.use_path_style = true;
  s3.agent_token = "token-123";
  // The two ids given here become the second and third segments of the result keys listed below.
  ASSERT_TRUE(publisher.Configure(s3, "sess", KeyOwner{"ent-1", "agent-1"}).ok());
  StoreResponsePublisher store(publisher);

  SettingsStore settings;
  file::XattrMacKeyRegistry keys;
  auto deps = std::make_shared<TaskSettingsDeps>();
  deps->store = &settings;
  deps->clock = &SystemClock();
  deps->mac_keys = &keys;
  deps->restart_storage = [](const S3Settings&) { return Status::Ok(); };
  RunningTaskRegistry registry{SystemClock()};
  TaskProcessorDeps pd;
  pd.clock = &SystemClock();
  pd.registry = &registry;
  pd.publisher = &store;
  pd.table["settings"] = [deps] { return std::make_unique<TaskSettings>(deps); };
  TaskProcessor processor(std::move(pd));

  // 32 bytes versus 31: the first command carries two 32-byte keys, and the short key makes the
  // second command fail validation.
  const std::string good_key = Base64Encode(std::string(32, 'k'));
  const std::string short_key = Base64Encode(std::string(31, 'k'));
  const std::string text =
      R"({"commands":[{"task":"settings","trace":{"id":"trace-good"},"settings":{"xattr_mac":{"keys":[{"key":")" +
      good_key + R"(","epoch":1},{"key":")" + Base64Encode(std::string(32, 'j')) +
      R"(","epoch":2}]},"s3":{"bucket":"b","access_key":"AK","secret_key":"SECRET-1","agent_token":"TOKEN-1"}}},)"
      R"({"task":"settings","trace":{"id":"trace-bad"},"settings":{"xattr_mac":{"keys":[{"key":")" +
      short_key + R"(","epoch":3}]}}}]})";
  DecodedPackage d = DecodeTaskPackage(text);
  ASSERT_TRUE(d.status.ok());
  // One at a time so the bad keys come after the good ones.
  TaskPackage first, second;
  first.commands.push_back(std::move(d.package.commands[0]));
  second.commands.push_back(std::move(d.package.commands[1]));
  Context ctx;
  processor.ProcessPackage(ctx, std::move(first));
  // The first command must finish and have its workers reaped before the second is processed.
  for (int i = 0; i < 20000 && (registry.Count() > 0 || processor.WorkerCount() > 0); ++i) {
    processor.Reap();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  processor.ProcessPackage(ctx, std::move(second));
  for (int i = 0; i < 20000 && (registry.Count() > 0 || processor.WorkerCount() > 0); ++i) {
    processor.Reap();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  auto good = Keys("command_result/ent-1/agent-1/trace-good/settings/");
  ASSERT_EQ(good.size(), 1u);
  auto body = SwiftStore::Read({"get", good[0]});
  ASSERT_EQ(body.exit_code, 0);
  // None of the secrets appears anywhere in the stored body, and the command's echo has them
  // replaced by kRedacted.
  EXPECT_EQ(body.out.find(good_key), std::string::npos);
  EXPECT_EQ(body.out.find("SECRET-1"), std::string::npos);
  EXPECT_EQ(body.out.find("TOKEN-1"), std::string::npos);
  auto doc = nlohmann::json::parse(body.out);
  EXPECT_EQ(doc["complete"], true);
  EXPECT_EQ(doc["task"], "settings");
  EXPECT_EQ(doc["trace"]["id"], "trace-good");
  EXPECT_EQ(doc["command"]["settings"]["xattr_mac"]["keys"][0]["key"], std::string(kRedacted));
  EXPECT_EQ(doc["command"]["settings"]["s3"]["secret_key"], std::string(kRedacted));

  auto bad = Keys("command_result/ent-1/agent-1/trace-bad/settings/");
  ASSERT_EQ(bad.size(), 1u);
  auto bad_doc = nlohmann::json::parse(SwiftStore::Read({"get", bad[0]}).out);
  // The failed command is answered as incomplete, with its error code in the context.
  EXPECT_EQ(bad_doc["complete"], false);
  EXPECT_EQ(bad_doc["context"]["error"], "xattr_mac_settings_failed");
  // The failure of the second command leaves the two keys installed by the first in place.
  EXPECT_EQ(keys.size(), 2u) << "the keys of the first command stay";
}

}  // namespace
}  // namespace sv::commands
