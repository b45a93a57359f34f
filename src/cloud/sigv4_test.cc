/*
 * Checks the signer against a Python oracle script run from the source tree. Presigned URLs must
 * equal its output exactly, and header signatures must equal its authorization value, with and
 * without a session token. Smaller tests pin URI escaping and the date format.
 */
#include "cloud/sigv4.h"

#include <gtest/gtest.h>

#include "cloud/test_support.h"

namespace sv {
namespace {

using sv::testing::RunProcess;
using sv::testing::SourceDir;
using sv::testing::TrimNewline;

// Prepends the interpreter and script path. A non-zero exit fails the test and shows the script's
// output, and the trailing newline of stdout is dropped before comparing.
std::string Oracle(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", SourceDir() + "/tests/swift/sigv4_oracle.py"});
  auto res = RunProcess(args);
  EXPECT_EQ(res.exit_code, 0) << res.out;
  return TrimNewline(res.out);
}

WallTime At(int64_t epoch) { return WallTime(std::chrono::seconds(epoch)); }

TEST(UriEncodeTest, KeepsOnlyUnreservedCharacters) {
  // '/' survives only with keep_slash; space, '+', '=' and '%' are escaped, and each byte of a
  // multi-byte character gets its own triple.
  EXPECT_EQ(UriEncode("a-Z_0.~/ +=%\xc3\xa9", true), "a-Z_0.~/%20%2B%3D%25%C3%A9");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
}

TEST(SigV4Test, AmzDateIsUtc) { EXPECT_EQ(AmzDate(At(1767323045)), "20260102T030405Z"); }

// Presigned PUT URLs must match botocore's byte for byte: the extension and uploaders
// hand them to stores that recompute the signature.
TEST(SigV4Test, PresignedPutMatchesBotocore) {
  // The keys mix escaped characters with '?', '&' and '#', which stay in the encoded path rather
  // than starting a query. The third case adds a token with '+' and '=' and uses the 7-day upper
  // bound of expires.
  struct Case {
    std::string endpoint_host, bucket, key, token;
    int64_t epoch;
    int expires;
  } cases[] = {
      {"127.0.0.1:8080", "b", "a b/c~d+e=f.sz", "", 1767323045, 900},
      {"127.0.0.1:8080", "bucket-1", "heartbeat/ent/agent/5f0c-11/1767323045123-ABCDEFGH", "",
       1700000000, 3600},
      {"s3.example.test", "bkt", "debug/\xc3\xa9t\xc3\xa9/x?y&z#w", "session/token+=", 1800000000,
       604800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    RequestToSign req{.method = "PUT",
                      .scheme = "http",
                      .host = c.endpoint_host,
                      .path = "/" + c.bucket + "/" + c.key,
                      .query = {},
                      .headers = {{"x-amz-acl", "private"}},
                      .payload_sha256_hex = ""};
    const SigV4Credentials creds{"test:tester", "testing", c.token};
    auto got = PresignRequest(req, creds, {"us-east-1", "s3"}, At(c.epoch),
                              std::chrono::seconds(c.expires));
    EXPECT_EQ(got.url, Oracle({"presign", "http://" + c.endpoint_host, "us-east-1", "test:tester",
                               "testing", c.token.empty() ? "-" : c.token, std::to_string(c.epoch),
                               std::to_string(c.expires), c.bucket, c.key}));
    EXPECT_EQ(got.method, "PUT");
    // host sorts before x-amz-acl, so the acl header is the second signed header.
    ASSERT_EQ(got.signed_headers.size(), 2u);
    EXPECT_EQ(got.signed_headers[1], (std::pair<std::string, std::string>{"x-amz-acl", "private"}));
  }
}

TEST(SigV4Test, HeaderSignatureMatchesBotocore) {
  const std::string body = "{\"a\":1}\n";
  // The metadata value's extra spaces test that canonical values are trimmed and collapsed, while
  // the oracle receives the raw value.
  RequestToSign req{.method = "PUT",
                    .scheme = "http",
                    .host = "127.0.0.1:8080",
                    .path = "/b/heartbeat/a b",
                    .query = {},
                    .headers = {{"x-amz-acl", "private"},
                                {"Content-Type", "application/octet-stream"},
                                {"x-amz-meta-agent-token", "  tok   en "}},
                    .payload_sha256_hex = Sha256Hex(body)};
  // The same request is signed without and with a session token; the oracle is given "-" when
  // there is none.
  for (std::string token : {"", "sess"}) {
    SCOPED_TRACE(token);
    auto got =
        SignRequest(req, {"test:tester", "testing", token}, {"us-east-1", "s3"}, At(1767323045));
    // Only the space is escaped, and the separators between bucket and key segments stay as '/'.
    EXPECT_EQ(got.url, "http://127.0.0.1:8080/b/heartbeat/a%20b");
    std::string auth;
    for (const auto& [k, v] : got.headers)
      if (k == "authorization") auth = v;
    EXPECT_EQ(auth, Oracle({"sign", got.url, "us-east-1", "test:tester", "testing",
                            token.empty() ? "-" : token, "1767323045", body, "x-amz-acl", "private",
                            "Content-Type", "application/octet-stream", "x-amz-meta-agent-token",
                            "  tok   en "}));
  }
}

TEST(SigV4Test, Sha256KnownVector) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace sv
