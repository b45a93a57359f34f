/*
 * Cuts an element list into nft "add element" statements and packs them into scripts.
 * BuildNftLoadScript asks PlanNftBatch where each batch ends, appends BuildNftBatchScript's text
 * for that batch, and stops at the list end or at the statements limit. NftBatchLimits keeps one
 * BatchLimits under a mutex: Get reads it and Halve cuts it.
 */
#include "firewall/nft_batch.h"

#include <algorithm>

namespace sv::firewall {
namespace {

std::string TimeoutText(int64_t ttl_sec) { return " timeout " + std::to_string(ttl_sec) + "s"; }

}  // namespace

size_t PlanNftBatch(const std::vector<std::string>& elements, size_t begin, int64_t ttl_sec,
                    std::string_view set, const BatchLimits& limits) {
  if (begin >= elements.size()) return begin;
  // Each element after the first costs its own text, its timeout text and 2 for the ", "
  // separator. With ttl 300 the timeout text is " timeout 300s", so the overhead is 15.
  size_t overhead = ttl_sec > 0 ? TimeoutText(ttl_sec).size() + 2 : 2;
  // 35 covers the fixed text around the elements: the 30-character "add element inet sorvel_agent
  // " prefix, " {" and " }\n".
  size_t total = overhead + elements[begin].size() + set.size() + 35;
  size_t end = begin + 1;
  while (end < elements.size() && end - begin < limits.count) {
    size_t cost = elements[end].size() + overhead;
    // Only later elements are checked against the byte limit, so one overlong first element still
    // forms a batch of one.
    if (total + cost > limits.bytes) break;
    total += cost;
    ++end;
  }
  return end;
}

std::string BuildNftBatchScript(std::string_view set, const std::vector<std::string>& elements,
                                size_t begin, size_t end, int64_t ttl_sec) {
  std::string timeout = ttl_sec > 0 ? TimeoutText(ttl_sec) : "";
  std::string script = "add element inet sorvel_agent " + std::string(set) + " {";
  for (size_t i = begin; i < end; ++i) {
    script += i == begin ? " " : ", ";
    script += elements[i];
    script += timeout;
  }
  script += " }\n";
  return script;
}

NftScript BuildNftLoadScript(std::string_view set, const std::vector<std::string>& elements,
                             size_t begin, int64_t ttl_sec, const BatchLimits& limits) {
  NftScript script;
  script.end = begin;
  // PlanNftBatch always moves past a begin that lies inside the list, so each pass makes progress.
  // A begin at or past the end yields an empty script with end equal to begin.
  while (script.end < elements.size() && script.statements < limits.statements) {
    size_t end = PlanNftBatch(elements, script.end, ttl_sec, set, limits);
    script.text += BuildNftBatchScript(set, elements, script.end, end, ttl_sec);
    script.end = end;
    ++script.statements;
  }
  return script;
}

BatchLimits NftBatchLimits::Get() const {
  MutexLock lock(mu_);
  return limits_;
}

bool NftBatchLimits::Halve(size_t used_count, size_t used_statements) {
  MutexLock lock(mu_);
  // Current limits below what the script used mean another caller already shrank them, so the
  // elements can be retried without a further cut.
  if (limits_.count < used_count || limits_.statements < used_statements) return true;
  bool shrunk = false;
  if (limits_.count >= 32) {
    size_t old_count = limits_.count;
    // Counts from 32 to 63 land on the floor of 31. Bytes shrink in proportion, so 32768 at a
    // count of 1000 becomes 16384 at 500.
    size_t new_count = std::max<size_t>(old_count / 2, 31);
    limits_.bytes = limits_.bytes * new_count / old_count;
    limits_.count = new_count;
    shrunk = true;
  }
  // The statements limit is halved from what the refused script carried, not from the current
  // limit: 9 statements give 4, and a single statement cannot be halved.
  if (used_statements > 1) {
    limits_.statements = used_statements / 2;
    shrunk = true;
  }
  return shrunk;
}

}  // namespace sv::firewall
