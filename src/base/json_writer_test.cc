/*
 * Tests JsonWriter's output byte for byte. It covers string escaping (including <, >, &,
 * U+2028/U+2029 and a replacement per invalid UTF-8 byte), exact integers, shortest round-trip
 * doubles, padded base64 bytes, raw and nlohmann values, omit-empty members and sorted maps.
 * Errors such as non-finite doubles, malformed raw JSON or too-deep input are recorded in status()
 * while a null keeps the output well formed. Writer state is exercised across Reset, str(), Take
 * and moves. Two tests check against independent readings: a byte-by-byte reference escaper, and
 * Python's json module run in a child process fed through pipes.
 */
#include "base/json_writer.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/utf8.h"
#include "gtest/gtest.h"

namespace sv {
namespace {

// A fresh writer per call checks each string in isolation; Take hands back the text and leaves the
// writer empty.
std::string Str(std::string_view s) {
  JsonWriter w;
  w.String(s);
  return w.Take();
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"caf\u00e9 \u4e2d \U0001F600", "\"caf\u00e9 \u4e2d \U0001F600\""},
      // Every invalid byte becomes its own replacement.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated 3-byte sequence
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82\xac\x80", "\"\xe2\x82\xac\\ufffd\""},        // valid, then stray continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Str(c.in), c.want);
  }
}

// int64 min has no positive int64 counterpart and uint64 max lies above int64, so both ends must
// be printed without a signed round trip; the writer inserts the commas between elements.
TEST(JsonWriterTest, IntegersAreExactAtTheExtremes) {
  JsonWriter w;
  w.BeginArray();
  w.Int(std::numeric_limits<int64_t>::min());
  w.Int(std::numeric_limits<int64_t>::max());
  w.Int(0);
  w.Int(-1);
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.EndArray();
  EXPECT_EQ(w.str(), "[-9223372036854775808,9223372036854775807,0,-1,18446744073709551615]");
  EXPECT_TRUE(w.status().ok());
}

TEST(JsonWriterTest, DoublesUseShortestRoundTripForm) {
  struct Case {
    double v;
    std::string want;
  };
  // These cases fix the switch to exponent form: 1e20 prints all 21 digits but 1e21 becomes
  // "1e+21", and 1e-6 stays decimal while 1e-7 becomes "1e-7". Negative zero keeps its sign.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    JsonWriter w;
    w.Double(c.v);
    EXPECT_EQ(w.str(), c.want);
    EXPECT_TRUE(w.status().ok());
    // strtod must give back the same double; since -0.0 == 0.0, the sign of zero is checked only
    // by the string comparison above.
    EXPECT_EQ(std::strtod(w.str().c_str(), nullptr), c.v);
  }
}

TEST(JsonWriterTest, NonFiniteDoubleIsAnEncodingErrorAndOutputStaysWellFormed) {
  struct Case {
    double v;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonWriter w;
    // Each bad value is written as null, so the object stays valid JSON and the members after it
    // still get their commas.
    w.BeginObject();
    w.Member("a", c.v);
    w.Member("b", 1);
    w.Member("c", std::nan(""));  // a later error does not replace the first
    w.EndObject();
    EXPECT_EQ(w.str(), R"({"a":null,"b":1,"c":null})");
    ASSERT_FALSE(w.status().ok());
    EXPECT_EQ(w.status().error().code, "json_encode_error");
    // The details still match the first error even though "c" is also NaN, so the writer keeps
    // only the first failure.
    EXPECT_EQ(w.status().error().details, c.text);
    EXPECT_EQ(w.error_text(), c.text);
    // Reset clears both the recorded error and the text.
    w.Reset();
    EXPECT_TRUE(w.status().ok());
    EXPECT_EQ(w.str(), "");
  }
}

