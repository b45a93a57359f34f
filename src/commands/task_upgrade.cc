/*
 * Carries out the upgrade command. It validates the single directive's HTTPS source and digest,
 * prunes old version directories, then reuses a matching local version file or downloads one to a
 * temp file and copies it into the version directory. Finally it requests the upgrade and
 * publishes the answer. Sha256 wraps the OpenSSL digest used both when hashing an existing file
 * and when copying. UpgradeCopy writes through a hidden temp file, then fsyncs and renames it, so
 * the version path names a complete file. Each failure goes through TaskUpgradeFail, which sends
 * one failed response on the channel.
 */
#include "commands/task_upgrade.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <utility>

#include "base/cleanup.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/trace_id.h"
#include "os/file_util.h"
#include "os/remove_tree.h"

namespace sv::commands {
namespace {

// Read buffer size of 64 KiB, shared by hashing and copying.
constexpr size_t kCopyChunk = 1 << 16;
// Cap on the names read from the upgrade directory in one pass.
constexpr size_t kMaxDirectoryEntries = 100000;

class Sha256 {
 public:
  // HexDigest finalizes the digest, so each instance hashes exactly one stream.
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void Update(const char* data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    // Lower-case hex, the form IsSourceSha256 accepts, so results compare directly with the
    // directive's digest.
    return HexLower(md, len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Appends a slash only when one is missing. An empty string becomes "/".
std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

// The name must be the prefix followed by exactly 64 lower-case hex digits. Other entries in the
// base directory are never removed.
bool IsVersionDirName(std::string_view name) {
  return name.size() == kVersionDirPrefix.size() + 64 && name.starts_with(kVersionDirPrefix) &&
         IsSourceSha256(name.substr(kVersionDirPrefix.size()));
}

// Opens a file of the agent's own for reading: no final link, no blocking on a FIFO, and it
// must be a regular file.
SysResult<UniqueFd> OpenRegularForRead(FileSystem& fs, const std::string& path) {
  SysResult<UniqueFd> fd =
      fs.OpenAt(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (!fd.ok()) return fd.error();
  SysResult<struct stat> st = fs.Fstat(fd.value().get());
  if (!st.ok()) return st.error();
  // O_NONBLOCK only keeps a FIFO from stalling the open. Anything that is not a regular file, such
  // as a directory or device, fails here with EINVAL.
  if (!S_ISREG(st.value().st_mode)) return MakeSysError(EINVAL, "open", path);
  return std::move(fd.value());
}

AgentError WriteError(const SysError& e) { return NewAgentError("file_write_error", e.Message()); }

}  // namespace

bool isValidSourceUrl(std::string_view url, const std::vector<std::string>& allowed_hosts) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    if (std::string_view("\\\"<>^`{|}").find(c) != std::string_view::npos) return false;
  }
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  const std::string_view rest = url.substr(kScheme.size());
  // host_end is the position of the first '/', '?' or '#', or the end of the text when none
  // appears.
  const size_t host_end = std::min(rest.find_first_of("/?#"), rest.size());
  // The path must follow the host directly: "https://host" and "https://host?x" have none.
  if (host_end == rest.size() || rest[host_end] != '/') return false;
  std::string host(rest.substr(0, host_end));
  if (host.empty()) return false;
  for (char& c : host) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Credentials ("user@"), ports (":443") and address literals ("[::1]") are refused here.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return std::find(allowed_hosts.begin(), allowed_hosts.end(), host) != allowed_hosts.end();
}

bool IsSourceSha256(std::string_view digest) {
  // Upper-case digits are rejected, so two spellings of one digest cannot name two directories.
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Reads the whole file in chunks and fails with file_too_large as soon as the running total passes
// limit. A file of exactly limit bytes is accepted.
Result<std::string> Sha256OfFile(FileSystem& fs, const std::string& path, int64_t limit) {
  SysResult<UniqueFd> fd = OpenRegularForRead(fs, path);
  if (!fd.ok()) return NewAgentError("file_read_error", fd.error().Message());
  Sha256 sha;
  std::array<char, kCopyChunk> buf;
  int64_t total = 0;
  for (;;) {
    SysResult<size_t> n = fs.Read(fd.value().get(), buf.data(), buf.size());
    if (!n.ok()) return NewAgentError("file_read_error", n.error().Message());
    if (n.value() == 0) break;
    total += static_cast<int64_t>(n.value());
    if (total > limit) {
      return NewAgentError("file_too_large", path + " exceeds " + std::to_string(limit) + " bytes");
    }
    sha.Update(buf.data(), n.value());
  }
  return sha.HexDigest();
}

Result<UpgradeCopyResult> UpgradeCopy(FileSystem& fs, const std::string& source,
                                      const std::string& target, std::string_view expected_sha256) {
  SysResult<UniqueFd> in = OpenRegularForRead(fs, source);
  if (!in.ok()) return NewAgentError("file_read_error", in.error().Message());
  // The temp file goes in the target's own directory, which is created with mode 0700 if missing,
  // so the final rename stays within one directory.
  const auto [dir, name] = SplitDirectory(target);
  if (SysResult<bool> made = MakeDirectoryPath(fs, dir, 0700); !made.ok()) {
    return WriteError(made.error());
  }
  // A dot name beside the target: never taken for a version file, removed on every failure.
  const std::string temp = dir + "/." + name + ".tmp-" + GetNewTraceID();
  SysResult<UniqueFd> out =
      fs.OpenAt(AT_FDCWD, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!out.ok()) return WriteError(out.error());
  // The guard is cancelled only after the rename succeeds, since from then on the temp path no
  // longer exists.
  Cleanup remove_temp([&] { (void)fs.UnlinkAt(AT_FDCWD, temp, 0); });

  Sha256 sha;
  std::array<char, kCopyChunk> buf;
  UpgradeCopyResult result;
  for (;;) {
    SysResult<size_t> n = fs.Read(in.value().get(), buf.data(), buf.size());
    if (!n.ok()) return NewAgentError("file_read_error", n.error().Message());
    if (n.value() == 0) break;
    // Checked before the chunk is written, so the temp file never grows past kUpgradeSizeLimit.
    if (result.bytes + static_cast<int64_t>(n.value()) > kUpgradeSizeLimit) {
      return NewAgentError("file_too_large", source);
    }
    sha.Update(buf.data(), n.value());
    size_t done = 0;
    // Write may accept fewer bytes than asked, so this loops until the whole chunk is out.
    while (done < n.value()) {
      SysResult<size_t> w = fs.Write(out.value().get(), buf.data() + done, n.value() - done);
      if (!w.ok()) return WriteError(w.error());
      done += w.value();
    }
    result.bytes += static_cast<int64_t>(n.value());
  }
  result.sha256_hex = sha.HexDigest();
  // An empty expected digest skips the comparison. The upgrade handler passes the digest it has
  // already validated.
  if (!expected_sha256.empty() && result.sha256_hex != expected_sha256) {
    return NewAgentError("mismatched_sha256", "copied " + result.sha256_hex + ", expected " +
                                                  std::string(expected_sha256));
  }
  // The data reaches disk and the file becomes executable before it can appear under the target
  // name.
  if (SysResult<bool> s = fs.Fsync(out.value().get()); !s.ok()) return WriteError(s.error());
  if (SysResult<bool> s = fs.Fchmod(out.value().get(), 0700); !s.ok()) {
    LogWarning("Error on chmod?", {{"filename", target}});
    return WriteError(s.error());
  }
  // Closed before the rename, so no open writer remains on the renamed file.
  out.value().reset();
  if (SysResult<bool> s = fs.RenameAt(AT_FDCWD, temp, AT_FDCWD, target); !s.ok()) {
    return WriteError(s.error());
  }
  std::move(remove_temp).Cancel();
  // The rename is durable once the directory is synced; a failure here leaves a complete file.
  if (SysResult<UniqueFd> d = fs.OpenAt(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
      d.ok()) {
    (void)fs.Fsync(d.value().get());
  }
  return result;
}

// Returns the number of directories removed. Open or read failures of the directory are logged and
// return 0.
int RemoveOldAgentVersions(FileSystem& fs, const std::string& directory,
                           const std::vector<std::string>& keep) {
  SysResult<UniqueFd> dir =
      fs.OpenAt(AT_FDCWD, directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (!dir.ok()) {
    LogWarning("Error opening agent upgrade directory",
               {{"task", "upgrade"}, {"directory", directory}, {"error", dir.error().Message()}});
    return 0;
  }
  SysResult<std::vector<std::string>> names =
      fs.ReadDirectory(dir.value().get(), kMaxDirectoryEntries);
  if (!names.ok()) {
    LogWarning("Error reading agent upgrade directory",
               {{"task", "upgrade"}, {"directory", directory}, {"error", names.error().Message()}});
    return 0;
  }
  int removed = 0;
  for (const std::string& name : names.value()) {
    if (!IsVersionDirName(name)) continue;
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    // AT_SYMLINK_NOFOLLOW means a symlink with a version-like name is skipped rather than followed
    // into another tree.
    SysResult<struct stat> st = fs.FstatAt(dir.value().get(), name, AT_SYMLINK_NOFOLLOW);
    if (!st.ok() || !S_ISDIR(st.value().st_mode)) continue;
    const std::string path = WithSlash(directory) + name;
    LogTrace("Deleting old agent version", {{"task", "upgrade"}, {"directory", path}});
    if (SysResult<bool> r = RemoveTree(path); !r.ok()) {
      LogWarning("Error deleting old agent version",
                 {{"task", "upgrade"}, {"directory", path}, {"error", r.error().Message()}});
      continue;
    }
    ++removed;
  }
  return removed;
}

// Builds a response with one failed item carrying code, and a context holding error plus cause
// when cause is given.
void TaskUpgradeFail(Channel<TaskResponse>& responses, const TaskObj& task,
                     const Directive* directive, std::string_view code, std::string_view cause,
                     const Clock& clock) {
  LogTrace("Agent failed in-place upgrade", {{"task", "upgrade"}, {"error", code}});
  TaskResponse response = NewTaskResponse(task, clock);
  AddTaskResponseItem(response, false, directive, nullptr, nullptr, code, nullptr, clock);
  nlohmann::json context = {{"error", code}};
  if (!cause.empty()) context["cause"] = cause;
  response.context = std::move(context);
  // Sent without the command's context: a cancelled command still answers.
  responses.Send(std::move(response), Context::Background(clock));
}

void TaskUpgrade::Handle(const Context& ctx, TaskObj& task, Channel<TaskResponse>& responses) {
  const Clock& clock = *d_.clock;
  FileSystem& fs = *d_.fs;
  LogTrace("Agent instructed to in-place upgrade", {{"task", "upgrade"}});
  // Exactly one directive is required. Zero or several fail with no directive attached to the
  // item.
  if (task.directives.size() != 1) {
    LogWarning("Invalid number of directives",
               {{"task", "upgrade"}, {"count", static_cast<int64_t>(task.directives.size())}});
    TaskUpgradeFail(responses, task, nullptr, "invalid_directives", {}, clock);
    return;
  }
  const Directive& d = task.directives.front();
  auto fail = [&](std::string_view code, std::string_view cause = {}) {
    TaskUpgradeFail(responses, task, &d, code, cause, clock);
  };
  // An empty URL and a disallowed one share the missing_source_url code.
  if (d.source_url.empty() || !isValidSourceUrl(d.source_url, d_.allowed_hosts())) {
    LogWarning("Missing or disallowed Source URL",
               {{"task", "upgrade"}, {"source_url", UrlForLog(d.source_url)}});
    fail("missing_source_url");
    return;
  }
  if (d.source_sha256.empty()) {
    LogWarning("Missing Source SHA256", {{"task", "upgrade"}});
    fail("missing_source_sha256");
    return;
  }
  // The digest names a directory: nothing but its 64 hex digits may reach a path.
  if (!IsSourceSha256(d.source_sha256)) {
    LogWarning("Invalid Source SHA256", {{"task", "upgrade"}});
    // Uses the same code as a missing digest; only the cause text tells them apart.
    fail("missing_source_sha256", "source_sha256 must be 64 lower-case hexadecimal digits");
    return;
  }

  const std::string base = WithSlash(d_.base_directory());
  const std::string version_dir_name = std::string(kVersionDirPrefix) + d.source_sha256;
  const std::string version_file = base + version_dir_name + "/" + std::string(kVersionFileName);
  // keep holds the target version's directory. When the running executable's directory sits
  // directly under base, that directory is kept too, so pruning spares the binary in use.
  std::vector<std::string> keep = {version_dir_name};
  if (const std::string running = d_.running_executable ? d_.running_executable() : "";
      !running.empty()) {
    const auto [running_dir, running_name] = SplitDirectory(running);
    const auto [parent, dir_name] = SplitDirectory(running_dir);
    if (WithSlash(parent) == base) keep.push_back(dir_name);
  }
  // Pruning runs before any download. Its count is ignored and its failures are only logged.
  RemoveOldAgentVersions(fs, base, keep);

  bool have_version = false;
  // A matching file is reused only if it can also be made executable. A missing file, read error,
  // oversize or mismatch all fall through to downloading.
  if (Result<std::string> existing = Sha256OfFile(fs, version_file, kUpgradeSizeLimit);
      existing.ok()) {
    if (existing.value() == d.source_sha256) {
      SysResult<UniqueFd> fd =
          fs.OpenAt(AT_FDCWD, version_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
      if (fd.ok() && fs.Fchmod(fd.value().get(), 0700).ok()) {
        LogTrace("Local agent version file exists.",
                 {{"task", "upgrade"}, {"sha256", d.source_sha256}});
        have_version = true;
      } else {
        LogWarning(
            "Local agent version file exists, sha256 matches, but couldn't chmod.  Downloading "
            "new file.",
            {{"task", "upgrade"}, {"path", version_file}});
      }
    } else {
      LogWarning(
          "Local agent version file exists, but sha256 does not match.  Downloading new file.",
          {{"task", "upgrade"}, {"sha256", existing.value()}});
    }
  }

  if (!have_version) {
    std::string temp_dir = d_.temp_directory();
    if (temp_dir.empty()) temp_dir = "/tmp";
    const std::string temp =
        WithSlash(temp_dir) + std::string(kUpgradeTempPrefix) + GetNewTraceID();
    SysResult<UniqueFd> fd =
        fs.OpenAt(AT_FDCWD, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!fd.ok()) {
      fail("file_write_error", fd.error().Message());
      return;
    }
    // Closes the descriptor and then unlinks the temp file on every exit from this block,
    // including success, when UpgradeCopy has already taken the bytes.
    Cleanup remove_temp([&] {
      fd.value().reset();
      (void)fs.UnlinkAt(AT_FDCWD, temp, 0);
    });

    const std::string log_url = UrlForLog(d.source_url);
    LogTrace("Downloading new agent version", {{"task", "upgrade"}, {"sourceUrl", log_url}});
    Result<DownloadOutcome> got =
        d_.downloader->Fetch(ctx, d.source_url, fd.value().get(), kUpgradeSizeLimit);
    if (!got.ok()) {
      const AgentError& e = got.error();
      // A non-2xx status is recognised by its details text and a write error by its code. Any
      // other download error is reported with its own code.
      if (e.details.find("non 2xx status code") != std::string::npos) {
        LogWarning("Source URL gave non-200 response code",
                   {{"task", "upgrade"}, {"sourceUrl", log_url}, {"status", e.details}});
        fail("invalid_source_url", e.details);
      } else if (e.code == "file_write_error") {
        LogWarning("failed to write http body to tmp file",
                   {{"task", "upgrade"}, {"fileName", temp}});
        fail("file_write_error", e.details);
      } else {
        LogWarning("Agent upgrade download failed",
                   {{"task", "upgrade"}, {"sourceUrl", log_url}, {"error", e.details}});
        fail(e.code, e.details);
      }
      return;
    }
    // A failed Fstat on the downloaded file is reported as a write error.
    if (SysResult<struct stat> st = fs.Fstat(fd.value().get()); !st.ok()) {
      LogWarning("failed to write http body to tmp file",
                 {{"task", "upgrade"}, {"fileName", temp}});
      fail("file_write_error", st.error().Message());
      return;
    }
    LogTrace("Verifying new agent version hash",
             {{"task", "upgrade"}, {"fileName", temp}, {"sha256", d.source_sha256}});
    // The downloader's digest covers what it wrote, so a mismatch stops before anything enters the
    // version directory.
    if (got.value().sha256_hex != d.source_sha256) {
      LogWarning("Upgrade task SHA256 mismatch", {{"task", "upgrade"},
                                                  {"source_sha256", d.source_sha256},
                                                  {"actual_sha256", got.value().sha256_hex}});
      fail("mismatched_sha256", "downloaded " + got.value().sha256_hex);
      return;
    }
    LogTrace("Saving new agent version", {{"task", "upgrade"}, {"filename", version_file}});
    // Digested again as it is copied: what lands in the version directory is what was checked.
    Result<UpgradeCopyResult> copied = UpgradeCopy(fs, temp, version_file, d.source_sha256);
    if (!copied.ok()) {
      LogWarning(
          "Agent upgrade copy failed",
          {{"task", "upgrade"}, {"filename", version_file}, {"error", copied.error().details}});
      fail(copied.error().code, copied.error().details);
      return;
    }
  }

  // A cancelled command or a refused request gives upgrade_interrupted, even when the version file
  // is already in place.
  if (ctx.Done() || !d_.request_upgrade(version_file)) {
    fail("upgrade_interrupted", "the agent is stopping");
    return;
  }
  TaskResponse response = NewTaskResponse(task, clock);
  // The success response carries no items, only the completed flag.
  response.complete = true;
  // Uploaded here, before this handler returns: the process image is replaced only after the
  // command workers are joined, so the answer is in the store (or its wait has ended) first.
  SendTaskResponseToS3(response, *d_.publisher,
                       Context::Background(clock).WithTimeout(kUpgradeResponseDeadline));
}

}  // namespace sv::commands
