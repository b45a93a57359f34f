// Registration with the cloud API and the login record it fills.
//
// GetS3BucketKeys posts the host description (AgentInfo with the login's fingerprint) to
// "/v2/agent/register" and decodes a 200 answer into the login record. S3Authenticate turns the
// answer's status into a reason and a give-up flag, renews the fingerprint and registers once
// more on 409, and keeps the agent id in the file ".sorvelai" of the base directory (replaced
// whole). The caller's retry loop waits AuthBackoffDelay between attempts.
//
// Retried (give_up false): 200's failures to decode, 401, 404, 409, 429, a transport failure
// (status 0) and 5xx answers, so a host whose network is not up yet at boot keeps trying.
// Given up: 405 and every other status. A registration whose Context ends is abandoned with
// give_up true: a stop signal must not wait for the cloud.
//
// Thread safety: an Authenticator is used from one thread (the main line of control, before the
// workers of a run exist); the login record it fills is then read without locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloud/http_transport.h"
#include "core/host_identity.h"
#include "os/file_system.h"

namespace sv {

inline constexpr std::string_view kAgentVersion = "4.3.82";
inline constexpr std::string_view kAgentIdFileName = ".sorvelai";

struct SorvelState {
  int64_t last_scan_start_time = 0;  // milliseconds since the Unix epoch
};

struct SorvelLogin {
  std::string enterprise_id;
  std::string agent_id;
  std::string session_id;
  // The commands of the answer, each as the JSON text received (the command processor decodes
  // them; their traces are kept byte for byte).
  std::vector<std::string> commands;
  SorvelState state;

  // Never serialised.
  std::string client_id;
  std::string client_secret;
  std::string fingerprint;
};

// Decodes a registration answer into `login`, overwriting the members it carries (a member that
// is absent or null keeps its value). A body that is not a JSON object, or a member of the wrong
// type, is "json_decode_error" and leaves `login` unchanged.
Status DecodeLogin(std::string_view body, SorvelLogin& login);

struct CloudErrorResponse {
  std::string timestamp;
  int64_t status = 0;
  std::string error;
  std::vector<std::string> errors;
  std::string message;
  std::string path;
};
Result<CloudErrorResponse> DecodeCloudErrorResponse(std::string_view body);

// The reason text of a registration status and whether the agent gives up on it.
struct AuthStatusMeaning {
  std::string reason;
  bool give_up = false;
};
AuthStatusMeaning ClassifyAuthStatus(long status);

// Replaces <base_dir>/.sorvelai whole (temporary file, sync, rename), so the file never holds a
// mix of an old and a new id, nor an empty file after a crash. Mode 0644. On failure the old
// file is kept.
Status WriteAgentIdFile(FileSystem& fs, const std::string& base_dir, std::string_view agent_id);

struct AuthPaths {
  std::string service_url;  // the API's base URL, without a trailing "/v2"
  std::string base_dir;     // `sorvel_directory`: the agent-id file, an old fingerprint
  std::string state_dir;    // the fingerprint ".sorvelfp"
};

class Authenticator {
 public:
  // The host description to register with; its fingerprint is replaced by the login's.
  using AgentInfoSource = std::function<AgentInfo()>;
  // Reads or makes the fingerprint at a path (GetFingerprint in production).
  using FingerprintSource = std::function<std::string(const std::string& path)>;

  // `api_client` and `fs` must outlive the Authenticator. Without a fingerprint source the
  // fingerprint file is read or made through `fs`.
  Authenticator(HttpTransport& api_client, FileSystem& fs, AuthPaths paths,
                AgentInfoSource agent_info, FingerprintSource fingerprint);

  struct Registration {
    long status = 0;  // 0 when no answer was obtained or a 200 could not be decoded
    Status error;
  };
  Registration GetS3BucketKeys(SorvelLogin& login, const Context& ctx);

  struct Outcome {
    bool give_up = false;
    Status status;        // ok on success; else "authentication_failed" or the registration's
    std::string message;  // the failure's text, for the operator
  };
  Outcome S3Authenticate(SorvelLogin& login, const Context& ctx);

 private:
  void RenewFingerprint(SorvelLogin& login);

  HttpTransport& api_;
  FileSystem& fs_;
  const AuthPaths paths_;
  AgentInfoSource agent_info_;
  FingerprintSource fingerprint_;
};

}  // namespace sv