TEST(JsonWriterTest, RawIsCopiedByteForByte) {
  struct Case {
    std::string raw;
    std::string want;
    bool ok;
  };
  // Raw is checked as one complete JSON value but copied unchanged, whitespace included. Empty
  // input writes null and stays ok, while incomplete input or a second value writes null and sets
  // an error starting "json: ".
  const std::vector<Case> cases = {
      {R"({"id": "t-1" ,"span":{"id":"s"}})", R"({"id": "t-1" ,"span":{"id":"s"}})", true},
      {"", "null", true},
      {"17", "17", true},
      {"\"<&>\"", "\"<&>\"", true},      // left as received, no re-escaping
      {"\"a\xff\"", "\"a\xff\"", true},  // bad UTF-8 is the output stage's business
      {"{\"id\":", "null", false},
      {"1 2", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    JsonWriter w;
    w.BeginArray();
    w.Raw(c.raw);
    w.Int(1);
    w.EndArray();
    // The comma before 1 appears even after a failed Raw, so the array state survives the error.
    EXPECT_EQ(w.str(), "[" + c.want + ",1]");
    EXPECT_EQ(w.status().ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(w.error_text().rfind("json: ", 0), 0u);
    }
  }
}

// Every length mod 3 is covered: 1 byte ends in two '=' pads, 2 bytes in one, 3 bytes in none. The
// last input is built with an explicit length of 4 because a literal would stop at its NUL.
TEST(JsonWriterTest, BytesArePaddedBase64Strings) {
  JsonWriter w;
  w.BeginArray();
  w.Bytes("");
  w.Bytes("f");
  w.Bytes("fo");
  w.Bytes("foo");
  w.Bytes(std::string("\xff\xfe\x00<", 4));
  w.EndArray();
  EXPECT_EQ(w.str(), R"(["","Zg==","Zm8=","Zm9v","//4APA=="])");
}

struct Inner {
  std::string name;
  int64_t size = 0;
  // Value on an Inner reaches this method, as the expected outputs below show, and both members
  // vanish at their empty values, so Inner{} writes {}.
  void ToJson(JsonWriter& w) const {
    w.BeginObject();
    w.StringOmitEmpty("name", name);
    w.IntOmitZero("size", size);
    w.EndObject();
  }
};

struct Outer {
  int64_t timestamp = 0;
  std::string task;
  bool complete = false;
  std::optional<uint32_t> uid;
  std::vector<Inner> items;
  std::map<std::string, std::string> tags;
  std::string leading;
  // "@timestamp" is written even when 0, while the other members are dropped when empty, false or
  // unset. uid is optional, so a set 0 is still written.
  void ToJson(JsonWriter& w) const {
    w.BeginObject();
    w.Member("@timestamp", timestamp);
    w.StringOmitEmpty("task", task);
    w.BoolOmitFalse("complete", complete);
    w.OptionalMember("uid", uid);
    if (!items.empty()) {
      w.Key("items");
      // Value on an Outer reaches this method, as the expected outputs below show, and both
      // members vanish at their empty values, so Outer{} writes only "@timestamp".
      w.Array(items, [](JsonWriter& jw, const Inner& i) { jw.Value(i); });
    }
    if (!tags.empty()) {
      w.Key("tags");
      w.StringMap(tags);
    }
    w.BytesOmitEmpty("leading", leading);
    w.EndObject();
  }
};

TEST(JsonWriterTest, NestedOmitEmptyMembers) {
  struct Case {
    Outer v;
    std::string want;
  };
  // The second case fills Outer positionally; tags are given b before a but must come out a first,
  // and "\x01" in leading comes out as base64.
  const std::vector<Case> cases = {
      {Outer{}, R"({"@timestamp":0})"},
      {Outer{5, "scan", true, 0u, {Inner{}, Inner{"x", -2}}, {{"b", "2"}, {"a", "1"}}, "\x01"},
       R"({"@timestamp":5,"task":"scan","complete":true,"uid":0,"items":[{},{"name":"x","size":-2}],)"
       R"("tags":{"a":"1","b":"2"},"leading":"AQ=="})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    JsonWriter w;
    w.Value(c.v);
    EXPECT_EQ(w.str(), c.want);
  }
}

// Keys sort by byte value: "" first, then "Mid" before "alpha" because uppercase letters sort
// below lowercase.
TEST(JsonWriterTest, UnorderedMapsAndNlohmannValuesComeOutSorted) {
  std::unordered_map<std::string, int> m = {{"zeta", 1}, {"alpha", 2}, {"Mid", 3}, {"", 4}};
  JsonWriter w;
  w.BeginObject();
  w.Key("m");
  w.SortedMap(m, [](JsonWriter& jw, int v) { jw.Int(v); });
  w.JsonMember(
      "j", nlohmann::json::parse(R"({"b":[1,-2,18446744073709551615,2.5,null,true],"a":"<x>"})"));
  w.Key("e");
  w.BeginArray();
  w.EndArray();
  w.Key("o");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(
      w.str(),
      R"({"m":{"":4,"Mid":3,"alpha":2,"zeta":1},)"
      R"("j":{"a":"\u003cx\u003e","b":[1,-2,18446744073709551615,2.5,null,true]},"e":[],"o":{}})");
}

// Wraps 1 in 5000 nested arrays. The writer must report an error prefixed "json: ", and whatever
// it did write must still parse.
TEST(JsonWriterTest, TooDeepReceivedValueIsAnErrorNotACrash) {
  nlohmann::json deep = 1;
  for (int i = 0; i < 5000; ++i) deep = nlohmann::json::array({std::move(deep)});
  JsonWriter w;
  w.Json(deep);
  ASSERT_FALSE(w.status().ok());
  EXPECT_EQ(w.error_text().rfind("json: ", 0), 0u);
  EXPECT_TRUE(nlohmann::json::accept(w.str()));
}

TEST(JsonWriterTest, ResetKeepsCapacity) {
  JsonWriter w;
  w.String(std::string(10000, 'x'));
  w.Reset();
  w.BeginObject();
  w.Member("k", "v");
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"k":"v"})");
  // After 10002 bytes and a Reset, capacity stays at 10000 or more, so Reset keeps the allocation.
  EXPECT_GE(w.str().capacity(), 10000u);
}

// The escaping of one byte sequence at every position of strings up to 40 bytes long (across
// the scanner's 16-byte blocks and its byte-wise tail), as values and as keys, against a plain
// byte-by-byte escaper.
TEST(JsonWriterTest, EscapesAtEveryPositionAroundBlockEdges) {
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
      const auto c = static_cast<uint8_t>(s[i]);
      if (c >= 0x80) {
        char32_t r = 0;
        const size_t len = DecodeUtf8(s.substr(i), &r);
        if (len == 0) {
          out += "\\ufffd";
          ++i;
        } else {
          out += r == 0x2028 ? "\\u2028" : r == 0x2029 ? "\\u2029" : std::string(s.substr(i, len));
          i += len;
        }
        continue;
      }
      static constexpr char kHexDigits[] = "0123456789abcdef";
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += std::string("\\u00") + kHexDigits[c >> 4] + kHexDigits[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
    }
    return out + "\"";
  };
  const std::vector<std::string> specials = {"\"",
                                             "\\",
                                             "<",
                                             ">",
                                             "&",
                                             "\n",
                                             "\t",
                                             std::string(1, '\0'),
                                             "\x1f",
                                             "\x7f",
                                             "\xc3\xa9",
                                             "\xe2\x80\xa8",
                                             "\xe2\x80\xa9",
                                             "\xf0\x9f\x98\x80",
                                             "\xff",
                                             "\xe2\x82",
                                             "\xed\xa0\x80",
                                             "\"\xff<"};
  // 18 specials times 861 (len, pos) pairs (1 + 2 + ... + 41) gives 15498 strings. Lengths up to
  // 40 move each special across the 16- and 32-byte block edges and into the tail.
  for (const std::string& special : specials) {
    for (size_t len = 0; len <= 40; ++len) {
      for (size_t pos = 0; pos <= len; ++pos) {
        std::string s(len, 'a');
        s.insert(pos, special);
        SCOPED_TRACE(testing::PrintToString(s));
        // ASSERT stops at the first mismatch, so the trace names one failing string.
        ASSERT_EQ(Str(s), reference(s));
        JsonWriter w;
        w.BeginObject();
        w.Key(s);
        w.Int(1);
        w.Member(s, s);
        w.EndObject();
        // Keys must be escaped exactly as values are.
        ASSERT_EQ(w.str(), "{" + reference(s) + ":1," + reference(s) + ":" + reference(s) + "}");
      }
    }
  }
}

