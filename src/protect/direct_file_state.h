// RaspFileStateCache (`getProtectFileState`): the file state of a script named by a
// runtime-protection event, cached by inode, change time and size ("%d:%d:%d"), so an unchanged
// file is hashed once while it stays among the 250 entries of a 2Q cache.
//
// The status query and the state builder are handed in: production stats the path and builds
// the state with the file layer (which opens the file without following links and checks the
// identity it stated); tests pass fakes.
//
// Thread safety: Get may be called from any thread; the cache has its own lock. Get blocks on
// the status query and, on a miss, on reading the file.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/two_queue_cache.h"
#include "file/agent_file.h"
#include "os/io_error.h"

namespace sv::protect {

class RaspFileStateCache {
 public:
  static constexpr size_t kSize = 250;
  using StatFn = std::function<SysResult<struct stat>(const std::string& path)>;
  using BuildFn = std::function<Result<file::AgentFile>(const Context& ctx, const std::string& path,
                                                        const struct stat& st)>;

  RaspFileStateCache(StatFn stat, BuildFn build)
      : stat_(std::move(stat)), build_(std::move(build)) {}

  Result<file::AgentFile> Get(const Context& ctx, const std::string& path);

 private:
  StatFn stat_;
  BuildFn build_;
  std::mutex mu_;
  TwoQueueCache<std::string, file::AgentFile> cache_{kSize, 0.25, 0.5};  // guarded by mu_
};

}  // namespace sv::protect
