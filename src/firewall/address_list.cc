/*
 * Downloads an address list over HTTP and checks it while it streams: Fetch feeds each chunk to
 * AddressListReader::Add, which counts bytes, adds them to a SHA-256 digest and splits lines,
 * carrying an unfinished line over in partial_. TakeLine validates each line against the set's
 * family. Its first error is kept in parse_error_ and later lines are ignored, while Add still
 * returns ok, so the download and the hashing go on. Finish must be called once, after the last
 * chunk: it checks the digest first, so a hash mismatch wins over a parse error, then parses the
 * last unterminated line and returns the entries with repeats dropped.
 */
#include "firewall/address_list.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <numeric>

#include "base/hex.h"
#include "base/log.h"
#include "cloud/http_download.h"
#include "firewall/address.h"
#include "firewall/firewall_config.h"
#include "firewall/firewall_error.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

constexpr auto kDownloadLimit = std::chrono::seconds(30);
constexpr auto kParseLimit = std::chrono::seconds(60);

}  // namespace

Status CurlAddressListSource::Fetch(const Context& ctx, const std::string& url,
                                    const std::function<Status(std::string_view)>& on_chunk) {
  // Keeps the callback's status, so a transfer stopped by the reader returns the reader's own
  // error.
  Status refused = Status::Ok();
  const HttpGetResult got =
      HttpGetStream(ctx, url, kDownloadLimit, kMaxListBytes, [&](std::string_view chunk) {
        refused = on_chunk(chunk);
        return refused.ok();
      });
  switch (got.end) {
    case HttpGetEnd::kComplete:
      break;
    case HttpGetEnd::kRefusedScheme:
      return FirewallError(kInvalidInput, "unsupported URL scheme: " + RedactedUrl(url));
    case HttpGetEnd::kSetupFailed:
      return FirewallError(kToolFailed, "cannot set up the transfer");
    case HttpGetEnd::kTooLarge:
      return FirewallError(kInvalidInput,
                           "list exceeds " + std::to_string(kMaxListBytes) + " bytes");
    case HttpGetEnd::kSinkStopped:
      return refused;
    case HttpGetEnd::kCancelled:
      return ctx.Err();
    case HttpGetEnd::kPolicy:
    case HttpGetEnd::kTransport:
      return FirewallError(kToolFailed, got.reason);
  }
  // Only exactly 200 counts as success; any other status, including other 2xx codes, fails after
  // the body was read.
  if (got.status != 200) {
    return FirewallError(kToolFailed, "unexpected status code " + std::to_string(got.status));
  }
  return Status::Ok();
}

struct AddressListReader::Hash {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Hash() { EVP_MD_CTX_free(md); }
};

AddressListReader::AddressListReader(bool ipv6, const Clock& clock, MonoTime parse_deadline)
    : ipv6_(ipv6), clock_(clock), deadline_(parse_deadline), hash_(std::make_unique<Hash>()) {
  EVP_DigestInit_ex(hash_->md, EVP_sha256(), nullptr);
}

AddressListReader::~AddressListReader() = default;

Status AddressListReader::Add(std::string_view chunk) {
  // Unlike parse errors, going over the byte limit returns an error at once and so stops the
  // transfer.
  bytes_ += static_cast<int64_t>(chunk.size());
  if (bytes_ > kMaxListBytes) {
    return FirewallError(kInvalidInput, "list exceeds " + std::to_string(kMaxListBytes) + " bytes");
  }
  EVP_DigestUpdate(hash_->md, chunk.data(), chunk.size());
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      // A line without a newline that would pass kMaxListLine latches the error and stops
      // buffering, so partial_ stays bounded.
      if (!parse_error_ && partial_.size() + chunk.size() > kMaxListLine) {
        parse_error_ = FirewallError(kInvalidInput, "failed to parse ip list: line too long");
      }
      if (!parse_error_) partial_.append(chunk);
      return Status::Ok();
    }
    // A line that lies whole in one chunk is parsed from the chunk without copying it.
    if (partial_.empty()) {
      TakeLine(chunk.substr(0, nl));
    } else {
      partial_.append(chunk.substr(0, nl));
      TakeLine(partial_);
      partial_.clear();
    }
    chunk.remove_prefix(nl + 1);
  }
  return Status::Ok();
}