// The buffer runs ahead of the output: after a long message, a short one shows only itself,
// and a value written after str() lands where it belongs.
TEST(JsonWriterTest, ShorterMessageAfterResetShowsNoOldBytes) {
  JsonWriter w;
  w.BeginArray();
  for (int i = 0; i < 1000; ++i) w.String("element " + std::to_string(i));
  w.EndArray();
  ASSERT_GT(w.str().size(), 10000u);
  w.Reset();
  w.BeginArray();
  w.Int(-7);
  // str() shows only the bytes written so far, with none left from the longer message and the
  // array still open. The Uint that follows still gets its comma.
  EXPECT_EQ(w.str(), "[-7");
  w.Uint(18446744073709551615u);
  w.Bool(false);
  w.Null();
  w.Bytes("ab");
  w.EndArray();
  // Newline adds "\n" after the top-level value.
  w.Newline();
  EXPECT_EQ(w.str(), "[-7,18446744073709551615,false,null,\"YWI=\"]\n");
  EXPECT_EQ(w.Take(), "[-7,18446744073709551615,false,null,\"YWI=\"]\n");
  EXPECT_EQ(w.str(), "");
  w.Int(3);
  EXPECT_EQ(w.Take(), "3");
  // A moved-from writer is empty and writes safely.
  w.String(std::string(5000, 'y'));
  JsonWriter moved(std::move(w));
  // 5000 'y' plus two quotes.
  EXPECT_EQ(moved.str().size(), 5002u);
  w.Int(4);  // NOLINT(bugprone-use-after-move): the state after a move is specified
  EXPECT_EQ(w.str(), "4");
  // Move assignment replaces w's "4" with the 5002-byte string, and the source is left empty and
  // usable again.
  w = std::move(moved);
  EXPECT_EQ(w.str().size(), 5002u);
  moved.Null();  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.str(), "null");
}

