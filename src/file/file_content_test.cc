/*
 * Tests reading a hosted file in one pass for its digest, size, leading bytes and extension check,
 * comparing the digest with the sha256sum tool across sizes and option sets. Other cases cover the
 * size limit applied before any read, non-regular and missing paths, the O_NOATIME and O_DIRECT
 * fallbacks, inode swaps after admission, reads through an open directory, the upload mode word
 * and the extension-against-content table. Tests that switch user or mount ramfs run in a forked
 * child, which reports through its exit status, and are skipped unless run as root.
 */
#include "file/file_content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "file/magic_types.h"
#include "file/upload_check.h"
#include "os/xattr.h"

// posix_spawnp hands the parent's environment to the spawned tools through this.
extern char** environ;

namespace sv {
namespace {

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX suffix in place, so the template must be a writable string.
  TempDir() {
    std::string tmpl = "/tmp/sv_fc_XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  // Removes the tree with rm -rf in a child process. --one-file-system keeps rm from descending
  // into a different file system mounted beneath, and a failed spawn leaves the directory behind.
  ~TempDir() {
    pid_t pid;
    const char* argv[] = {"rm", "-rf", "--one-file-system", path_.c_str(), nullptr};
    if (posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
      waitpid(pid, nullptr, 0);
    }
  }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Runs argv and returns its standard output.
std::string Capture(std::vector<std::string> args) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output goes to the pipe's write end, and the child closes its copy of the
  // read end.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write end before reading; otherwise the read loop would never see end of
  // file after the child exits.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // Waits only when the spawn succeeded; on failure the pipe yields no data and the result is the
  // empty string.
  if (rc == 0) waitpid(pid, nullptr, 0);
  return out;
}

// Returns options with only the size limit set; every other option keeps its default.
FileOptions Opts(int64_t limit) {
  FileOptions o;
  o.max_size_bytes = limit;
  return o;
}

TEST(FileContentTest, Sha256MatchesSha256sumAcrossSizesAndOptions) {
  TempDir dir;
  std::mt19937_64 rng(42);
  // The sizes straddle 8 and 261 (kLeadingBytes and kMagicHeaderBytes) and 4096 (one aligned
  // block), plus one size over 1 MiB that needs several buffer fills.
  const std::vector<size_t> sizes = {0, 1, 7, 8, 9, 260, 261, 4095, 4096, 4097, (1u << 20) + 3};
  struct Variant {
    const char* name;
    FileOptions opts;
  };
  std::vector<Variant> variants;
  variants.push_back({"plain", Opts(8 << 20)});
  FileOptions all = Opts(8 << 20);
  // Turns on every flag at once, including O_DIRECT, which the open drops if the file system
  // refuses it.
  all.no_atime_enabled = all.no_ctty_enabled = all.direct_io_enabled = true;
  all.fadv_dont_need_enabled = all.fadv_sequential_enabled = true;
  // 1000 is rounded up to 4096, the next multiple of the alignment.
  all.buffer_size_bytes = 1000;  // rounded up to whole blocks
  variants.push_back({"direct+advice", all});
  FileOptions big = Opts(8 << 20);
  big.buffer_size_bytes = 1 << 20;
  big.non_block_enabled = true;
  variants.push_back({"1MiB buffer", big});
  for (size_t size : sizes) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const std::string path = dir.Join("f" + std::to_string(size) + ".bin");
    WriteFile(path, data);
    // sha256sum prints the 64 hex digits first; the rest of its line is cut off.
    const std::string oracle = Capture({"sha256sum", path}).substr(0, 64);
    ASSERT_EQ(oracle.size(), 64u);
    for (const auto& v : variants) {
      SCOPED_TRACE(std::to_string(size) + " " + v.name);
      auto r = GetFileContent(path, v.opts);
      ASSERT_TRUE(r.ok()) << r.error().Error();
      EXPECT_EQ(r.value().hash.Sha256Hex(), oracle);
      EXPECT_EQ(r.value().size, static_cast<int64_t>(size));
      // substr clamps to the data, so files shorter than 8 bytes are compared in full.
      EXPECT_EQ(r.value().leading_bytes, data.substr(0, 8));
      EXPECT_TRUE(r.value().is_appropriate_file_ext);  // .bin is not checked
    }
  }
}

TEST(FileContentTest, LimitIsExactAndOversizedFileIsNeverRead) {
  TempDir dir;
  const std::string exact = dir.Join("exact.txt");
  const std::string over = dir.Join("over.txt");
  WriteFile(exact, std::string(100, 'a'));
  WriteFile(over, std::string(101, 'a'));
  // The limit is inclusive: a size of 100 against a limit of 100 passes, because only a size above
  // the limit is refused.
  auto r = VisitFileContent(exact, nullptr, Opts(100));
  ASSERT_TRUE(r.ok()) << r.error().Error();
  EXPECT_EQ(r.value().size, 100);

  // No read permission at all: a refusal that tried to open would fail differently.
  ASSERT_EQ(chmod(over.c_str(), 0), 0);
  for (int direct = 0; direct < 2; ++direct) {
    SCOPED_TRACE(direct ? "GetFileContent" : "VisitFileContent");
    auto bad =
        direct ? GetFileContent(over, Opts(100)) : VisitFileContent(over, nullptr, Opts(100));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().ErrorCode(), "bad_file");
    // mode=0 is the file's mode word after chmod 0; size is what stat or fstat saw, and sizelimit
    // is the option.
    EXPECT_EQ(bad.error().Details(), "size=101; mode=0; sizelimit=100");
    EXPECT_EQ(bad.error().Error(), "bad_file: size=101; mode=0; sizelimit=100");
  }
  // As an unprivileged user the unreadable file could not even be opened: still bad_file.
  if (geteuid() == 0) {
    // mkdtemp creates the directory as 0700, so it is opened up so that the unprivileged child can
    // reach the file inside.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    pid_t pid = fork();
    if (pid == 0) {
      if (setresuid(65534, 65534, 65534) != 0) _exit(2);
      // VisitFileContent stats the path and checks the size before any open, so the child gets
      // bad_file without needing read permission.
      auto r2 = VisitFileContent(over, nullptr, Opts(100));
      _exit(!r2.ok() && r2.error().ErrorCode() == "bad_file" ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A file that grows after the check is read to the limit plus one byte only.
  WriteFile(over, std::string(5000, 'b'));
  struct stat small {};
  ASSERT_EQ(stat(exact.c_str(), &small), 0);
  auto partial = GetFileContent(over, Opts(100));
  // The fstat after the open sees 5000 bytes, so GetFileContent refuses before reading anything.
  ASSERT_FALSE(partial.ok());  // fstat sees 5000 > 100
  EXPECT_EQ(partial.error().ErrorCode(), "bad_file");
}

TEST(FileContentTest, EmptyFileReadsAsZeroBytes) {
  TempDir dir;
  struct Case {
    const char* name;
    bool appropriate;
  };
  // .php is accepted with any header, a name without an extension is never appropriate, and an
  // empty header cannot match the png signature.
  for (const Case& c : {Case{"empty.php", true}, Case{"README", false}, Case{"x.png", false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(c.name);
    WriteFile(path, "");
    auto r = VisitFileContent(path, nullptr, Opts(10));
    ASSERT_TRUE(r.ok()) << r.error().Error();
    EXPECT_EQ(r.value().size, 0);
    // This is the standard SHA-256 digest of zero bytes.
    EXPECT_EQ(r.value().hash.Sha256Hex(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(r.value().leading_bytes.empty());
    EXPECT_EQ(r.value().is_appropriate_file_ext, c.appropriate);
  }
}

TEST(FileContentTest, NonRegularPathsFailFastWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir.Join("fifo");
  // A FIFO with no writer: a blocking open would wait forever, but the non-blocking open returns
  // at once and the fstat check then refuses it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string sock = dir.Join("sock");
  // A bound Unix socket; opening it fails with ENXIO, which OpenFile turns into file_not_regular.
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string subdir = dir.Join("d");
  ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
  const std::string target = dir.Join("target.txt");
  WriteFile(target, "secret");
  const std::string link = dir.Join("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    const char* code;
  };
  // Each path fails at a different step. fstat shows that the FIFO and the directory are not
  // regular files, O_NOFOLLOW refuses the link, the missing name and the path through a regular
  // file fail to resolve, and a 300-character name exceeds the name length limit.
  const std::vector<Case> cases = {{fifo, "file_not_regular"},
                                   {sock, "file_not_regular"},
                                   {subdir, "file_not_regular"},
                                   {link, "file_is_symlink"},
                                   {dir.Join("missing"), "file_not_found"},
                                   {target + "/x", "directory_not_found"},
                                   {dir.Join(std::string(300, 'n')), "file name too long"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(c.path.rfind('/')));
    auto start = std::chrono::steady_clock::now();
    auto r = GetFileContent(c.path, Opts(1 << 20));
    // The one-second bound is what catches an open that blocked.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().ErrorCode(), c.code);
  }
  close(s);
  // Readers of links the agent names itself may follow them.
  FileOptions follow = Opts(100);
  follow.follow_symlinks = true;
  auto r = GetFileContent(link, follow);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().size, 6);
}

TEST(FileContentTest, NoAtimeFallsBackWhenTheKernelRefusesIt) {
  // The refusal needs a caller that does not own the file, so root creates the file and a child
  // running as uid 65534 reads it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.Join("root-owned.txt");
  WriteFile(path, "hello");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setresuid(65534, 65534, 65534) != 0) _exit(2);
    // Not the owner: O_NOATIME itself is refused with EPERM.
    auto raw = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NOATIME);
    // Exit code 3 means the kernel did not refuse O_NOATIME, in which case the fallback would not
    // be exercised.
    if (raw.ok() || raw.error().err != EPERM) _exit(3);
    FileOptions o = Opts(100);
    o.no_atime_enabled = true;
    auto r = GetFileContent(path, o);
    // OpenWithFallbacks drops O_NOATIME after EPERM, and the retry reads all five bytes.
    _exit(r.ok() && r.value().size == 5 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FileContentTest, SwappedFileAfterAdmissionIsARace) {
  TempDir dir;
  const std::string path = dir.Join("a.txt");
  WriteFile(path, "first");
  struct stat admitted {};
  // lstat records the device and inode of the first file.
  ASSERT_EQ(lstat(path.c_str(), &admitted), 0);
  // Swap in another regular file, then a symbolic link to a file outside.
  const std::string other = dir.Join("other.txt");
  WriteFile(other, "second");
  // rename puts a different inode under the same name.
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  auto r = GetFileContent(path, Opts(100), IdentityOf(admitted));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ErrorCode(), "file_race_detected");
  // Passing the admitted stat skips VisitFileContent's own stat. The old stat passes the upload
  // check, and the open then finds a different inode.
  auto v = VisitFileContent(path, &admitted, Opts(100));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().ErrorCode(), "file_race_detected");
  ASSERT_EQ(unlink(path.c_str()), 0);
  // Now the name is a link, which the O_NOFOLLOW open refuses before any identity check.
  ASSERT_EQ(symlink("/etc/hostname", path.c_str()), 0);
  auto l = VisitFileContent(path, &admitted, Opts(100));
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().ErrorCode(), "file_is_symlink");
}

// Through the directory the walk holds: one name looked up in it, the same checks as by path.
TEST(FileContentTest, ReadsANameInsideAnOpenDirectory) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("site").c_str(), 0755), 0);
  const std::string path = dir.Join("site/a.txt");
  WriteFile(path, "through the directory");
  const std::string oracle = Capture({"sha256sum", path}).substr(0, 64);
  struct stat admitted {};
  ASSERT_EQ(lstat(path.c_str(), &admitted), 0);
  // FileAt names the file relative to this open directory descriptor.
  UniqueFd site(::open(dir.Join("site").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(site.valid());
  const FileAt at{site.get(), "a.txt"};
  // The directory moves: the path goes stale, the open directory still holds the file.
  ASSERT_EQ(rename(dir.Join("site").c_str(), dir.Join("moved").c_str()), 0);
  auto r = GetFileContent(path, Opts(100), IdentityOf(admitted), &at);
  ASSERT_TRUE(r.ok()) << r.error().Error();
  EXPECT_EQ(r.value().hash.Sha256Hex(), oracle);
  EXPECT_EQ(r.value().size, 21);
  // The descriptor is kept because an identity with a nonzero inode was admitted.
  EXPECT_NE(r.value().fd, nullptr);  // kept for the attribute write
  // Another file under the name, then a link to a file outside: refused as by path.
  WriteFile(dir.Join("moved/b.txt"), "other");
  // rename replaces a.txt inside the moved directory, which the descriptor still refers to.
  ASSERT_EQ(rename(dir.Join("moved/b.txt").c_str(), dir.Join("moved/a.txt").c_str()), 0);
  auto swapped = GetFileContent(path, Opts(100), IdentityOf(admitted), &at);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error().ErrorCode(), "file_race_detected");
  ASSERT_EQ(unlink(dir.Join("moved/a.txt").c_str()), 0);
  ASSERT_EQ(symlink("/etc/hostname", dir.Join("moved/a.txt").c_str()), 0);
  auto link = GetFileContent(path, Opts(100), IdentityOf(admitted), &at);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().ErrorCode(), "file_is_symlink");
}

