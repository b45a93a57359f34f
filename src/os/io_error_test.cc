/*
 * Checks that NewIOErrorWithFallback turns a SysError into an IOError whose code and flags follow
 * its errno or message text, with the fallback code when neither matches. A second test covers
 * message texts, the JSON form with its optional keys, and the conversion to AgentError.
 */
#include "os/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace sv {
namespace {

// Only the EMFILE and ENFILE cases are expected to be transient, and only the file_not_found and
// directory_not_found cases to mean not-exists.
TEST(IoErrorTest, ClassificationTableInOrder) {
  struct Case {
    SysError cause;
    const char* code;
    bool transient;
    bool not_exists;
  };
  // A cause with no errno, only text and the timeout flag, is still expected as io_timeout.
  SysError deadline;
  deadline.text = "context deadline exceeded";
  deadline.timeout = true;
  // With no colon and no errno there is nothing to classify, so the fallback is expected, as for
  // EIO with empty op and path.
  SysError bare_text;
  bare_text.text = "no colon here";
  // Text only, with the ENOENT text after its last colon, is expected as file_not_found, the same
  // as the errno case.
  SysError wrapped_enoent;
  wrapped_enoent.text = "lookup: no such file or directory";
  const std::vector<Case> cases = {
      {MakeSysError(ENOENT, "open", "/x"), "file_not_found", false, true},
      {wrapped_enoent, "file_not_found", false, true},
      {MakeSysError(ENOTDIR, "open", "/x/y"), "directory_not_found", false, true},
      {MakeSysError(EACCES, "open", "/x"), "file_permission_error", false, false},
      {MakeSysError(EPERM, "open", "/x"), "file_permission_error", false, false},
      {MakeSysError(EAGAIN, "read", "/x"), "io_timeout", false, false},
      {MakeSysError(ETIMEDOUT, "read", "/x"), "io_timeout", false, false},
      {deadline, "io_timeout", false, false},
      {MakeSysError(ELOOP, "open", "/x"), "file_is_symlink", false, false},
      {MakeSysError(EMFILE, "open", "/x"), "too_many_open_files", true, false},
      {MakeSysError(ENFILE, "open", "/x"), "too_many_open_files", true, false},
      {MakeSysError(ENOSPC, "write", "/x"), "no_space_on_device", false, false},
      {MakeSysError(ENAMETOOLONG, "open", "/x"), "file name too long", false, false},
      {MakeSysError(EIO, "read", "/x"), "input/output error", false, false},
      {MakeSysError(EISDIR, "read", "/x"), "is a directory", false, false},
      {MakeSysError(EIO, "", ""), "file_read_error", false, false},  // no last part
      {bare_text, "file_read_error", false, false},
  };
  // Every case must also come out not exhausted, with no details, keeping its cause, and with
  // Error() as the code, a colon and the cause's message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause.Message());
    IOError e = NewIOErrorWithFallback(c.cause, "file_read_error");
    EXPECT_EQ(e.ErrorCode(), c.code);
    EXPECT_EQ(e.IsTransient(), c.transient);
    EXPECT_EQ(e.IsNotExists(), c.not_exists);
    EXPECT_FALSE(e.IsExhausted());
    EXPECT_TRUE(e.Details().empty());
    ASSERT_TRUE(e.Cause().has_value());
    EXPECT_EQ(e.Error(), std::string(c.code) + ": " + c.cause.Message());
  }
  // An empty optional cause gives no error at all, not one with the fallback code.
  EXPECT_FALSE(NewIOErrorWithFallback(std::optional<SysError>(), "x").has_value());
}

TEST(IoErrorTest, MessagesAndFlags) {
  // Message() is op, a space, path, a colon and the errno text.
  EXPECT_EQ(MakeSysError(ENOENT, "open", "/a").Message(), "open /a: no such file or directory");
  EXPECT_EQ(ErrnoText(ENAMETOOLONG), "file name too long");
  EXPECT_EQ(ErrnoText(ELOOP), "too many levels of symbolic links");
  EXPECT_EQ(ErrnoText(EMFILE), "too many open files");
  EXPECT_EQ(ErrnoText(EAGAIN), "resource temporarily unavailable");
  // Error() joins code and details with a colon, and empty details leave the code alone.
  IOError bad = MakeIOError("bad_file", "size=1; mode=2; sizelimit=0");
  EXPECT_EQ(bad.Error(), "bad_file: size=1; mode=2; sizelimit=0");
  EXPECT_EQ(MakeIOError("x", "").Error(), "x");
  IOError e = NewIOErrorWithFallback(MakeSysError(EMFILE, "open", "/a"), "file_read_error");
  e.SetIsExhausted(true);
  EXPECT_TRUE(e.IsExhausted());
  // The JSON holds cause only when there is one and details only when non-empty, both before the
  // three flags.
  JsonWriter w;
  e.ToJson(w);
  EXPECT_EQ(w.str(),
            R"({"cause":"open /a: too many open files","error_code":"too_many_open_files",)"
            R"("is_transient":true,"is_exhausted":true,"is_not_exists":false})");
  JsonWriter w2;
  bad.ToJson(w2);
  EXPECT_EQ(w2.str(), R"({"error_code":"bad_file","details":"size=1; mode=2; sizelimit=0",)"
                      R"("is_transient":false,"is_exhausted":false,"is_not_exists":false})");
  // The agent form keeps the code and the transient flag, and carries the exhausted flag as
  // exhausted_transient_io.
  AgentError a = e.ToAgentError();
  EXPECT_EQ(a.code, "too_many_open_files");
  EXPECT_TRUE(a.transient);
  EXPECT_TRUE(a.exhausted_transient_io);
}

}  // namespace
}  // namespace sv
