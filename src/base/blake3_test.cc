// Keyed BLAKE3 against b3sum, an independent implementation run as a child process.
#include "base/blake3.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace sv {
namespace {

// Runs argv with `in` on stdin and returns its stdout (empty on failure).
std::string RunChild(const std::vector<std::string>& argv, const std::string& in) {
  // The child reads its stdin from to_child[0] and writes its stdout to from_child[1]. O_CLOEXEC
  // closes the original descriptors at exec, and dup2 clears that flag on 0 and 1, so only those
  // two reach the child program.
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // This is reached only when execvp fails. Exit status 127 makes the parent return an empty
    // string.
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  (void)!write(to_child[1], in.data(), in.size());
  // Closing the write end gives the child end-of-file on stdin, so it can finish and close its
  // stdout.
  close(to_child[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(from_child[0], buf, sizeof(buf))) > 0) out.append(buf, n);
  close(from_child[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // An abnormal or non-zero exit gives an empty string, which callers read as the oracle not
  // having run.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

// Lower-case hex, two digits per byte, high nibble first: byte 0x3a becomes "3a".
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

class Blake3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sv_blake3_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (int i = 0; i < 32; ++i) key_[i] = static_cast<uint8_t>(0x41 + i * 7);
  }
  void TearDown() override {
    std::remove((dir_ + "/in").c_str());
    rmdir(dir_.c_str());
  }
  std::string Oracle(const std::vector<uint8_t>& data) {
    std::string path = dir_ + "/in";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return "";
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    // The key goes to b3sum on stdin as 32 raw bytes and the data goes through the file. With
    // --no-names the hash leads the output line.
    std::string out = RunChild({"b3sum", "--keyed", "--no-names", path},
                               std::string(reinterpret_cast<char*>(key_.data()), key_.size()));
    // The first 64 characters are the 32-byte tag in hex. A failed run gives a shorter string,
    // which the length assertion catches.
    return out.substr(0, 64);
  }
  std::string dir_;
  std::array<uint8_t, 32> key_;
};

TEST_F(Blake3Test, MatchesB3sumOnTheStandardLengths) {
  // The lengths sit on and just past multiples of 1024, the BLAKE3 chunk size, so single-chunk,
  // multi-chunk and tree-merge paths are all crossed; 0 covers the empty input.
  const size_t lengths[] = {0,    1,    1023, 1024, 1025, 2048, 2049, 3072, 3073,  4096,  4097,
                            5120, 5121, 6144, 6145, 7168, 7169, 8192, 8193, 16384, 31744, 102400};
  Blake3Keyed reused(key_);
  for (size_t len : lengths) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> data(len);
    // Taking i modulo the prime 251 keeps the byte pattern from lining up with 64-byte block or
    // chunk boundaries.
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i % 251);
    std::string want = Oracle(data);
    ASSERT_EQ(want.size(), 64u) << "b3sum did not run";
    EXPECT_EQ(Hex(Blake3Keyed::Mac(key_, data)), want);
    // Reused object, fed in uneven pieces: same tag.
    reused.Reset();
    size_t off = 0, step = 1;
    while (off < len) {
      // Piece sizes run 1, 4, 13, 40 and so on, clipped to what is left, so Update calls split the
      // input both inside and across blocks and chunks.
      size_t take = std::min(step, len - off);
      reused.Update(std::span<const uint8_t>(data.data() + off, take));
      off += take;
      step = step * 3 + 1;
    }
    EXPECT_EQ(Hex(reused.Finalize()), want);
  }
}

TEST_F(Blake3Test, KeyChangesTheTag) {
  std::vector<uint8_t> data = {1, 2, 3};
  auto a = Blake3Keyed::Mac(key_, data);
  // Flipping one bit of the last key byte must change the tag, and the new tag must still match
  // b3sum.
  key_[31] ^= 1;
  EXPECT_NE(Blake3Keyed::Mac(key_, data), a);
  EXPECT_EQ(Hex(Blake3Keyed::Mac(key_, data)), Oracle(data));
}

}  // namespace
}  // namespace sv