TEST(UploadCheckTest, ModeWordsAndKinds) {
  TempDir dir;
  const std::string f = dir.Join("f");
  WriteFile(f, "abc");
  ASSERT_EQ(chmod(f.c_str(), 04755), 0);
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  // The special bit set by chmod 04755 appears as bit 23 of the word, beside the permission bits.
  EXPECT_EQ(ModeWord(st), (1u << 23) | 0755);
  // A size of 3 passes at a limit of 3; a limit of 2 is refused with the details format shown.
  EXPECT_FALSE(isValidUpload(f, nullptr, 3).has_value());
  auto over = isValidUpload(f, nullptr, 2);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->Details(), "size=3; mode=" + std::to_string((1u << 23) | 0755) + "; sizelimit=2");
  // A directory gets no refusal here.
  EXPECT_FALSE(isValidUpload(dir.path(), nullptr, 1 << 20).has_value());
  // A link to a regular file is stat-ed as its target.
  const std::string link = dir.Join("l");
  ASSERT_EQ(symlink(f.c_str(), link.c_str()), 0);
  // With no stat given, the path is stat-ed following links, so the link passes as its 3-byte
  // target.
  EXPECT_FALSE(isValidUpload(link, nullptr, 3).has_value());
  const std::string fifo = dir.Join("p");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO is refused even though its size of 0 is within the limit.
  auto p = isValidUpload(fifo, nullptr, 10);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Details(), "size=0; mode=" + std::to_string((1u << 25) | 0600) + "; sizelimit=10");
  struct stat chr {};
  ASSERT_EQ(stat("/dev/null", &chr), 0);
  EXPECT_EQ(ModeWord(chr), (1u << 26) | (1u << 21) | 0666);
  // A missing path yields file_not_found, which IsNotExists recognises.
  auto missing = isValidUpload(dir.Join("none"), nullptr, 10);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->ErrorCode(), "file_not_found");
  EXPECT_TRUE(missing->IsNotExists());
}

