/*
 * Tests the known-file filters from the outside. The SvFilter tests cover the slot swap, local
 * additions limited by surplus, whole-file export, and lookups while the filter is swapped under
 * concurrent readers. The SvBloomFilters tests load `filters` groups from a local HTTP server
 * through a fault-injecting file system. Filter files are built in-process with BloomFilter from
 * SHA-256 hex keys of short names and served with descriptors carrying their digest; results are
 * checked only through lookups, Info(), error causes and ToJson. The 2Q and LRU override caches
 * are checked last with a traced eviction order.
 */
#include "scan/filters.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/json_writer.h"
#include "core/settings_store.h"
#include "testing/faulty_file_system.h"
#include "testing/local_http_server.h"

namespace sv {
namespace {

// Lower-case hex of the SHA-256 digest, 64 characters, the key format the filters and descriptors
// use; each byte gives its high nibble then its low one, so byte 0xa5 becomes "a5".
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

// Tests name members by short words, but the filters only ever see their digests.
std::string Key(const std::string& name) { return Sha256Hex(name); }

// Binary mode so filter files compare byte for byte with FilterFile output.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A filter file holding `keys`.
std::string FilterFile(const std::vector<std::string>& keys, uint64_t m = 8192, uint64_t k = 7) {
  // The defaults give every test file the same m and k, so the same keys serialise to the same
  // bytes, which the export test relies on when it compares the file on disk.
  BloomFilter f(m, k);
  for (const auto& key : keys) f.Add(Key(key));
  return f.Serialize();
}

// Builds a filter straight from file bytes, with no download or digest check; surplus sets how
// many local additions AddIfSurplusCapacity allows.
std::shared_ptr<SvFilter> Loaded(const std::vector<std::string>& keys, const std::string& version,
                                 int64_t surplus = 0) {
  auto f = NewFilterFromExport(
      FilterFile(keys), SvFilterInfo{.version = version, .source_sha256 = "x", .surplus = surplus});
  // EXPECT rather than ASSERT because gtest ASSERT macros only work in functions returning void.
  EXPECT_TRUE(f.ok());
  return f.value();
}

TEST(SvFilterTest, UpdateSwapsSlotsAndKeepsOldBitsForReaders) {
  SvFilter target;
  EXPECT_FALSE(target.Exists(Key("a")));
  EXPECT_FALSE(target.Add(Key("a")));  // no active slot
  auto v1 = Loaded({"a"}, "1");
  auto v2 = Loaded({"b"}, "2");
  target.Update(*v1);
  EXPECT_TRUE(target.Exists(Key("a")));
  EXPECT_FALSE(target.Exists(Key("b")));
  // A local addition goes into the active slot's bit set and counts toward LocalAdditions.
  EXPECT_TRUE(target.Add(Key("c")));
  EXPECT_EQ(target.LocalAdditions(), 1);
  target.Update(*v2);
  // Update restarts the count at 0 even though nothing was added to v2.
  EXPECT_EQ(target.LocalAdditions(), 0);
  EXPECT_EQ(target.Info().version, "2");
  // v2's slot replaces v1's rather than merging with it, so v1's key is gone.
  EXPECT_FALSE(target.Exists(Key("a")));
  EXPECT_TRUE(target.Exists(Key("b")));
  EXPECT_TRUE(target.Equals(*v2));
  EXPECT_FALSE(target.Equals(*v1));
  // Installing a disabled filter turns lookups off.
  SvFilter disabled(nullptr, SvFilterInfo{.enabled = false, .version = "3"});
  target.Update(disabled);
  // A null bit set with enabled false publishes no lookup at all, so even the previous version's
  // keys miss.
  EXPECT_FALSE(target.Exists(Key("b")));
}

TEST(SvFilterTest, AddIfSurplusCapacity) {
  // Surplus 0 allows no local additions and surplus 2 allows exactly two, so the third add fails
  // in both cases and LocalAdditions ends equal to the surplus.
  for (int64_t surplus : {0, 2}) {
    SCOPED_TRACE(surplus);
    auto f = Loaded({}, "1", surplus);
    EXPECT_EQ(f->AddIfSurplusCapacity(Key("x")), surplus > 0);
    EXPECT_EQ(f->AddIfSurplusCapacity(Key("y")), surplus > 0);
    EXPECT_FALSE(f->AddIfSurplusCapacity(Key("z")));
    EXPECT_EQ(f->LocalAdditions(), surplus);
    EXPECT_EQ(f->Exists(Key("x")), surplus > 0);
    // A refused addition never reaches the bit set.
    EXPECT_FALSE(f->Exists(Key("z")));
  }
}

TEST(SvFilterTest, ExportReplacesTheFileWhole) {
  char tmpl[] = "/tmp/sv_export_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/known_clean";
  // A large stale file, so an in-place partial overwrite would leave trailing bytes and the
  // comparison below would fail.
  std::ofstream(path) << std::string(100000, 'z');
  ASSERT_TRUE(Loaded({"a", "b"}, "1")->Export(RealFileSystem(), path).ok());
  EXPECT_EQ(ReadFile(path), FilterFile({"a", "b"}));
  // A default SvFilter has no active slot, so Export fails; the check after the crash case also
  // shows the file was left as it was.
  EXPECT_FALSE(SvFilter().Export(RealFileSystem(), path).ok());
  // A crash while the new export is written leaves the previous one whole.
  testing::FaultyFileSystem crashing(RealFileSystem());
  // A crash at the rename step means the new bytes were written elsewhere but never replaced the
  // target, so the earlier export must still be there whole.
  crashing.Inject(testing::FsFault::Crash(testing::FsOp::kRename, ""));
  EXPECT_FALSE(Loaded({"c"}, "2")->Export(crashing, path).ok());
  EXPECT_EQ(ReadFile(path), FilterFile({"a", "b"}));
  std::filesystem::remove_all(dir);
}

// Readers test keys while the filter is swapped back and forth; a key present in both versions
// is never missed and nothing races (this test also runs under ThreadSanitizer).
TEST(SvFilterTest, HotSwapUnderConcurrentReaders) {
  SvFilter target;
  auto v1 = Loaded({"both", "one"}, "1");
  auto v2 = Loaded({"both", "two"}, "2");
  target.Update(*v1);
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::atomic<int64_t> lookups{0};
  std::vector<std::thread> readers;
  // Three readers loop until stopped; a miss is either "both" not found or "none" found.
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      const std::string both = Key("both");
      const std::string none = Key("none");
      while (!stop.load()) {
        // "both" is in v1 and v2, so a lookup made during any swap must still find it.
        if (!target.Exists(both)) misses.fetch_add(1);
        if (target.Exists(none)) misses.fetch_add(1);
        lookups.fetch_add(1);
      }
    });
  }
  // Swaps alternate v2 and v1 while local keys are added to whichever slot is active, so writes
  // hit bit sets that readers may still be holding.
  for (int i = 0; i < 300; ++i) {
    target.Update(i % 2 ? *v1 : *v2);
    target.Add(Key("local" + std::to_string(i)));
  }
  while (lookups.load() < 1000) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
}

