// Encoding throughput of a command response (commands::TaskResponse) of 1,000 file items
// through the message pipeline (JsonWriter, UTF-8 repair, Snappy framing), beside raw
// snappy::Compress of the same JSON bytes in the same run. Throughput is counted over the JSON
// bytes in every case, so the numbers compare directly. "allocs" is the number of heap
// allocations per iteration once the reused buffers have grown (it should stay 0: nothing is
// allocated per item).
//
//   encode_bench [--benchmark_repetitions=5 ...]
#include <benchmark/benchmark.h>
#include <snappy.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json_writer.h"
#include "base/snappy_framing.h"
#include "base/utf8.h"
#include "cloud/message_encoding.h"
#include "commands/task.h"

// The replaced global operators below pair new with malloc and delete with free, which GCC
// cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> g_allocs{0};

}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using sv::commands::TaskResponse;
using sv::commands::TaskResponseItem;

// A scan response as the scan command sends it: each item a successful file record with its
// path (and the path's Base64), digest, sizes, times, ownership and the read context.
const TaskResponse& TestResponse() {
  static const TaskResponse r = [] {
    TaskResponse resp;
    resp.timestamp = 1765670400000;
    resp.task = "scan";
    resp.raw_trace = R"({"id":"0b9e5c1c-5a3e-4b7e-9d6f-3f1f2a7c9e01"})";
    resp.complete = true;
    std::mt19937_64 rng(42);
    const char* hex = "0123456789abcdef";
    auto xattr = std::make_shared<bool>(true);
    for (int i = 0; i < 1000; ++i) {
      sv::file::AgentFile f;
      f.path = "/home/user" + std::to_string(i % 37) + "/public_html/wp-content/plugins/p" +
               std::to_string(i) + "/includes/class-loader.php";
      f.encoded_path = sv::Base64Encode(f.path);
      f.hash.sha256.resize(64);
      for (auto& c : f.hash.sha256) c = hex[rng() & 15];
      f.size = static_cast<int64_t>(rng() % 5000000);
      f.mode = 0644;
      f.type = "file";
      f.owner_id = f.group_id = 1000u + static_cast<uint32_t>(i % 37);
      f.owner = f.group = "user" + std::to_string(i % 37);
      f.mod_date = 1700000000000 + static_cast<int64_t>(rng() % 50000000000);
      f.ctime = f.mod_date + static_cast<int64_t>(rng() % 1000000);
      f.xattr_supported = xattr;
      f.context.leading_bytes = "<?php\n";
      TaskResponseItem item;
      item.timestamp = resp.timestamp + i;
      item.success = true;
      item.file = std::move(f);
      resp.items.push_back(std::move(item));
    }
    return resp;
  }();
  return r;
}

std::string EncodedJson() {
  sv::JsonWriter w;
  w.Value(TestResponse());
  w.Newline();
  return w.Take();
}

// The whole pipeline, as a publish runs it, with reused buffers.
void BM_EncodePipeline(benchmark::State& state) {
  const TaskResponse& resp = TestResponse();
  sv::JsonWriter w;
  sv::EncodedMessageBody enc;
  size_t json_bytes = 0;
  uint64_t allocs = 0;
  int64_t iters = 0;
  for (auto _ : state) {
    w.Reset();
    w.Value(resp);
    w.Newline();
    sv::EncodeMessageBodyInto(w.str(), /*compress_snappy=*/true, &enc);
    benchmark::DoNotOptimize(enc.body.data());
    json_bytes = w.str().size();
    if (iters++ == 0) allocs = g_allocs.load();  // after warm-up
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json_bytes));
  state.counters["json_bytes"] = static_cast<double>(json_bytes);
  state.counters["framed_bytes"] = static_cast<double>(enc.body.size());
  state.counters["allocs"] =
      iters > 1 ? static_cast<double>(g_allocs.load() - allocs) / static_cast<double>(iters - 1)
                : 0;
}
BENCHMARK(BM_EncodePipeline);

void BM_JsonOnly(benchmark::State& state) {
  const TaskResponse& resp = TestResponse();
  sv::JsonWriter w;
  for (auto _ : state) {
    w.Reset();
    w.Value(resp);
    w.Newline();
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w.str().size()));
}
BENCHMARK(BM_JsonOnly);

void BM_Utf8CheckAndFraming(benchmark::State& state) {
  const std::string json = EncodedJson();
  sv::EncodedMessageBody enc;
  for (auto _ : state) {
    sv::EncodeMessageBodyInto(json, /*compress_snappy=*/true, &enc);
    benchmark::DoNotOptimize(enc.body.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
}
BENCHMARK(BM_Utf8CheckAndFraming);

void BM_RawSnappyCompress(benchmark::State& state) {
  const std::string json = EncodedJson();
  std::string out;
  for (auto _ : state) {
    snappy::Compress(json.data(), json.size(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
  state.counters["compressed_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RawSnappyCompress);

}  // namespace

BENCHMARK_MAIN();