namespace {

// Keeps the first of equal entries, in list order. An index per entry instead of a set holding
// a second copy of every address: a list of a million addresses stays one copy.
void DropRepeatedEntries(std::vector<std::string>& entries) {
  std::vector<uint32_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0u);
  // Stable: of equal entries the first in the list comes first.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return entries[a] < entries[b]; });
  std::vector<bool> repeated(entries.size(), false);
  for (size_t i = 1; i < order.size(); ++i) {
    // Sorted order puts equal entries next to each other. Example: ["b", "a", "b"] sorts to
    // indices 1, 0, 2; entries[2] equals entries[0], so index 2 is marked and the result is ["b",
    // "a"].
    if (entries[order[i]] == entries[order[i - 1]]) repeated[order[i]] = true;
  }
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (repeated[i]) continue;
    // Compacts in place, moving each kept entry forward at most once.
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);
}

}  // namespace

void AddressListReader::TakeLine(std::string_view raw) {
  if (parse_error_) return;
  if (raw.size() > kMaxListLine) {
    parse_error_ = FirewallError(kInvalidInput, "failed to parse ip list: line too long");
    return;
  }
  // The clock is read on every 1000th line only; blank and comment lines count toward this too.
  if (++lines_ % 1000 == 0 && clock_.MonotonicNow() > deadline_) {
    parse_error_ =
        FirewallError(kInvalidInput, "parsing timeout exceeded: context deadline exceeded");
    return;
  }
  std::string_view line = TrimBlanks(raw);
  // Only whole-line comments are skipped, after trimming; a '#' later in a line makes the entry
  // invalid.
  if (line.empty() || line.front() == '#') return;
  if (Status st = ValidateEntryForFamily(line, ipv6_); !st.ok()) {
    parse_error_ = st.error();
    return;
  }
  entries_.emplace_back(line);
}

Result<std::vector<std::string>> AddressListReader::Finish(std::string_view expected_sha256) {
  std::string_view expected = TrimBlanks(expected_sha256);
  // Refused before the digest is finalized.
  if (expected.empty()) return FirewallError(kInvalidInput, "expected sha256 is empty");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalizing consumes the digest, so Finish can run only once.
  EVP_DigestFinal_ex(hash_->md, md, &len);
  std::string got = HexLower(md, len);
  std::string want(expected);
  // The expected hash is lowercased to match HexLower, so uppercase hex from the directive still
  // matches.
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (want != got) {
    return FirewallError(kInvalidInput,
                         "sha256 mismatch: expected " + std::string(expected) + " got " + got);
  }
  // A last line without a trailing newline is parsed only here, after the hash has matched.
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    TakeLine(last);
  }
  if (parse_error_) return *parse_error_;
  DropRepeatedEntries(entries_);
  return std::move(entries_);
}

Result<std::vector<std::string>> FetchDirectiveIPList(const Context& ctx, AddressListSource& source,
                                                      std::string_view key, const std::string& url,
                                                      std::string_view sha256, bool ipv6) {
  // The trimmed key is used only in messages.
  std::string shown(TrimBlanks(key));
  if (shown.empty()) shown = "<unspecified>";
  if (url.empty()) {
    return FirewallError(kInvalidInput, "source_url is required for directive " + shown);
  }
  if (sha256.empty()) {
    return FirewallError(kInvalidInput, "sha256 is required for directive " + shown);
  }
  const Clock& clock = ctx.clock();
  // The 60-second parse deadline starts now and is separate from the 30-second download limit that
  // Fetch gives HttpGetStream.
  AddressListReader reader(ipv6, clock, clock.MonotonicNow() + kParseLimit);
  Status fetched =
      source.Fetch(ctx, url, [&](std::string_view chunk) { return reader.Add(chunk); });
  // Errors from Add that stopped the transfer come back through Fetch and are also wrapped as
  // "download"; latched parse errors surface only from Finish.
  if (!fetched.ok()) return WrapError("download", fetched.error());
  return reader.Finish(sha256);
}

}  // namespace sv::firewall