// Each test gets its own temporary directory as sorvel_directory, a local HTTP server and one
// FaultyFileSystem over the real one, shared by the downloader and SvBloomFilters, so an injected
// fault hits downloads and read-backs alike.
class BloomFiltersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sv_filters_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_.Update([this](SorvelSettings& s) { s.sorvel_directory = dir_ + "/agent/"; });
  }
  void TearDown() override {
    // Every download's temporary file is gone.
    const std::string tmp = dir_ + "/agent/tmp";
    // rmdir fails on a non-empty directory, so success or ENOENT (never created) shows that no
    // download left a temporary file behind.
    EXPECT_EQ(rmdir(tmp.c_str()) == 0 || errno == ENOENT, true) << "tmp directory not empty";
    rmdir((dir_ + "/agent").c_str());
    rmdir(dir_.c_str());
  }

  // Serves `file` at `path` and returns the descriptor JSON for it.
  nlohmann::json Describe(const std::string& path, const std::string& file,
                          const std::string& version, std::string sha = "") {
    // The query token lets tests check that error text never includes it; the digest defaults to
    // the served bytes' SHA-256, and passing `sha` forces a mismatch.
    server_.Serve(path, file);
    return {{"enabled", true},
            {"version", version},
            {"source_url", server_.Url(path) + "?token=abc"},
            {"source_sha256", sha.empty() ? Sha256Hex(file) : sha},
            {"surplus", 5}};
  }

  // Members are constructed in declaration order, so the store, server and file system exist
  // before curl_ and filters_, which keep references to them.
  std::string dir_;
  SettingsStore store_;
  testing::TestHttpServer server_;
  testing::FaultyFileSystem fs_{RealFileSystem()};
  CurlDownloader curl_{fs_};
  SvBloomFilters filters_{store_, curl_, SystemClock(), fs_};
  Context ctx_;
};

