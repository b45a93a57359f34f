// The scan as the agent runs it: the "sync" command handler (TaskScan) over a tree configured as
// the scan base TREE/home/(.*)/public_html/, with the real file layer (metadata attribute, MAC
// keys, content hashing) and a publisher that discards the batches, encodes them only, or
// uploads them to an S3 store.
//
//   scan_bench --tree DIR [--sync full|delta]... [--publish none|encode|s3] [--all-files]
//              [--timing] [--state FILE] [--strip] [--mac-key C]
//              [--endpoint URL --bucket B --access-key K --secret-key S --region R] [--snappy]
//
// --sync      one scan per flag, in order (default: one full sync then one delta sync). A full
//             sync reads every admitted file whose attribute is not trusted; a delta sync skips
//             files by change time and by their attribute.
// --publish   none: batches are dropped; encode: encoded by the real publisher, then dropped;
//             s3: encoded and uploaded (the store's settings from the flags).
// --all-files admit every regular file of any size (the agent's default admits PHP-like names
//             up to 1 MiB only); gives the scan the same work as a whole-tree hasher.
// --timing    splits the time: attribute reads (with the MAC check), content reads (read +
//             hash + attribute write); the rest is the walk, stat, the chain and waiting for
//             the publisher. The publisher's own time (encoding, upload) is shown apart: the
//             scanner may run it beside the walk. Two clock reads per file operation (well
//             under 1% of a file's cost).
// --readers   threads that read and hash files beside the walk (default: as the agent chooses,
//             one per processor up to four, none on one processor; 0: the walk reads them)
// --directory-batch-size  the scan setting directory_batch_size: entries read and walked per
//             batch of a directory (default: the agent's, 5000).
// --no-xattr  the agent setting xattr_disabled: no attribute is read or written (to see what
//             the attribute costs; a delta sync then has nothing to trust).
// --state     keeps the delta reference (last completed scan start, Unix ms) in FILE, so a
//             delta sync in a later process continues from a full sync of an earlier one.
// --strip     removes the agent's attribute from every file first (untimed), so a full sync
//             starts from a never-scanned tree. Slow on some filesystems (ext4 with discard:
//             milliseconds per file); a different --mac-key is the cheap alternative.
// --mac-key   the attribute MAC key is 32 copies of this character (default k). Records made
//             under another key fail their check, so the file is read, hashed and its record
//             rewritten, as on a never-scanned tree except that the attribute is replaced.
//
// Prints one line per sync: files/s over the regular files walked, the CPU seconds of the
// process (all threads) during the sync, the scan statistics that explain it, and the peak RSS
// so far.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/context.h"
#include "cloud/publisher.h"
#include "cloud/s3_client.h"
#include "commands/task.h"
#include "core/config.h"
#include "core/settings.h"
#include "file/file_state.h"
#include "file/xattr_mac_keys.h"
#include "file/xattr_metadata.h"
#include "os/allocator.h"
#include "os/proc_stats.h"
#include "scan/read_ahead.h"
#include "scan/scanner.h"
#include "scan/task_scan.h"

namespace {

using namespace sv;
using Steady = std::chrono::steady_clock;

int64_t NsSince(Steady::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - t0).count();
}

struct Timers {
  bool on = false;
  std::atomic<int64_t> attr_read_ns{0}, attr_reads{0};
  std::atomic<int64_t> state_read_ns{0}, state_reads{0};
  std::atomic<int64_t> publish_ns{0}, publishes{0};
  std::atomic<int64_t> upload_ns{0}, uploads{0}, upload_bytes{0};
  void Reset() {
    for (auto* a : {&attr_read_ns, &attr_reads, &state_read_ns, &state_reads, &publish_ns,
                    &publishes, &upload_ns, &uploads, &upload_bytes}) {
      a->store(0);
    }
  }
};

// The production file operations, the attribute and content reads optionally timed per call.
class TimedFiles : public scan::BuilderFileStateOps {
 public:
  TimedFiles(const file::FileStateBuilder& b, Timers& t) : BuilderFileStateOps(b), t_(t) {}
  Status GetMetaData(file::PriorAgentFileState& prior, const struct stat* st,
                     const FileAt* at) const override {
    if (!t_.on) return BuilderFileStateOps::GetMetaData(prior, st, at);
    const auto t0 = Steady::now();
    Status s = BuilderFileStateOps::GetMetaData(prior, st, at);
    t_.attr_read_ns += NsSince(t0);
    ++t_.attr_reads;
    return s;
  }
  IOResult<file::AgentFile> ReadCurrentState(const Context& ctx, const std::string& path,
                                             const struct stat& st,
                                             std::shared_ptr<file::PriorAgentFileState> prior,
                                             const file::FileContentOptions& opts,
                                             const FileAt* at) const override {
    if (!t_.on) {
      return BuilderFileStateOps::ReadCurrentState(ctx, path, st, std::move(prior), opts, at);
    }
    const auto t0 = Steady::now();
    auto r = BuilderFileStateOps::ReadCurrentState(ctx, path, st, std::move(prior), opts, at);
    t_.state_read_ns += NsSince(t0);
    ++t_.state_reads;
    return r;
  }

