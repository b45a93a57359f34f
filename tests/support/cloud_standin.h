// CloudStandin runs tests/cloud_standin/standin.py as a child process (plain HTTP, or HTTPS with
// a CA made for the run) and talks to its control API: scripting answers per route ("register",
// "poll", "heartbeat", "download"), queueing command packages, and reading back the requests it
// recorded. The child binds 127.0.0.1 on a port of its own choosing and dies with its parent.
//
// Like the real service, the stand-in refuses (401) an API request that lacks a header the
// service contract requires (credentials, session id, agent version, trace id); refused requests
// are left out of Requests() and listed by Refused().
//
// The source tree is found through SV_SOURCE_DIR, which ctest sets.
//
// Thread safety: control calls may come from any thread (each uses its own libcurl handle).
// Destruction stops the child (SIGTERM, then SIGKILL) and removes its temporary directory.
#pragma once

#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace sv::testing {

struct RecordedRequest {
  std::string route;
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int client_port = 0;  // the client's TCP port: equal ports mean a reused connection
  // What the stand-in found missing under the service contract (it answered 401); empty for
  // an accepted request.
  std::vector<std::string> refused;

  // The first header of that name (case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
};

struct StandinOptions {
  bool tls = false;
};

class CloudStandin {
 public:
  static Result<std::unique_ptr<CloudStandin>> Start(StandinOptions options = {});
  ~CloudStandin();
  CloudStandin(const CloudStandin&) = delete;
  CloudStandin& operator=(const CloudStandin&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  // The CA certificate (PEM) that signed the server's certificate; empty for plain HTTP.
  const std::string& ca_file() const { return ca_file_; }
  pid_t pid() const { return pid_; }

  // Appends answers for `route`, used one per request in order. Each answer is an object with
  // any of: "status", "body" (text), "json" (a value sent as JSON), "body_b64", "headers"
  // (object), "delay_ms" (hold before answering), "close" (true: drop the connection unanswered).
  Status Script(std::string_view route, const nlohmann::json& answers);
  // The answer used for `route` once its script is used up.
  Status SetDefault(std::string_view route, const nlohmann::json& answer);
  // The body of a default 200 registration answer.
  Status SetLogin(const nlohmann::json& login);
  // A command package handed to the next (or a waiting) long-poll.
  Status QueueCommands(const nlohmann::json& package);
  // The `drift_delta_ms` of default heartbeat answers.
  Status SetDrift(int64_t drift_delta_ms);
  // Adds a download under /download/<item["name"]>; returns {"path", "sha256"}.
  Result<nlohmann::json> AddDownload(const nlohmann::json& item);
  // Accepted requests in arrival order, optionally of one route only.
  Result<std::vector<RecordedRequest>> Requests(std::string_view route = "");
  // Requests refused for lacking what the contract requires, in arrival order.
  Result<std::vector<RecordedRequest>> Refused(std::string_view route = "");
  // Forgets scripts, recorded requests, queued commands and added downloads.
  Status Reset();

 private:
  CloudStandin() = default;
  Result<std::string> Control(std::string_view method, std::string_view path,
                              const std::string& body);
  Result<std::vector<RecordedRequest>> List(std::string_view route, std::string_view refused);

  pid_t pid_ = -1;
  int port_ = 0;
  std::string url_;
  std::string ca_file_;
  std::string dir_;
};

}  // namespace sv::testing
