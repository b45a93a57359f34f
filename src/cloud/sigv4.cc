/*
 * Implements SigV4 signing. A request's host and headers are lower-cased, value-trimmed and sorted
 * into one canonical header list, and its path and query are percent-encoded. Signature hashes
 * that canonical request into the string to sign and signs it with a key derived from the secret,
 * date, region and service. SignRequest carries the date and payload hash in headers and returns
 * an authorization header. PresignRequest moves the auth data into query parameters and signs an
 * unsigned payload. Both return URLs built from the same encoded path they signed.
 */
#include "cloud/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace sv {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Returns the raw digest bytes, not hex, because each key-derivation step uses the previous digest
// as its key; only the final signature is hex-encoded.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The cast to unsigned char keeps bytes above 0x7F valid input for tolower.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims and collapses runs of spaces, as canonical header values require.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  // space is set only once output exists, so leading blanks vanish, and the pending space is
  // written only before the next non-blank, so trailing blanks vanish too: "  tok   en " becomes
  // "tok en".
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Names and values are encoded with '/' escaped. Sorted order compares the encoded name and then
// the encoded value, as the canonical query needs; unsorted keeps the caller's order for a visible
// URL. Empty input gives an empty string.
std::string EncodeQuery(const HeaderList& q, bool sorted) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(q.size());
  for (const auto& [k, v] : q) enc.emplace_back(UriEncode(k, false), UriEncode(v, false));
  if (sorted) std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

struct Canonical {
  HeaderList headers;  // lower-case names, canonical values, sorted
  std::string signed_names;
};

// host is added first, but stable_sort orders by name only. Entries with the same name stay as
// separate lines in insertion order: request headers before the date, hash and token extras.
Canonical CanonicalHeaders(const RequestToSign& req, const HeaderList& extra) {
  Canonical c;
  c.headers.emplace_back("host", req.host);
  for (const auto& [k, v] : req.headers) c.headers.emplace_back(Lower(k), CanonicalValue(v));
  for (const auto& [k, v] : extra) c.headers.emplace_back(Lower(k), CanonicalValue(v));
  std::stable_sort(c.headers.begin(), c.headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& h : c.headers) {
    if (!c.signed_names.empty()) c.signed_names.push_back(';');
    c.signed_names += h.first;
  }
  return c;
}

// The canonical request is the method, encoded path and canonical query, then one name:value line
// per header, a blank line, the signed names and the payload hash. Its SHA-256 follows the
// algorithm, timestamp and scope in the string to sign.
std::string Signature(const SigV4Credentials& creds, const SigV4Scope& scope,
                      const std::string& amz_date, const std::string& method,
                      const std::string& encoded_path, const std::string& canonical_query,
                      const Canonical& ch, std::string_view payload_hash) {
  std::string creq = method + "\n" + encoded_path + "\n" + canonical_query + "\n";
  for (const auto& [k, v] : ch.headers) creq += k + ":" + v + "\n";
  creq += "\n" + ch.signed_names + "\n";
  creq += payload_hash;
  // The first 8 characters of amz_date are its YYYYMMDD part, shared by the scope and the first
  // key step.
  const std::string date = amz_date.substr(0, 8);
  const std::string scope_text = date + "/" + scope.region + "/" + scope.service + "/aws4_request";
  const std::string to_sign =
      std::string(kAlgorithm) + "\n" + amz_date + "\n" + scope_text + "\n" + Sha256Hex(creq);
  // Each Hmac output keys the next: secret, then date, region, service, "aws4_request", and
  // finally the string to sign.
  std::string key = Hmac("AWS4" + creds.secret_key, date);
  key = Hmac(key, scope.region);
  key = Hmac(key, scope.service);
  key = Hmac(key, "aws4_request");
  const std::string sig = Hmac(key, to_sign);
  return HexLower(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

std::string CredentialText(const SigV4Credentials& creds, const SigV4Scope& scope,
                           const std::string& amz_date) {
  return creds.access_key + "/" + amz_date.substr(0, 8) + "/" + scope.region + "/" + scope.service +
         "/aws4_request";
}

}  // namespace

// Each byte is escaped on its own with upper-case hex, so a two-byte UTF-8 character becomes two
// %XX triples, '+' becomes %2B and a space %20.
std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // c >> 4 and c & 0xf are the high and low nibble, both 0 to 15, so the kDigits index is
      // always in range.
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xf]);
    }
  }
  return out;
}

