// The cost of an unchanged file: stat, metadata attribute read, decode and MAC check, over a
// tree of real files that already carry a version 3 record; and the MAC of one record, which
// must not allocate once the key's pool is warm.
//
//   unchanged_file_bench [FILES] [PASSES]
//
// Creates FILES small files in a fresh directory under /tmp (removed at the end), records them
// once, then evaluates every file PASSES times. Count the system calls per unchanged file by
// running it under `strace -c -f` with PASSES 0 and PASSES 10 and dividing the difference by
// 10 x FILES.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/context.h"
#include "file/file_state.h"
#include "file/xattr_metadata.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  using namespace sv;
  using namespace sv::file;
  using Steady = std::chrono::steady_clock;
  const int files = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 10;

  XattrMacKeyRegistry keys;
  nlohmann::json group = {{"keys", {{{"key", Base64Encode(std::string(32, 'k'))}, {"epoch", 1}}}}};
  if (!keys.UnmarshalXattrMac(group).ok()) return 1;

  char tmpl[] = "/tmp/sv_unchanged_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    std::string sub = dir + "/d" + std::to_string(i / 500);
    mkdir(sub.c_str(), 0755);
    std::string p = sub + "/f" + std::to_string(i) + ".php";
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fprintf(f, "<?php echo %d; ?>\n", i);
    std::fclose(f);
    paths.push_back(p);
  }

  FileStateSettings settings;
  // Generous window: the records were written moments before and nothing touched the files.
  settings.enhanced_xattr_ctime_buffer_ms = 60'000;
  FileStateBuilder builder(SystemClock(), keys,
                           std::make_shared<const FileStateSettings>(settings));
  FileContentOptions opts;
  opts.file_options.max_size_bytes = 1 << 20;
  Context ctx;
  for (const auto& p : paths) {
    if (!builder.CurrentFileState(ctx, p, opts).ok()) return 1;
  }

  long trusted = 0;
  auto t0 = Steady::now();
  for (int pass = 0; pass < passes; ++pass) {
    for (const auto& p : paths) {
      auto r = builder.CurrentFileState(ctx, p, opts);
      trusted += r.ok() && r.value().current.context.from_cache;
    }
  }
  auto t1 = Steady::now();
  const double evals = double(files) * passes;
  if (passes > 0) {
    std::printf("unchanged file: %.0f ns per file over %d files x %d passes (%ld trusted)\n",
                std::chrono::duration<double, std::nano>(t1 - t0).count() / evals, files, passes,
                trusted);
  }

  // The owner and group names every record carries (cached lookups).
  auto u0 = Steady::now();
  size_t name_bytes = 0;
  for (int i = 0; i < 100'000; ++i)
    name_bytes += LookupUserName(0).size() + LookupGroupName(0).size();
  auto u1 = Steady::now();
  std::printf("owner+group name lookup: %.0f ns per file (%zu)\n",
              std::chrono::duration<double, std::nano>(u1 - u0).count() / 100'000, name_bytes);

  // MAC of one record: decode + verify, and encode, with a warm pool.
  uint8_t rec[kMaxXattrMetadataLen];
  std::array<uint8_t, 32> digest{};
  const uint8_t lead[] = {'<', '?', 'p', 'h', 'p'};
  auto pool = keys.PoolForTimestamp(2);
  auto n = EncodeXattrMetadataV3(rec, 1, digest, 2, 3, 4, false, lead, *pool).value();
  const int rounds = 200'000;
  long before = g_allocations.load();
  auto m0 = Steady::now();
  long ok = 0;
  for (int i = 0; i < rounds; ++i) {
    ok += XattrMetadataFromBinaryV3(std::span<const uint8_t>(rec, n), *pool).ok();
  }
  auto m1 = Steady::now();
  long allocs = g_allocations.load() - before;
  std::printf("decode+verify v3: %.0f ns per record, %ld allocations in %d rounds (%ld ok)\n",
              std::chrono::duration<double, std::nano>(m1 - m0).count() / rounds, allocs, rounds,
              ok);
  before = g_allocations.load();
  m0 = Steady::now();
  for (int i = 0; i < rounds; ++i) {
    (void)EncodeXattrMetadataV3(rec, i, digest, 2, 3, 4, false, lead, *pool).ok();
  }
  m1 = Steady::now();
  allocs = g_allocations.load() - before;
  std::printf("encode v3 with MAC: %.0f ns per record, %ld allocations in %d rounds\n",
              std::chrono::duration<double, std::nano>(m1 - m0).count() / rounds, allocs, rounds);

  std::filesystem::remove_all(dir);
  return 0;
}