 private:
  Timers& t_;
};

class DiscardPublisher : public scan::ScanResultPublisher {
 public:
  Status Publish(const Context&, const commands::TaskResponse&, std::string_view) override {
    return Status::Ok();
  }
};

class TimedPublisher : public scan::ScanResultPublisher {
 public:
  TimedPublisher(scan::ScanResultPublisher& real, Timers& t) : real_(real), t_(t) {}
  Status Publish(const Context& ctx, const commands::TaskResponse& tr,
                 std::string_view ns) override {
    const auto t0 = Steady::now();
    Status s = real_.Publish(ctx, tr, ns);
    t_.publish_ns += NsSince(t0);
    ++t_.publishes;
    return s;
  }

 private:
  scan::ScanResultPublisher& real_;
  Timers& t_;
};

// Wraps the store client to time the uploads; without a real client the objects are dropped.
class TimedStore : public S3Client {
 public:
  TimedStore(std::shared_ptr<S3Client> real, Timers& t) : real_(std::move(real)), t_(t) {}
  bool IsInitialized() const override { return true; }
  Status PutObject(const PutObjectInput& in, const Context& ctx) override {
    const auto t0 = Steady::now();
    Status s = real_ ? real_->PutObject(in, ctx) : Status::Ok();
    t_.upload_ns += NsSince(t0);
    ++t_.uploads;
    t_.upload_bytes += static_cast<int64_t>(in.body.size());
    return s;
  }
  Result<PresignedRequest> PresignPutObject(const std::string& key,
                                            std::chrono::seconds expires) override {
    if (real_) return real_->PresignPutObject(key, expires);
    return MakeAgentError("data_client_unavailable", "no store");
  }

 private:
  std::shared_ptr<S3Client> real_;
  Timers& t_;
};

// User + system CPU seconds of the process so far (every thread).
double CpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

long PeakRssKb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Removes the agent's attribute from every regular file below `root`.
long Strip(const std::string& root) {
  long n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && ::lremovexattr(it->path().c_str(), file::kXattrMetadata) == 0) {
      ++n;
    }
  }
  return n;
}

int64_t ReadState(const std::string& path) {
  std::ifstream in(path);
  int64_t ms = 0;
  if (in) in >> ms;
  return ms;
}

void WriteState(const std::string& path, int64_t ms) {
  std::ofstream out(path, std::ios::trunc);
  out << ms << "\n";
}

int Usage() {
  std::fprintf(stderr,
               "usage: scan_bench --tree DIR [--sync full|delta]... [--publish none|encode|s3] "
               "[--all-files] [--timing] [--no-xattr] [--readers N] [--directory-batch-size N] "
               "[--state FILE] [--strip] [--mac-key C] "
               "[--endpoint URL --bucket B --access-key K --secret-key S --region R] [--snappy]\n");
  return 2;
}