std::string AmzDate(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r gives UTC whatever the local time zone; the 16-character result fits the 32-byte
  // buffer.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

SignedRequest SignRequest(const RequestToSign& req, const SigV4Credentials& creds,
                          const SigV4Scope& scope, WallTime now) {
  const std::string amz_date = AmzDate(now);
  // The date and payload hash are signed as headers; the session token joins them only when it is
  // non-empty.
  HeaderList extra = {{"x-amz-date", amz_date}, {"x-amz-content-sha256", req.payload_sha256_hex}};
  if (!creds.session_token.empty()) extra.emplace_back("x-amz-security-token", creds.session_token);
  const Canonical ch = CanonicalHeaders(req, extra);
  // An empty path is signed and sent as "/". Slashes are kept, so only the segments between them
  // are escaped.
  const std::string path = UriEncode(req.path.empty() ? "/" : req.path, true);
  const std::string query = EncodeQuery(req.query, true);
  const std::string sig =
      Signature(creds, scope, amz_date, req.method, path, query, ch, req.payload_sha256_hex);
  SignedRequest out;
  // The URL reuses the signed encoded path and the sorted query, so what is sent matches what was
  // signed.
  out.url = req.scheme + "://" + req.host + path + (query.empty() ? "" : "?" + query);
  out.headers = ch.headers;
  // authorization is appended after the signed names were fixed, so it is sent but not signed.
  out.headers.emplace_back("authorization",
                           std::string(kAlgorithm) +
                               " Credential=" + CredentialText(creds, scope, amz_date) +
                               ", SignedHeaders=" + ch.signed_names + ", Signature=" + sig);
  return out;
}

PresignedRequest PresignRequest(const RequestToSign& req, const SigV4Credentials& creds,
                                const SigV4Scope& scope, WallTime now,
                                std::chrono::seconds expires) {
  const std::string amz_date = AmzDate(now);
  // No date or hash header is added, since those travel as query parameters; the signed headers
  // are host plus the request's own.
  const Canonical ch = CanonicalHeaders(req, {});
  HeaderList query = req.query;
  HeaderList auth = {{"X-Amz-Algorithm", std::string(kAlgorithm)},
                     {"X-Amz-Credential", CredentialText(creds, scope, amz_date)},
                     {"X-Amz-Date", amz_date},
                     {"X-Amz-Expires", std::to_string(expires.count())},
                     {"X-Amz-SignedHeaders", ch.signed_names}};
  if (!creds.session_token.empty()) auth.emplace_back("X-Amz-Security-Token", creds.session_token);
  HeaderList all = query;
  all.insert(all.end(), auth.begin(), auth.end());
  const std::string path = UriEncode(req.path.empty() ? "/" : req.path, true);
  // The signature covers the operation and auth parameters sorted together, with UNSIGNED-PAYLOAD
  // in place of req.payload_sha256_hex, which presigning ignores. X-Amz-Signature itself is not in
  // the signed query.
  const std::string sig = Signature(creds, scope, amz_date, req.method, path,
                                    EncodeQuery(all, true), ch, kUnsignedPayload);
  PresignedRequest out;
  out.method = req.method;
  // Operation parameters first, then the auth parameters in their fixed order, signature last.
  std::string visible = EncodeQuery(query, false);
  if (!visible.empty()) visible.push_back('&');
  visible += EncodeQuery(auth, false);
  // The auth parameters are never empty, so the '?' is always needed. The visible order may differ
  // from the sorted order without changing the signature, because the canonical query is sorted
  // anew on verification.
  out.url = req.scheme + "://" + req.host + path + "?" + visible + "&X-Amz-Signature=" + sig;
  out.signed_headers = ch.headers;
  return out;
}

}  // namespace sv
