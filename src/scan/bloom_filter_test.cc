/*
 * Checks BloomFilter against an independent Python generator and the MurmurHash library: a golden
 * filter file, filters built by both sides at several sizes, malformed files, padding bits past m,
 * 64-byte key hashing and FastModulo. Keys are SHA-256 hex digests, and blobs are assembled with
 * Be64 in the big-endian layout Parse reads.
 */
#include "scan/bloom_filter.h"

#include <gtest/gtest.h>
#include <murmurhash.h>
#include <openssl/sha.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace sv {
namespace {

// Test data and the generator script are found under SV_SOURCE_DIR, or relative to the working
// directory when it is unset.
std::string SourceDir() {
  const char* dir = std::getenv("SV_SOURCE_DIR");
  return dir ? dir : ".";
}

// Reads raw bytes; a file that cannot be opened yields an empty string, which Parse rejects as
// shorter than its header.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lowercase hex, high nibble first: the 32 digest bytes become 64 characters, so every key built
// here takes the 64-byte path of KeyHashes.
std::string Sha256Hex(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Most significant byte first, as Parse reads it; Be64(128) is seven zero bytes and then 0x80.
std::string Be64(uint64_t v) {
  std::string out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// Runs the independent python generator with `args`, feeding `input`; returns its stdout.
std::string RunGenerator(const std::vector<std::string>& args, const std::string& input) {
  // mkstemp rewrites XXXXXX in place, so these arrays must be writable, and afterwards they hold
  // the paths to read and unlink.
  char in_path[] = "/tmp/bloom_gen_in_XXXXXX";
  char out_path[] = "/tmp/bloom_gen_out_XXXXXX";
  const int in_fd = mkstemp(in_path);
  const int out_fd = mkstemp(out_path);
  EXPECT_GE(in_fd, 0);
  EXPECT_GE(out_fd, 0);
  EXPECT_EQ(write(in_fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // The child shares this file offset after dup2, so without the rewind the script would read
  // end-of-file at once.
  lseek(in_fd, 0, SEEK_SET);
  const std::string script = SourceDir() + "/tests/tools/bloom_gen.py";
  const pid_t pid = fork();
  // The child takes the temporary files as stdin and stdout; a failed execvp exits with 127, which
  // fails the status check below.
  if (pid == 0) {
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(script.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp("python3", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "bloom_gen.py failed";
  const std::string out = ReadFile(out_path);
  close(in_fd);
  close(out_fd);
  unlink(in_path);
  unlink(out_path);
  return out;
}

TEST(BloomFilterTest, GeneratorPassesStandardMurmurVectors) {
  EXPECT_EQ(RunGenerator({"selftest"}, ""), "ok\n");
}

// The checked-in golden file was written by the independent generator; its probe list holds
// the generator's own answers for members and non-members.
TEST(BloomFilterTest, GoldenFileAnswersLikeTheGenerator) {
  // The golden file holds m 3001 and k 5; Serialize must reproduce it byte for byte, so it carries
  // no bytes after its words.
  const std::string blob = ReadFile(SourceDir() + "/tests/data/known_filter_golden.bin");
  auto parsed = BloomFilter::Parse(blob);
  ASSERT_TRUE(parsed.ok()) << parsed.error().details;
  const auto& filter = *parsed.value();
  EXPECT_EQ(filter.m(), 3001u);
  EXPECT_EQ(filter.k(), 5u);
  std::ifstream probes(SourceDir() + "/tests/data/known_filter_golden_probes.txt");
  std::string key;
  int want = 0;
  int members = 0;
  int checked = 0;
  while (probes >> key >> want) {
    SCOPED_TRACE(key);
    EXPECT_EQ(filter.Test(key), want == 1);
    members += want;
    ++checked;
  }
  EXPECT_EQ(checked, 450);
  EXPECT_EQ(members, 150);
  // Re-serialised bytes and a filter built here from the same keys equal the file exactly.
  EXPECT_EQ(filter.Serialize(), blob);
  BloomFilter built(3001, 5);
  // Adding the 150 member digests to an empty filter must yield the same bits the generator wrote.
  for (int i = 0; i < 150; ++i) built.Add(Sha256Hex("member-" + std::to_string(i)));
  EXPECT_EQ(built.Serialize(), blob);
}

// Sizes at, below and above word boundaries, several k: both sides build and query.
TEST(BloomFilterTest, MatchesGeneratorAcrossSizes) {
  // 65 bits leaves one valid bit and 63 padding bits in the second word; k 13 exceeds the eight
  // positions Test prefetches, so its sequential tail loop also runs.
  const std::vector<std::pair<uint64_t, uint64_t>> shapes = {{1, 1}, {64, 2}, {65, 7}, {77777, 13}};
  std::string members;
  std::string probes;
  for (int i = 0; i < 60; ++i) members += Sha256Hex("in" + std::to_string(i)) + "\n";
  for (int i = 0; i < 200; ++i) probes += Sha256Hex("probe" + std::to_string(i)) + "\n";
  for (const auto& [m, k] : shapes) {
    SCOPED_TRACE("m=" + std::to_string(m) + " k=" + std::to_string(k));
    char path[] = "/tmp/bloom_shape_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // stdin carries the 60 members, a blank line and the 200 probes; the generator writes its
    // filter to path and prints one key and answer per line, 260 in all.
    const std::string answers = RunGenerator({"buildq", std::to_string(m), std::to_string(k), path},
                                             members + "\n" + probes);
    const std::string blob = ReadFile(path);
    unlink(path);
    auto parsed = BloomFilter::Parse(blob);
    ASSERT_TRUE(parsed.ok()) << parsed.error().details;
    BloomFilter built(m, k);
    std::istringstream in(members);
    for (std::string key; in >> key;) built.Add(key);
    EXPECT_EQ(built.Serialize(), blob);
    std::istringstream lines(answers);
    std::string key;
    int want = 0;
    int answered = 0;
    while (lines >> key >> want) {
      EXPECT_EQ(parsed.value()->Test(key), want == 1) << key;
      ++answered;
    }
    EXPECT_EQ(answered, 260);
  }
}

TEST(BloomFilterTest, InvalidFilesAreRejected) {
  // m = length = 128 needs two words, here all ones; bytes after the words are ignored, so the
  // trailing variant parses too.
  const std::string good = Be64(128) + Be64(3) + Be64(128) + std::string(16, '\xff');
  ASSERT_TRUE(BloomFilter::Parse(good).ok());
  ASSERT_TRUE(BloomFilter::Parse(good + "trailing").ok());
  // Sizes are checked before anything is allocated: 'claims a huge set' needs WordsFor(2^64 - 1) =
  // 2^58 words but has only 8 after the header, and 'truncated words' has 15 bytes, one whole word
  // of the two it needs.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"short header", good.substr(0, 23)},
      {"m zero", Be64(0) + Be64(3) + Be64(0)},
      {"k zero", Be64(128) + Be64(0) + Be64(128) + std::string(16, '\0')},
      {"length differs from m", Be64(128) + Be64(3) + Be64(64) + std::string(16, '\0')},
      {"truncated words", good.substr(0, good.size() - 1)},
      {"header only", good.substr(0, 24)},
      {"claims a huge set", Be64(~uint64_t{0}) + Be64(3) + Be64(~uint64_t{0}) + std::string(64, 0)},
      {"claims 2^63 bits", Be64(uint64_t{1} << 63) + Be64(1) + Be64(uint64_t{1} << 63)},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    auto parsed = BloomFilter::Parse(data);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().code, "bloom_filter_invalid");
  }
}

TEST(BloomFilterTest, AllBitsSetHoldsEverythingAndEmptyHoldsNothing) {
  // m 100 needs WordsFor(100) = 2 words; with all ones every one of a key's 4 positions is set,
  // and with all zeros the first position already fails.
  const std::string full = Be64(100) + Be64(4) + Be64(100) + std::string(16, '\xff');
  const std::string empty = Be64(100) + Be64(4) + Be64(100) + std::string(16, '\0');
  auto f = BloomFilter::Parse(full);
  auto e = BloomFilter::Parse(empty);
  ASSERT_TRUE(f.ok() && e.ok());
  for (int i = 0; i < 50; ++i) {
    const std::string key = Sha256Hex(std::to_string(i));
    EXPECT_TRUE(f.value()->Test(key));
    EXPECT_FALSE(e.value()->Test(key));
  }
  // Bits 100..127 of the last word are outside the set and never looked at.
  const std::string padded = Be64(100) + Be64(4) + Be64(100) + std::string(8, '\0') +
                             std::string("\xff\xff\xff\xf0\0\0\0\0", 8);
  auto p = BloomFilter::Parse(padded);
  ASSERT_TRUE(p.ok());
  // Positions are reduced modulo 100, so the set padding bits can never make one of these keys
  // present.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(p.value()->Test(Sha256Hex(std::to_string(i))));
}

// The specialised hashing of 64-byte keys agrees with the library on both hashes, for random
// hex digests and random bytes; other lengths (around the block size and the specialised one)
// agree too.
TEST(BloomFilterTest, KeyHashesMatchTheLibrary) {
  std::mt19937_64 rng(7);
  auto library = [](const std::string& key) {
    std::array<uint64_t, 4> h{};
    lmmh_x64_128(key.data(), static_cast<unsigned int>(key.size()), 0, h.data());
    const std::string extended = key + '\x01';
    lmmh_x64_128(extended.data(), static_cast<unsigned int>(extended.size()), 0, h.data() + 2);
    return h;
  };
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 20000; ++i) {
    std::string key(64, '\0');
    // Odd iterations draw hex characters, like real digests; even ones draw arbitrary bytes, zeros
    // included.
    for (char& c : key) c = i % 2 ? kHex[rng() & 15] : static_cast<char>(rng());
    ASSERT_EQ(BloomFilter::KeyHashes(key), library(key)) << i;
  }
  // Lengths straddle the 16-byte blocks, the specialised 64 and the 256-byte stack buffer: 255
  // plus its appended 1 still fits there, while 256 and 300 go through the heap string.
  for (size_t len : {0, 1, 15, 16, 17, 31, 32, 47, 48, 63, 65, 79, 80, 255, 256, 300}) {
    std::string key(len, '\0');
    for (char& c : key) c = static_cast<char>(rng());
    EXPECT_EQ(BloomFilter::KeyHashes(key), library(key)) << len;
  }
}

// x mod d without a division equals the division's remainder, at the edges and at random.
TEST(BloomFilterTest, FastModuloIsExact) {
  std::mt19937_64 rng(11);
  const uint64_t max = ~uint64_t{0};
  std::vector<uint64_t> divisors = {1,
                                    2,
                                    3,
                                    7,
                                    63,
                                    64,
                                    65,
                                    3001,
                                    9585059,
                                    uint64_t{1} << 32,
                                    (uint64_t{1} << 32) + 1,
                                    uint64_t{1} << 63,
                                    (uint64_t{1} << 63) + 1,
                                    max - 1,
                                    max};
  // Random bit widths; OR-ing in 1 keeps each divisor nonzero, as FastModulo requires.
  for (int i = 0; i < 200; ++i) divisors.push_back(rng() >> (rng() % 64) | 1);
  for (uint64_t d : divisors) {
    SCOPED_TRACE(d);
    const FastModulo mod(d);
    // Some inputs wrap: for d = max, d + 1 is 0 and 2 * d is max - 1, and both are still compared
    // with the % remainder.
    for (uint64_t x : {uint64_t{0}, uint64_t{1}, d - 1, d, d + 1, 2 * d, max - 1, max}) {
      ASSERT_EQ(mod(x), x % d) << x;
    }
    for (int j = 0; j < 2000; ++j) {
      const uint64_t x = rng();
      ASSERT_EQ(mod(x), x % d) << x;
    }
  }
}

}  // namespace
}  // namespace sv
