// Creates N empty files named f0 .. f<N-1> in one directory (made if missing), as fast as the
// filesystem allows: one openat(O_CREAT) and one close per file, no path walks. Used to build the
// huge-directory case of bigdir_bench.sh.
//
//   make_empty_files DIR N
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s DIR N\n", argv[0]);
    return 2;
  }
  const long n = strtol(argv[2], NULL, 10);
  if (mkdir(argv[1], 0755) != 0 && errno != EEXIST) {
    perror("mkdir");
    return 1;
  }
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    perror("open");
    return 1;
  }
  char name[32];
  for (long i = 0; i < n; ++i) {
    snprintf(name, sizeof name, "f%ld", i);
    int fd = openat(dir, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      fprintf(stderr, "%s: %s\n", name, strerror(errno));
      return 1;
    }
    close(fd);
  }
  close(dir);
  printf("%ld files in %s\n", n, argv[1]);
  return 0;
}
