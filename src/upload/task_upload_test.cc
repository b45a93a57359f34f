/*
 * Tests HandleUpload with the real state check over a temporary scan base and default settings.
 * publish_raw is replaced with a recorder of each key and document. The cases cover the document
 * route, one refusal per error code, discard_missing, files changed or swapped between the check
 * and the read, a pid target, and the choice between the HTTP and document routes.
 */
#include "upload/task_upload.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "base/fake_clock.h"
#include "remediation/test_env.h"

namespace sv::upload {
namespace {

using remediation::testing::BasesFrom;
using remediation::testing::RealTargetState;
using remediation::testing::Sha256Oracle;
using remediation::testing::TempDir;
using remediation::testing::WriteFile;

struct Published {
  std::string key;
  std::string data;
};

// Splits the two-part document into its JSON part and its content.
std::pair<nlohmann::json, std::string> Parts(const std::string& doc) {
  // The three separators frame the document. The JSON lies between the first two and the content
  // between the second and the tail.
  const std::string json_head = "Content-Type: application/json; charset=UTF-8\r\n\r\n";
  const std::string file_head =
      "\r\n--sorvel-boundary-marker\r\nContent-Type: application/php\r\n\r\n";
  const std::string tail = "\r\n--sorvel-boundary-marker--\r\n";
  const size_t j = doc.find(json_head);
  const size_t f = doc.find(file_head);
  // A missing separator or a wrong ending fails the test and returns an empty pair.
  if (j == std::string::npos || f == std::string::npos || doc.size() < tail.size() ||
      doc.compare(doc.size() - tail.size(), tail.size(), tail) != 0) {
    ADD_FAILURE() << "not a two-part document: " << doc;
    return {};
  }
  const size_t json_at = j + json_head.size();
  const size_t content_at = f + file_head.size();
  return {nlohmann::json::parse(doc.substr(json_at, f - json_at)),
          doc.substr(content_at, doc.size() - tail.size() - content_at)};
}

class UploadTest : public ::testing::Test {
 protected:
  UploadTest() {
    base_ = tmp_ / "home";
    ::mkdir(base_.c_str(), 0755);
    ::mkdir((base_ + "/u").c_str(), 0755);
    bases_ = BasesFrom("base = " + base_ + "/\n");
    settings_ = std::make_shared<SorvelSettings>();
    CheckSetDefault(*settings_);
    deps_.target_state = state_.Fn();
    // The settings object stays shared and mutable, so a test can change http_upload_max_bytes
    // before each HandleUpload call.
    deps_.settings = [this] { return std::shared_ptr<const SorvelSettings>(settings_); };
    deps_.scan_bases = [this] { return bases_; };
    // Records under a lock and always succeeds, so no case fails at publish time.
    deps_.publish_raw = [this](std::string_view data, const std::string& key, const Context&) {
      std::lock_guard lock(mu_);
      published_.push_back({key, std::string(data)});
      return Status::Ok();
    };
    deps_.login_ids = [] { return LoginIds{"ent-1", "agent-1"}; };
  }

  static commands::Directive Path(const std::string& path, const std::string& sha = "") {
    commands::Directive d;
    d.target.path = path;
    d.target.sha256 = sha;
    return d;
  }
  static commands::TaskObj Command(std::vector<commands::Directive> ds,
                                   std::optional<nlohmann::json> settings = std::nullopt) {
    commands::TaskObj t;
    t.task = "upload";
    t.raw_trace = R"({"id":"t-up"})";
    // The trace id also ends the object key, hence the "-t-up" suffix the tests expect.
    t.trace.id = "t-up";
    t.directives = std::move(ds);
    t.settings = std::move(settings);
    return t;
  }
  std::vector<Published> TakePublished() {
    std::lock_guard lock(mu_);
    // Emptying on each take lets every case see only what it published itself.
    return std::exchange(published_, {});
  }

  FakeClock clock_;
  TempDir tmp_;
  std::string base_;
  std::vector<SorvelConfig> bases_;
  std::shared_ptr<SorvelSettings> settings_;
  RealTargetState state_;
  UploadDeps deps_;
  std::mutex mu_;
  std::vector<Published> published_;
};

TEST_F(UploadTest, AFileInAScanBaseIsPublishedAsTheTwoPartDocument) {
  const std::string file = base_ + "/u/shell.php";
  WriteFile(file, "<?php eval($_POST['x']);\n");
  const std::string sha = Sha256Oracle(file);
  commands::TaskResponse r = HandleUpload(Context(), deps_, Command({Path(file, sha)}), clock_);
  EXPECT_TRUE(r.items.empty()) << "the document is the report";
  // No items means the response is not sent.
  EXPECT_FALSE(r.send_to_cloud);
  std::vector<Published> out = TakePublished();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].key, "upload/ent-1/agent-1/" + sha + "-t-up");
  auto [payload, content] = Parts(out[0].data);
  EXPECT_EQ(content, "<?php eval($_POST['x']);\n");
  EXPECT_EQ(payload["task"], "upload");
  EXPECT_EQ(payload["trace"]["id"], "t-up");
  EXPECT_EQ(payload["directive"]["target"]["path"], file);
  EXPECT_EQ(payload["file"]["path"], file);
  EXPECT_EQ(payload["file"]["hash"]["sha256"], sha);
}