TEST_F(BloomFiltersTest, LoadsOnceAndReloadsOnlyOnChange) {
  // The test requires SV_SOURCE_DIR to be set to the source tree.
  const std::string golden =
      ReadFile(std::string(std::getenv("SV_SOURCE_DIR")) + "/tests/data/known_filter_golden.bin");
  nlohmann::json group = {{"known_clean", Describe("/clean1", golden, "v1")}};
  auto result = filters_.ApplyFiltersGroup(ctx_, group);
  EXPECT_FALSE(result.failed()) << result.Cause();
  EXPECT_TRUE(filters_.Initialized());
  EXPECT_TRUE(filters_.IsKnownCleanSha256(Key("member-7")));
  EXPECT_FALSE(filters_.IsKnownCleanSha256(Key("other-7")));
  auto installed = filters_.Get(FilterKind::kKnownClean);
  ASSERT_NE(installed, nullptr);
  EXPECT_TRUE(installed->Info().source_url.empty());  // cleared once installed
  EXPECT_EQ(installed->Info().surplus, 5);

  // Same version and digest: no download, same filter.
  result = filters_.ApplyFiltersGroup(ctx_, group);
  EXPECT_FALSE(result.failed());
  // Still one hit in total: the second apply matched on version and digest and fetched nothing.
  EXPECT_EQ(server_.Hits("/clean1"), 1);
  EXPECT_EQ(filters_.Get(FilterKind::kKnownClean), installed);
  EXPECT_TRUE(filters_.IsKnownCleanSha256(Key("member-7")));

  // Same version, another digest: downloaded and installed.
  group = {{"known_clean", Describe("/clean2", FilterFile({"member-7", "other-7"}), "v1")}};
  result = filters_.ApplyFiltersGroup(ctx_, group);
  EXPECT_FALSE(result.failed()) << result.Cause();
  EXPECT_EQ(server_.Hits("/clean2"), 1);
  EXPECT_TRUE(filters_.IsKnownCleanSha256(Key("other-7")));

  // ToJson writes only present kinds, so known_bad, never applied, is absent; source_url was
  // cleared on install, so it is not written.
  JsonWriter w;
  filters_.ToJson(w);
  auto j = nlohmann::json::parse(w.str());
  EXPECT_EQ(j["known_clean"]["version"], "v1");
  EXPECT_EQ(j["known_clean"]["enabled"], true);
  EXPECT_FALSE(j["known_clean"].contains("source_url"));
  EXPECT_FALSE(j.contains("known_bad"));
}

