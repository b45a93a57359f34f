// The target-state check of the remediation commands and of automatic quarantine, built on the
// command layer's TaskFileState (owner, size and SHA-256 identity checks, the prior record from
// the metadata attribute, a fresh attribute written after a read).
//
// On top of it the file is looked at once more without following links, from "/" one component
// at a time: a file reached through a symbolic link (the name itself or a parent directory) is
// refused ("file_is_symlink", "parent_is_symlink"), so is anything but a regular file
// ("file_not_regular"), and a name that no longer holds the inode that was read gives
// "file_race_detected". The remediation steps that follow act through the same no-follow
// primitives and check the inode again before they change anything.
//
// The record's hash may come from the metadata attribute (`context.from_cache`); callers that
// act on the hash alone must re-read the content first.
//
// Thread safety: the returned function may be called from any number of threads; it keeps a
// reference to `builder`, which must outlive it, and reads the settings through the provider
// at each call.
#pragma once

#include <functional>
#include <memory>

#include "core/settings.h"
#include "file/file_state.h"
#include "remediation/quarantine.h"

namespace sv::remediation {

// `settings` gives `max_file_size_bytes` and the file-open options; a null snapshot (or an
// empty provider) means the defaults.
TaskFileStateFn MakeTaskFileStateFn(
    const file::FileStateBuilder& builder,
    std::function<std::shared_ptr<const SorvelSettings>()> settings);

}  // namespace sv::remediation
