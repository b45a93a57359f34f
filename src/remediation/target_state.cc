#include "remediation/target_state.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <string>
#include <utility>

#include "commands/task_file_state.h"
#include "os/fs.h"
#include "os/io_error.h"

namespace sv::remediation {

namespace {

const SorvelSettings& DefaultSettings() {
  static const SorvelSettings* defaults = [] {
    auto* s = new SorvelSettings();
    CheckSetDefault(*s);
    return s;
  }();
  return *defaults;
}

bool IsLinkCode(const Status& s) {
  return !s.ok() && (s.code() == "file_is_symlink" || s.code() == "parent_is_symlink");
}

// The file at `path` as the remediation steps will see it: resolved without following links.
// `read` is the record the state check built (empty when it built none).
Status CheckNoFollow(const std::string& path, const file::AgentFile& read) {
  auto parent = OpenParentNoFollow(path);
  if (!parent.ok()) return parent.error();
  const auto& [dir, name] = parent.value();
  auto st = FstatAt(dir.get(), name.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!st.ok()) {
    if (st.error().err == ENOENT) return NewAgentError("file_not_found", st.error().Message());
    return NewIOErrorWithFallback(st.error(), "file_read_error").ToAgentError();
  }
  if (S_ISLNK(st.value().st_mode)) return NewAgentError("file_is_symlink", path);
  if (!S_ISREG(st.value().st_mode)) {
    return NewAgentError("file_not_regular", "refusing to operate on a non-regular file");
  }
  if (read.inode != 0 && IdentityOf(st.value()) != FileIdentity{read.dev, read.inode}) {
    return NewAgentError("file_race_detected",
                         "path no longer refers to the inode verified at task start");
  }
  return Status::Ok();
}

// Hex digits compare without case: an upper-case digest names the same content.
std::string LowerHex(std::string s) {
  for (char& c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return s;
  }
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TaskFileStateFn MakeTaskFileStateFn(
    const file::FileStateBuilder& builder,
    std::function<std::shared_ptr<const SorvelSettings>()> settings) {
  return [&builder, settings = std::move(settings)](const Context& ctx, const std::string& path,
                                                    const commands::TaskFile& target) {
    std::shared_ptr<const SorvelSettings> snapshot = settings ? settings() : nullptr;
    const SorvelSettings& s = snapshot ? *snapshot : DefaultSettings();
    commands::TaskFile checked = target;
    checked.sha256 = LowerHex(std::move(checked.sha256));
    commands::TaskFileStateResult r = commands::TaskFileState(ctx, builder, s, path, checked);
    TargetState out{std::move(r.current), std::move(r.prior), std::move(r.status)};

    // The state builder follows links; the steps after it do not. A file reached through a
    // link is refused whatever the first check said: its record describes the link's target,
    // not the file the command names. A file that was read is looked up again without
    // following links; after a failure only the name itself is looked at (a dangling link
    // reads as a missing file), so that the first check's own error stands otherwise.
    Status direct;
    if (out.status.ok() || out.status.code() == "non_matching_sha256") {
      direct = CheckNoFollow(path, out.current);
    } else {
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        direct = NewAgentError("file_is_symlink", path);
      }
    }
    if (!direct.ok()) {
      if (IsLinkCode(direct)) {
        out.current = file::AgentFile{};
        out.prior.reset();
      }
      out.status = std::move(direct);
    }
    return out;
  };
}

}  // namespace sv::remediation
