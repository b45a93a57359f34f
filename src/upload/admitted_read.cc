/*
 * Opens an admitted file through OpenFile with the admitted identity and refuses it if it is too
 * large, either by its stat size up front or by the bytes counted while reading. Each chunk goes
 * first into a SHA-256 digest and then to a caller's sink. ReadAdmittedFileContent and gzipFile
 * are both sinks over that one loop: one appends to a string, the other deflates into a gzip
 * stream. On success the returned digest and size describe the uncompressed bytes actually read.
 */
#include "upload/admitted_read.h"

#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/hex.h"
#include "file/file_content.h"
#include "file/upload_check.h"
#include "os/io_error.h"
#include "os/socket.h"

namespace sv::upload {
namespace {

// Size of the read buffer and of each deflate output buffer.
constexpr size_t kChunk = 64 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The stat is copied with its size replaced, so isValidUpload judges the size actually seen. If it
// reports nothing, the fallback is kBadFile with both numbers, e.g. "size=14; sizelimit=13".
AgentError TooLarge(const AdmittedFile& f, const struct stat& st, int64_t size) {
  struct stat seen = st;
  seen.st_size = static_cast<off_t>(size);
  if (auto bad = isValidUpload(f.path, &seen, f.limit)) return bad->ToAgentError();
  return MakeAgentError(kBadFile,
                        "size=" + std::to_string(size) + "; sizelimit=" + std::to_string(f.limit));
}

}  // namespace

Result<ReadDigest> ReadAdmittedFile(const AdmittedFile& file,
                                    const std::function<Status(std::string_view chunk)>& sink) {
  // An inode of 0 counts as no admitted identity and is refused before any open.
  if (file.identity.ino == 0) {
    return MakeAgentError(kFileRaceDetected, "no verified identity for " + file.path);
  }
  FileOptions opts = file.options;
  opts.direct_io_enabled = false;  // whole reads of any length
  opts.non_block_enabled = false;  // blocking again once the open proved a regular file
  auto opened = OpenFile(file.path, opts, file.identity);
  if (!opened.ok()) return opened.error().ToAgentError();
  OpenedFile& f = opened.value();
  // Refused before a byte is read.
  if (file.limit >= 0 && static_cast<int64_t>(f.st.st_size) > file.limit) {
    return TooLarge(file, f.st, f.st.st_size);
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (md == nullptr || EVP_DigestInit_ex2(md.get(), EVP_sha256(), nullptr) != 1) {
    return MakeAgentError(kFileReadError, "sha256 unavailable");
  }
  std::vector<char> buf(kChunk);
  int64_t total = 0;
  for (;;) {
    auto got = ReadSome(f.fd.get(), buf);
    if (!got.ok()) {
      SysError e = got.error();
      e.path = file.path;
      // The file's path is attached so the error names it, and kFileReadError is the fallback
      // code.
      return NewIOErrorWithFallback(e, kFileReadError).ToAgentError();
    }
    const int64_t n = static_cast<int64_t>(got.value());
    // A read of 0 bytes ends the loop as end of file.
    if (n == 0) break;
    total += n;
    // A file that grew past the limit while being read is refused, not cut short.
    if (file.limit >= 0 && total > file.limit) return TooLarge(file, f.st, total);
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    // The limit is checked before hashing or sending, so a chunk that crosses the limit never
    // reaches the sink.
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    // A sink error ends the read at once, and chunks already given to the sink stay given.
    if (Status s = sink(chunk); !s.ok()) return s.error();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  // For SHA-256, len is 32, giving 64 lower-case hex characters.
  return ReadDigest{HexLower(digest, len), total};
}

Result<FileBytes> ReadAdmittedFileContent(const AdmittedFile& file) {
  FileBytes out;
  auto r = ReadAdmittedFile(file, [&](std::string_view chunk) {
    out.content.append(chunk);
    return Status::Ok();
  });
  if (!r.ok()) return r.error();
  out.digest = std::move(r).value();
  return out;
}

Result<ReadDigest> gzipFile(const AdmittedFile& file, std::string& out) {
  // out is cleared first. On any error it may still hold a partial stream.
  out.clear();
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return MakeAgentError("upload_failed", "gzip: cannot initialise");
  }
  // The guard runs deflateEnd on every return path, including errors.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, deflateEnd);
  std::vector<unsigned char> buf(kChunk);
  // deflate runs until a round leaves output space free, which means zlib has nothing more
  // pending. Every round appends what it produced to out.
  auto pump = [&](int flush) -> Status {
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return MakeAgentError("upload_failed", "gzip: stream error");
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
    return Status::Ok();
  };
  auto r = ReadAdmittedFile(file, [&](std::string_view chunk) {
    // next_in points into the sink's chunk, which is only good during this callback. pump consumes
    // all of it before returning.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(chunk.size());
    return pump(Z_NO_FLUSH);
  });
  if (!r.ok()) return r.error();
  // The stale pointer into the last chunk is dropped before Z_FINISH writes the remaining output
  // and the gzip trailer.
  z.next_in = nullptr;
  z.avail_in = 0;
  if (Status s = pump(Z_FINISH); !s.ok()) return s.error();
  // The digest comes from the read, so it covers the uncompressed bytes.
  return r;
}

}  // namespace sv::upload
