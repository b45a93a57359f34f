// Deposits (message type 3): PHP code wrote a file through a watched function. The written file
// is checked at once: unless it is excluded, unchanged, handled in the last ten minutes or known
// clean, its state goes to the file-state collator with the deposit attached.
//
// The path the extension names is outside input. Before any exclusion is applied it must be
// absolute and free of ".." segments, and it is resolved to its canonical form (links
// followed): the exclusions and the scan-base test apply to the file that is really there, so a
// link inside a scan base that points outside every scan base is excluded and the outside file
// is never read nor given an attribute. Only a regular file is processed: devices, FIFOs,
// sockets and directories fail the ingress filter, and paths under /proc, /sys and /dev are
// excluded outright. The file layer then opens the canonical path without following links and
// checks it is the file that was stated.
//
// Thread safety: ProcessDeposit may run on many threads at once; the deps' functions must allow
// that.
#pragma once

#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/two_queue_cache.h"
#include "core/config.h"
#include "file/agent_file.h"
#include "os/sys_error.h"

namespace sv::protect {

// `DepositMessageFromProtect`.
struct DepositMessage {
  int64_t sbi = 0;
  int64_t fi = 0;
  std::string path;
  int64_t pid = 0;
  std::string mode;
  int64_t size = 0;
  bool is_new = false;
  std::string php;
  std::string sapi;
  std::string protect;
  std::string ip;
  std::string url;
  nlohmann::json backtrace;  // the array received; null when absent

  // `marshalProtectDeposit`: `backtrace_original_size` with the frames received and, with a
  // limit above 1 and more frames, the first limit-1 frames and the last.
  std::string ToCloudJson(int64_t backtrace_size_limit) const;
};
Result<DepositMessage> DecodeDeposit(std::string_view body);

// `IsIgnorableDeposit`.
bool IsIgnorableDeposit(const DepositMessage& d);

// The state of the written file as the file layer builds it.
struct DepositFileState {
  file::AgentFile current;
  std::shared_ptr<const file::PriorAgentFileState> prior;  // null when none was recorded
};

// What the deposit worker hands the file-state collator.
struct DepositFileItem {
  file::AgentFile file;
  std::shared_ptr<const file::PriorAgentFileState> prior;
  std::string deposit_json;
  std::string error;  // "bad_file" for a file too large to read
};

struct DepositSettings {
  std::shared_ptr<const RE2> high_throughput_exclusion;  // null: none
  int64_t max_file_size_bytes = 0;
  bool report_large_files_high_throughput = false;
  int64_t backtrace_size_limit = 0;
};

struct DepositDeps {
  const Clock* clock = nullptr;  // REQUIRES: non-null (the wall clock of the activity stamp)
  // The settings in force; the returned pointer keeps the expression alive. REQUIRES: set
  std::function<std::shared_ptr<const DepositSettings>()> settings;
  std::function<std::vector<SorvelConfig>()> scan_bases;  // empty: no scan base
  // Canonical path (links followed) of an absolute path; RealPath (os/fs.h) in production.
  std::function<SysResult<std::string>(const std::string& path)> canonical;
  // Status of a canonical path without following a final link.
  std::function<SysResult<struct stat>(const std::string& path)> lstat;
  // The ingress filter (regular file, size limits, extensions).
  std::function<bool(const struct stat& st, const std::string& path)> ingress;
  std::function<Result<DepositFileState>(const Context& ctx, const std::string& path,
                                         const struct stat& st)>
      build_state;
  std::function<bool(std::string_view hex)> is_known_clean;  // empty: nothing is known clean
  std::function<bool()> closed;                              // empty: never
  // The file-state collator's queue (blocking).
  std::function<void(const Context& ctx, DepositFileItem item)> send;
};

class DepositProcessor {
 public:
  static constexpr Duration kRecentlyHandled = std::chrono::seconds(600);
  static constexpr size_t kStampCapacity = 4096;

  explicit DepositProcessor(DepositDeps deps) : deps_(std::move(deps)) {}

  // `depositShouldBeExcluded` on the canonical path; the reason's counter is posted by Handle.
  bool ShouldBeExcluded(const DepositMessage& d, const std::string& canonical,
                        const DepositSettings& s) const;

  // One body from the deposit queue: counts, decodes, resolves, excludes and processes it.
  void Handle(const Context& ctx, std::string_view body);

 private:
  void Process(const Context& ctx, DepositMessage d, const std::string& canonical,
               const DepositSettings& s);
  bool RecentlyHandled(const struct stat& st);
  void Stamp(const struct stat& st);

  DepositDeps deps_;
  std::mutex stamp_mu_;
  // device:inode -> when the file was last handled; guarded by stamp_mu_.
  TwoQueueCache<std::string, WallTime> stamps_{kStampCapacity, 0.25, 0.5};
};

}  // namespace sv::protect
