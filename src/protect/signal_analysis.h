// Signal analysis: the answer to the extension's question whether a running PHP request must be
// stopped (action 0 lets it go on, 2 blocks it). SignalAnalyzer checks, in order, whether
// analysis is on, the run-time limit, the cloud's signal rules, and the script file itself: does
// it exist (orphaned requests), has it changed since the request began (stale code), is its
// SHA-256 known malicious. The first check that decides ends the analysis. Along the way it
// counts what signals report, attaches hashes to process records, and offers self-deleting and
// self-mutating scripts to the upload command.
//
// Blocking on the strength of rules, stale files or hashes needs the permission
// `quarantine_globally_enabled`; the run-time limit blocks without it.
//
// An upload is offered only for a signal that came over the stream socket, for a file inside a
// scan base that belongs to the peer's uid: a UDP datagram carries no credentials, and a local
// account must not make the agent upload a file that is not its own. For the same reason a hash
// is attached only to the process that sent the signal over the stream socket (its pid is the
// peer's), never to a pid a message merely names.
//
// The analyzer is process-wide: its caches (250 script contents keyed by change time and path,
// 250 uploaded hashes), the upload limiter and the rule set outlive runs. The calls out (filters,
// processes, the file-content reader, scan bases) are narrow functions handed in at construction;
// an empty function means the facility is absent.
//
// Thread safety: Analyse may run on many threads at once; the caches and the limiter have their
// own locks. Analyse blocks only on file reads and, when an upload is offered, on the
// command-package queue.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/shared_slot.h"
#include "base/two_queue_cache.h"
#include "commands/task.h"
#include "core/settings.h"
#include "file/file_content.h"
#include "os/io_error.h"
#include "protect/router.h"
#include "protect/signal_message.h"
#include "protect/signal_rules.h"
#include "protect/signal_settings.h"
#include "protect/signal_upload_limiter.h"

namespace sv::protect {

enum ProtectAction : int { kActionNone = 0, kActionLog = 1, kActionBlock = 2 };

// `SignalEnrichment`.
struct SignalEnrichment {
  std::string sha256;  // lower-case hex
  int64_t size = 0;
  std::string leading_bytes;  // raw; written as Base64
  bool magic_byte_mismatch = false;
  std::string stat_path;
  std::string process_json;  // the process record, empty when absent

  void ToJson(JsonWriter& w) const;
};

// `ProtectSignalAnalysis`.
struct ProtectSignalAnalysis {
  std::string span_id;
  int action = kActionNone;
  std::string action_context;
  SignalEnrichment enrichment;
  ProtectSignalContext context;
  // Not sent: the rate of a matching sample rule (0 when none matched), and the path the content
  // was hashed from (the path an automatic quarantine acts on).
  float sample_rate = 0;
  std::string hashed_path;

  void ToJson(JsonWriter& w) const;
};

// The file's status as resolution found it.
struct ResolvedSignalFile {
  std::string path;               // the path tried last
  std::optional<struct stat> st;  // set when the file exists
  std::optional<SysError> error;  // set when it does not or cannot be queried
  bool NotExists() const { return error && error->err == ENOENT; }
};

// Queries a path's status, following links (stat).
using StatFn = std::function<SysResult<struct stat>(const std::string& path)>;
SysResult<struct stat> StatFollowing(const std::string& path);

// `resolveSignalStat`.
ResolvedSignalFile ResolveSignalStat(const SignalFromProtect& signal, bool resolve_cagefs,
                                     const StatFn& stat);

struct SignalAnalyzerDeps {
  const Clock* clock = nullptr;                                     // REQUIRES: non-null
  std::function<std::shared_ptr<const SorvelSettings>()> settings;  // REQUIRES: set
  SignalRuleSet* rules = nullptr;                                   // REQUIRES: non-null
  StatFn stat = StatFollowing;
  std::function<IOResult<FileContent>(const std::string& path, const FileOptions& opts,
                                      FileIdentity admitted)>
      read_content;  // empty: GetFileContent bound to the admitted identity
  std::function<bool(std::string_view hex)> is_known_malicious;
  std::function<bool(std::string_view hex)> is_known_clean;
  // The process record of `pid` as JSON, refreshed; nullopt when there is none.
  std::function<std::optional<std::string>(int64_t pid)> process_state;
  std::function<void(int64_t pid, const std::string& hex)> associate_sha256;
  // Whether `path` lies inside one of the scan bases.
  std::function<bool(std::string_view path)> in_scan_base;
};

class SignalAnalyzer {
 public:
  static constexpr size_t kCacheSize = 250;

  explicit SignalAnalyzer(SignalAnalyzerDeps deps);

  // `initProtectUploadLimiter`: rebuilds the limiter from `upload_hourly_limit` (0 or below: no
  // limit).
  void ResetUploadLimiter(int64_t hourly_limit);

  // `ProtectAnalysisForSignal`. `tasks` receives the upload command (may be null: no uploads).
  ProtectSignalAnalysis Analyse(const Context& ctx, const SignalFromProtect& signal,
                                const MessageOrigin& origin, Channel<commands::TaskPackage>* tasks);

  // The statistics counters of one signal (when `signal_processing_stats_enabled`).
  void RecordStatistics(const SignalFromProtect& signal, const SignalSettings& s) const;

  std::shared_ptr<const SignalSettings> CurrentSettings();
  const Clock& clock() const { return *deps_.clock; }

 private:
  struct CachedContent {
    std::string sha256;
    int64_t size = 0;
    std::string leading_bytes;
    bool magic_byte_mismatch = false;
  };
  std::optional<CachedContent> GetContent(const std::string& path, const struct stat& st,
                                          const SignalSettings& s);
  void Associate(const SignalFromProtect& signal, const MessageOrigin& origin,
                 const std::string& hex);
  void MaybeUpload(const Context& ctx, const std::string& hex, const std::string& path,
                   const std::string& span_id, Channel<commands::TaskPackage>* tasks);
  void AnalyseFile(const Context& ctx, const SignalFromProtect& signal, const MessageOrigin& origin,
                   Channel<commands::TaskPackage>* tasks, const SignalSettings& s,
                   bool blocking_allowed, ProtectSignalAnalysis& a);

  SignalAnalyzerDeps deps_;
  SignalSettingsCache settings_cache_;
  SharedSlot<UploadLimiter> limiter_;  // null: no limit
  std::mutex content_mu_;
  TwoQueueCache<std::string, CachedContent> content_cache_;  // guarded by content_mu_
  std::mutex uploaded_mu_;
  TwoQueueCache<std::string, bool> uploaded_;  // guarded by uploaded_mu_
};

// The upload command offered for a script: `task` "upload", settings {"discard_missing": true},
// one directive targeting `path`, traced under `span_id` with the tags "protect" and "signal".
commands::TaskObj MakeSignalUploadTask(const std::string& path, const std::string& span_id);

}  // namespace sv::protect
