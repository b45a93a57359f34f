/*
 * Builds the current state of a file that a command targets and checks it against the owner, size
 * and SHA-256 that the directive gives. The read limit comes from the directive's exact size, then
 * its size limit, then the global maximum. The open options come from the settings. When a
 * non-cron owner or an exact size is given, lstat rejects missing or non-regular paths and
 * identity mismatches before any read. The builder then reads and hashes the file, and the same
 * checks run again on the record it returns. A missing file is told apart from a missing parent
 * directory.
 */
#include "commands/task_file_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sv::commands {
namespace {

// Examples: "a/b.php" gives "a", "b.php" gives ".", and "/b.php" gives "/".
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The owner is not compared for type "cron", and a size of zero or less means no size was given.
// For example, tf.size 6 against a 7-byte file gives non_matching_size.
Status CheckIdentity(const TaskFile& tf, uint32_t owner, int64_t size) {
  if (tf.uid && tf.type != "cron" && *tf.uid != owner) {
    return NewAgentError("non_matching_user", "");
  }
  if (tf.size > 0 && tf.size != size) return NewAgentError("non_matching_size", "");
  return Status::Ok();
}

}  // namespace

TaskFileStateResult TaskFileState(const Context& ctx, const file::FileStateBuilder& builder,
                                  const SorvelSettings& settings, const std::string& path,
                                  const TaskFile& tf) {
  TaskFileStateResult out;
  int64_t limit = settings.max_file_size_bytes;
  // An exact size wins over the size limit, which wins over the global maximum. For example, size
  // 6 with size_limit 100 reads at most 6 bytes.
  if (tf.size > 0) {
    limit = tf.size;
  } else if (tf.size_limit > 0) {
    limit = tf.size_limit;
  }
  file::FileContentOptions opts;
  opts.force_disk_reporting = tf.force_disk_reporting;
  opts.file_options.max_size_bytes = limit;
  opts.file_options.no_atime_enabled = settings.no_atime_enabled;
  opts.file_options.no_ctty_enabled = settings.no_ctty_enabled;
  opts.file_options.non_block_enabled = settings.non_block_enabled;
  opts.file_options.direct_io_enabled = settings.direct_io_enabled;
  opts.file_options.fadv_dont_need_enabled = settings.fadv_dont_need_enabled;
  opts.file_options.fadv_sequential_enabled = settings.fadv_sequential_enabled;
  // The clamp to [0, 2^30] keeps the cast to int in range even for a negative or huge setting.
  opts.file_options.buffer_size_bytes =
      static_cast<int>(std::clamp<int64_t>(settings.buffer_size_bytes, 0, 1 << 30));

  // The pre-read stat runs only when an owner or size check applies. lstat does not follow links,
  // so a symlink fails the regular-file test below.
  if ((tf.uid && tf.type != "cron") || tf.size > 0) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      const int e = errno;
      // ENOENT maps to file_not_found, and any other errno maps to file_stat_error with the
      // strerror text as details.
      out.status = MakeAgentError(e == ENOENT ? "file_not_found" : "file_stat_error",
                                  std::string("err: ") + std::strerror(e));
      return out;
    }
    if (!S_ISREG(st.st_mode)) {
      out.status = NewAgentError("file_not_regular", "not a regular file");
      return out;
    }
    out.status = CheckIdentity(tf, st.st_uid, st.st_size);
    if (!out.status.ok()) return out;
  }

  auto state = builder.CurrentFileState(ctx, path, opts);
  if (!state.ok()) {
    const IOError& err = state.error();
    if (err.IsNotExists()) {
      struct stat parent {};
      // The parent counts as missing only when its stat fails with ENOENT. Any other failure keeps
      // file_not_found.
      const bool parent_missing = stat(ParentOf(path).c_str(), &parent) != 0 && errno == ENOENT;
      out.status =
          NewAgentError(parent_missing ? "directory_not_found" : "file_not_found", err.Error());
    } else {
      out.status = err.ToAgentError();
    }
    return out;
  }
  out.current = std::move(state.value().current);
  out.prior = std::move(state.value().prior);
  // The identity checks run again on what the builder actually read. They also fill the status
  // when no pre-read stat happened.
  out.status = CheckIdentity(tf, out.current.owner_id, out.current.size);
  if (out.status.ok() && !tf.sha256.empty() && tf.sha256 != out.current.hash.sha256) {
    out.status = NewAgentError("non_matching_sha256", "");
    // On a hash mismatch, the prior state is dropped when its hash equals the current one.
    if (out.prior && out.prior->hash.sha256 == out.current.hash.sha256) out.prior.reset();
  }
  return out;
}

}  // namespace sv::commands
