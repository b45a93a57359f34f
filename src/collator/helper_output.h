// The backup helper's standard output as the file-change monitor reads it, and the bounded
// keeper of its standard error.
//
// The output is a first line whose part after the first comma is the newest event time (decimal
// Unix seconds), then one line per change whose part after the first ':' is the changed path.
// LineSplitter cuts the output into lines as chunks arrive, holding at most one line (up to its
// limit), so the whole output is never held. The parsers are pure functions of one line.
//
// PrefixSuffixSaver keeps the first and the last N bytes written to it and counts the bytes in
// between, so a helper that floods its standard error costs a fixed amount of memory.
//
// Thread safety: plain values; one thread uses an object at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sv::collator {

inline constexpr size_t kMaxHelperLineBytes = 64 * 1024;

class LineSplitter {
 public:
  // `on_line` receives each line without its newline (a trailing "\r" is kept) and returns
  // false to stop.
  using LineFn = std::function<bool(std::string_view)>;

  explicit LineSplitter(size_t max_line = kMaxHelperLineBytes) : max_line_(max_line) {}

  // Hands every complete line of `chunk` to `on_line`. False once `on_line` asked to stop or a
  // line outgrew the limit (overlong() then tells which); nothing more is handed over after that.
  bool Feed(std::string_view chunk, const LineFn& on_line);
  // At the end of the output: hands over a last line that had no newline.
  bool Finish(const LineFn& on_line);

  bool overlong() const { return overlong_; }
  size_t max_line() const { return max_line_; }

 private:
  size_t max_line_;
  std::string partial_;
  bool done_ = false;
  bool overlong_ = false;
};

// The newest event time of the first line (processFirstFileChangeLine): the decimal integer after
// the first comma. Nullopt when there is no comma or the rest is not a non-negative decimal that
// fits 63 bits (surrounding blanks and a "\r" are allowed).
std::optional<int64_t> ParseFirstFileChangeLine(std::string_view line);

enum class ChangeLineKind {
  kPath,     // `path` holds the changed path
  kNoPath,   // no ':' or nothing after it: not a change, skipped quietly
  kInvalid,  // a path no file can have: not absolute, a NUL byte, not UTF-8 (skipped, counted)
};
struct ChangeLine {
  ChangeLineKind kind = ChangeLineKind::kNoPath;
  std::string_view path;  // points into the line
};
// A change line: the part after the first ':'.
ChangeLine ParseFileChangeLine(std::string_view line);

class PrefixSuffixSaver {
 public:
  explicit PrefixSuffixSaver(size_t n) : n_(n) {}
  void Write(std::string_view data);
  // The prefix, then (when bytes were left out) "\n... omitting <count> bytes ...\n" and the
  // suffix.
  std::string Text() const;

 private:
  size_t n_;
  std::string prefix_;
  std::string suffix_;  // a ring of the last n_ bytes once full, starting at suffix_off_
  size_t suffix_off_ = 0;
  uint64_t skipped_ = 0;
};

}  // namespace sv::collator
