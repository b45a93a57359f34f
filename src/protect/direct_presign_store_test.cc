// Upload URLs for site audit logs, asked for over the real stream socket and used on the real
// S3 store (Swift with s3api on loopback).
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/counter_capture.h"
#include "base/worker.h"
#include "cloud/http_transport.h"
#include "cloud/publisher.h"
#include "cloud/test_support.h"
#include "protect/direct_requests.h"
#include "protect/socket_server.h"
#include "protect/wire.h"

namespace sv::protect {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using sv::testing::SwiftStore;

// Registered at static initialisation, so gtest starts the store before any test and stops it
// after all.
const ::testing::Environment* const kSwift = ::testing::AddGlobalTestEnvironment(new SwiftStore);

// Answers every signal with "{}", so only direct requests matter here.
class NoSignals : public SignalHandler {
 public:
  std::string HandleSignal(std::string_view, const MessageOrigin&, const Context&) override {
    return "{}";
  }
};

// One stream connection to the server, used for request and reply in turn.
class StreamClient {
 public:
  explicit StreamClient(const std::string& name) {
    auto fd = ConnectUnixStream(name);
    EXPECT_TRUE(fd.ok());
    if (fd.ok()) fd_ = std::move(fd).value();
    (void)SetSocketTimeouts(fd_.get(), 5000);
  }
  // Sends one framed kRaspDirect message that asks for a reply, looping because a send may be
  // partial. It then reads byte by byte up to kFrameEnd, so nothing past this reply is consumed.
  // It returns nullopt when a send or read fails or the peer closes.
  std::optional<std::string> Ask(std::string_view body) {
    std::string bytes = EncodeStreamFrame(EncodeMessage({.type = kRaspDirect, .reply = 1}, body));
    std::string_view rest = bytes;
    while (!rest.empty()) {
      auto n = SendSome(fd_.get(), rest);
      if (!n.ok()) return std::nullopt;
      rest.remove_prefix(n.value());
    }
    std::string out;
    char c;
    for (;;) {
      auto n = ReadSome(fd_.get(), {&c, 1});
      if (!n.ok() || n.value() == 0) return std::nullopt;
      if (c == kFrameEnd) return out;
      out.push_back(c);
    }
  }

 private:
  UniqueFd fd_;
};

class PresignStoreTest : public ::testing::Test {
 protected:
  PresignStoreTest() : publisher_(SystemClock()) {
    S3PublishSettings s;
    s.client.bucket = "agent-bucket";
    s.client.region = "us-east-1";
    s.client.access_key = "test:tester";
    s.client.secret_key = "testing";
    s.client.endpoint_override = SwiftStore::endpoint;
    s.client.use_path_style = true;
    // Points the publisher at the local store with path-style addressing, so presigned URLs name
    // the bucket in the path.
    EXPECT_TRUE(publisher_.Configure(s, "session", {"ent-1", "agent-9"}).ok());

    auto settings = std::make_shared<SorvelSettings>();
    settings->protect.rasp.report_presigned_url_enabled = true;
    // The global allowance is far above what a test uses, so only the per-connection limit of 2
    // can refuse.
    settings->protect.rasp.report_presigned_url_max_per_min_global = 1000;
    settings->protect.rasp.report_presigned_url_max_per_min_per_conn = 2;
    DirectRequestDeps d;
    d.clock = &SystemClock();
    d.settings = [settings] { return settings; };
    // Presigning is offered only once the publisher holds a client.
    d.storage_ready = [this] { return publisher_.Target()->client != nullptr; };
    d.presign = [this](const Context& ctx, const std::string& key) {
      return publisher_.GetPresignedPutObjectURL(ctx, key);
    };
    d.login = [] { return KeyOwner{"ent-1", "agent-9"}; };
    service_ = std::make_unique<DirectRequestService>(std::move(d));

    // The pid plus a counter shared by all fixtures gives each test its own socket name.
    static std::atomic<int> n{0};
    options_.udp_address = "";
    options_.stream_name =
        "@sorvel-presign-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    options_.worker_threads = 2;
    deps_ = {&channels_, &module_info_, &replies_, &signals_, service_.get(), &SystemClock()};
    server_ = std::make_unique<ProtectSocketServer>(options_, deps_, SystemClock());
    run_ = Worker::Start(
        "presign-test", [this](const Context& ctx) { (void)server_->Run(ctx); },
        Context::Background(SystemClock()));
    // Waits until the server listens, so clients do not connect too early.
    EXPECT_TRUE(server_->WaitReady(5s));
  }
  ~PresignStoreTest() override {
    // Stop asks the run loop to end; Join waits for it before members are destroyed.
    run_.Stop();
    run_.Join();
  }

