/*
 * Exercises FileStateBuilder, which hashes a file and keeps a metadata record in an extended
 * attribute so that later scans can trust the record instead of rereading the file. The fixture
 * gives each test a fresh temporary directory, a fake clock whose wall time starts at real time, a
 * key registry and a builder. Its helpers write files, read and plant the raw attribute, and move
 * the clock to a file's ctime. Most tests follow one order: write content, optionally sync the
 * clock, evaluate once to create the record, then change the content, attribute, ctime, settings
 * or path and evaluate again. The last test pins the exact JSON emitted for prior records and
 * current files.
 */
#include "file/file_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "file/testing_oracle.h"

namespace sv::file {
namespace {

namespace fs = std::filesystem;

// Returns the raw metadata attribute, or an empty string whenever getxattr fails, including when
// the file has no attribute, so callers test for empty.
std::string ReadAttr(const std::string& path) {
  char buf[512];
  ssize_t n = ::getxattr(path.c_str(), kXattrMetadata, buf, sizeof(buf));
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Plants a raw value and replaces any existing record; an ASSERT inside a void helper ends only
// this helper, not the calling test.
void WriteAttr(const std::string& path, std::string_view v) {
  ASSERT_EQ(::setxattr(path.c_str(), kXattrMetadata, v.data(), v.size(), 0), 0);
}

// A failed stat is recorded, but the zero-filled struct is still returned.
struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st;
}

class FileStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sv_file_state_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The wall clock starts at the real time so file ctimes and processing times compare.
    clock_.SetWall(std::chrono::system_clock::now());
    builder_ = std::make_unique<FileStateBuilder>(clock_, keys_, nullptr);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opening with "wb" truncates an existing file, so rewriting a name keeps its inode while
  // changing its content and ctime.
  std::string Write(const std::string& name, std::string_view content) {
    std::string p = dir_ + "/" + name;
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return p;
  }
  // Loads one fixed 32-byte key with the given epoch; with a key present the builder writes
  // authenticated version 3 records instead of version 2, as the first test checks.
  void InstallKey(int64_t epoch) {
    ASSERT_TRUE(
        keys_
            .UnmarshalXattrMac(
                {{"keys", {{{"key", Base64Encode(std::string(32, 'K'))}, {"epoch", epoch}}}}})
            .ok());
  }
  static FileContentOptions Opts() {
    FileContentOptions o;
    // 1 << 20 caps content reads at 1,048,576 bytes, far above the six-byte files used here.
    o.file_options.max_size_bytes = 1 << 20;
    return o;
  }
  // The fake wall clock to the file's ctime, as if the agent ran right after the last change.
  void SyncClock(const std::string& path) {
    // Seconds and nanoseconds fold into one nanosecond count, e.g. 1 s plus 5 ns gives
    // 1,000,000,005.
    struct stat st = Stat(path);
    clock_.SetWall(WallTime(
        std::chrono::nanoseconds(int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec)));
  }
  // Narrow window (±10 ms) so that a short real pause moves a ctime out of it.
  void NarrowWindow(int64_t last_scan_start_ms = 0) {
    // A 5 ms buffer gives the ±10 ms window, because CtimeWindowBoundaries shows that trust holds
    // only while the ctime lies less than twice the buffer from the record time.
    FileStateSettings s;
    s.enhanced_xattr_ctime_buffer_ms = 5;
    s.last_scan_start_ms = last_scan_start_ms;
    Settings(s);
  }
  // On error the failure is recorded and an empty CurrentState is returned, so the expectations
  // that follow fail instead of the test crashing.
  CurrentState Eval(const std::string& path, FileContentOptions opts = Opts()) {
    auto r = builder_->CurrentFileState(ctx_, path, opts);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Error());
    return r.ok() ? std::move(r).value() : CurrentState{};
  }
  // Replaces the whole settings object; fields left unset take their defaults, so Settings({})
  // restores them all.
  void Settings(FileStateSettings s) {
    builder_->SetSettings(std::make_shared<const FileStateSettings>(std::move(s)));
  }

  std::string dir_;
  FakeClock clock_;
  XattrMacKeyRegistry keys_;
  std::unique_ptr<FileStateBuilder> builder_;
  Context ctx_;
};

