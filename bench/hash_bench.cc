// Hashing throughput of the file reader against `openssl dgst -sha256` on the same file, in the
// same run, both from a warm page cache.
//
//   hash_bench FILE [BUFFER_BYTES ...]
//
// FILE is created with 1 GiB of pseudo-random bytes when it does not exist (and removed at the
// end in that case). Each configuration runs three times; the best time counts.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "file/file_content.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool MakeFile(const std::string& path, size_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint64_t> block(1 << 17);
  std::mt19937_64 rng(1);
  for (size_t done = 0; done < bytes;) {
    for (auto& w : block) w = rng();
    size_t n = std::min(bytes - done, block.size() * sizeof(uint64_t));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) return false;
    done += n;
  }
  ::close(fd);
  return true;
}

double RunOpenssl(const std::string& path) {
  const char* argv[] = {"openssl", "dgst", "-sha256", path.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "openssl", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&fa);
  return Seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [BUFFER_BYTES ...]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  struct stat st {};
  bool created = false;
  if (::stat(path.c_str(), &st) != 0) {
    if (!MakeFile(path, size_t{1} << 30)) {
      std::perror("create");
      return 1;
    }
    created = true;
    ::stat(path.c_str(), &st);
  }
  std::vector<int> buffers;
  for (int i = 2; i < argc; ++i) buffers.push_back(std::atoi(argv[i]));
  if (buffers.empty()) buffers = {0, 65536, 1 << 20};
  const double mib = static_cast<double>(st.st_size) / (1 << 20);

  RunOpenssl(path);  // warm the page cache
  double best_ssl = 1e9;
  for (int i = 0; i < 3; ++i) best_ssl = std::min(best_ssl, RunOpenssl(path));
  std::printf("openssl dgst -sha256: %.3f s, %.0f MiB/s\n", best_ssl, mib / best_ssl);
  for (int buf : buffers) {
    sv::FileOptions opts;
    opts.max_size_bytes = st.st_size;
    opts.buffer_size_bytes = buf;
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      auto start = Clock::now();
      auto r = sv::GetFileContent(path, opts);
      double s = Seconds(Clock::now() - start);
      if (!r.ok()) {
        std::fprintf(stderr, "read failed: %s\n", r.error().Error().c_str());
        return 1;
      }
      best = std::min(best, s);
    }
    std::printf("GetFileContent buffer=%d: %.3f s, %.0f MiB/s, ratio to openssl %.3f\n", buf, best,
                mib / best, best_ssl / best);
  }
  if (created) ::unlink(path.c_str());
  return 0;
}
