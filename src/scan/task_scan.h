// TaskScan: the handler of the "sync" command. It reads the scan settings, builds the chain,
// walks the named targets or every configured scan base, publishes the collected file states in
// batches and answers with a start response, progress responses at the reporting depth and a
// final response carrying the statistics.
//
// The delta reference time (last scan start) moves only when a scan with `update_scan_stats`
// completed: not terminated, every target walked and its last batch published. It is taken from
// the host's wall clock, since it is compared with file change times.
//
// A full sync with the reported-location cache on opens the persistent cache (rebuilding it
// when asked) and closes it at its end, swapping a rebuilt store in only when the scan
// completed. Batches upload while the walk goes on; the final response waits for all of them.
//
// A scan is stopped by cancelling the context it runs under: the command processor's registry of
// running commands does that (a later sync with `terminate_existing_sync`, "stop_sync",
// SIGUSR1). A stopped scan publishes what it collected and answers as terminated.
//
// Thread safety: Run may be called from several command workers at once (each scan has its own
// handle).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "commands/task.h"
#include "core/config.h"
#include "scan/scanner.h"

namespace sv::scan {

class TaskScan {
 public:
  // `scan_bases` returns the configured scan bases at the moment of use.
  TaskScan(ScanDeps deps, std::function<std::vector<SorvelConfig>()> scan_bases);

  // Runs one sync command; every response goes to `out` in order.
  void Run(const Context& ctx, const commands::TaskObj& command, const ResponseSink& out);

 private:
  void RunTargets(FileOpHandle& h, const FileOpChain& chain, const commands::TaskObj& command,
                  const ResponseSink& out, bool& incomplete);
  void RunScanBases(FileOpHandle& h, const FileOpChain& chain, const ResponseSink& out,
                    bool& incomplete);
  // False when the scan must stop processing targets.
  bool HandleWalkError(FileOpHandle& h, const Status& s, std::string_view target_field,
                       const std::string& target, bool& incomplete);
  void Terminate(FileOpHandle& h, const std::string& code, const std::string& details);
  void identityCheck(FileOpHandle& h, const std::string& path, const struct stat& st);

  ScanDeps deps_;
  std::function<std::vector<SorvelConfig>()> scan_bases_;
};

}  // namespace sv::scan
