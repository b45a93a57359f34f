/*
 * Tests UploadFileViaHttp against a local httplib server that records each PUT body and the last
 * request's headers, and answers with a scripted list of statuses. The fixture writes a small PHP
 * file and admits it by its stat identity with a 1 MiB limit. Each upload runs on a worker thread
 * while the test thread advances the fake clock past every back-off wait. The cases check the gzip
 * body and store headers, which statuses are retried or slow the scans, URLs and digests refused
 * before any request, and a file rewritten after its hash was taken.
 */
#include "upload/http_upload.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/fake_clock.h"
#include "remediation/test_env.h"

namespace sv::upload {
namespace {

using remediation::testing::Sha256Oracle;
using remediation::testing::TempDir;
using remediation::testing::WriteFile;

std::string Gunzip(const std::string& gz) {
  z_stream z{};
  // A window of 15 + 16 makes inflate accept only a gzip wrapper, so a raw deflate body fails
  // instead of passing as compressed.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // Z_OK means progress was made and more may follow. Z_STREAM_END or any error ends the loop.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  // Anything short of a complete stream yields a marker string, so a truncated body never matches
  // the expected text by accident.
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

// A store that answers PUTs with the statuses it is given, then 200.
class PutServer {
 public:
  PutServer() {
    server_.Put("/obj", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      last_headers_ = req.headers;
      // Statuses are consumed front first, and an empty list answers 200. For example,
      // Answer({429, 429}) gives 429, 429, then 200 for every later request.
      res.status = statuses_.empty() ? 200 : statuses_.front();
      if (!statuses_.empty()) statuses_.erase(statuses_.begin());
      // The Location points at port 1 on the same host, where nothing listens. A transport that
      // followed it would not reach /obj again, so each attempt is counted here only if redirects
      // are ignored.
      if (res.status == 302) res.set_header("Location", "http://127.0.0.1:1/elsewhere");
    });
    server_.set_keep_alive_max_count(1);  // no idle connection holds up stop()
    // Binding before the listener thread starts makes the port, and so Url(), valid at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PutServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const {
    // The query value is the marker that the error-detail checks search for.
    return "http://127.0.0.1:" + std::to_string(port_) + "/obj?sig=s3cr3t";
  }
  void Answer(std::vector<int> statuses) {
    std::lock_guard lock(mu_);
    statuses_ = std::move(statuses);
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::string Header(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = last_headers_.find(name);
    return it == last_headers_.end() ? "" : it->second;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> statuses_;
  std::vector<std::string> bodies_;
  httplib::Headers last_headers_;
};

class RecordingThrottle final : public ScanThrottleControl {
 public:
  // Read returns a fixed view. The tests only inspect what SetBackpressure records.
  View Read() const override { return View{0.5, 10, 100}; }
  void SetBackpressure(int64_t rps, Duration duration) override {
    calls.fetch_add(1);
    last_rps = rps;
    last_duration = duration;
  }
  // Only the call count is atomic. The other fields are read after the worker thread has been
  // joined.
  std::atomic<int> calls{0};
  int64_t last_rps = 0;
  Duration last_duration{};
};

class HttpUploadTest : public ::testing::Test {
 protected:
  HttpUploadTest() : http_(HttpClientOptions{}) {
    file_ = tmp_ / "f.php";
    WriteFile(file_, "<?php echo 'upload me';\n");
    struct stat st {};
    ::stat(file_.c_str(), &st);
    // The identity is taken from the file as first written. A later rewrite of the same inode
    // keeps it, so only the digest check can catch the change.
    admitted_ = AdmittedFile{file_, IdentityOf(st), 1 << 20, FileOptions{}};
    deps_ = HttpUploadDeps{&http_, &throttle_};
  }

  // Runs the upload; every back-off wait passes at once on the fake clock.
  Status Upload(const std::string& sha, const std::string& url) {
    Status out;
    std::atomic<bool> done{false};
    // The upload runs off the test thread, because its back-off waits block on clock_ until this
    // thread advances it.
    std::thread t([&] {
      out = UploadFileViaHttp(Context::Background(clock_), deps_, admitted_, sha, url);
      done = true;
    });
    while (!done) {
      // Time moves only while someone waits, and one step of 120 s, the largest back-off, releases
      // any single wait at once.
      if (clock_.Waiters() > 0) clock_.Advance(kUploadBackoffMax);
      std::this_thread::yield();
    }
    t.join();
    return out;
  }

  TempDir tmp_;
  std::string file_;
  AdmittedFile admitted_;
  FakeClock clock_;
  CurlHttpClient http_;
  RecordingThrottle throttle_;
  HttpUploadDeps deps_;
  // Declared last, so it is destroyed first, stopping the server thread before the transport and
  // the temp directory go.
  PutServer server_;
};

TEST_F(HttpUploadTest, PutsTheGzippedFileWithTheStoreHeaders) {
  Status s = Upload(Sha256Oracle(file_), server_.Url());
  ASSERT_TRUE(s.ok()) << s.error().details;
  ASSERT_EQ(server_.Bodies().size(), 1u);
  EXPECT_EQ(Gunzip(server_.Bodies()[0]), "<?php echo 'upload me';\n");
  EXPECT_EQ(server_.Header("x-amz-acl"), "private");
  EXPECT_EQ(server_.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(server_.Header("Content-Disposition"), "attachment");
}

TEST_F(HttpUploadTest, StatusesDecideRetriesAndBackpressure) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    size_t want_requests;
    bool want_ok;
    int want_backpressure;
  };
  // Any status except 400, 404 and 409 is retried, up to five requests. Only 429 and 503 call the
  // throttle. For example, {429, 429} makes three requests and two throttle calls.
  const Case cases[] = {
      {"404 fails at once", {404}, 1, false, 0},
      {"400 fails at once", {400}, 1, false, 0},
      {"409 fails at once", {409}, 1, false, 0},
      {"503 then success", {503, 200}, 2, true, 1},
      {"429 twice then success", {429, 429}, 3, true, 2},
      {"503 on every attempt", {503, 503, 503, 503, 503}, 5, false, 5},
      {"a redirect is not followed", {302, 302, 302, 302, 302}, 5, false, 0},
  };
  // The server keeps every body across cases, so each case counts only the bodies added since the
  // previous one.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Answer(c.statuses);
    throttle_.calls = 0;
    Status s = Upload(Sha256Oracle(file_), server_.Url());
    EXPECT_EQ(s.ok(), c.want_ok);
    if (!s.ok()) {
      EXPECT_EQ(s.code(), "upload_failed");
      EXPECT_EQ(s.error().details.find("s3cr3t"), std::string::npos);
    }
    EXPECT_EQ(server_.Bodies().size() - seen, c.want_requests);
    seen = server_.Bodies().size();
    EXPECT_EQ(throttle_.calls.load(), c.want_backpressure);
  }
  // The last throttle call came from a 503 sent without Retry-After, so the 5 s default applies.
  EXPECT_EQ(throttle_.last_duration, kDefaultRetryAfter);
  EXPECT_EQ(throttle_.last_rps, 5);
}

TEST_F(HttpUploadTest, NothingIsSentForBadUrlsOrContentThatIsNotTheExpectedOne) {
  struct Case {
    const char* name;
    std::string sha;
    std::string url;
    std::string want;
  };
  const std::string good = Sha256Oracle(file_);
  // This path is never created. The check after the loop proves the file URL wrote nothing.
  const std::string written = tmp_ / "written";
  std::string upper = good;
  // An upper-cased digest must still be accepted and send exactly one request.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"another digest", std::string(64, 'a'), server_.Url(), "non_matching_sha256"},
      {"a file URL", good, "file://" + written, "upload_failed"},
      {"an ftp URL", good, "ftp://127.0.0.1/x", "upload_failed"},
      {"no scheme", good, "127.0.0.1/obj", "upload_failed"},
      {"upper-case digest is the same digest", upper, server_.Url(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server_.Bodies().size();
    Status s = Upload(c.sha, c.url);
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok());
      EXPECT_EQ(server_.Bodies().size(), before + 1);
    } else {
      EXPECT_EQ(s.code(), c.want);
      EXPECT_EQ(server_.Bodies().size(), before);
    }
  }
  struct stat st {};
  EXPECT_NE(::stat(written.c_str(), &st), 0) << "a file URL must never be written";
}

TEST_F(HttpUploadTest, AFileChangedInPlaceAfterItsCheckIsNotSent) {
  const std::string before = Sha256Oracle(file_);
  WriteFile(file_, "<?php echo 'changed';\n");  // same inode, new content
  Status s = Upload(before, server_.Url());
  EXPECT_EQ(s.code(), "non_matching_sha256");
  EXPECT_TRUE(server_.Bodies().empty());
}

}  // namespace
}  // namespace sv::upload
