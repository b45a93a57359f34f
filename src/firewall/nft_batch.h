// How the nftables backend cuts a long element list into `nft -f -` scripts: each script adds
// one batch of elements to one set, limited by an element count and a script size in bytes.
// When the kernel runs short of memory the limits are halved (never below 31 elements) and the
// same batch is sent again; they never grow back while the process runs.
//
// Thread safety: the planning functions are pure; NftBatchLimits may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sv::firewall {

struct BatchLimits {
  size_t count = 1000;
  size_t bytes = 32768;
};

// The end (exclusive) of the batch that starts at `begin`: the first element is always taken;
// further ones while the batch stays under the count limit and within the byte limit.
size_t PlanNftBatch(const std::vector<std::string>& elements, size_t begin, int64_t ttl_sec,
                    std::string_view set, const BatchLimits& limits);
// "add element inet sorvel_agent <set> { a timeout 300s, b timeout 300s }\n".
std::string BuildNftBatchScript(std::string_view set, const std::vector<std::string>& elements,
                                size_t begin, size_t end, int64_t ttl_sec);

class NftBatchLimits {
 public:
  BatchLimits Get() const;
  // Shrinks the limits after a batch of `used_count` elements was refused for want of memory.
  // True when the batch may be retried (the limits were halved, or another thread already
  // shrank them below `used_count`); false when they cannot shrink further.
  bool Halve(size_t used_count);

 private:
  mutable std::mutex mu_;
  BatchLimits limits_;  // GUARDED_BY(mu_)
};

}  // namespace sv::firewall
