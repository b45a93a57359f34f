// Address lists downloaded for `add` directives. The body streams through one pass that hashes
// it (SHA-256) and cuts it into lines as it arrives; nothing of it is used unless the whole body
// arrived within the size cap and its hash matches the directive's. Lines are trimmed; blank
// lines and lines starting with '#' are skipped; every other line must be an address or network
// of the directive's family, and the first that is not fails the whole list. Duplicates are
// dropped, keeping the first occurrence and the order.
//
// Thread safety: AddressListReader is used by one thread; CurlAddressListSource keeps no state
// between calls and may be shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace sv::firewall {

// The largest list body accepted (a million IPv6 networks fit well within it).
inline constexpr int64_t kMaxListBytes = 64 << 20;
inline constexpr size_t kMaxListLine = 10 << 20;

class AddressListSource {
 public:
  virtual ~AddressListSource() = default;
  // Streams the body of `url` to `on_chunk`, in order; a non-ok answer from `on_chunk` ends the
  // transfer with that error. Only http and https (redirects included); a status other than
  // 200 fails with "unexpected status code %d"; transport failures are errors.
  virtual Status Fetch(const Context& ctx, const std::string& url,
                       const std::function<Status(std::string_view)>& on_chunk) = 0;
};

// libcurl, with a total time limit of 30 s (shorter when the context's deadline is nearer).
class CurlAddressListSource final : public AddressListSource {
 public:
  Status Fetch(const Context& ctx, const std::string& url,
               const std::function<Status(std::string_view)>& on_chunk) override;
};

class AddressListReader {
 public:
  // `parse_deadline`: the parse fails with "parsing timeout exceeded" once monotonic time
  // passes it (checked every 1000 lines).
  AddressListReader(bool ipv6, const Clock& clock, MonoTime parse_deadline);
  ~AddressListReader();

  // Takes the next piece of the body. Fails when the body passes kMaxListBytes.
  Status Add(std::string_view chunk);
  // Ends the body: checks the hash first ("expected sha256 is empty", "sha256 mismatch:
  // expected %s got %s"), then the lines ("failed to parse ip list: ...").
  Result<std::vector<std::string>> Finish(std::string_view expected_sha256);

 private:
  void TakeLine(std::string_view line);

  bool ipv6_;
  const Clock& clock_;
  MonoTime deadline_;
  struct Hash;
  std::unique_ptr<Hash> hash_;
  int64_t bytes_ = 0;
  int64_t lines_ = 0;
  std::string partial_;
  std::optional<AgentError> parse_error_;
  std::vector<std::string> entries_;  // repeated entries dropped at Finish
};

// Downloads and reads a directive's list: "source_url is required for directive %s",
// "sha256 is required for directive %s", "download: ...", then the reader's errors.
Result<std::vector<std::string>> FetchDirectiveIPList(const Context& ctx, AddressListSource& source,
                                                      std::string_view key, const std::string& url,
                                                      std::string_view sha256, bool ipv6);

}  // namespace sv::firewall
