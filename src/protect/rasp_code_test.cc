/*
 * Drives LoadRInitEval with a fake downloader that writes a fixed body into the descriptor it is
 * given and reports that body's true SHA-256, so each case controls only the bytes and the
 * expected digest. The table covers a good body, a wrong digest, a body that is not base64, and
 * base64 of text without PHP tags. After every case the test checks that the tmp folder holds no
 * file.
 */
#include "protect/rasp_code.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include "base/base64.h"
#include "protect/on_disk_test_support.h"

namespace sv::protect {
namespace {

// Lowercase hex of the SHA-256, high nibble first, two characters per digest byte: a byte 0xa5
// becomes "a5", 64 characters in all.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Writes a set body and reports its real digest, as the real downloader does.
class BodyDownloader final : public FileDownloader {
 public:
  Result<DownloadOutcome> Fetch(const Context&, const std::string&, int fd,
                                int64_t limit) override {
    last_limit = limit;
    // The whole body must go out in one write call, or the case fails rather than leaving a
    // truncated file for the loader to judge.
    EXPECT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    return DownloadOutcome{static_cast<int64_t>(body.size()), Sha256Hex(body)};
  }
  std::string body;
  int64_t last_limit = 0;
};

TEST(RaspCodeTest, AcceptsOnlyBase64OfAPhpFileWithTheRightDigest) {
  testing::ScratchDir base;
  // The spaces and newline around the encoding check that the loader trims them, since the
  // expected value is the bare encoding.
  const std::string good = "  " + Base64Encode("\n<?php echo 1; ?>\n") + "\n";
  struct Case {
    const char* name;
    std::string body;
    std::string sha;  // empty: the body's
    std::string want_error;
  } cases[] = {
      {"good", good, "", ""},
      {"digest", good, std::string(64, '0'),
       "sha of downloaded file (" + Sha256Hex(good) + ") doesn't match settings (" +
           std::string(64, '0') + ")"},
      {"not base64", "<?php echo 1; ?>", "", "*"},
      {"not php", Base64Encode("echo 1;"), "",
       "RInitEval does not begin with '<?php' or end with '?>'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyDownloader d;
    d.body = c.body;
    auto got = LoadRInitEval(Context(), RealFileSystem(), d, base.path(), "https://x.invalid/c",
                             c.sha.empty() ? Sha256Hex(c.body) : c.sha, 0);
    // A max_size of 0 must reach the downloader as the default limit.
    EXPECT_EQ(d.last_limit, kDefaultRaspCodeMaxBytes);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().details;
      EXPECT_EQ(got.value(), Base64Encode("\n<?php echo 1; ?>\n"));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code, "rasp_code_invalid");
      if (c.want_error != "*") {
        EXPECT_EQ(got.error().details, c.want_error);
      }
    }
    // The downloaded file never stays.
    auto dir = RealFileSystem().OpenAt(AT_FDCWD, base.path() + "/tmp", O_RDONLY | O_DIRECTORY, 0);
    ASSERT_TRUE(dir.ok());
    EXPECT_TRUE(RealFileSystem().ReadDirectory(dir.value().get(), 10).value().empty());
  }
}

}  // namespace
}  // namespace sv::protect
