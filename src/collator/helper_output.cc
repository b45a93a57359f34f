/*
 * Cuts the backup helper's standard output into lines as chunks arrive, parses the time on its
 * first line and the path on each change line, and keeps both ends of a bounded capture.
 * LineSplitter holds at most one unfinished line in partial_ and passes each finished line to a
 * callback. Its done_ flag latches on a stop or an overflow, so later Feed and Finish calls pass
 * nothing more. The two parsers are pure and return views into the line they were given.
 * PrefixSuffixSaver fills a prefix, then a ring of the last n_ bytes, and counts the bytes dropped
 * between them, which Text stitches back together.
 */
#include "collator/helper_output.h"

#include <algorithm>
#include <charconv>

#include "base/utf8.h"

namespace sv::collator {

bool LineSplitter::Feed(std::string_view chunk, const LineFn& on_line) {
  while (!done_ && !chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const size_t take = nl == std::string_view::npos ? chunk.size() : nl;
    // The check runs before appending, so an unfinished line stops as soon as it outgrows the
    // limit, with no need to wait for its newline. A line of exactly max_line_ bytes passes. With
    // a limit of 16, 10 buffered bytes followed by "xxxxxxy\n" gives 10 + 7 = 17 > 16, which sets
    // overlong.
    if (partial_.size() + take > max_line_) {
      overlong_ = true;
      done_ = true;
      partial_.clear();
      break;
    }
    if (nl == std::string_view::npos) {
      partial_.append(chunk);
      break;
    }
    bool go_on;
    if (partial_.empty()) {
      // With nothing buffered, the line is handed over as a slice of the chunk, with no copy.
      go_on = on_line(chunk.substr(0, nl));
    } else {
      partial_.append(chunk.substr(0, nl));
      go_on = on_line(partial_);
      partial_.clear();
    }
    // This also skips the newline, so a "\r" before it stays part of the line.
    chunk.remove_prefix(nl + 1);
    if (!go_on) done_ = true;
  }
  return !done_;
}

bool LineSplitter::Finish(const LineFn& on_line) {
  // After a stop, an overflow or an earlier Finish, nothing is handed over and the result is
  // false.
  if (done_) return false;
  done_ = true;
  // Output that ends in a newline leaves nothing buffered, so no extra empty line is produced.
  if (partial_.empty()) return true;
  const bool go_on = on_line(partial_);
  partial_.clear();
  return go_on;
}

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::optional<int64_t> ParseFirstFileChangeLine(std::string_view line) {
  const size_t comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // Only a leading "\r" survives the trim, and the digit check then rejects it. For "a, 42 \r" the
  // trim leaves "42", which yields 42.
  const std::string_view digits = TrimBlanks(line.substr(comma + 1));
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value too large for 63 bits makes from_chars report out of range, so such input becomes
  // nullopt.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

ChangeLine ParseFileChangeLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon + 1 == line.size()) return {};
  std::string_view path = line.substr(colon + 1);
  // path is non-empty here, because a ':' in the last position was already turned away. If only
  // "\r" follows the ':', the check below gives kNoPath.
  if (path.back() == '\r') path.remove_suffix(1);
  if (path.empty()) return {};
  if (path.front() != '/' || path.find('\0') != std::string_view::npos || !IsValidUtf8(path)) {
    return {ChangeLineKind::kInvalid, path};
  }
  return {ChangeLineKind::kPath, path};
}

void PrefixSuffixSaver::Write(std::string_view p) {
  // This is the room left in the prefix; it is zero once the prefix holds n_ bytes.
  const size_t to_prefix = std::min(p.size(), n_ - std::min(n_, prefix_.size()));
  prefix_.append(p.substr(0, to_prefix));
  p.remove_prefix(to_prefix);
  // Only the last n_ bytes of the rest can ever end up in the suffix, so the bytes before them are
  // counted as skipped without being copied.
  if (p.size() > n_) {
    skipped_ += p.size() - n_;
    p.remove_prefix(p.size() - n_);
  }
  const size_t to_suffix = std::min(p.size(), n_ - std::min(n_, suffix_.size()));
  suffix_.append(p.substr(0, to_suffix));
  p.remove_prefix(to_suffix);
  // The suffix is full: overwrite it in a circle.
  while (!p.empty()) {
    // Each write covers at most the bytes up to the end of the ring. Each byte it replaces had
    // been held in the suffix and is now counted as skipped.
    const size_t n = std::min(p.size(), n_ - suffix_off_);
    suffix_.replace(suffix_off_, n, p.substr(0, n));
    p.remove_prefix(n);
    skipped_ += n;
    suffix_off_ += n;
    if (suffix_off_ == n_) suffix_off_ = 0;
  }
}

std::string PrefixSuffixSaver::Text() const {
  std::string out = prefix_;
  if (skipped_ == 0) return out + suffix_;
  out += "\n... omitting " + std::to_string(skipped_) + " bytes ...\n";
  // The oldest byte sits at suffix_off_. With n_ = 8 and "a".."q" written one byte at a time, "q"
  // replaces "i" and suffix_off_ becomes 1, so the text ends with "jklmnopq" after "omitting 1
  // bytes".
  out.append(suffix_, suffix_off_, std::string::npos);
  out.append(suffix_, 0, suffix_off_);
  return out;
}

}  // namespace sv::collator
