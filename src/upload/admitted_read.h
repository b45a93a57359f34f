// Reading the content of a file that a command's state check admitted, for sending it away.
// Between the check and the read a hosted user may have swapped the file, replaced it with a
// link or a FIFO, or let it grow: the read opens the path without following a final link and
// without blocking, requires a regular file with the device and inode that were admitted, reads
// at most `limit` bytes (a larger file is refused with "bad_file"), and hashes what it read so
// the caller can compare the digest with the one the command expects before anything leaves.
//
// gzipFile compresses while it reads (gzip, level 1) into memory.
//
// Blocking: reads the file. Thread safety: stateless.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "file/file_options.h"
#include "os/fs.h"

namespace sv::upload {

struct AdmittedFile {
  std::string path;
  FileIdentity identity;  // device and inode the state check saw
  int64_t limit = 0;      // largest size accepted
  FileOptions options;    // open flags; follow_symlinks only for paths the agent names (/proc)
};

struct ReadDigest {
  std::string sha256;  // lower-case hex of the bytes read
  int64_t size = 0;
};

// Streams the content to `sink` in chunks; a sink error ends the read with it.
Result<ReadDigest> ReadAdmittedFile(const AdmittedFile& file,
                                    const std::function<Status(std::string_view chunk)>& sink);

// The whole content in memory.
struct FileBytes {
  ReadDigest digest;
  std::string content;
};
Result<FileBytes> ReadAdmittedFileContent(const AdmittedFile& file);

// The content gzip-compressed at level 1 into `out`; returns the digest of the uncompressed
// bytes. Errors: the read's, or "upload_failed" when compression fails.
Result<ReadDigest> gzipFile(const AdmittedFile& file, std::string& out);

}  // namespace sv::upload
