#include "core/fingerprint.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "os/file_util.h"

namespace sv {
namespace {

constexpr size_t kAlphabetSize = sizeof(kFingerprintAlphabet) - 1;  // 17
// Bytes at or above this are rejected so every character is equally likely.
constexpr unsigned kRejectFrom = 256 - 256 % kAlphabetSize;

void FillRandom(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Without a random source the agent cannot identify itself safely.
      LogFatal("getrandom failed", {{"error", std::strerror(errno)}});
    }
    got += static_cast<size_t>(r);
  }
}

}  // namespace

std::string GenerateFingerprint(size_t length) {
  std::string out;
  out.reserve(length);
  unsigned char buf[64];
  while (out.size() < length) {
    FillRandom(buf, sizeof buf);
    for (unsigned char b : buf) {
      if (b >= kRejectFrom) continue;
      out += kFingerprintAlphabet[b % kAlphabetSize];
      if (out.size() == length) break;
    }
  }
  return out;
}

std::string GetFingerprint(FileSystem& fs, const std::string& path) {
  // One byte more than a fingerprint is enough to tell a good file from a bad one.
  auto content = ReadWholeFile(fs, path, kFingerprintLength + 1);
  bool store = true;
  if (content.ok()) {
    if (content.value().size() == kFingerprintLength) return std::move(content).value();
    LogInfo("Fingerprint file contains invalid fingerprint", {{"filename", path}});
  } else if (content.error().err == EFBIG) {
    LogInfo("Fingerprint file contains invalid fingerprint", {{"filename", path}});
  } else if (content.error().err != ENOENT) {
    // A file that could not be read (EIO, a link, not a regular file) may still hold the good
    // fingerprint: it is not overwritten, and this run registers with a fresh one.
    LogInfo("Fingerprint file read error",
            {{"filename", path}, {"error", content.error().Message()}});
    store = false;
  }

  std::string fingerprint = GenerateFingerprint(kFingerprintLength);
  if (!store) return fingerprint;
  // Replaced whole: a crash while storing leaves the old file or the new one, never a short one.
  auto stored = ReplaceFileAtomically(fs, path, fingerprint, 0644);
  if (!stored.ok()) {
    LogInfo("Fingerprint file cannot be written to (cannot save fingerprint)",
            {{"filename", path}, {"error", stored.error().Message()}});
  }
  return fingerprint;
}

}  // namespace sv