// Error causes are compared case-insensitively against strerror text.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The disk failing under a download keeps the installed filter, and the temporary file goes.
TEST_F(BloomFiltersTest, DiskFaultsKeepTheOldFilter) {
  ASSERT_FALSE(filters_
                   .ApplyFiltersGroup(
                       ctx_, {{"known_clean", Describe("/good", FilterFile({"clean"}), "v1")}})
                   .failed());
  struct Case {
    std::string name;
    testing::FsFault fault;
    std::string cause;
  };
  // Each fault targets paths containing "tmp_file_" and covers, in turn, writing, opening and
  // reading back the downloaded file; the cause must carry the errno message.
  const std::vector<Case> cases = {
      {"disk full", testing::FsFault::Error(testing::FsOp::kWrite, "tmp_file_", ENOSPC),
       std::strerror(ENOSPC)},
      {"open refused", testing::FsFault::Error(testing::FsOp::kOpen, "tmp_file_", EACCES),
       std::strerror(EACCES)},
      {"read back fails", testing::FsFault::Error(testing::FsOp::kRead, "tmp_file_", EIO),
       std::strerror(EIO)},
  };
  // A fresh version and path per case keeps each download and its server hits apart.
  int n = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.Inject(c.fault);
    const std::string version = "v" + std::to_string(n++);
    auto result = filters_.ApplyFiltersGroup(
        ctx_, {{"known_clean", Describe("/" + version, FilterFile({"new"}), version)}});
    ASSERT_TRUE(result.failed());
    EXPECT_NE(Lower(result.Cause()).find(Lower(c.cause)), std::string::npos) << result.Cause();
    // After each failure the v1 filter still answers, and the new file's key is not found.
    EXPECT_TRUE(filters_.IsKnownCleanSha256(Key("clean")));
    EXPECT_FALSE(filters_.IsKnownCleanSha256(Key("new")));
    EXPECT_EQ(filters_.Get(FilterKind::kKnownClean)->Info().version, "v1");
  }
  // Three fired faults show that every injected fault was actually hit.
  EXPECT_EQ(fs_.fired(), 3);
}

// A failing load of any kind keeps the installed filter of that kind and reports once.
TEST_F(BloomFiltersTest, BadDownloadsKeepTheOldFilter) {
  const std::string good = FilterFile({"clean"});
  ASSERT_FALSE(
      filters_.ApplyFiltersGroup(ctx_, {{"known_clean", Describe("/good", good, "v1")}}).failed());
  // Served bytes that the loader must reject with "m is 0".
  const std::string zero_m =
      std::string(8, '\0') + std::string("\0\0\0\0\0\0\0\3", 8) + std::string(8, '\0');
  std::string truncated = FilterFile({"clean", "more"});
  // Dropping the last 8 bytes leaves the file shorter than the bit set its header declares.
  truncated.resize(truncated.size() - 8);
  // Upper-case hex of the correct digest must still be rejected, so the digest comparison is
  // case-sensitive.
  std::string upper = Sha256Hex(good);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    nlohmann::json descriptor;
    int hits;
    std::string cause;
  };
  const std::vector<Case> cases = {
      // A complete file with another digest is fetched once: asking again gets the same bytes.
      {"wrong digest", Describe("/wrong", good, "v2", Sha256Hex("other")), 1,
       "doesn't match settings"},
      {"digest in upper case", Describe("/upper", good, "v3", upper), 1, "doesn't match settings"},
      {"m is zero", Describe("/zero", zero_m, "v4"), 1, "m is 0"},
      {"truncated", Describe("/short", truncated, "v5"), 1, "shorter than its bit set"},
      {"not found",
       nlohmann::json{{"enabled", true},
                      {"version", "v6"},
                      {"source_url", server_.Url("/absent")},
                      {"source_sha256", Sha256Hex(good)}},
       0, "non 2xx status code: 404"},  // no handler: the server answers 404 itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = filters_.ApplyFiltersGroup(ctx_, {{"known_clean", c.descriptor}});
    ASSERT_TRUE(result.failed());
    // Exactly one error per failed kind, even though downloads are retried.
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_NE(result.Cause().find(c.cause), std::string::npos) << result.Cause();
    // The URL's query token must not leak into the error cause.
    EXPECT_EQ(result.Cause().find("token=abc"), std::string::npos);
    // Takes the request path between the base URL and '?'; for the not-found URL, find returns
    // npos and substr simply takes the rest of the string.
    const std::string path = c.descriptor["source_url"].get<std::string>().substr(
        server_.Url("").size(),
        c.descriptor["source_url"].get<std::string>().find('?') - server_.Url("").size());
    EXPECT_EQ(server_.Hits(path), c.hits);
    auto installed = filters_.Get(FilterKind::kKnownClean);
    EXPECT_TRUE(filters_.IsKnownCleanSha256(Key("clean")));
    EXPECT_EQ(installed->Info().version, "v1");
    // The failure is recorded on the installed filter together with the version that failed, while
    // Info().version stays v1.
    ASSERT_TRUE(installed->Info().error.has_value());
    EXPECT_EQ(installed->Info().error->version, c.descriptor["version"]);
  }
}