double Ms(int64_t ns) { return double(ns) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  TuneAllocator();  // as the agent does at start-up
  std::string tree, publish = "none", state_file, endpoint, bucket, access_key, secret_key;
  std::string region = "us-east-1";
  char mac_key = 'k';
  std::vector<std::string> syncs;
  bool all_files = false, strip = false, snappy = false, no_xattr = false;
  int readers = -1;          // the agent's choice
  long long batch_size = 0;  // the scan setting directory_batch_size (0: the agent's)
  Timers timers;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--tree")
      tree = next();
    else if (a == "--sync")
      syncs.push_back(next());
    else if (a == "--publish")
      publish = next();
    else if (a == "--all-files")
      all_files = true;
    else if (a == "--timing")
      timers.on = true;
    else if (a == "--no-xattr")
      no_xattr = true;
    else if (a == "--readers")
      readers = std::atoi(next().c_str());
    else if (a == "--directory-batch-size")
      batch_size = std::atoll(next().c_str());
    else if (a == "--state")
      state_file = next();
    else if (a == "--strip")
      strip = true;
    else if (a == "--endpoint")
      endpoint = next();
    else if (a == "--bucket")
      bucket = next();
    else if (a == "--access-key")
      access_key = next();
    else if (a == "--secret-key")
      secret_key = next();
    else if (a == "--region")
      region = next();
    else if (a == "--snappy")
      snappy = true;
    else if (a == "--mac-key")
      mac_key = next().c_str()[0];
    else
      return Usage();
  }
  if (tree.empty() || mac_key == 0) return Usage();
  if (syncs.empty()) syncs = {"full", "delta"};
  for (const auto& s : syncs) {
    if (s != "full" && s != "delta") return Usage();
  }
  if (publish != "none" && publish != "encode" && publish != "s3") return Usage();
  tree = std::filesystem::absolute(tree).lexically_normal().string();
  while (tree.size() > 1 && tree.back() == '/') tree.pop_back();

  if (strip) {
    const auto t0 = Steady::now();
    const long n = Strip(tree);
    std::printf("strip: removed the attribute from %ld files in %.1f s\n", n,
                Ms(NsSince(t0)) / 1e3);
  }

  // Agent settings: the defaults, or every file admitted.
  auto agent = std::make_shared<SorvelSettings>();
  if (all_files) {
    agent->extension = ".";
    agent->max_file_size_bytes = int64_t{1} << 40;
  }
  agent->xattr_disabled = no_xattr;
  CheckSetDefault(*agent);

  // The file layer: a fixed MAC key (the same in every run with the same --mac-key, so later
  // runs trust the records of earlier ones).
  file::XattrMacKeyRegistry keys;
  if (!keys.UnmarshalXattrMac(
               {{"keys", {{{"key", Base64Encode(std::string(32, mac_key))}, {"epoch", 1}}}}})
           .ok()) {
    std::fprintf(stderr, "mac keys rejected\n");
    return 1;
  }
  auto file_settings = [&](int64_t last_scan_start_ms) {
    auto s = std::make_shared<file::FileStateSettings>();
    s->xattr_disabled = agent->xattr_disabled;
    s->enhanced_xattr_ctime_buffer_ms = agent->enhanced_xattr_ctime_buffer_ms;
    s->enhanced_xattr_max_refresh_sec = agent->enhanced_xattr_max_refresh_sec;
    s->enhanced_xattr_delta_cache_sec = agent->enhanced_xattr_delta_cache_sec;
    s->last_scan_start_ms = last_scan_start_ms;
    return std::shared_ptr<const file::FileStateSettings>(std::move(s));
  };
  scan::LastScanRecord record(state_file.empty() ? 0 : ReadState(state_file));
  file::FileStateBuilder builder(SystemClock(), keys, file_settings(record.LastScanStartMs()));
  TimedFiles files(builder, timers);

  // The publisher.
  DiscardPublisher discard;
  Publisher store_publisher(SystemClock());
  scan::StoragePublisher storage(store_publisher);
  if (publish != "none") {
    std::shared_ptr<S3Client> real;
    if (publish == "s3") {
      S3ClientOptions o;
      o.bucket = bucket;
      o.region = region;
      o.access_key = access_key;
      o.secret_key = secret_key;
      o.endpoint_override = endpoint;
      o.use_path_style = true;
      auto c = StartNewAWSClient(o, SystemClock());
      if (!c.ok()) {
        std::fprintf(stderr, "store client: %s\n", c.error().details.c_str());
        return 1;
      }
      real = c.value();
    }
    PublishTarget target;
    target.client = std::make_shared<TimedStore>(real, timers);
    target.compress_snappy = snappy;
    target.agent_token = "bench-token";
    target.session_id = "bench-session";
    target.owner = KeyOwner{"bench-enterprise", "bench-agent"};
    store_publisher.Install(std::move(target));
  }
  scan::ScanResultPublisher& inner =
      publish == "none" ? static_cast<scan::ScanResultPublisher&>(discard) : storage;
  TimedPublisher timed_publisher(inner, timers);

  // The scan base, read as the configuration file would give it.
  ConfigReader reader(ConfigReaderOptions{[](const std::string&) { return false; }});
  auto cfg = reader.Parse("/etc/bench/agent.conf", "client_id=a\nclient_secret=b\nbase = " + tree +
                                                       "/home/(.*)/public_html/\n");
  if (!cfg.ok()) {
    std::fprintf(stderr, "config: %s\n", cfg.error().details.c_str());
    return 1;
  }
  std::vector<SorvelConfig> bases;
  for (const auto& b : cfg.value().scan_bases) {
    if (b.path.starts_with(tree)) bases.push_back(b);
  }

  scan::ScanDeps deps;
  deps.clock = &SystemClock();
  deps.agent = agent;
  deps.files = &files;
  deps.fs = &RealFileSystem();
  deps.publisher = timers.on ? static_cast<scan::ScanResultPublisher*>(&timed_publisher) : &inner;
  deps.record = &record;
  deps.post_counter = [](std::string_view) {};
  if (readers < 0) {
    readers = static_cast<int>(scan::ScanReaderThreads(
        static_cast<size_t>(os::MaxProcs(os::AffinityCpus(), os::ReadCgroupLimits("/")))));
  }
  std::unique_ptr<Executor> reader_pool;
  if (readers > 0) reader_pool = std::make_unique<Executor>("scan-readers", readers, 64);
  deps.content_readers = reader_pool.get();
  std::fprintf(stderr, "content readers: %d\n", readers);
  scan::TaskScan task(deps, [&] { return bases; });

  int failures = 0;
  for (size_t n = 0; n < syncs.size(); ++n) {
    const bool delta = syncs[n] == "delta";
    builder.SetSettings(file_settings(record.LastScanStartMs()));
    commands::TaskObj cmd = commands::NewTask("sync");
    nlohmann::json s = {{"update_scan_stats", true},
                        {"publish_result", true},
                        {"publish_start", false},
                        {"state_namespace", "file_state"}};
    if (delta) {
      s["delta_only"] = true;
      s["delta_read_xattr"] = true;
    } else {
      s["can_terminate"] = true;
      s["terminate_existing_sync"] = true;
    }
    if (batch_size > 0) s["directory_batch_size"] = batch_size;
    cmd.settings = s;
    timers.Reset();
    std::vector<commands::TaskResponse> out;
    const double cpu0 = CpuSeconds();
    const auto t0 = Steady::now();
    task.Run(Context(), cmd, [&](commands::TaskResponse r) { out.push_back(std::move(r)); });
    const int64_t ns = NsSince(t0);
    const double cpu = CpuSeconds() - cpu0;
    if (out.empty() || !out.back().complete) {
      std::fprintf(stderr, "sync %zu (%s) did not complete\n", n + 1, syncs[n].c_str());
      ++failures;
      continue;
    }
    auto st = nlohmann::json::parse(out.back().scan_statistics);
    auto get = [&](const char* k) -> int64_t { return st.contains(k) ? st[k].get<int64_t>() : 0; };
    const int64_t walked = get("total_files");
    const double secs = double(ns) / 1e9;
    std::printf(
        "sync %zu %s publish=%s%s: seconds=%.3f cpu_s=%.3f files_walked=%ld files_per_s=%.0f "
        "admitted=%ld "
        "reported=%ld delta_noop=%ld trusted=%ld attr_written=%ld filtered=%ld dirs=%ld "
        "read_errors=%ld peak_rss_kb=%ld\n",
        n + 1, syncs[n].c_str(), publish.c_str(), all_files ? " all-files" : "", secs, cpu,
        long(walked), double(walked) / secs, long(get("files")), long(get("delta_files")),
        long(get("file_delta_noop")), long(get("state_cache_hits")),
        long(get("state_cache_writes")), long(get("file_failed_filter")), long(get("directories")),
        long(get("file_read_errors")), PeakRssKb());
    if (timers.on) {
      const int64_t files_ns = timers.attr_read_ns + timers.state_read_ns;
      const int64_t encode_ns = timers.publish_ns - timers.upload_ns;
      std::printf(
          "  time: attr_read+check=%.0fms (%ld calls) read+hash+attr_write=%.0fms (%ld calls) "
          "walk+stat+chain+publish_wait=%.0fms; publisher: encode=%.0fms upload=%.0fms (%ld "
          "objects, %.1f MiB)\n",
          Ms(timers.attr_read_ns), long(timers.attr_reads.load()), Ms(timers.state_read_ns),
          long(timers.state_reads.load()), Ms(ns - files_ns), Ms(encode_ns), Ms(timers.upload_ns),
          long(timers.uploads.load()), double(timers.upload_bytes.load()) / (1 << 20));
    }
    std::fflush(stdout);
  }
  if (!state_file.empty() && record.LastScanStartMs() > 0) {
    WriteState(state_file, record.LastScanStartMs());
  }
  return failures == 0 ? 0 : 1;
}
