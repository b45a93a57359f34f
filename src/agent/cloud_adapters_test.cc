/*
 * Tests the heartbeat adapters. The store test sends a real heartbeat through HeartbeatService
 * into an object store on the local machine, once compressed and once plain. It then checks the
 * key suffix, content encoding, metadata, framing, trailing newline and JSON body of the stored
 * object. Other tests check that users are counted against scan bases set after construction, that
 * the auto-remediation group is echoed with defaults filled in, and that the health probe reflects
 * the file layer's statx and hardlink flags.
 */
#include "agent/cloud_adapters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/snappy_framing.h"
#include "cloud/agent_comms.h"
#include "cloud/test_support.h"
#include "file/delta_stat.h"
#include "file/hardlink_probe.h"
#include "testing/faulty_file_system.h"

namespace sv {
namespace {

using testing::RunProcess;
using testing::SourceDir;
using testing::SwiftStore;
using testing::TrimNewline;

// Registered at static initialisation so gtest runs the store environment's set-up before any test
// and its tear-down after all of them.
const ::testing::Environment* const kSwift = ::testing::AddGlobalTestEnvironment(new SwiftStore);

// Every post fails, so the heartbeat cannot succeed through the API.
class NoApi final : public cloud::HeartbeatApi {
 public:
  Result<cloud::ApiAnswer> Post(const Context&, const std::string&,
                                const std::vector<std::pair<std::string, std::string>>&,
                                std::string_view) override {
    return MakeAgentError("http_transport_error", "no API in this test");
  }
};

std::string Decode(const std::string& framed) {
  char path[] = "/tmp/sv-hb-sz-XXXXXX";
  // mkstemp replaces the X's in `path` with the name of the file it created.
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  const bool written =
      write(fd, framed.data(), framed.size()) == static_cast<ssize_t>(framed.size());
  close(fd);
  auto dec =
      RunProcess({"/usr/bin/python3", SourceDir() + "/tests/tools/snappy_frame_decode.py", path});
  unlink(path);
  // The decoded text is returned only if the write and the decoder both succeeded; otherwise an
  // error string is returned, which carries the decoder's output into the failed assertion.
  return written && dec.exit_code == 0 ? dec.out : "decode failed: " + dec.out;
}

// A heartbeat that goes to the bucket is stored exactly as every other message: read back from
// a real S3 store, framed and suffixed when compressed, with a trailing newline.
TEST(HeartbeatStoreTest, StoredHeartbeatFollowsThePublishingPipeline) {
  // Each mode uses its own agent id, so its objects sit under their own key prefix in the shared
  // store.
  for (bool snappy : {true, false}) {
    SCOPED_TRACE(snappy ? "snappy" : "plain");
    const std::string agent_id = snappy ? "agent-sz" : "agent-plain";
    Publisher publisher(SystemClock());
    S3PublishSettings s3;
    s3.client.bucket = "agent-bucket";
    s3.client.region = "us-east-1";
    s3.client.access_key = "test:tester";
    s3.client.secret_key = "testing";
    s3.client.endpoint_override = SwiftStore::endpoint;
    s3.client.use_path_style = true;
    s3.compress_snappy = snappy;
    s3.agent_token = "token-hb";
    ASSERT_TRUE(publisher.Configure(s3, "session-hb", KeyOwner{"ent-hb", agent_id}).ok());

    PublisherHeartbeatStore store(publisher);
    NoApi api;
    cloud::AgentComms comms(SystemClock());
    auto probe = MakeAgentHealthProbe(SystemClock(), RealFileSystem());
    AgentHeartbeatSources sources;
    cloud::HeartbeatDeps deps;
    deps.clock = &SystemClock();
    deps.start = SystemClock().MonotonicNow();
    deps.settings = [] {
      cloud::HeartbeatSettings h;
      // Turns off the API path, so the heartbeat goes to the bucket through
      // PublisherHeartbeatStore.
      h.heartbeat_use_api = false;
      return h;
    };
    deps.identity = [&] {
      return cloud::HeartbeatIdentity{"http://127.0.0.1:9", "ent-hb", agent_id, "c", "s", "sess"};
    };
    deps.api = &api;
    deps.store = &store;
    deps.comms = &comms;
    deps.probe = probe.get();
    deps.sources = &sources;
    // A fixed trace id makes the key prefix known, so the listing below can find the object.
    deps.new_trace_id = [] { return std::string("trace-hb"); };
    cloud::HeartbeatService heartbeat(std::move(deps));
    ASSERT_TRUE(heartbeat.SendHeartbeat(Context(), cloud::HeartbeatStatus::kStarted).ok());

    // Lists the keys under heartbeat/<enterprise>/<agent>/<trace>/.
    auto list = SwiftStore::Read({"list", "heartbeat/ent-hb/" + agent_id + "/trace-hb/"});
    ASSERT_EQ(list.exit_code, 0) << list.out;
    const std::string key = TrimNewline(list.out);
    ASSERT_FALSE(key.empty());
    ASSERT_EQ(key.find('\n'), std::string::npos) << key;  // one object
    EXPECT_EQ(key.ends_with(".sz"), snappy) << key;

    auto head = SwiftStore::Read({"head", key});
    ASSERT_EQ(head.exit_code, 0) << head.out;
    // The compressed object must carry x-snappy; the plain one has no ContentEncoding at all.
    const auto h = nlohmann::json::parse(head.out);
    if (snappy) {
      EXPECT_EQ(h["ContentEncoding"], "x-snappy");
    } else {
      EXPECT_TRUE(h["ContentEncoding"].is_null()) << h;
    }
    // Whole-object equality: the metadata holds the agent token and session id and nothing else.
    EXPECT_EQ(h["Metadata"],
              (nlohmann::json{{"agent-token", "token-hb"}, {"agent-session-id", "session-hb"}}));

    auto get = SwiftStore::Read({"get", key});
    ASSERT_EQ(get.exit_code, 0) << get.out;
    std::string body = get.out;
    if (snappy) {
      // The raw object starts with the stream identifier; it is decoded before the body checks.
      EXPECT_TRUE(body.starts_with(kSnappyStreamIdentifier));
      body = Decode(body);
    }
    ASSERT_FALSE(body.empty());
    // The trailing newline added by the publishing pipeline must survive compression.
    EXPECT_EQ(body.back(), '\n');
    // Parses with exceptions off; a parse failure gives a discarded value, which the assertion
    // prints along with the body.
    const auto j = nlohmann::json::parse(body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << body;
    EXPECT_EQ(j["status"], "started");
    EXPECT_EQ(j["trace"]["id"], "trace-hb");
    EXPECT_EQ(j["agent"]["version"], "4.3.82");
  }
}

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/sv-hbsrc-XXXXXX";
    // mkdtemp fills in the template in place; path_ keeps a copy.
    path_ = mkdtemp(t);
  }
  // Removes the directory and everything written into it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + "/" + name) << text;
    return path_ + "/" + name;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(AgentHeartbeatSourcesTest, HostUsersCountAgainstTheConfiguredScanBases) {
  TempDir d;
  AgentHeartbeatSources::Paths paths;
  paths.passwd = d.Write("passwd",
                         "root:x:0:0:root:/root:/bin/bash\n"
                         "daemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n"
                         "alice:x:1500:1500::/home/alice:/bin/bash\n"
                         "bob:x:1600:1600::/srv/bob:/bin/bash\n"
                         "carol:x:900:900::/home/carol:/bin/bash\n");
  // With UID_MIN 1000, root (0), daemon (1) and carol (900) are system users and alice (1500) and
  // bob (1600) are end users, which gives the 3 and 2 checked below.
  paths.login_defs = d.Write("login.defs", "# comment\nUID_MIN 1000\n");
  AgentHeartbeatSources sources(paths);
  cloud::HostUsers none = sources.Users();
  EXPECT_EQ(none.total, 5);
  EXPECT_EQ(none.system, 3);
  EXPECT_EQ(none.end_user, 2);
  EXPECT_EQ(none.scan, 0);  // no scan base configured yet

  SorvelConfig home;
  home.path = "/home/";
  sources.SetScanBases({home});
  cloud::HostUsers u = sources.Users();
  EXPECT_EQ(u.total, 5);
  EXPECT_EQ(u.scan, 2);  // alice and carol live under /home/
}

TEST(AgentHeartbeatSourcesTest, AutoRemediationEchoesTheGroupInForce) {
  auto snap = std::make_shared<SorvelSettings>();
  AgentHeartbeatSources sources;
  sources.settings = [&] { return std::shared_ptr<const SorvelSettings>(snap); };
  struct Case {
    std::string group;
    std::string want;
  };
  // The defaults: quarantine and termination off, and both path lists empty.
  const std::string defaults =
      R"({"quarantine_globally_enabled":false,"quarantine_ineligible_paths":[],)"
      R"("quarantine_eligible_paths":[],"process_termination_enabled":false})";
  // Empty and invalid groups both give the defaults. A partial group is echoed with the missing
  // eligible-paths list added as [].
  const Case cases[] = {
      {"", defaults},
      {R"({"quarantine_globally_enabled":true,"quarantine_ineligible_paths":["/home/x/"],)"
       R"("process_termination_enabled":true})",
       R"({"quarantine_globally_enabled":true,"quarantine_ineligible_paths":["/home/x/"],)"
       R"("quarantine_eligible_paths":[],"process_termination_enabled":true})"},
      {"not json", defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    // The callback shares `snap`, so each call to AutoRemediation sees the group set here.
    snap->auto_remediation.json = c.group;
    EXPECT_EQ(sources.AutoRemediation(), c.want);
  }
}

TEST(AgentHealthProbeTest, ReportsTheFileLayersFlags) {
  ::sv::testing::FaultyFileSystem fs(RealFileSystem());
  auto probe = MakeAgentHealthProbe(SystemClock(), fs);
  // The probe's hardlink flag must equal a direct probe of /proc.
  EXPECT_EQ(probe->System(false).protected_hardlinks_disabled, probeProtectedHardlinks("/proc"));

  EXPECT_FALSE(probe->System(false).statx_unavailable);
  // Makes statx fail with ENOSYS; the DeltaStat call that uses statx then sets the flag the probe
  // reports.
  fs.Inject(::sv::testing::FsFault::Error(::sv::testing::FsOp::kStatx, "", ENOSYS));
  (void)DeltaStat(fs, "/", /*use_statx=*/true, /*want_uid=*/false);
  EXPECT_TRUE(probe->System(false).statx_unavailable);
}

}  // namespace
}  // namespace sv
