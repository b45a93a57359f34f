#include "firewall/address_list.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "firewall/address.h"
#include "firewall/firewall_config.h"
#include "firewall/firewall_error.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

constexpr auto kDownloadLimit = std::chrono::seconds(30);
constexpr auto kParseLimit = std::chrono::seconds(60);

bool IsHttpUrl(std::string_view url) {
  std::string head(url.substr(0, 8));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

struct Transfer {
  const std::function<Status(std::string_view)>* on_chunk;
  const Context* ctx;
  CURL* curl;
  Status failed;
  bool wrong_status = false;
};

size_t WriteBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    t->wrong_status = true;
    return n;  // drained, not used
  }
  t->failed = (*t->on_chunk)(std::string_view(data, n));
  return t->failed.ok() ? n : 0;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

std::string HexLower(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

}  // namespace

Status CurlAddressListSource::Fetch(const Context& ctx, const std::string& url,
                                    const std::function<Status(std::string_view)>& on_chunk) {
  if (!IsHttpUrl(url)) {
    return FirewallError(kInvalidInput, "unsupported URL scheme: " + RedactedUrl(url));
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return FirewallError(kToolFailed, "cannot set up the transfer");
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadLimit);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                      ctx.clock().MonotonicNow());
    timeout = std::max(std::chrono::milliseconds(1), std::min(timeout, left));
  }
  Transfer t{&on_chunk, &ctx, curl.get(), Status::Ok()};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxListBytes));
  CURLcode rc = curl_easy_perform(c);
  if (!t.failed.ok()) return t.failed;
  if (rc != CURLE_OK) {
    if (ctx.Done()) return ctx.Err();
    // curl's own message may quote the URL: keep only the reason.
    return FirewallError(kToolFailed, curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200 || t.wrong_status) {
    return FirewallError(kToolFailed, "unexpected status code " + std::to_string(status));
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
  bytes_ += static_cast<int64_t>(chunk.size());
  if (bytes_ > kMaxListBytes) {
    return FirewallError(kInvalidInput, "list exceeds " + std::to_string(kMaxListBytes) + " bytes");
  }
  EVP_DigestUpdate(hash_->md, chunk.data(), chunk.size());
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      if (!parse_error_ && partial_.size() + chunk.size() > kMaxListLine) {
        parse_error_ = FirewallError(kInvalidInput, "failed to parse ip list: line too long");
      }
      if (!parse_error_) partial_.append(chunk);
      return Status::Ok();
    }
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

void AddressListReader::TakeLine(std::string_view raw) {
  if (parse_error_) return;
  if (raw.size() > kMaxListLine) {
    parse_error_ = FirewallError(kInvalidInput, "failed to parse ip list: line too long");
    return;
  }
  if (++lines_ % 1000 == 0 && clock_.MonotonicNow() > deadline_) {
    parse_error_ =
        FirewallError(kInvalidInput, "parsing timeout exceeded: context deadline exceeded");
    return;
  }
  std::string_view line = TrimBlanks(raw);
  if (line.empty() || line.front() == '#') return;
  if (Status st = ValidateEntryForFamily(line, ipv6_); !st.ok()) {
    parse_error_ = st.error();
    return;
  }
  std::string entry(line);
  if (seen_.insert(entry).second) entries_.push_back(std::move(entry));
}

Result<std::vector<std::string>> AddressListReader::Finish(std::string_view expected_sha256) {
  std::string_view expected = TrimBlanks(expected_sha256);
  if (expected.empty()) return FirewallError(kInvalidInput, "expected sha256 is empty");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(hash_->md, md, &len);
  std::string got = HexLower(md, len);
  std::string want(expected);
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (want != got) {
    return FirewallError(kInvalidInput,
                         "sha256 mismatch: expected " + std::string(expected) + " got " + got);
  }
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    TakeLine(last);
  }
  if (parse_error_) return *parse_error_;
  return std::move(entries_);
}

Result<std::vector<std::string>> FetchDirectiveIPList(const Context& ctx, AddressListSource& source,
                                                      std::string_view key, const std::string& url,
                                                      std::string_view sha256, bool ipv6) {
  std::string shown(TrimBlanks(key));
  if (shown.empty()) shown = "<unspecified>";
  if (url.empty()) {
    return FirewallError(kInvalidInput, "source_url is required for directive " + shown);
  }
  if (sha256.empty()) {
    return FirewallError(kInvalidInput, "sha256 is required for directive " + shown);
  }
  const Clock& clock = ctx.clock();
  AddressListReader reader(ipv6, clock, clock.MonotonicNow() + kParseLimit);
  Status fetched =
      source.Fetch(ctx, url, [&](std::string_view chunk) { return reader.Add(chunk); });
  if (!fetched.ok()) return WrapError("download", fetched.error());
  return reader.Finish(sha256);
}

}  // namespace sv::firewall
