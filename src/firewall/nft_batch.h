// How the nftables backend cuts a long element list for `nft -f -`: the list is cut into batch
// statements, each adding at most an element count and a statement size in bytes to one set,
// and one script carries as many statements as the statements-per-script limit allows (by
// default the whole list). One nft process per list matters: each process reads the whole
// interval set back before it adds, so loading a list through many processes costs time that
// grows with the square of its length.
//
// nft applies a script as one transaction: when the kernel runs short of memory nothing of the
// script is applied. Then the limits are halved (never below 31 elements per statement, and
// the statements per script to half of those the refused script carried) and the load resumes
// at the refused script's first statement; the limits never grow back while the process runs.
//
// Thread safety: the planning functions are pure; NftBatchLimits may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace sv::firewall {

struct BatchLimits {
  size_t count = 1000;                                     // elements per statement
  size_t bytes = 32768;                                    // bytes per statement
  size_t statements = std::numeric_limits<size_t>::max();  // statements per script
};

// The end (exclusive) of the batch that starts at `begin`: the first element is always taken;
// further ones while the batch stays under the count limit and within the byte limit.
size_t PlanNftBatch(const std::vector<std::string>& elements, size_t begin, int64_t ttl_sec,
                    std::string_view set, const BatchLimits& limits);
// "add element inet sorvel_agent <set> { a timeout 300s, b timeout 300s }\n".
std::string BuildNftBatchScript(std::string_view set, const std::vector<std::string>& elements,
                                size_t begin, size_t end, int64_t ttl_sec);

// One script of up to `limits.statements` batch statements, starting at element `begin`.
struct NftScript {
  std::string text;
  size_t end = 0;         // the first element after the script
  size_t statements = 0;  // batch statements it carries
};
NftScript BuildNftLoadScript(std::string_view set, const std::vector<std::string>& elements,
                             size_t begin, int64_t ttl_sec, const BatchLimits& limits);

class NftBatchLimits {
 public:
  BatchLimits Get() const;
  // Shrinks the limits after a script of `used_statements` statements planned with a count
  // limit of `used_count` was refused for want of memory. True when the script's elements may
  // be sent again (a limit was halved, or another thread already shrank them below what the
  // script used); false when nothing can shrink further.
  bool Halve(size_t used_count, size_t used_statements = 1);

 private:
  mutable Mutex mu_;
  BatchLimits limits_ GUARDED_BY(mu_);
};

}  // namespace sv::firewall
