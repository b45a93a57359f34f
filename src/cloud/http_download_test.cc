/*
 * Tests the download path against a local HTTP server: UrlForLog and IsHttpUrl on sample strings,
 * how HttpGetStream ends and what its sink receives, the effect of HttpGetPolicy, and
 * DownloadFileWithRetries through a real CurlDownloader writing into a temporary directory. The
 * table tests loop over their cases under SCOPED_TRACE with the URL, so a failure names its case.
 * DownloadTest gives each test a fresh directory and removes the output file and the directory
 * afterwards.
 */
#include "cloud/http_download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testing/local_http_server.h"

namespace sv {
namespace {

// The '@' case shows that an '@' in the path is kept; the last case shows that text without a
// scheme is only cut at the query.
TEST(UrlForLogTest, DropsSecretsKeepsTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://cdn.example.com/f/known.bin?X-Amz-Signature=abc&X-Amz-Credential=k",
       "https://cdn.example.com/f/known.bin"},
      {"https://user:pw@cdn.example.com/a#frag", "https://cdn.example.com/a"},
      {"http://host:8080/path/x", "http://host:8080/path/x"},
      {"http://host/p@q", "http://host/p@q"},
      {"no-scheme?q=1", "no-scheme"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UrlForLog(in), want) << in;
  EXPECT_TRUE(IsHttpUrl("HTTPS://x/"));
  EXPECT_TRUE(IsHttpUrl("http://x/"));
  EXPECT_FALSE(IsHttpUrl("file:///etc/passwd"));
  EXPECT_FALSE(IsHttpUrl("ftp://x/"));
  EXPECT_FALSE(IsHttpUrl("httpx://x/"));
}

// The one streamed GET behind every download: what ends it and what the sink is handed.
TEST(HttpGetStreamTest, EndsAndWhatTheSinkSees) {
  testing::TestHttpServer server;
  server.Serve("/ok", "abc");
  server.Serve("/missing", "not here", 404);
  server.Serve("/big", std::string(100, 'x'));
  server.Serve("/big-error", std::string(100, 'e'), 500);
  server.Redirect("/to-file", "file:///etc/passwd");
  // handed is everything the sink received, so each row checks both how the transfer ended and
  // whether any body leaked through.
  struct Case {
    std::string url;
    int64_t max_bytes;
    bool sink_accepts;
    HttpGetEnd end;
    long status;
    std::string handed;
  } cases[] = {
      {server.Url("/ok"), 10, true, HttpGetEnd::kComplete, 200, "abc"},
      {server.Url("/missing"), 10, true, HttpGetEnd::kComplete, 404, ""},
      {server.Url("/big"), 10, true, HttpGetEnd::kTooLarge, 200, ""},
      // An error page counts against the limit even though it is dropped.
      {server.Url("/big-error"), 10, true, HttpGetEnd::kTooLarge, 500, ""},
      {server.Url("/ok"), 10, false, HttpGetEnd::kSinkStopped, 200, "abc"},
      {server.Url("/to-file"), 10, true, HttpGetEnd::kPolicy, 302, ""},
      {"ftp://127.0.0.1/x", 10, true, HttpGetEnd::kRefusedScheme, 0, ""},
      {"http://127.0.0.1:1/x", 10, true, HttpGetEnd::kTransport, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string handed;
    HttpGetResult got = HttpGetStream(Context(), c.url, std::chrono::seconds(10), c.max_bytes,
                                      [&](std::string_view chunk) {
                                        handed.append(chunk);
                                        return c.sink_accepts;
                                      });
    EXPECT_EQ(got.end, c.end);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(handed, c.handed);
    // The reason must be present and must not quote the host from the URL.
    if (c.end == HttpGetEnd::kTransport || c.end == HttpGetEnd::kPolicy) {
      EXPECT_FALSE(got.reason.empty());
      EXPECT_EQ(got.reason.find("127.0.0.1"), std::string::npos);
    }
  }
}

// A policy without redirects hands the redirect answer back as it is, and an https-only one
// refuses http before any connection.
TEST(HttpGetStreamTest, PolicyStopsAtRedirectsAndPlainHttp) {
  testing::TestHttpServer server;
  server.Serve("/ok", "abc");
  server.Redirect("/moved", server.Url("/ok"));
  struct Case {
    std::string url;
    HttpGetPolicy policy;
    HttpGetEnd end;
    long status;
    std::string handed;
  } cases[] = {
      {server.Url("/moved"), {}, HttpGetEnd::kComplete, 200, "abc"},
      {server.Url("/moved"), {.follow_redirects = false}, HttpGetEnd::kComplete, 302, ""},
      {server.Url("/ok"), {.https_only = true}, HttpGetEnd::kRefusedScheme, 0, ""},
      {"HTTP://127.0.0.1:1/x", {.https_only = true}, HttpGetEnd::kRefusedScheme, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string handed;
    HttpGetResult got = HttpGetStream(
        Context(), c.url, std::chrono::seconds(10), 100,
        [&](std::string_view chunk) {
          handed.append(chunk);
          return true;
        },
        c.policy);
    EXPECT_EQ(got.end, c.end);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(handed, c.handed);
  }
  // Through the downloader: the redirect is an answer outside 2xx, and nothing is written.
  char tmpl[] = "/tmp/sv_download_policy_XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  CurlDownloader no_redirects(RealFileSystem(), {.follow_redirects = false});
  Result<DownloadOutcome> got = no_redirects.Fetch(Context(), server.Url("/moved"), fd, 100);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().details.find("non 2xx status code: 302"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  close(fd);
  unlink(tmpl);
}

// Each test gets its own mkdtemp directory; TearDown removes only dest_ and then the directory, so
// a test must leave no other files in it.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sv_download_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    dest_ = dir_ + "/out";
  }
  void TearDown() override {
    unlink(dest_.c_str());
    rmdir(dir_.c_str());
  }
  std::string ReadDest() {
    std::ifstream in(dest_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // retries defaults to 0, which means a single attempt; the task name only shows up in the log
  // fields.
  Result<DownloadOutcome> Get(const std::string& url, int64_t limit, int retries = 0) {
    return DownloadFileWithRetries(Context(), RealFileSystem(), curl_, dest_, url, "bloom", retries,
                                   limit);
  }

  testing::TestHttpServer server_;
  CurlDownloader curl_{RealFileSystem()};
  std::string dir_;
  std::string dest_;
};

TEST_F(DownloadTest, WritesBodyAndStreamsItsSha256) {
  server_.Serve("/abc", "abc");
  auto got = Get(server_.Url("/abc"), 3);  // exactly at the limit is fine
  ASSERT_TRUE(got.ok()) << got.error().details;
  EXPECT_EQ(got.value().bytes, 3);
  // The expected value is the lower-case hex digest of the three body bytes, computed while they
  // streamed into the file.
  EXPECT_EQ(got.value().sha256_hex,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ReadDest(), "abc");
}

// Every case runs with 2 retries, and Hits of 1 proves the server saw a single request, so none of
// these failures counted as transient. The file: case has no path because it never reaches the
// server.
TEST_F(DownloadTest, FailuresThatAreNotRetried) {
  server_.Serve("/big", std::string(1000, 'x'));
  server_.Serve("/missing", "nope", 404);
  server_.Redirect("/to-file", "file:///etc/hostname");
  struct Case {
    std::string path;
    std::string url;
    std::string code;
    std::string details_part;
  };
  // An empty details_part matches any text, since find of an empty string returns 0.
  const std::vector<Case> cases = {
      {"/big", server_.Url("/big"), "file_too_large", ""},
      {"/missing", server_.Url("/missing"), "http_download_failed", "non 2xx status code: 404"},
      {"/to-file", server_.Url("/to-file"), "http_download_failed", ""},
      {"", "file:///etc/hostname", "http_download_failed", "unsupported URL scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = Get(c.url, 999, /*retries=*/2);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_NE(got.error().details.find(c.details_part), std::string::npos) << got.error().details;
    if (!c.path.empty()) {
      EXPECT_EQ(server_.Hits(c.path), 1);
    }
    // The file never holds the full 1000-byte body; the cap cut it off.
    EXPECT_LT(ReadDest().size(), 1000u);
  }
}

TEST_F(DownloadTest, TransportFailureIsRetriedThenReported) {
  // A port that was free a moment ago: connections are refused.
  int port = 0;
  {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    close(fd);
  }
  // The query carries a marker, so the check below shows that the error text went through
  // UrlForLog. With 2 retries there are three attempts, with waits of 100 and 200 ms between them.
  auto got = Get("http://127.0.0.1:" + std::to_string(port) + "/x?sig=secret", 100, 2);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, "http_download_failed");
  // transient stays set on the error that is finally returned, and it is the flag the loop retried
  // on.
  EXPECT_TRUE(got.error().transient);
  EXPECT_EQ(got.error().details.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace sv
