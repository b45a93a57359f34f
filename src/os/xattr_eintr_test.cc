// Attribute writes and removals interrupted by a signal are repeated. The C library's calls are
// replaced in this test program by wrappers that fail with EINTR a given number of times before
// they forward to the real call, so the production code runs unchanged against a real file.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include "os/fs.h"
#include "os/xattr.h"

namespace {

// interruptions_left is how many more wrapped calls fail with EINTR; interrupted_calls counts the
// ones that did, so the test can check that each retry happened.
std::atomic<int> interruptions_left{0};
std::atomic<int> interrupted_calls{0};

bool Interrupt() {
  int left = interruptions_left.load();
  // The compare-exchange takes one interruption at a time and reloads left when it loses a race,
  // so concurrent callers never use more interruptions than were set.
  while (left > 0) {
    if (interruptions_left.compare_exchange_weak(left, left - 1)) {
      ++interrupted_calls;
      errno = EINTR;
      return true;
    }
  }
  return false;
}

template <typename Fn>
Fn Real(const char* name) {
  // RTLD_NEXT finds the next definition after this program's, which is the C library call that
  // these wrappers shadow.
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) noexcept {
  if (Interrupt()) return -1;
  // The function-local static looks up the real call once, on the first call that is not
  // interrupted.
  static auto real = Real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  return real(fd, name, value, size, flags);
}

int lsetxattr(const char* path, const char* name, const void* value, size_t size,
              int flags) noexcept {
  if (Interrupt()) return -1;
  static auto real = Real<int (*)(const char*, const char*, const void*, size_t, int)>("lsetxattr");
  return real(path, name, value, size, flags);
}

int fremovexattr(int fd, const char* name) noexcept {
  if (Interrupt()) return -1;
  static auto real = Real<int (*)(int, const char*)>("fremovexattr");
  return real(fd, name);
}

int lremovexattr(const char* path, const char* name) noexcept {
  if (Interrupt()) return -1;
  static auto real = Real<int (*)(const char*, const char*)>("lremovexattr");
  return real(path, name);
}

}  // extern "C"

namespace sv {
namespace {

std::string ValueOf(const std::string& path, const char* name) {
  auto r = LGetXattr(path.c_str(), name);
  return r.ok() ? r.value() : "<none>";
}

TEST(XattrEintrTest, InterruptedWritesAndRemovalsAreRepeated) {
  std::string tmpl = "/tmp/sv_xattr_eintr_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string file = dir + "/f";
  std::ofstream(file) << "x";
  auto fd = OpenAt(AT_FDCWD, file.c_str(), O_RDONLY);
  ASSERT_TRUE(fd.ok());
  const int f = fd.value().get();

  struct Case {
    const char* name;
    std::function<SysResult<bool>()> call;
    std::function<bool()> took_effect;
  } cases[] = {
      {"fsetxattr", [&] { return FSetXattr(f, "user.a", "1"); },
       [&] { return ValueOf(file, "user.a") == "1"; }},
      {"lsetxattr", [&] { return LSetXattr(file.c_str(), "user.b", "2"); },
       [&] { return ValueOf(file, "user.b") == "2"; }},
      {"fremovexattr", [&] { return FRemoveXattr(f, "user.a"); },
       [&] { return ValueOf(file, "user.a") == "<none>"; }},
      {"lremovexattr", [&] { return LRemoveXattr(file.c_str(), "user.b"); },
       [&] { return ValueOf(file, "user.b") == "<none>"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    interrupted_calls = 0;
    // With three interruptions, the retry loop makes four underlying calls and succeeds on the
    // fourth.
    interruptions_left = 3;
    auto r = c.call();
    // The count is cleared before the assertions, so a failing case leaves no interruptions for
    // later calls.
    interruptions_left = 0;
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(interrupted_calls.load(), 3);
    // took_effect reads the attribute back through lgetxattr, which is not wrapped, so it sees the
    // real attribute state.
    EXPECT_TRUE(c.took_effect());
  }

  // Other failures are not repeated.
  interrupted_calls = 0;
  // ENODATA is not EINTR, so the removal fails after one call and keeps its errno.
  auto missing = LRemoveXattr(file.c_str(), "user.none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsXattrNotFound(missing.error()));

  fd.value().reset();
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace sv
