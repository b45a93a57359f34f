/*
 * Runs the libcurl source against a local HTTP server: a large list is streamed, verified and read
 * both directly and through a redirect, and each failure must report its cause as a message
 * prefix.
 */
#include "firewall/address_list.h"

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "cloud/sigv4.h"
#include "firewall/firewall_error.h"
#include "testing/local_http_server.h"

namespace sv::firewall {
namespace {

class AddressListDownloadTest : public ::testing::Test {
 protected:
  sv::testing::TestHttpServer server_;
  CurlAddressListSource source_;
  Context ctx_;
};

TEST_F(AddressListDownloadTest, AListIsStreamedVerifiedAndRead) {
  std::string body = "# bad actors\n203.0.113.7\n\n  198.51.100.0/24  \r\n203.0.113.7\n10.9.9.9";
  for (int i = 0; i < 20000; ++i)
    body += "\n10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  server_.Serve("/list", body);
  server_.Redirect("/moved", server_.Url("/list"));
  for (const char* path : {"/list", "/moved"}) {
    SCOPED_TRACE(path);
    Result<std::vector<std::string>> got = FetchDirectiveIPList(
        ctx_, source_, "bad", server_.Url(path) + "?sig=secret", Sha256Hex(body), false);
    ASSERT_TRUE(got.ok()) << ErrorMessage(got.error());
    // Three distinct head entries plus 20000 generated lines give 20003.
    ASSERT_EQ(got.value().size(), 20003u);
    EXPECT_EQ(got.value()[0], "203.0.113.7");
    EXPECT_EQ(got.value()[1], "198.51.100.0/24");
    EXPECT_EQ(got.value()[2], "10.9.9.9");
  }
  // The expected hash is compared without regard to case.
  std::string upper = Sha256Hex(body);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(FetchDirectiveIPList(ctx_, source_, "bad", server_.Url("/list"), upper, false).ok());
}

TEST_F(AddressListDownloadTest, FailuresAreReportedWithTheirCause) {
  server_.Serve("/missing", "gone", 404);
  server_.Redirect("/to-file", "file:///etc/passwd");
  // The sha256 check comes before the download: the last case has a URL that would give 404, yet
  // it fails on the empty hash.
  struct Case {
    std::string url;
    std::string sha;
    std::string want;  // a prefix of the message
  } cases[] = {
      {server_.Url("/missing"), "ab", "download: unexpected status code 404"},
      {server_.Url("/to-file"), "ab", "download: "},
      {"file:///etc/passwd", "ab", "download: unsupported URL scheme: file:///etc/passwd"},
      {"", "ab", "source_url is required for directive k"},
      {server_.Url("/missing"), "", "sha256 is required for directive k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The key's blanks are trimmed, so the messages name directive "k".
    Result<std::vector<std::string>> got =
        FetchDirectiveIPList(ctx_, source_, " k ", c.url, c.sha, false);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(ErrorMessage(got.error()).substr(0, c.want.size()), c.want);
    EXPECT_EQ(ErrorMessage(got.error()).find("passwd:"), std::string::npos);
  }
  // The redirect to a file URL is requested once and is not retried.
  EXPECT_EQ(server_.Hits("/to-file"), 1);
}

}  // namespace
}  // namespace sv::firewall