  // Returns the HTTP status, or -1 when the request itself failed.
  long Put(const std::string& url, const HeaderList& headers, std::string body) {
    CurlHttpClient http(HttpClientOptions{});
    HttpRequest req{"PUT", url, headers, std::move(body)};
    auto res = http.Do(req, Context());
    EXPECT_TRUE(res.ok());
    return res.ok() ? res.value().status : -1;
  }

  Publisher publisher_;
  std::unique_ptr<DirectRequestService> service_;
  ProtectChannels channels_;
  Channel<ProtectModuleInfo> module_info_{10};
  ConfigReplySet replies_{[] { return ProtectReplySettings{}; }, SystemClock()};
  NoSignals signals_;
  ProtectServerOptions options_;
  RouterDeps deps_;
  std::unique_ptr<ProtectSocketServer> server_;
  Worker run_;
};

const std::string kReport =
    R"({"path":"/srv/a.php","rasp":{"version":"1","action":"site-audit-log:report"}})";

TEST_F(PresignStoreTest, TheUrlAcceptsItsObjectOnlyAndTheThirdPerConnectionIsRefused) {
  CounterCapture counters;
  StreamClient conn(options_.stream_name);
  auto reply = conn.Ask(kReport);
  ASSERT_TRUE(reply.has_value());
  const json r = json::parse(*reply);
  ASSERT_EQ(r["success"], true) << *reply;
  const std::string key = r["result"]["object_key"];
  const std::string url = r["result"]["url"];
  // The key prefix carries the two ids returned by login.
  ASSERT_EQ(key.rfind("db_scan/ent-1/agent-9/", 0), 0u) << key;
  HeaderList headers;
  // The reply's headers are sent back unchanged with the upload.
  for (const auto& [name, value] : r["result"]["headers"].items()) {
    headers.emplace_back(name, value.get<std::string>());
  }

  // The URL with its headers stores exactly that object.
  EXPECT_EQ(Put(url, headers, "audit log"), 200);
  auto got = SwiftStore::Read({"get", key});
  EXPECT_EQ(got.exit_code, 0) << got.out;
  EXPECT_EQ(got.out, "audit log");

  // The same signature does not open another key.
  std::string other = url;
  const size_t at = other.find(key);
  ASSERT_NE(at, std::string::npos);
  // Keeps the prefix but swaps the last segment, so 403 shows the signature is bound to the exact
  // key.
  other.replace(at, key.size(), key.substr(0, key.rfind('/')) + "/other-object");
  EXPECT_EQ(Put(other, headers, "intruder"), 403);

  // Two URLs per connection and minute: the third is refused with the exact failure reply; a
  // new connection has its own allowance.
  auto second = conn.Ask(kReport);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(json::parse(*second)["success"], true);
  // Third request on this connection within the minute, over the per-connection limit of 2.
  EXPECT_EQ(conn.Ask(kReport), R"({"success":false})");
  EXPECT_EQ(counters.Count("protect_rasp_site_audit_log_report_rate_limited_per_conn"), 1);
  // A new connection has its own limiter, so it succeeds.
  StreamClient fresh(options_.stream_name);
  auto again = fresh.Ask(kReport);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(json::parse(*again)["success"], true);
}

TEST_F(PresignStoreTest, OversizeAndGarbageRequestsAreAnsweredOrDropped) {
  StreamClient conn(options_.stream_name);
  // A state request without a cache: no reply value, the router's "{}".
  EXPECT_EQ(conn.Ask(R"({"rasp":{"version":"1","action":"state:get","payload":{}}})"), "{}");
  // Bytes that are not JSON still get the router's "{}".
  EXPECT_EQ(conn.Ask("\x01\x02garbage"), "{}");
  // A payload near the frame limit is still answered.
  std::string big =
      R"({"rasp":{"version":"1","action":"state:inc","payload":{"visitor_id":"v","keys":[)";
  while (big.size() < kMaxMessageBytes - 200) big += R"("k",)";
  big += R"("k"]}}})";
  EXPECT_EQ(conn.Ask(big), "{}");
  // A frame beyond the limit closes the connection; the server goes on serving others.
  std::string huge(kMaxMessageBytes + 10, ' ');
  // Over the limit, the server closes the connection, so the read ends with no reply.
  EXPECT_EQ(conn.Ask(huge), std::nullopt);
  StreamClient next(options_.stream_name);
  // A fresh connection still gets answered, so the server survived the oversized frame.
  EXPECT_EQ(next.Ask(R"({"rasp":{"version":"1","action":"custom"}})"), "{}");
}

}  // namespace
}  // namespace sv::protect
