/*
 * Checks EncodeMessageBody and its *Into form against expected plain text and, for framed bodies,
 * against an independent decoder script run as a child process. The cases cover a small body,
 * invalid UTF-8 repaired run by run, and a body large enough to need several framing chunks; a
 * last test makes sure reused buffers keep nothing of an earlier framed message.
 */
#include "cloud/message_encoding.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/snappy_framing.h"
#include "gtest/gtest.h"

namespace sv {
namespace {

// Decodes a framed body with the independent decoder in tests/tools.
std::string OracleDecode(const std::string& framed, int* exit_code) {
  // The script is found under SV_SOURCE_DIR, or else relative to the working directory.
  const char* src = std::getenv("SV_SOURCE_DIR");
  const std::string tool = std::string(src ? src : ".") + "/tests/tools/snappy_frame_decode.py";
  int in_pipe[2], out_pipe[2];
  EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // The pipe ends become the child's stdin and stdout; O_CLOEXEC closes the original descriptors
    // at exec, and 127 is the exit code when python3 cannot be started.
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    execl("/usr/bin/python3", "python3", tool.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  size_t off = 0;
  while (off < framed.size()) {
    const ssize_t n = write(in_pipe[1], framed.data() + off, framed.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Closing the write end signals end of input; the read loop then runs until the child closes its
  // output.
  close(in_pipe[1]);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string BigMessage() {
  JsonWriter w;
  w.BeginObject();
  w.Key("items");
  w.BeginArray();
  // Three thousand items make a body well over 100 KB, more than one framing chunk may hold, so
  // the framed output needs several chunks.
  for (int i = 0; i < 3000; ++i) {
    w.BeginObject();
    w.Member("path", "/home/u" + std::to_string(i) + "/public_html/<index>.php");
    w.Member("size", i * 1000);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.Newline();
  return w.Take();
}

TEST(MessageEncodingTest, PlainAndFramedBodies) {
  // A raw member copied as received may carry invalid bytes: each run becomes one U+FFFD.
  const std::string bad =
      "{\"trace\":{\"id\":\"a\xff\xfe"
      "b\"},\"x\":\"\xe2\x82\"}\n";
  const std::string repaired =
      "{\"trace\":{\"id\":\"a\xef\xbf\xbd"
      "b\"},\"x\":\"\xef\xbf\xbd\"}\n";
  struct Case {
    std::string name;
    std::string json;
    std::string want_plain;
  };
  const std::vector<Case> cases = {
      {"small", "{\"a\":1}\n", "{\"a\":1}\n"},
      {"invalid utf-8", bad, repaired},
      {"over one block", BigMessage(), BigMessage()},
  };
  // One EncodedMessageBody is reused across cases, so each framed result also checks that the
  // previous case's bytes were cleared.
  EncodedMessageBody reused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EncodedMessageBody plain = EncodeMessageBody(c.json, false);
    EXPECT_EQ(plain.body, c.want_plain);
    EXPECT_EQ(plain.key_suffix, "");
    EXPECT_EQ(plain.content_encoding, "");

    EncodeMessageBodyInto(c.json, true, &reused);
    EXPECT_EQ(reused.key_suffix, ".sz");
    EXPECT_EQ(reused.content_encoding, "x-snappy");
    EXPECT_EQ(reused.body.substr(0, kSnappyStreamIdentifier.size()), kSnappyStreamIdentifier);
    int exit_code = -1;
    const std::string decoded = OracleDecode(reused.body, &exit_code);
    ASSERT_EQ(exit_code, 0);
    EXPECT_TRUE(decoded == c.want_plain) << decoded.size() << " vs " << c.want_plain.size();
  }
}

TEST(MessageEncodingTest, ReusedBuffersHoldOnlyTheLatestMessage) {
  EncodedMessageBody out;
  EncodeMessageBodyInto(BigMessage(), true, &out);
  EncodeMessageBodyInto("null\n", false, &out);
  EXPECT_EQ(out.body, "null\n");
  EXPECT_EQ(out.key_suffix, "");
  EXPECT_EQ(out.content_encoding, "");
}

}  // namespace
}  // namespace sv
