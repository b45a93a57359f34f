/*
 * Checks the framing against an independent decoder: a Python script, run as a child process,
 * decodes what AppendSnappyFramed writes and lists its chunks, and the tests compare that with the
 * input, the chunk rules and DecodeSnappyFramed. A second test shows SnappyFrameWriter gives
 * byte-identical output whatever the piece size, and a third feeds damaged streams to both
 * decoders and expects them to agree.
 */
#include "base/snappy_framing.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/crc32c.h"
#include "gtest/gtest.h"

namespace sv {
namespace {

struct ChildResult {
  int exit_code = -1;
  std::string out;
};

// Runs argv with `input` on standard input; collects standard output.
ChildResult RunChild(const std::vector<std::string>& argv, const std::string& input) {
  // The pipes are close-on-exec; dup2 makes flag-free copies on 0 and 1 in the child, so execv
  // keeps only standard input and output open.
  int in_pipe[2], out_pipe[2];
  EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the parent's exit handlers, and 127 fails the
    // exit-code checks.
    _exit(127);
  }
  // The parent drops the child's ends so end-of-file reaches both sides: the child's reads end
  // when in_pipe[1] closes, ours when the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  // The decoder reads all input before writing, so writing first cannot dead-lock.
  size_t off = 0;
  while (off < input.size()) {
    const ssize_t n = write(in_pipe[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(in_pipe[1]);
  ChildResult r;
  char buf[65536];
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports -1, which no case expects.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string DecoderPath() {
  const char* src = std::getenv("SV_SOURCE_DIR");
  // Without SV_SOURCE_DIR the script path is relative to the working directory.
  return std::string(src ? src : ".") + "/tests/tools/snappy_frame_decode.py";
}

// Debian's python sees Debian's python3-snappy and python3-crc32c.
ChildResult OracleDecode(const std::string& framed, bool chunks = false) {
  std::vector<std::string> argv = {"/usr/bin/python3", DecoderPath()};
  // With --chunks the script prints an identifier line and one line per chunk instead of the data.
  if (chunks) argv.push_back("--chunks");
  return RunChild(argv, framed);
}

std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Text(size_t n) {
  std::string s;
  while (s.size() < n) s += "{\"path\":\"/var/www/site/index.php\",\"size\":1234},";
  s.resize(n);
  return s;
}

struct Case {
  std::string name;
  std::string data;
  std::string want_chunks;  // the oracle's chunk listing after the identifier line
};

std::vector<Case> Cases() {
  const std::string random_100k = RandomBytes(100000, 1);
  // Listing lines are type, chunk length and data length; an empty want_chunks skips the exact
  // check. For 100000 random bytes the first block is stored whole (65536 + 4 CRC bytes = 65540)
  // and the second holds 34464 bytes, length 34468.
  return {
      {"empty", "", ""},
      {"one byte", "x", "01 5 1\n"},  // too small to gain anything: stored
      {"text", Text(1000), ""},
      {"exactly one block", Text(65536), ""},
      {"text over two blocks", Text(65536 + 7), ""},
      {"incompressible over two blocks", random_100k,
       "01 65540 65536\n01 " + std::to_string(100000 - 65536 + 4) + " " +
           std::to_string(100000 - 65536) + "\n"},
      {"mixed", Text(70000) + RandomBytes(70000, 2) + Text(10), ""},
  };
}

TEST(SnappyFramingTest, IndependentDecoderReadsWhatWeWrite) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::string framed = "prefix kept:";
    AppendSnappyFramed(c.data, &framed);
    // The prefix shows AppendSnappyFramed appends rather than overwrites; it is cut off before
    // decoding.
    ASSERT_EQ(framed.substr(0, 12), "prefix kept:");
    framed.erase(0, 12);
    EXPECT_EQ(framed.substr(0, kSnappyStreamIdentifier.size()), kSnappyStreamIdentifier);

    const ChildResult decoded = OracleDecode(framed);
    ASSERT_EQ(decoded.exit_code, 0);
    EXPECT_TRUE(decoded.out == c.data) << "decoded size " << decoded.out.size();

    const ChildResult listing = OracleDecode(framed, /*chunks=*/true);
    ASSERT_EQ(listing.exit_code, 0);
    // The identifier chunk lists as type ff, length 6, no data: seven characters.
    ASSERT_EQ(listing.out.substr(0, 7), "ff 6 0\n");
    const std::string chunks = listing.out.substr(7);
    // Every data chunk holds at most 64 KiB and the blocks cover the input in order.
    size_t total = 0, count = 0;
    std::istringstream lines(chunks);
    std::string type;
    size_t clen, dlen;
    while (lines >> type >> clen >> dlen) {
      EXPECT_TRUE(type == "00" || type == "01") << type;
      EXPECT_LE(dlen, kSnappyMaxBlockSize);
      if (type == "00") {  // compressed only when it pays
        // Mirrors the writer's rule: the payload without its 4 CRC bytes must be under seven
        // eighths of the data.
        EXPECT_LT(clen - 4, dlen - dlen / 8);
      }
      total += dlen;
      ++count;
    }
    EXPECT_EQ(total, c.data.size());
    // One chunk per started 64 KiB block: 65543 bytes give 2, empty input gives 0.
    EXPECT_EQ(count, (c.data.size() + kSnappyMaxBlockSize - 1) / kSnappyMaxBlockSize);
    if (!c.want_chunks.empty()) {
      EXPECT_EQ(chunks, c.want_chunks);
    }

    auto ours = DecodeSnappyFramed(framed);
    ASSERT_TRUE(ours.ok()) << ours.error().details;
    EXPECT_TRUE(ours.value() == c.data);
  }
}

TEST(SnappyFramingTest, StreamingWriterGivesTheSameBytesWhateverThePieces) {
  const std::string data = Text(150000) + RandomBytes(20000, 3);
  std::string whole;
  AppendSnappyFramed(data, &whole);
  // Pieces of 1, 1000 and 65535 only ever fill the buffer; 65536 and 200000 take the unbuffered
  // path.
  for (size_t piece : {1u, 1000u, 65535u, 65536u, 200000u}) {
    SCOPED_TRACE(piece);
    std::string out;
    SnappyFrameWriter w(&out);
    for (size_t off = 0; off < data.size(); off += piece)
      w.Write(std::string_view(data).substr(off, piece));
    w.Close();
    // A second Close must add nothing.
    w.Close();
    EXPECT_TRUE(out == whole);
  }
  std::string empty;
  SnappyFrameWriter(&empty).Close();
  // A writer given no data still emits the identifier.
  EXPECT_EQ(empty, kSnappyStreamIdentifier);
}

TEST(SnappyFramingTest, ReaderRejectsDamagedStreams) {
  std::string good;
  AppendSnappyFramed(Text(3000), &good);
  std::string bad_crc = good;
  // Flips a bit in the first chunk's CRC, which follows the identifier and the 4-byte type and
  // length.
  bad_crc[kSnappyStreamIdentifier.size() + 4] ^= 1;
  std::string bad_body = good;
  // Damages the last chunk's body, caught by decompression or by the checksum.
  bad_body[bad_body.size() - 3] ^= 0x55;
  // Type 0x02 with length 0 is reserved, not skippable.
  std::string reserved = good + std::string("\x02\x00\x00\x00", 4);
  // A skippable 0x80 chunk with two bytes, then an empty 0xfe padding chunk, must decode like the
  // good stream.
  std::string skippable = good + std::string("\x80\x02\x00\x00zz\xfe\x00\x00\x00", 10);
  struct Case {
    std::string name;
    std::string framed;
    bool ok;
  };
  // "truncated header" appends two bytes, too few for a 4-byte header; "truncated" cuts one byte
  // from the last chunk.
  const std::vector<Case> cases = {
      {"good", good, true},
      {"skippable and padding", skippable, true},
      {"no identifier", good.substr(kSnappyStreamIdentifier.size()), false},
      {"truncated", good.substr(0, good.size() - 1), false},
      {"truncated header", good + std::string("\x00\x01", 2), false},
      {"checksum", bad_crc, false},
      {"body", bad_body, false},
      {"reserved type", reserved, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeSnappyFramed(c.framed);
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      EXPECT_EQ(r.value(), Text(3000));
    } else {
      EXPECT_EQ(r.error().code, "snappy_decode_error");
    }
    // The oracle agrees on which streams are good.
    EXPECT_EQ(OracleDecode(c.framed).exit_code == 0, c.ok);
  }
}

}  // namespace
}  // namespace sv
