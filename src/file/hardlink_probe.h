// The one-time probe of the kernel's hard-link protection (fs.protected_hardlinks). Protection
// counts as disabled when the file cannot be read or does not hold exactly "1" (white space
// trimmed). The heartbeat reports the flag as "protected_hardlinks_disabled".
//
// Thread safety: HardlinksUnprotected computes once under std::call_once; safe from any thread.
#pragma once

#include <string_view>

namespace sv {

// Reads <proc_root>/sys/fs/protected_hardlinks; true when protection is disabled.
bool probeProtectedHardlinks(std::string_view proc_root = "/proc");
// The process-wide flag, probed on first use.
bool HardlinksUnprotected();

}  // namespace sv
