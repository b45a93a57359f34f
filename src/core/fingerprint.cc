#include "core/fingerprint.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "base/log.h"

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

std::string GetFingerprint(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    std::string content;
    char buf[64];
    bool failed = false;
    while (content.size() <= kFingerprintLength) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        LogInfo("Fingerprint file read error",
                {{"filename", path}, {"error", std::strerror(errno)}});
        failed = true;
        break;
      }
      if (n == 0) break;
      content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!failed) {
      if (content.size() == kFingerprintLength) return content;
      LogInfo("Fingerprint file contains invalid fingerprint", {{"filename", path}});
    }
  } else if (errno != ENOENT) {
    LogInfo("Fingerprint file read error", {{"filename", path}, {"error", std::strerror(errno)}});
  }

  std::string fingerprint = GenerateFingerprint(kFingerprintLength);
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                   0666);
  if (out < 0) {
    LogInfo("Fingerprint file cannot be written to (cannot save fingerprint)",
            {{"filename", path}, {"error", std::strerror(errno)}});
    return fingerprint;
  }
  ssize_t written;
  do {
    written = ::write(out, fingerprint.data(), fingerprint.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    LogInfo("Fingerprint file cannot be written to (cannot save fingerprint)",
            {{"filename", path}, {"error", std::strerror(errno)}});
  } else if (static_cast<size_t>(written) < kFingerprintLength) {
    LogInfo("Fingerprint file doesn't appear to be 16 bytes", {{"filename", path}});
  }
  ::close(out);
  return fingerprint;
}

}  // namespace sv
