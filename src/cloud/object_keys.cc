/*
 * Builds the object keys of messages: the namespace, the owner's enterprise and agent ids, the
 * trace id and, for command keys, the command name, joined by slashes, then a leaf of the time in
 * milliseconds, a dash and eight random letters. The Clock overloads only supply the
 * cloud-corrected current time.
 */
#include "cloud/object_keys.h"

#include <random>

#include "base/corrected_clock.h"

namespace sv {

std::string RandomKeyLetters() {
  // thread_local gives each thread its own generator, seeded once, so concurrent callers need no
  // lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> letter(0, 24);  // 'A'..'Y'
  std::string out(8, 'A');
  for (char& c : out) c = static_cast<char>('A' + letter(rng));
  return out;
}

// For now_ms 1234 the leaf looks like "1234-KQBAYXDE".
std::string KeyLeaf(int64_t now_ms) { return std::to_string(now_ms) + "-" + RandomKeyLetters(); }

std::string StandardKey(std::string_view ns, std::string_view trace_id, const KeyOwner& owner,
                        int64_t now_ms) {
  std::string key;
  // The extra 36 bytes cover the four slashes and a leaf of up to 20 digits, a dash and eight
  // letters.
  key.reserve(ns.size() + trace_id.size() + owner.enterprise_id.size() + owner.agent_id.size() +
              36);
  key.append(ns).append("/").append(owner.enterprise_id).append("/").append(owner.agent_id);
  key.append("/").append(trace_id).append("/").append(KeyLeaf(now_ms));
  return key;
}

std::string TaskKey(std::string_view ns, std::string_view trace_id, std::string_view command_name,
                    const KeyOwner& owner, int64_t now_ms) {
  std::string key;
  key.append(ns).append("/").append(owner.enterprise_id).append("/").append(owner.agent_id);
  key.append("/").append(trace_id).append("/").append(command_name).append("/");
  key.append(KeyLeaf(now_ms));
  return key;
}

std::string StandardKey(std::string_view ns, std::string_view trace_id, const KeyOwner& owner,
                        const Clock& clock) {
  return StandardKey(ns, trace_id, owner, CorrectedNowMs(clock));
}

std::string TaskKey(std::string_view ns, std::string_view trace_id, std::string_view command_name,
                    const KeyOwner& owner, const Clock& clock) {
  return TaskKey(ns, trace_id, command_name, owner, CorrectedNowMs(clock));
}

}  // namespace sv