TEST_F(UploadTest, RefusalsAreItemsAndNothingIsSent) {
  const std::string good = base_ + "/u/good.php";
  WriteFile(good, "<?php echo 1;\n");
  const std::string big = base_ + "/u/big.php";
  WriteFile(big, std::string(5000, 'x'));
  const std::string fifo = base_ + "/u/pipe.php";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string link = base_ + "/u/link.php";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string outside = tmp_ / "outside.php";
  WriteFile(outside, "<?php echo 2;\n");
  const std::string linked_dir = base_ + "/v";
  ASSERT_EQ(::symlink((base_ + "/u").c_str(), linked_dir.c_str()), 0);
  const std::string device = base_ + "/u/null.php";
  // mknod can fail without privilege. The device case is added only when the node exists.
  const bool have_device = ::mknod(device.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;

  struct Case {
    const char* name;
    commands::Directive directive;
    std::optional<nlohmann::json> settings;
    std::string want;
  };
  commands::Directive no_target;
  // One directive per case, each refused with its own code. The 5000-byte file is refused under a
  // command limit of 1000, and the dot-dot path is refused as unclean before any base lookup.
  std::vector<Case> cases = {
      {"outside every scan base", Path(outside), std::nullopt, "no_scan_base"},
      {"/etc/passwd", Path("/etc/passwd"), std::nullopt, "no_scan_base"},
      {"relative path", Path("home/u/good.php"), std::nullopt, "invalid_path"},
      {"dot-dot out of the base", Path(base_ + "/u/../../outside.php"), std::nullopt,
       "invalid_path"},
      {"a FIFO", Path(fifo), std::nullopt, "file_not_regular"},
      {"a directory", Path(base_ + "/u"), std::nullopt, "file_not_regular"},
      {"a link", Path(link), std::nullopt, "file_is_symlink"},
      {"through a linked directory", Path(linked_dir + "/good.php"), std::nullopt,
       "parent_is_symlink"},
      {"another digest", Path(good, std::string(64, 'b')), std::nullopt, "non_matching_sha256"},
      {"larger than the command's limit", Path(big), nlohmann::json{{"max_file_size_bytes", 1000}},
       "bad_file"},
      {"missing", Path(base_ + "/u/none.php"), std::nullopt, "file_not_found"},
      {"neither path nor pid", no_target, std::nullopt, "invalid_directive_target"},
  };
  if (have_device) cases.push_back({"a device", Path(device), std::nullopt, "file_not_regular"});
  commands::Directive bad_pid;
  bad_pid.target.pid = -4;
  cases.push_back({"a negative pid", bad_pid, std::nullopt, "invalid_directive_target"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands::TaskResponse r =
        HandleUpload(Context(), deps_, Command({c.directive}, c.settings), clock_);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_FALSE(r.items[0].success);
    EXPECT_EQ(r.items[0].error, c.want) << r.items[0].context.error;
    // A failure item makes the response go to the cloud.
    EXPECT_TRUE(r.send_to_cloud);
    EXPECT_TRUE(TakePublished().empty());
  }
}

TEST_F(UploadTest, AMissingFileWithDiscardMissingSendsNoResponse) {
  commands::TaskResponse r = HandleUpload(
      Context(), deps_,
      Command({Path(base_ + "/u/none.php")}, nlohmann::json{{"discard_missing", true}}), clock_);
  EXPECT_TRUE(r.items.empty());
  EXPECT_FALSE(r.send_to_cloud);
}

// The file changes between the state check and the read that sends it: nothing leaves.
TEST_F(UploadTest, AFileChangedOrSwappedAfterItsCheckIsNotSent) {
  const std::string file = base_ + "/u/race.php";
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
    std::string want;
  };
  const Case cases[] = {
      {"rewritten in place",
       [](const std::string& p) { WriteFile(p, "<?php echo 'swapped in';\n"); },
       "non_matching_sha256"},
      {"replaced by another file",
       [](const std::string& p) {
         WriteFile(p + ".new", "<?php echo 'other';\n");
         ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
       },
       "file_race_detected"},
      {"replaced by a link",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ASSERT_EQ(::symlink("/etc/passwd", p.c_str()), 0);
       },
       "file_is_symlink"},
  };
  remediation::TaskFileStateFn real = state_.Fn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(file.c_str());
    WriteFile(file, "<?php echo 'original';\n");
    const std::string sha = Sha256Oracle(file);
    // Wraps the real check so that each change lands after the admission and before the read that
    // sends the content.
    deps_.target_state = [&](const Context& ctx, const std::string& path,
                             const commands::TaskFile& t) {
      remediation::TargetState s = real(ctx, path, t);
      c.change(path);
      return s;
    };
    // Each change is tried with the HTTP route off (0) and on (1 MiB). The URL points at port 1,
    // where nothing listens, so the expected code must come from the checks on either route.
    for (int64_t http_max : {int64_t{0}, int64_t{1} << 20}) {
      settings_->http_upload_max_bytes = http_max;
      commands::Directive d = Path(file, sha);
      d.upload_url = "http://127.0.0.1:1/never";
      commands::TaskResponse r = HandleUpload(Context(), deps_, Command({d}), clock_);
      ASSERT_EQ(r.items.size(), 1u);
      EXPECT_FALSE(r.items[0].success);
      EXPECT_EQ(r.items[0].error, c.want);
      EXPECT_TRUE(TakePublished().empty());
      ::unlink(file.c_str());
      WriteFile(file, "<?php echo 'original';\n");
    }
  }
}