// Runs `python3 -c code` with `input` on standard input and returns its standard output.
std::string RunPython(const std::string& code, const std::string& input) {
  // O_CLOEXEC keeps the parent's pipe ends out of python after exec; dup2 clears the flag on fds 0
  // and 1. A stray copy of in_pipe[1] in the child would stop python's read from ever reaching end
  // of file.
  int in_pipe[2], out_pipe[2];
  EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    execlp("python3", "python3", "-c", code.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails; _exit skips the test framework's exit handlers in the child, and
    // the parent sees status 127.
    _exit(127);
  }
  // The parent closes its copies of the child's ends, so the read loop below ends when python
  // exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  // The child reads everything before writing, so writing first cannot dead-lock.
  size_t off = 0;
  while (off < input.size()) {
    const ssize_t n = write(in_pipe[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Closing the write end gives sys.stdin.read() its end of file.
  close(in_pipe[1]);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python3 failed";
  return out;
}

// An independent reading: python's json module decodes each line, and its expectation of the
// decoded text (each invalid input byte replaced) is computed from the raw bytes in python.
TEST(JsonWriterTest, RandomStringsDecodeAsPythonExpects) {
  // A fixed seed gives the same 300 strings on every run.
  std::mt19937 rng(12345);
  const std::vector<std::string> pieces = {"a",
                                           "\"",
                                           "\\",
                                           "<",
                                           ">",
                                           "&",
                                           "\n",
                                           "\x01",
                                           "\x7f",
                                           "\xc3\xa9",
                                           "\xe2\x80\xa8",
                                           "\xf0\x9f\x98\x80",
                                           "\xff",
                                           "\x80",
                                           "\xc3",
                                           "\xe2\x82",
                                           "\xed\xa0\x80",
                                           "\xc0\xaf",
                                           "\xf8",
                                           " "};
  std::string hex_lines, json_lines;
  auto to_hex = [](const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
      h.push_back(d[c >> 4]);
      h.push_back(d[c & 15]);
    }
    return h;
  };
  for (int i = 0; i < 300; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % 12);
    for (int j = 0; j < len; ++j) s += pieces[rng() % pieces.size()];
    if (i % 3 == 0) {
      // Every third string also gets 6 arbitrary bytes beyond the listed pieces.
      for (int j = 0; j < 6; ++j) s.push_back(static_cast<char>(rng() & 0xFF));
    }
    JsonWriter w;
    w.String(s);
    // The "h:" prefix keeps an empty string's line non-empty; python strips it with h[2:] and
    // skips only the blank pair left by the final newlines.
    hex_lines += "h:" + to_hex(s) + "\n";
    json_lines += w.str() + "\n";
  }
  // expect() tries a strict decode of 1, 2, 3 and 4 bytes at each position, takes the first that
  // succeeds, or else writes U+FFFD and moves one byte. For "\xe2\x82" every try fails at each
  // byte, giving two U+FFFD. Any <, >, &, U+2028 or U+2029 left raw in the JSON text also counts
  // as a mismatch.
  const std::string code = R"PY(
import json, sys
data = sys.stdin.read().split("\n===\n")
hexes, jsons = data[0].split("\n"), data[1].split("\n")
def expect(b):
    out, i = [], 0
    while i < len(b):
        for n in (1, 2, 3, 4):
            try:
                out.append(b[i:i+n].decode("utf-8", "strict")); i += n; break
            except UnicodeDecodeError:
                pass
        else:
            out.append("\ufffd"); i += 1
    return "".join(out)
bad = 0
for h, j in zip(hexes, jsons):
    if not h and not j: continue
    got, h = json.loads(j), h[2:]
    if got != expect(bytes.fromhex(h)) or any(c in j for c in "<>&\u2028\u2029"):
        bad += 1; print("MISMATCH", h, j)
print("checked", len([h for h in hexes if h]), "bad", bad)
)PY";
  // The last hex line's newline plus "===\n" forms the "\n===\n" separator python splits on.
  const std::string out = RunPython(code, hex_lines + "===\n" + json_lines);
  EXPECT_NE(out.find("checked 300 bad 0"), std::string::npos) << out;
}

}  // namespace
}  // namespace sv
