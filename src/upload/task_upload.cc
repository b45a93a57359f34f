/*
 * Carries out the upload command. HandleUpload decodes the command's settings and takes a settings
 * snapshot, or defaults when none is supplied. For each directive it builds an Admission: from a
 * path through PathState (path check, scan-base lookup, state check) or from a pid through
 * processState. The admitted file then goes either by PUT through UploadFileViaHttp or as a
 * published document through UploadFileToS3. Each refusal becomes a failure item through
 * AddFailure, and the loop stops when the context is done.
 */
#include "upload/task_upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "file/file_content.h"
#include "os/fs.h"
#include "os/io_error.h"
#include "remediation/task_quarantine.h"
#include "scan/scan_bases.h"

namespace sv::upload {
namespace {

using commands::Directive;
using commands::TaskObj;
using commands::TaskResponse;

// Equality that ignores case, with lengths compared first. For example, "AB12" equals "ab12", but
// "ab" never equals "ab0".
bool SameHex(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

FileOptions OptionsFrom(const SorvelSettings& s) {
  FileOptions o;
  o.no_atime_enabled = s.no_atime_enabled;
  o.no_ctty_enabled = s.no_ctty_enabled;
  // Clamping to [0, 2^30] keeps the cast to int from overflowing. For example, 5,000,000,000
  // becomes 1,073,741,824 and -1 becomes 0.
  o.buffer_size_bytes = static_cast<int>(std::clamp<int64_t>(s.buffer_size_bytes, 0, 1 << 30));
  return o;
}

int64_t CommandMaxFileSize(const TaskObj& command) {
  // Zero means "no command limit" to both callers, and is also returned when the settings fail to
  // decode.
  if (!command.settings.has_value()) return 0;
  auto s = commands::DecodeFileCommandSettings(*command.settings);
  return s.ok() ? s.value().max_file_size_bytes : 0;
}

void AddFailure(TaskResponse& response, const Directive& d, const file::AgentFile* record,
                std::shared_ptr<const file::PriorAgentFileState> prior, const AgentError& error,
                const Clock& clock) {
  commands::TaskItemContext item_ctx;
  if (!error.details.empty()) item_ctx.WithError(error.details);
  // An empty record is dropped, so a failure item carries a record only when the checks produced
  // one.
  const file::AgentFile* rec = record != nullptr && !record->IsEmpty() ? record : nullptr;
  commands::AddTaskResponseItem(response, false, &d, rec, std::move(prior), error.code, &item_ctx,
                                clock);
}

// The state of a path target: a clean path inside a scan base, admitted by the state check.
// On failure `source` holds whatever record the check built.
struct Admission {
  UploadSource source;
  Status status;
};
Admission PathState(const Context& ctx, const UploadDeps& deps, const SorvelSettings& settings,
                    commands::TaskFile target, int64_t command_limit) {
  Admission out;
  // The path check runs first, so an unclean path never reaches the scan-base lookup or the state
  // check.
  if (Status s = remediation::CheckTargetPath(target.path); !s.ok()) {
    out.status = std::move(s);
    return out;
  }
  const std::vector<SorvelConfig> bases =
      deps.scan_bases ? deps.scan_bases() : std::vector<SorvelConfig>{};
  if (scan::FindScanBase(bases, target.path) == nullptr) {
    out.status = MakeAgentError("no_scan_base", "not inside any scan base: " + target.path);
    return out;
  }
  // The command's limit replaces the target's own size_limit only when it is positive.
  if (command_limit > 0) target.size_limit = command_limit;
  remediation::TargetState st = deps.target_state(ctx, target.path, target);
  // The record and prior are kept even when the status is a failure, so the failure item can
  // report what the check saw.
  out.source.record = std::move(st.current);
  out.source.prior = std::move(st.prior);
  out.status = std::move(st.status);
  out.source.file.path = target.path;
  // The read that sends the content is bound to this device and inode, the file the state check
  // examined.
  out.source.file.identity = FileIdentity{out.source.record.dev, out.source.record.inode};
  // Precedence runs target size, then size_limit, then the setting. For example, size 0 with
  // size_limit 1000 gives 1000.
  out.source.file.limit = target.size > 0         ? target.size
                          : target.size_limit > 0 ? target.size_limit
                                                  : settings.max_file_size_bytes;
  out.source.file.options = OptionsFrom(settings);
  return out;
}

}  // namespace

UploadSettings DecodeUploadSettings(const TaskObj& command) {
  UploadSettings s;
  // Settings that are not a JSON object, or a non-boolean discard_missing, leave the default
  // false.
  if (!command.settings.has_value() || !command.settings->is_object()) return s;
  auto it = command.settings->find("discard_missing");
  if (it != command.settings->end() && it->is_boolean()) s.discard_missing = it->get<bool>();
  return s;
}

Result<UploadSource> processState(const std::string& proc_root, int32_t pid,
                                  const FileOptions& options) {
  // Rejected before the filesystem is touched, so a pid of -4 never builds "/proc/-4/exe".
  if (pid <= 0) return MakeAgentError("invalid_directive_target", "pid must be positive");
  UploadSource src;
  src.file.path = proc_root + "/" + std::to_string(pid) + "/exe";
  src.file.options = options;
  // The exe entry is a link, so it must be followed to reach the executable.
  src.file.options.follow_symlinks = true;  // the link is the kernel's, not a user's
  // The flags of 0 follow the link, so the identity is the executable's own, and the content read
  // below is bound to it.
  auto st = FstatAt(AT_FDCWD, src.file.path.c_str(), 0);
  if (!st.ok()) {
    return NewIOErrorWithFallback(st.error(), kFileReadError).ToAgentError();
  }
  src.file.identity = IdentityOf(st.value());
  src.file.limit = options.max_size_bytes;
  auto content = GetFileContent(src.file.path, src.file.options, src.file.identity);
  if (!content.ok()) return content.error().ToAgentError();
  // The record is filled only from what was read. No owner or times come from stat.
  src.record.path = src.file.path;
  src.record.hash.sha256 = content.value().hash.Sha256Hex();
  src.record.magic_byte_mismatch = !content.value().is_appropriate_file_ext;
  src.record.context.leading_bytes = content.value().leading_bytes;
  src.record.size = content.value().size;
  return src;
}

Status UploadFileToS3(const Context& ctx, const UploadDeps& deps, const UploadPayload& payload,
                      const UploadSource& source, const std::string& expected_sha256,
                      const TaskObj& command) {
  // The read uses the admitted identity and limit. Its errors, such as a swapped or linked file,
  // are returned unchanged.
  auto bytes = ReadAdmittedFileContent(source.file);
  if (!bytes.ok()) return bytes.error();
  // With no expected digest the record's hash from admission stands in, which is the case for pid
  // targets.
  const std::string& expected =
      expected_sha256.empty() ? source.record.hash.sha256 : expected_sha256;
  const std::string& digest = bytes.value().digest.sha256;
  // The digest of the bytes just read is compared before anything is built, so a mismatch
  // publishes nothing.
  if (!SameHex(digest, expected)) {
    return MakeAgentError("non_matching_sha256", "content is " + digest + ", expected " + expected);
  }
  // This check comes after the digest, so a content mismatch is reported even when no store is
  // wired.
  if (!deps.publish_raw) return MakeAgentError("upload_failed", "no object store");
  JsonWriter w;
  w.Value(payload);
  const std::string document = BuildUploadDocument(w.Take(), bytes.value().content);
  // Without a login_ids provider the key is built from empty ids.
  const LoginIds ids = deps.login_ids ? deps.login_ids() : LoginIds{};
  return deps.publish_raw(
      document, UploadObjectKey(ids.enterprise_id, ids.agent_id, digest, command.trace.id), ctx);
}

TaskResponse HandleUpload(const Context& ctx, const UploadDeps& deps, const TaskObj& command,
                          const Clock& clock) {
  TaskResponse response = commands::NewTaskResponse(command, clock);
  const UploadSettings settings = DecodeUploadSettings(command);
  const int64_t command_limit = CommandMaxFileSize(command);
  std::shared_ptr<const SorvelSettings> snapshot = deps.settings ? deps.settings() : nullptr;
  SorvelSettings defaults;
  // With no provider, or a null snapshot, the defaults are filled in here and live for the whole
  // call.
  if (snapshot == nullptr) CheckSetDefault(defaults);
  const SorvelSettings& s = snapshot ? *snapshot : defaults;

  for (const Directive& d : command.directives) {
    // Checked before each directive. Directives left once the context ends add no item at all.
    if (ctx.Done()) break;
    LogTrace("agent instructed to upload file",
             {{"task", "upload"}, {"traceid", command.trace.id}});
    const commands::TaskFile& t = d.target;
    Admission src;
    if (!t.path.empty()) {
      src = PathState(ctx, deps, s, t, command_limit);
    } else if (t.pid.has_value()) {
      FileOptions options = OptionsFrom(s);
      // The pid route takes the command's limit when positive, otherwise the setting's
      // max_file_size_bytes.
      options.max_size_bytes = command_limit > 0 ? command_limit : s.max_file_size_bytes;
      auto proc = processState(deps.proc_root, *t.pid, options);
      if (proc.ok()) {
        src.source = std::move(proc).value();
      } else {
        src.status = proc.error();
      }
    } else {
      src.status =
          MakeAgentError("invalid_directive_target", "the target names neither a path nor a pid");
    }
    // When processState fails, the source keeps its empty default path, so the log names no file.
    const std::string where = !t.path.empty() ? t.path : src.source.file.path;
    auto fail = [&](const AgentError& e, const file::AgentFile* record,
                    std::shared_ptr<const file::PriorAgentFileState> prior) {
      // Only a missing file is silenced by discard_missing. Every other failure still adds an
      // item.
      if (settings.discard_missing && e.code == kFileNotFound) return;
      LogTrace(
          "error uploading file",
          {{"task", "upload"}, {"traceid", command.trace.id}, {"file", where}, {"error", e.code}});
      AddFailure(response, d, record, std::move(prior), e, clock);
    };
    if (!src.status.ok()) {
      // The record may be empty here. AddFailure then omits it but still passes the prior.
      fail(src.status.error(), &src.source.record, src.source.prior);
      continue;
    }
    const UploadSource& source = src.source;
    UploadPayload payload;
    payload.raw_trace = command.raw_trace;
    payload.directive = d;
    payload.current = source.record;
    payload.previous = source.prior;

    // All four conditions must hold. For example, a setting of 5 bytes with a 20-byte file sends
    // the document instead.
    if (s.http_upload_max_bytes > 0 && !d.upload_url.empty() && !t.sha256.empty() &&
        source.record.size <= s.http_upload_max_bytes) {
      // The target's digest is the expected one, and the PUT is gated on it being present.
      Status up = UploadFileViaHttp(ctx, deps.http, source.file, t.sha256, d.upload_url);
      if (up.ok()) {
        commands::AddTaskResponseItem(response, true, &d, &source.record, nullptr, "", nullptr,
                                      clock);
      } else {
        fail(up.error(), &source.record, nullptr);
      }
      // A failed PUT adds a failure item and does not fall back to publishing the document.
      continue;
    }
    // A published document adds no item, because the document itself is the report.
    if (Status up = UploadFileToS3(ctx, deps, payload, source, t.sha256, command); !up.ok()) {
      fail(up.error(), &source.record, nullptr);
    }
  }
  // A response with no items, for example all published or all discarded, is not sent.
  if (response.items.empty()) response.send_to_cloud = false;
  return response;
}

}  // namespace sv::upload
