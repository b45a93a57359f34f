/*
 * Returns a script's file state, building it only when the cache has no entry for its inode,
 * change time in milliseconds and size, for example "42:5000:17".
 */
#include "protect/direct_file_state.h"

#include "file/agent_file.h"

namespace sv::protect {

Result<file::AgentFile> RaspFileStateCache::Get(const Context& ctx, const std::string& path) {
  auto st = stat_(path);
  if (!st.ok()) {
    return MakeAgentError("file_state_unavailable", st.error().Message());
  }
  const struct stat& s = st.value();
  const std::string key = std::to_string(s.st_ino) + ":" +
                          std::to_string(file::TimespecMs(s.st_ctim)) + ":" +
                          std::to_string(s.st_size);
  {
    std::lock_guard lock(mu_);
    if (auto hit = cache_.Get(key)) return std::move(*hit);
  }
  // The lock is released while building, so other lookups are not held up by file reads.
  auto built = build_(ctx, path, s);
  if (!built.ok()) return built.error();
  std::lock_guard lock(mu_);
  cache_.Add(key, built.value());
  return std::move(built).value();
}

}  // namespace sv::protect
