// AWS Signature Version 4 over OpenSSL: header signing of requests sent now and presigned URLs
// handed to others. One canonicaliser serves both, so a PUT we send and a URL we hand out are
// signed the same way. The output of PresignRequest is byte-identical to botocore's presigned
// URLs for the same inputs (auth parameters in botocore's order, signature last).
//
// Pure functions of their inputs (the time is a parameter); safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/hex.h"

namespace sv {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SigV4Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty when the credentials are static
};

struct SigV4Scope {
  std::string region;   // e.g. "us-east-1"
  std::string service;  // "s3"
};

// A request before signing. `path` and `query` hold raw (unencoded) text; the signer encodes.
struct RequestToSign {
  std::string method;              // "PUT"
  std::string scheme;              // "http" or "https"
  std::string host;                // the Host header: "name" or "name:port"
  std::string path = "/";          // "/bucket/key with spaces"
  HeaderList query;                // raw name/value pairs, in the order they should appear in a URL
  HeaderList headers;              // headers to sign besides host; names in any case
  std::string payload_sha256_hex;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

struct SignedRequest {
  std::string url;     // scheme://host/encoded-path[?canonical query]
  HeaderList headers;  // every header to send: host, the given ones, x-amz-date,
                       // x-amz-content-sha256, x-amz-security-token, authorization
};

struct PresignedRequest {
  std::string url;
  std::string method;
  HeaderList signed_headers;  // the headers the user of the URL must send (host included)
};

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Percent-encodes everything but A-Z a-z 0-9 - _ . ~ (and '/' when keep_slash).
std::string UriEncode(std::string_view s, bool keep_slash);
// "YYYYMMDDTHHMMSSZ" in UTC.
std::string AmzDate(WallTime t);

SignedRequest SignRequest(const RequestToSign& req, const SigV4Credentials& creds,
                          const SigV4Scope& scope, WallTime now);

// REQUIRES: 1 <= expires <= 7 days.
PresignedRequest PresignRequest(const RequestToSign& req, const SigV4Credentials& creds,
                                const SigV4Scope& scope, WallTime now,
                                std::chrono::seconds expires);

}  // namespace sv