// known_bad, enterprise_malicious and the settings blocklist each make a hash malicious;
// enterprise_exclusion and the bloom invalidation cache each override all three.
TEST_F(BloomFiltersTest, KnownMaliciousOrderOfPrecedence) {
  // An unknown kind and a non-object descriptor are skipped without failing the apply, and
  // known_clean stays absent.
  ASSERT_FALSE(filters_
                   .ApplyFiltersGroup(
                       ctx_, {{"known_bad", Describe("/bad", FilterFile({"bad", "excluded"}), "1")},
                              {"enterprise_malicious",
                               Describe("/ent", FilterFile({"ent", "blocked"}), "1")},
                              {"enterprise_exclusion",
                               Describe("/excl", FilterFile({"excluded", "blocked-excl"}), "1")},
                              {"no_such_filter", {{"enabled", true}}},
                              {"known_clean", "not an object"}})
                   .failed());
  EXPECT_EQ(filters_.Get(FilterKind::kKnownClean), nullptr);
  store_.Update([](SorvelSettings& s) {
    s.sha256_blocklist = {Key("blocked"), Key("blocked-excl"), Key("blocked-inval")};
  });
  filters_.AddBloomInvalidation(Key("blocked-inval"));
  filters_.AddBloomInvalidation(Key("bad-inval"));
  const std::vector<std::pair<std::string, bool>> cases = {
      {"bad", true},       {"ent", true},           {"blocked", true},
      {"excluded", false}, {"blocked-excl", false}, {"blocked-inval", false},
      {"unknown", false},
  };
  for (const auto& [name, want] : cases)
    EXPECT_EQ(filters_.IsKnownMaliciousSha256(Key(name)), want) << name;
  // clear_invalidation_cache empties the override caches.
  filters_.AddBloomInvalidation(Key("bad"));
  EXPECT_FALSE(filters_.IsKnownMaliciousSha256(Key("bad")));
  EXPECT_FALSE(
      filters_.ApplyFiltersGroupJson(ctx_, R"({"clear_invalidation_cache": true})").failed());
  EXPECT_TRUE(filters_.IsKnownMaliciousSha256(Key("bad")));
  // With the cache purged, the blocklist entry for blocked-inval is no longer overridden.
  EXPECT_TRUE(filters_.IsKnownMaliciousSha256(Key("blocked-inval")));
}

// The blocklist takes effect with no filter applied, and it affects only the malicious check.
TEST_F(BloomFiltersTest, BlocklistAppliesWithNoFilters) {
  store_.Update([](SorvelSettings& s) { s.sha256_blocklist = {Key("blocked")}; });
  EXPECT_TRUE(filters_.IsKnownMaliciousSha256(Key("blocked")));
  EXPECT_FALSE(filters_.IsKnownMaliciousSha256(Key("other")));
  EXPECT_FALSE(filters_.IsKnownCleanSha256(Key("blocked")));
  EXPECT_FALSE(filters_.IsDeltaInvalidation(Key("blocked"), 1));
}

