// The "upload" command: each directive names a file inside a scan base (or a running process,
// whose executable is sent through its /proc entry), and the file's content goes to the cloud:
// gzip-compressed by PUT to the directive's pre-signed `upload_url` when the agent setting
// `http_upload_max_bytes` allows it and the target names its SHA-256, otherwise as the two-part
// document of upload_document.h published to object storage.
//
// The file must be the one the cloud means: the state check (owner, size, SHA-256; no link in
// the path, a regular file) admits it, and the content sent is read again bound to the admitted
// device and inode, capped at the size limit and hashed; a digest other than the expected one
// sends nothing and answers "non_matching_sha256". Paths must be clean and absolute
// ("invalid_path") and inside a scan base ("no_scan_base"); FIFOs, devices, directories
// ("file_not_regular") and links ("file_is_symlink", "parent_is_symlink") are refused.
//
// Items: a failure item (record, prior record, code, details) for every refusal; a success item
// for an HTTP upload; none for a published document (the document is the report). A missing
// file with `discard_missing` adds nothing; a response without items is not sent to the cloud.
//
// Blocking: reads files, waits on the network. Thread safety: stateless; the deps are shared.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "commands/task.h"
#include "core/config.h"
#include "core/settings.h"
#include "remediation/quarantine.h"
#include "upload/http_upload.h"
#include "upload/upload_document.h"

namespace sv::upload {

struct UploadSettings {
  bool discard_missing = false;
};
// Absent or mistyped members keep their defaults.
UploadSettings DecodeUploadSettings(const commands::TaskObj& command);

struct LoginIds {
  std::string enterprise_id;
  std::string agent_id;
};

struct UploadDeps {
  remediation::TaskFileStateFn target_state;
  std::function<std::shared_ptr<const SorvelSettings>()> settings;
  std::function<std::vector<SorvelConfig>()> scan_bases;
  HttpUploadDeps http;
  // PublishRawData of the object store.
  std::function<Status(std::string_view data, const std::string& key, const Context& ctx)>
      publish_raw;
  std::function<LoginIds()> login_ids;
  std::string proc_root = "/proc";
};

// What an upload sends: the record and where its content is read again.
struct UploadSource {
  file::AgentFile record;
  std::shared_ptr<const file::PriorAgentFileState> prior;
  AdmittedFile file;
};

// The record of process `pid`'s executable, read through "<proc_root>/<pid>/exe" within
// `options.max_size_bytes`: path, hash,
// magic flag, leading bytes and size read; nothing from stat (no owner, no times).
Result<UploadSource> processState(const std::string& proc_root, int32_t pid,
                                  const FileOptions& options);

// Reads the admitted file, checks its digest against `expected_sha256` (the record's when
// empty), and publishes the two-part document under UploadObjectKey.
Status UploadFileToS3(const Context& ctx, const UploadDeps& deps, const UploadPayload& payload,
                      const UploadSource& source, const std::string& expected_sha256,
                      const commands::TaskObj& command);

commands::TaskResponse HandleUpload(const Context& ctx, const UploadDeps& deps,
                                    const commands::TaskObj& command, const Clock& clock);

}  // namespace sv::upload