TEST(MagicTypesTest, ExtensionAgainstContent) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0\x00\x10JFIF";
  const std::string png = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR";
  // The tar marker is placed at offset 257, deep inside the header, so detection must look well
  // past the first bytes.
  std::string tar(300, '\0');
  tar.replace(257, 5, "ustar");
  struct Case {
    const char* path;
    std::string header;
    bool want;
  };
  // The table's rules: the extension is compared case-insensitively, extensions the detector does
  // not know pass whatever the content, a missing or empty extension never passes, and only the
  // final path component supplies the extension.
  const std::vector<Case> cases = {
      {"/a/archive.JPEG", jpeg, true},
      {"/a/photo.jpg", "<?php echo 1;", false},
      {"/a/README", "text", false},
      {"/a/index.php", jpeg, true},
      {"/a/logo.png", "<?php x", false},
      {"/a/logo.png", png, true},
      {"/a/x.jpg", png, false},
      {"/a/t.tar", tar, true},
      {"/a/t.gz", "\x1F\x8B\x08\0", true},
      {"/a/lib.dll", "text", true},  // detector does not know dll
      {"/a.png/noext", png, false},
      {"/a/x.pdf", "%PDF-1.7", true},
      {"/a/x.zip", "PK\x03\x04....", true},
      {"/a/x.exe", "MZ\x90", true},
      {"/a/x.exe", "#!/bin/sh", false},
      {"/a/x.", "", false},  // empty extension
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.header.size()));
    EXPECT_EQ(IsAppropriateFileExt(c.path, c.header), c.want);
  }
}