constexpr char kHelloSha[] = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

TEST_F(FileStateTest, NewFileIsHashedAndRecordedThenTrusted) {
  // Runs once without a key and once with one, so both record formats are created and then reused.
  for (bool with_keys : {false, true}) {
    SCOPED_TRACE(with_keys);
    if (with_keys) InstallKey(clock_.WallNowMs() - 1000);
    std::string p = Write(with_keys ? "k.php" : "n.php", "hello\n");
    // The record time then equals the ctime, which places the ctime at the centre of the trust
    // window for the second evaluation.
    SyncClock(p);
    auto first = Eval(p);
    EXPECT_EQ(first.current.hash.sha256, kHelloSha);
    EXPECT_FALSE(first.current.context.from_cache);
    EXPECT_TRUE(first.current.context.updated_cache);
    ASSERT_TRUE(first.current.xattr_supported);
    EXPECT_TRUE(*first.current.xattr_supported);
    std::string attr = ReadAttr(p);
    ASSERT_FALSE(attr.empty());
    // The first byte is the record version, 3 with a key and 2 without, and it matches
    // prior->version below.
    EXPECT_EQ(attr[0], with_keys ? 3 : 2);
    EXPECT_EQ(attr.size(), (with_keys ? 99u : 71u) + 6);

    // Unchanged: trusted from the record, nothing rewritten.
    auto second = Eval(p);
    EXPECT_TRUE(second.current.context.from_cache);
    EXPECT_FALSE(second.current.context.updated_cache);
    EXPECT_EQ(second.current.hash.sha256, kHelloSha);
    EXPECT_EQ(second.current.context.leading_bytes, "hello\n");
    EXPECT_EQ(second.prior->version, with_keys ? 3 : 2);
    // Byte-for-byte equality shows that the trusted read did not rewrite the record.
    EXPECT_EQ(ReadAttr(p), attr);
  }
}

TEST_F(FileStateTest, CtimeWindowBoundaries) {
  InstallKey(1);
  std::string p = Write("w.php", "hello\n");
  Eval(p);  // writes a version 3 record stamped with the clock's time
  const std::string attr = ReadAttr(p);
  // Decodes the stored record directly to learn the processing time the builder stamped; that time
  // anchors the ctime offsets below.
  auto prior_r = DecodeXattrMetadata(
      std::span(reinterpret_cast<const uint8_t*>(attr.data()), attr.size()), keys_, std::nullopt);
  ASSERT_TRUE(prior_r.ok());
  const int64_t ptime = prior_r.value().processing_time;
  for (int64_t buffer : {0, 50, 1000}) {  // 0 means the default of 50 ms
    FileStateSettings s;
    s.enhanced_xattr_ctime_buffer_ms = buffer;
    Settings(s);
    // Trust holds only for offsets strictly inside ±2×buffer: with buffer 50, offsets -100 and 100
    // are rejected, while -99, 0 and 99 are trusted.
    const int64_t two_b = 2 * (buffer > 0 ? buffer : 50);
    struct Case {
      int64_t offset;
      bool trusted;
    } cases[] = {{-two_b, false}, {-two_b + 1, true}, {0, true}, {two_b - 1, true}, {two_b, false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "buffer " << buffer << " offset " << c.offset);
      struct stat st = Stat(p);
      const int64_t ctime = ptime + c.offset;
      // Splits the target millisecond time into a timespec; e.g. 1,234,567 ms gives tv_sec 1234
      // and tv_nsec 567,999,999, which shows that the sub-millisecond part is ignored.
      st.st_ctim.tv_sec = ctime / 1000;
      st.st_ctim.tv_nsec = (ctime % 1000) * 1'000'000 + 999'999;  // truncated to ms
      // The stat is taken as given, so the forged ctime is what the window check sees, and the
      // file itself is never touched.
      auto r = builder_->CurrentFileStateFromStat(ctx_, p, st, Opts());
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value().current.context.from_cache, c.trusted);
      EXPECT_FALSE(r.value().current.context.updated_cache);  // same hash, not stale
      EXPECT_EQ(r.value().current.hash.sha256, kHelloSha);
    }
  }
}

