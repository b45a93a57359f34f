// The metadata speed limit of a tree on this machine: one thread walks it with getdents64,
// fstatat(AT_SYMLINK_NOFOLLOW) on every entry and lgetxattr of the agent's metadata attribute
// on every regular file, and nothing else. An unchanged-tree scan cannot beat this rate; it is
// the yardstick of the second sync.
//
//   metadata_limit DIR [PASSES]
//
// Prints files/s per pass (the first pass may be a cold one; run twice to compare).
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#define ATTR_NAME "user.security.s.metadata"

struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

struct counts {
  long files, dirs, other, with_attr, errors;
};

// Pending directories as full paths (an explicit stack: no recursion depth limit).
static char** stack;
static size_t stack_len, stack_cap;

static void push(const char* p) {
  if (stack_len == stack_cap) {
    stack_cap = stack_cap ? stack_cap * 2 : 1024;
    stack = realloc(stack, stack_cap * sizeof *stack);
    if (!stack) abort();
  }
  stack[stack_len++] = strdup(p);
}

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void walk(const char* root, struct counts* c) {
  static char buf[1 << 16];
  char path[8192];
  char value[512];
  push(root);
  while (stack_len > 0) {
    char* dir = stack[--stack_len];
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      c->errors++;
      free(dir);
      continue;
    }
    c->dirs++;
    size_t dl = strlen(dir);
    for (;;) {
      long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0) c->errors++;
        break;
      }
      for (long off = 0; off < n;) {
        struct linux_dirent64* d = (struct linux_dirent64*)(buf + off);
        off += d->d_reclen;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        struct stat st;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          c->errors++;
          continue;
        }
        size_t nl = strlen(name);
        if (dl + 1 + nl + 1 > sizeof path) {
          c->errors++;
          continue;
        }
        memcpy(path, dir, dl);
        path[dl] = '/';
        memcpy(path + dl + 1, name, nl + 1);
        if (S_ISDIR(st.st_mode)) {
          push(path);
        } else if (S_ISREG(st.st_mode)) {
          c->files++;
          if (lgetxattr(path, ATTR_NAME, value, sizeof value) >= 0) {
            c->with_attr++;
          } else if (errno != ENODATA && errno != ERANGE) {
            c->errors++;
          }
        } else {
          c->other++;
        }
      }
    }
    close(fd);
    free(dir);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s DIR [PASSES]\n", argv[0]);
    return 2;
  }
  int passes = argc > 2 ? atoi(argv[2]) : 1;
  for (int p = 0; p < passes; ++p) {
    struct counts c = {0};
    double t0 = now_s();
    walk(argv[1], &c);
    double t = now_s() - t0;
    printf(
        "metadata_limit pass %d: files=%ld dirs=%ld other=%ld with_attr=%ld errors=%ld "
        "seconds=%.3f files_per_s=%.0f\n",
        p + 1, c.files, c.dirs, c.other, c.with_attr, c.errors, t, (double)c.files / t);
  }
  return 0;
}