// Runs `body` in a child with a private mount namespace and a ramfs at `dir`; the child's exit
// status is the number of failed checks (or 77 when the set-up is not possible).
int InRamfs(const std::string& dir, int (*body)(const std::string&)) {
  pid_t pid = fork();
  if (pid == 0) {
    // A private mount namespace keeps the ramfs out of the parent's view, and making / recursively
    // private stops the mount from propagating back. Exit code 77 marks a set-up failure.
    if (unshare(CLONE_NEWNS) != 0) _exit(77);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    if (mount("ramfs", dir.c_str(), "ramfs", 0, nullptr) != 0) _exit(77);
    _exit(body(dir));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports 99, which cannot be mistaken for a small failure count or
  // the skip code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

int RamfsBody(const std::string& dir) {
  int failures = 0;
  const std::string path = dir + "/f.txt";
  WriteFile(path, std::string(5000, 'x'));
  auto fd = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECT);
  // Confirms that ramfs itself refuses O_DIRECT with EINVAL; otherwise the fallback below would
  // not be tested.
  if (fd.ok() || fd.error().err != EINVAL) ++failures;  // the bed really refuses O_DIRECT
  FileOptions o = Opts(1 << 20);
  o.direct_io_enabled = true;
  auto opened = OpenFile(path, o);
  // The open must fall back to a plain read and report direct as false.
  if (!opened.ok() || opened.value().direct) ++failures;
  auto r = GetFileContent(path, o);
  if (!r.ok() || r.value().size != 5000) ++failures;
  auto x = LSetXattr(path.c_str(), "user.test", "v");
  if (x.ok() || !IsXattrUnsupported(x.error())) ++failures;
  auto g = LGetXattr(path.c_str(), "user.test");
  // The get must report the attribute as unsupported, not merely as missing.
  if (g.ok() || !IsXattrUnsupported(g.error()) || IsXattrNotFound(g.error())) ++failures;
  return failures;
}

TEST(FileContentTest, RamfsRefusesDirectIoAndXattrs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount ramfs in a private namespace";
  TempDir dir;
  int rc = InRamfs(dir.path(), RamfsBody);
  // An exit code of 77 from the child means the namespace or mount could not be set up, so the
  // test is skipped rather than failed.
  if (rc == 77) GTEST_SKIP() << "cannot mount ramfs here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace sv