TEST_F(FileStateTest, BadAttributesMeanANewFile) {
  InstallKey(1);
  std::string p = Write("b.php", "hello\n");
  Eval(p);
  // A valid version 3 record, the base for the damaged variants.
  const std::string good = ReadAttr(p);
  struct Case {
    const char* name;
    std::string value;
    std::string counter;
  } cases[] = {
      {"oversized", std::string(300, '\x03'), ""},
      {"truncated", good.substr(0, 80), ""},
      {"flipped hash byte",
       [&] {
         auto v = good;
         // Flips one bit of byte 10; the case expects the probable-tamper counter to rise.
         v[10] ^= 1;
         return v;
       }(),
       "xattr_mac_fail_probable_tamper"},
      {"legacy after keys",
       [] {
         uint8_t buf[kMaxXattrMetadataLen];
         std::array<uint8_t, 32> digest{};
         // A version 2 record built directly; once a key is installed, such an unauthenticated
         // older record is rejected as a downgrade.
         auto n = EncodeXattrMetadataV2(buf, 0, digest, 5, 6, 7, 8, false, {});
         return std::string(reinterpret_cast<char*>(buf), n.value());
       }(),
       "xattr_downgrade_rejected"},
      {"garbage", "\xff\xfe not hex", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counters are captured per case, so each expectation sees only that case's increments.
    CounterCapture counters;
    WriteAttr(p, c.value);
    struct stat st = Stat(p);
    PriorAgentFileState prior;
    prior.path = p;
    // GetMetaData must fail and leave the prior state empty, so nothing from the bad attribute
    // reaches the evaluation.
    EXPECT_FALSE(builder_->GetMetaData(prior, &st).ok());
    EXPECT_TRUE(prior.IsEmpty());
    auto r = Eval(p);
    EXPECT_FALSE(r.current.context.from_cache);
    EXPECT_TRUE(r.current.context.updated_cache);
    EXPECT_EQ(r.current.hash.sha256, kHelloSha);
    if (!c.counter.empty()) {
      EXPECT_GE(counters.Count(c.counter), 1);
    }
    EXPECT_EQ(ReadAttr(p)[0], 3);  // a fresh, authenticated record replaced it
  }
}

TEST_F(FileStateTest, ForgedHashOnAChangedFileIsNotTrusted) {
  InstallKey(1);
  // With the ±10 ms window, the 30 ms pause below puts the rewrite's ctime outside it.
  NarrowWindow();
  std::string p = Write("f.php", "hello\n");
  SyncClock(p);
  Eval(p);
  // The second evaluation confirms that the record is trusted before the content is replaced.
  ASSERT_TRUE(Eval(p).current.context.from_cache);
  // Later the owner rewrites the content (same size) and puts the old attribute back.
  const std::string attr = ReadAttr(p);
  usleep(30'000);
  // Same length as the original content, so size and inode still match the planted record and only
  // the ctime gate can reject it.
  Write("f.php", "evil!\n");
  WriteAttr(p, attr);
  auto r = Eval(p);
  EXPECT_NE(r.current.hash.sha256, kHelloSha);
  EXPECT_FALSE(r.current.context.from_cache);
}

TEST_F(FileStateTest, ChmodRehashesButRewritesOnlyWhenStale) {
  NarrowWindow();
  std::string p = Write("c.php", "hello\n");
  SyncClock(p);
  Eval(p);
  ASSERT_TRUE(Eval(p).current.context.from_cache);
  const std::string attr = ReadAttr(p);
  usleep(30'000);
  // chmod moves the ctime without touching the content, so the file is rehashed but its hash
  // equals the recorded one.
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  auto r = Eval(p);
  EXPECT_FALSE(r.current.context.from_cache);
  EXPECT_FALSE(r.current.context.updated_cache);
  // The record is untouched because the hash still matches and the record is not stale.
  EXPECT_EQ(ReadAttr(p), attr);
  // A scan started after the record makes it stale: rewritten.
  clock_.Advance(std::chrono::seconds(1));
  // The scan start is set to the advanced clock, later than the record's processing time, which
  // makes the record stale.
  NarrowWindow(clock_.WallNowMs());
  r = Eval(p);
  EXPECT_TRUE(r.current.context.updated_cache);
  EXPECT_NE(ReadAttr(p), attr);
}

TEST_F(FileStateTest, MovedFileLocationMismatch) {
  // A rename keeps the inode but changes the path; a hard link adds a second path to the same
  // inode.
  for (bool hard_linked : {false, true}) {
    SCOPED_TRACE(hard_linked);
    std::string a = Write(hard_linked ? "h1.php" : "m1.php", "hello\n");
    Eval(a);
    std::string b = dir_ + (hard_linked ? "/h2.php" : "/m2.php");
    if (hard_linked) {
      ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
    } else {
      ASSERT_EQ(::rename(a.c_str(), b.c_str()), 0);
    }
    const std::string attr = ReadAttr(b);
    // Trust the record regardless of the rename's ctime change.
    FileStateSettings s;
    // A one-hour delta cache, together with use_delta_cache, lets the record be trusted despite
    // the ctime change.
    s.enhanced_xattr_delta_cache_sec = 3600;
    Settings(s);
    FileContentOptions opts = Opts();
    opts.use_delta_cache = true;
    auto r = Eval(b, opts);
    // Restores the default settings so the next iteration starts clean.
    Settings({});
    EXPECT_TRUE(r.current.context.from_cache);
    EXPECT_TRUE(r.current.context.location_hash_mismatch);
    // Only for the hard link is the mismatch a no-op, which leaves the record belonging to the
    // original path; the renamed file gets its record rewritten for its new location.
    EXPECT_EQ(r.current.context.location_hash_mismatch_noop, hard_linked);
    EXPECT_EQ(r.current.context.updated_cache, !hard_linked);
    EXPECT_EQ(ReadAttr(b) == attr, hard_linked);
  }
}

TEST_F(FileStateTest, XattrDisabledReadsEveryFileAndReportsUnknown) {
  std::string p = Write("d.php", "hello\n");
  FileStateSettings s;
  s.xattr_disabled = true;
  Settings(s);
  auto r = Eval(p);
  // With attributes disabled there is no prior state and xattr support is unknown, which
  // serialises as null.
  EXPECT_EQ(r.prior, nullptr);
  EXPECT_EQ(r.current.xattr_supported, nullptr);
  EXPECT_EQ(ReadAttr(p), "");
  JsonWriter w;
  r.current.ToJson(w);
  EXPECT_NE(w.str().find("\"xattr_supported\":null,\"context\":{"), std::string::npos) << w.str();
}

TEST_F(FileStateTest, IntegrityFirstGates) {
  std::string p = Write("g.php", "hello\n");
  struct stat st = Stat(p);
  // The record's processing time is set to the real ctime, so only version, ctime, inode and size
  // decide each case.
  const int64_t ctime = TimespecMs(st.st_ctim);
  auto prior = [&](uint8_t version, int64_t rec_ctime, uint64_t inode, int64_t size) {
    PriorAgentFileState s;
    s.path = p;
    s.version = version;
    s.ctime = rec_ctime;
    s.inode = inode;
    s.size = size;
    s.processing_time = ctime;
    return s;
  };
  struct Case {
    const char* name;
    PriorAgentFileState prior;
    bool want;
  } cases[] = {
      {"v3 without ctime", prior(3, 0, st.st_ino, 6), true},
      {"v2 with zero ctime", prior(2, 0, st.st_ino, 6), false},
      {"v2 with ctime", prior(2, 1, st.st_ino, 6), true},
      {"other inode", prior(3, 0, st.st_ino + 1, 6), false},
      {"zero inode", prior(3, 0, 0, 6), false},
      {"other size", prior(3, 0, st.st_ino, 7), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases show these rules: version 3 passes with a zero ctime, version 2 needs a non-zero
    // one, the inode must be non-zero and equal, and the size must equal st_size.
    EXPECT_EQ(builder_->PassesIntegrityCheck(&c.prior, st, false), c.want);
  }
  EXPECT_FALSE(builder_->PassesIntegrityCheck(nullptr, st, false));
}

TEST_F(FileStateTest, NonRegularAndMissingPaths) {
  std::string d = dir_ + "/sub";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  auto r = Eval(d);
  // A directory gets a type but no content hash.
  EXPECT_EQ(r.current.type, "dir");
  EXPECT_TRUE(r.current.hash.sha256.empty());

  // Both the default and the blocking I/O paths report a missing file with the file_not_found
  // code.
  auto missing = builder_->CurrentFileState(ctx_, dir_ + "/nope", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().ErrorCode(), "file_not_found");
  FileContentOptions blocking = Opts();
  blocking.block_io = true;
  auto missing2 = builder_->CurrentFileState(ctx_, dir_ + "/nope", blocking);
  ASSERT_FALSE(missing2.ok());
  EXPECT_EQ(missing2.error().ErrorCode(), "file_not_found");
}

TEST_F(FileStateTest, NamesWithInvalidUtf8) {
  // The file name holds bytes that are not valid UTF-8.
  std::string p = Write("bad\xff\xfe.php", "hello\n");
  auto r = Eval(p);
  EXPECT_EQ(r.current.hash.sha256, kHelloSha);
  // encoded_path is the Base64 of the raw path bytes, so the exact name survives JSON output.
  EXPECT_EQ(Base64Decode(r.current.encoded_path).value(), p);
  JsonWriter w;
  r.current.ToJson(w);
  ASSERT_TRUE(w.status().ok());
  auto j = nlohmann::json::parse(w.str());
  EXPECT_EQ(j["encoded_path"], Base64Encode(p));
  // A record is still written and trusted for such a name.
  EXPECT_TRUE(Eval(p).current.context.from_cache);
}

TEST(AgentFileJson, ExactShapes) {
  PriorAgentFileState v2;
  v2.path = "/a";
  v2.version = 2;
  v2.status = "none";
  *v2.xattr_supported = true;
  JsonWriter w;
  v2.ToJson(w);
  // Version 2 writes the 32-bit location_hash as a plain number and, with no size or inode fields,
  // the object ends there.
  EXPECT_EQ(
      w.str(),
      R"({"path":"/a","version":2,"hash":{"sha256":""},"status":"none","xattr_supported":true,)"
      R"("status_state_held":false,"location_hash":0})");

  PriorAgentFileState v3;
  v3.path = "/b";
  v3.version = 3;
  v3.location_hash = 18446744073709551615ull;
  v3.hash.sha256 = "ab";
  v3.size = 6;
  v3.inode = 9;
  v3.processing_time = 1700000000000;
  v3.magic_byte_mismatch = true;
  v3.leading_bytes = "<?";
  JsonWriter w3;
  v3.ToJson(w3);
  // Version 3 writes location_hash64 as a decimal string, here the largest 64-bit value, and adds
  // size, inode, processing time and Base64 leading bytes.
  EXPECT_EQ(
      w3.str(),
      R"({"path":"/b","version":3,"hash":{"sha256":"ab"},"status":"","xattr_supported":false,)"
      R"("status_state_held":false,"size":6,"inode":9,"processing_time":1700000000000,)"
      R"("magic_byte_mismatch":true,"encoded_leading_bytes":"PD8=",)"
      R"("location_hash64":"18446744073709551615"})");

  PriorAgentFileState v1;
  v1.version = 1;
  v1.location_hash = 0x1ffffffffull;  // only the low 32 bits are written
  JsonWriter w1;
  v1.ToJson(w1);
  EXPECT_NE(w1.str().find(R"("location_hash":4294967295})"), std::string::npos) << w1.str();

  AgentFile f;
  f.path = "/x<y>";
  f.encoded_path = Base64Encode(f.path);
  f.size = 3;
  f.mode = 0644;
  f.type = "file";
  f.owner_id = 1;
  f.group_id = 2;
  f.ctime = 5;
  f.mod_date = 4;
  f.status = "none";
  f.xattr_supported = v3.xattr_supported;
  f.context.leading_bytes = "abc";
  f.context.file_flags = {{"php", true}};
  f.context.from_cache = true;
  JsonWriter wf;
  f.ToJson(wf);
  EXPECT_EQ(
      wf.str(),
      R"({"path":"/x\u003cy\u003e","encoded_path":"L3g8eT4=","size":3,"hash":{"sha256":""},)"
      R"("mode":420,"type":"file","uid":1,"gid":2,"ctime":5,"mtime":4,"status":"none",)"
      R"("xattr_supported":false,"context":{"leading_bytes_encoded":"YWJj","flags":{"php":true},)"
      R"("from_cache":true,"updated_cache":false}})");
}

}  // namespace
}  // namespace sv::file