TEST_F(BloomFiltersTest, DeltaInvalidationAndItsInodeCache) {
  ASSERT_FALSE(filters_
                   .ApplyFiltersGroup(ctx_, {{"delta_invalidation",
                                              Describe("/delta", FilterFile({"stale"}), "1")}})
                   .failed());
  filters_.AddDeltaInvalidationInode(42);
  EXPECT_TRUE(filters_.IsDeltaInvalidation(Key("stale"), 42));  // cache off by default
  EXPECT_FALSE(filters_.IsDeltaInvalidation(Key("fresh"), 7));
  store_.Update([](SorvelSettings& s) { s.use_delta_invalidation_cache = true; });
  // With the cache on, an inode recorded in the delta inode cache cancels the filter hit, but only
  // for that inode.
  EXPECT_FALSE(filters_.IsDeltaInvalidation(Key("stale"), 42));
  EXPECT_TRUE(filters_.IsDeltaInvalidation(Key("stale"), 43));
  // Disabling installs a disabled, empty filter.
  EXPECT_FALSE(filters_.ApplyFiltersGroupJson(ctx_, R"({"delta_invalidation": {"enabled": false}})")
                   .failed());
  EXPECT_FALSE(filters_.IsDeltaInvalidation(Key("stale"), 43));
  EXPECT_FALSE(filters_.Get(FilterKind::kDeltaInvalidation)->Info().enabled);
}

// A failing first load still creates the kind's filter with no active slot and the error recorded,
// and it marks the set initialized.
TEST_F(BloomFiltersTest, FirstLoadFailingLeavesEmptySet) {
  auto result = filters_.ApplyFiltersGroup(
      ctx_, {{"known_bad", Describe("/bad1", FilterFile({"bad"}), "1", Sha256Hex("nope"))}});
  ASSERT_TRUE(result.failed());
  EXPECT_TRUE(filters_.Initialized());
  EXPECT_FALSE(filters_.IsKnownMaliciousSha256(Key("bad")));
  auto f = filters_.Get(FilterKind::kKnownMalicious);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->HasActiveSlot());
  EXPECT_TRUE(f->Info().error.has_value());
  // Non-object JSON and undecodable text both yield errors.
  EXPECT_FALSE(filters_.ApplyFiltersGroupJson(ctx_, std::string_view("[1]")).errors.empty());
  EXPECT_FALSE(filters_.ApplyFiltersGroupJson(ctx_, std::string_view("{")).errors.empty());
}

TEST(TwoQueueSetTest, EvictsBeyondCapacityAndPromotes) {
  // Size 4 gives a recent target of 1 and a ghost list of 2. "a" is promoted to frequent; b, c and
  // d fill the recent queue, and e and f each push the oldest recent key (b, then c) to the ghost
  // list, leaving 3 recent keys plus 1 frequent.
  TwoQueueSet set(4, 0.25, 0.5);
  set.Add("a");
  set.Add("a");  // promoted to the frequent queue
  for (const char* k : {"b", "c", "d", "e", "f"}) set.Add(k);
  EXPECT_EQ(set.Len(), 4u);
  EXPECT_TRUE(set.Contains("a"));  // frequent keys outlive one-off keys
  EXPECT_TRUE(set.Contains("f"));
  EXPECT_FALSE(set.Contains("b"));
  set.Purge();
  EXPECT_EQ(set.Len(), 0u);
  LruInodeSet inodes(2);
  inodes.Add(1);
  inodes.Add(2);
  // Re-adding 1 refreshes it, so adding 3 past capacity 2 evicts 2.
  inodes.Add(1);
  inodes.Add(3);
  EXPECT_TRUE(inodes.Contains(1));
  EXPECT_FALSE(inodes.Contains(2));
  EXPECT_TRUE(inodes.Contains(3));
}

}  // namespace
}  // namespace sv