TEST_F(UploadTest, APidTargetSendsTheProcessExecutable) {
  // A small program of its own, so the test does not hash its own (large) image.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string exe = "/proc/" + std::to_string(child) + "/exe";
  // Wait until the child runs the program (its image changes at exec).
  for (int i = 0; i < 2000 && Sha256Oracle(exe) != Sha256Oracle("/bin/sleep"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  commands::Directive d;
  d.target.pid = static_cast<int32_t>(child);
  // No digest is given, so the record's own hash is the expected one.
  commands::TaskResponse r = HandleUpload(Context(), deps_, Command({d}), clock_);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(r.items.empty()) << r.items[0].error << " " << r.items[0].context.error;
  std::vector<Published> out = TakePublished();
  ASSERT_EQ(out.size(), 1u);
  auto [payload, content] = Parts(out[0].data);
  const std::string sha = Sha256Oracle("/bin/sleep");
  EXPECT_EQ(out[0].key, "upload/ent-1/agent-1/" + sha + "-t-up");
  EXPECT_EQ(payload["file"]["path"], exe);
  EXPECT_EQ(payload["file"]["hash"]["sha256"], sha);
  // Nothing from stat reaches a pid record, so no owner is reported.
  EXPECT_FALSE(payload["file"].contains("owner")) << payload["file"].dump();
  EXPECT_EQ(content, remediation::testing::ReadFile("/bin/sleep"));
}

TEST_F(UploadTest, TheHttpRouteIsTakenOnlyWhenAllowedAndSized) {
  httplib::Server server;
  std::mutex mu;
  int puts = 0;
  server.Put("/obj", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    ++puts;
    res.status = 200;
  });
  server.set_keep_alive_max_count(1);  // no idle connection holds up stop()
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread th([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // deps_.http.throttle stays null, so there is no back-pressure on this route.
  CurlHttpClient http{HttpClientOptions{}};
  deps_.http.http = &http;

  const std::string file = base_ + "/u/f.php";
  WriteFile(file, "<?php echo 'route';\n");
  const std::string sha = Sha256Oracle(file);
  struct Case {
    const char* name;
    int64_t http_max;
    bool url;
    bool sha;
    bool want_put;
  };
  // The file holds 20 bytes, so a 5-byte setting forces the document route. Only the first case
  // meets all four conditions.
  const Case cases[] = {
      {"allowed, sized, URL and digest", 1 << 20, true, true, true},
      {"setting off", 0, true, true, false},
      {"file larger than the setting", 5, true, true, false},
      {"no URL", 1 << 20, false, true, false},
      {"no digest in the target", 1 << 20, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_->http_upload_max_bytes = c.http_max;
    commands::Directive d = Path(file, c.sha ? sha : "");
    if (c.url) d.upload_url = "http://127.0.0.1:" + std::to_string(port) + "/obj?X-Amz-Signature=x";
    // Counted under the server's lock before the call, since the handler runs on the server
    // thread.
    const int before = [&] {
      std::lock_guard lock(mu);
      return puts;
    }();
    commands::TaskResponse r = HandleUpload(Context(), deps_, Command({d}), clock_);
    std::lock_guard lock(mu);
    if (c.want_put) {
      EXPECT_EQ(puts, before + 1);
      ASSERT_EQ(r.items.size(), 1u);
      EXPECT_TRUE(r.items[0].success);
      EXPECT_TRUE(TakePublished().empty());
    } else {
      EXPECT_EQ(puts, before);
      EXPECT_TRUE(r.items.empty());
      EXPECT_EQ(TakePublished().size(), 1u);
    }
  }
  // Stopped before the join, so the listener thread can return.
  server.stop();
  th.join();
}

}  // namespace
}  // namespace sv::upload
