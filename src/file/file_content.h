// Reading a hosted file once for all its facts: SHA-256, size, the first 8 bytes and the
// 261-byte header that the extension check reads. Every open is non-blocking (a FIFO cannot hang
// a scan), does not follow a final link unless the options say so, and must yield a regular file
// (and, when the caller admitted it earlier, the same device and inode) before blocking mode is
// restored. A file whose fstat size exceeds the limit is refused with bad_file before any byte
// is read; a file that grows while being read is read up to the limit plus one byte.
//
// O_DIRECT is tried first when enabled and dropped when the file system refuses it; O_NOATIME is
// dropped when the kernel refuses it (EPERM: the agent does not own the file and lacks
// CAP_FOWNER). Failures are IOError values; nothing here logs.
//
// Thread safety: stateless; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "file/file_options.h"
#include "os/fs.h"
#include "os/io_error.h"
#include "os/unique_fd.h"

namespace sv {

inline constexpr size_t kLeadingBytes = 8;
inline constexpr size_t kMagicHeaderBytes = 261;

struct FileHash {
  std::array<uint8_t, 32> sha256{};  // raw digest; JSON "sha256" (Base64)
  std::string_view Sha256Bytes() const {
    return {reinterpret_cast<const char*>(sha256.data()), sha256.size()};
  }
  std::string Sha256Hex() const;
  void ToJson(JsonWriter& w) const {
    w.BeginObject();
    w.BytesMember("sha256", Sha256Bytes());
    w.EndObject();
  }
  bool operator==(const FileHash&) const = default;
};

struct FileContent {
  FileHash hash;
  int64_t size = 0;  // bytes read, at most the limit plus one
  bool is_appropriate_file_ext = false;
  std::string leading_bytes;  // at most 8
  // The descriptor the content was read through, when it was checked against the identity the
  // caller admitted: the metadata attribute is written through it instead of opening the file
  // again. Null otherwise.
  std::shared_ptr<const UniqueFd> fd;
};

// Counts every byte written and keeps the first `keep` bytes.
class LimitedWriter {
 public:
  explicit LimitedWriter(size_t keep) : remaining_(keep) {}
  size_t Write(std::string_view data) {
    if (remaining_ > 0) {
      size_t take = data.size() < remaining_ ? data.size() : remaining_;
      kept_.append(data.data(), take);
      remaining_ -= take;
    }
    total_ += static_cast<int64_t>(data.size());
    return data.size();
  }
  int64_t TotalSize() const { return total_; }
  const std::string& LeadingBytes() const { return kept_; }

 private:
  size_t remaining_;
  int64_t total_ = 0;
  std::string kept_;
};

// A file named inside an open directory (the one the walk holds): opened relative to it, so the
// lookup is one component and no parent directory is resolved again. `name` holds no slash; the
// path stays for messages and for the file-type check.
struct FileAt {
  int dir_fd = -1;
  const char* name = nullptr;
};

struct OpenedFile {
  UniqueFd fd;
  bool direct = false;  // the O_DIRECT open succeeded
  struct stat st {};    // fstat of the opened descriptor
};

// Opens `path` for reading as described above; `admitted` is the identity seen when the file was
// chosen (file_race_detected when the path now names another inode).
// `at`, when given, names the same file inside an open directory and is what gets opened.
IOResult<OpenedFile> OpenFile(std::string_view path, const FileOptions& opts,
                              std::optional<FileIdentity> admitted = std::nullopt,
                              const FileAt* at = nullptr);
// Opens a directory read-only, O_DIRECTORY | O_NOFOLLOW, never O_DIRECT.
IOResult<UniqueFd> OpenDirectory(std::string_view path, const FileOptions& opts);
// One pass over the file. An empty file gives size 0 and the digest of no bytes.
IOResult<FileContent> GetFileContent(std::string_view path, const FileOptions& opts,
                                     std::optional<FileIdentity> admitted = std::nullopt,
                                     const FileAt* at = nullptr);
// isValidUpload with opts.max_size_bytes, then GetFileContent bound to the admitted inode.
IOResult<FileContent> VisitFileContent(std::string_view path, const struct stat* st,
                                       const FileOptions& opts);

}  // namespace sv
