/*
 * Registers the agent with the cloud. It builds the registration request, sends it over the HTTP
 * transport, decodes the login answer or the error answer, and maps the HTTP status to a reason
 * and a give-up decision. S3Authenticate drives one attempt through GetS3BucketKeys and
 * ClassifyAuthStatus and writes the agent id file on success. On a fingerprint conflict it removes
 * and regenerates the fingerprint before one more request. The raw-JSON helpers keep the answer's
 * commands as the exact texts received, after nlohmann has accepted the whole body.
 */
#include "cloud/auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/trace_id.h"
#include "cloud/api_url.h"
#include "core/fingerprint.h"
#include "os/file_util.h"

namespace sv {
namespace {

constexpr std::string_view kJsonDecodeError = "json_decode_error";
constexpr std::string_view kAuthenticationFailed = "authentication_failed";

// An empty dir gives the bare name, and a dir already ending in "/" gets no second one.
std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

// --- Raw extents of a JSON text that nlohmann has already accepted. ----------------------------

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The index just past the value starting at `i`. REQUIRES: `s` is valid JSON.
size_t ValueEnd(std::string_view s, size_t i) {
  // A string ends at the first unescaped quote. A backslash skips the character after it, so \"
  // inside the string does not end it.
  if (s[i] == '"') {
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\') ++i;
    }
    return i + 1;
  }
  // For objects and arrays, depth counts brackets of both kinds. Strings are jumped over whole, so
  // brackets inside them are not counted, and the bracket that brings depth back to zero ends the
  // value.
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') {
        i = ValueEnd(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && std::strchr(",}] \t\r\n", s[i]) == nullptr) ++i;
  return i;
}

// The elements of the top-level member `key` (an array) as the texts received; the last member
// of that name wins, as in the decoded value.
std::vector<std::string> RawArrayMember(std::string_view s, std::string_view key) {
  std::optional<std::string_view> found;
  size_t i = SkipSpace(s, 0);
  // A body that is not an object yields no elements.
  if (i >= s.size() || s[i] != '{') return {};
  i = SkipSpace(s, i + 1);
  while (i < s.size() && s[i] != '}') {
    const size_t kend = ValueEnd(s, i);
    // The key text is decoded by nlohmann, so an escaped key still matches its plain spelling.
    const std::string name = nlohmann::json::parse(s.substr(i, kend - i)).get<std::string>();
    // Skips whitespace, the colon, and then the whitespace before the value.
    i = SkipSpace(s, SkipSpace(s, kend) + 1);  // past ':'
    const size_t vend = ValueEnd(s, i);
    // Each later match overwrites found, so the last member of that name wins.
    if (name == key) found = s.substr(i, vend - i);
    i = SkipSpace(s, vend);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
  }
  std::vector<std::string> out;
  // A member that is absent or not an array gives an empty list.
  if (!found || found->empty() || found->front() != '[') return out;
  std::string_view arr = *found;
  size_t j = SkipSpace(arr, 1);
  while (j < arr.size() && arr[j] != ']') {
    const size_t end = ValueEnd(arr, j);
    // Each element is copied as its raw text without the whitespace around it; for example, [
    // {"a":1} , {} ] gives {"a":1} and {}.
    out.emplace_back(arr.substr(j, end - j));
    j = SkipSpace(arr, end);
    if (j < arr.size() && arr[j] == ',') j = SkipSpace(arr, j + 1);
  }
  return out;
}

AgentError DecodeError(std::string_view what) { return NewAgentError(kJsonDecodeError, what); }

// Reads a string member into `out` when present and not null.
Status TakeString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Status::Ok();
  // Absent or null leaves out untouched, keeping any earlier value. Any other non-string is a
  // decode error.
  if (!it->is_string()) return DecodeError(std::string("member ") + key + " is not a string");
  out = it->get<std::string>();
  return Status::Ok();
}

Status TakeInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Status::Ok();
  if (!it->is_number_integer()) {
    return DecodeError(std::string("member ") + key + " is not an integer");
  }
  // nlohmann stores large positive numbers as unsigned. Those above INT64_MAX, such as
  // 18446744073709551615, would not fit in out, so they are rejected.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) {
    return DecodeError(std::string("member ") + key + " is out of range");
  }
  out = it->get<int64_t>();
  return Status::Ok();
}

}  // namespace

Status DecodeLogin(std::string_view body, SorvelLogin& login) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return DecodeError(e.what());
  }
  if (!j.is_object()) return DecodeError("registration answer is not a JSON object");
  // Decoding fills a copy, so on any error login is left as it was. Members absent from the answer
  // keep their previous values.
  SorvelLogin next = login;
  RETURN_IF_ERROR(TakeString(j, "enterprise_id", next.enterprise_id));
  RETURN_IF_ERROR(TakeString(j, "agent_id", next.agent_id));
  RETURN_IF_ERROR(TakeString(j, "session_id", next.session_id));
  if (auto it = j.find("state"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return DecodeError("member state is not an object");
    RETURN_IF_ERROR(TakeInt(*it, "last_scan_start_time", next.state.last_scan_start_time));
  }
  if (auto it = j.find("commands"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return DecodeError("member commands is not an array");
    // Every command must be an object before the raw split runs.
    for (const auto& c : *it) {
      if (!c.is_object()) return DecodeError("a command is not an object");
    }
    try {
      next.commands = RawArrayMember(body, "commands");
    } catch (const nlohmann::json::exception& e) {
      return DecodeError(e.what());
    }
    // The raw split must find as many elements as nlohmann decoded; a mismatch is reported rather
    // than keeping a partial list.
    if (next.commands.size() != it->size()) return DecodeError("commands could not be split");
  }
  login = std::move(next);
  return Status::Ok();
}

Result<CloudErrorResponse> DecodeCloudErrorResponse(std::string_view body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return DecodeError(e.what());
  }
  if (!j.is_object()) return DecodeError("error answer is not a JSON object");
  CloudErrorResponse r;
  RETURN_IF_ERROR(TakeString(j, "timestamp", r.timestamp));
  RETURN_IF_ERROR(TakeInt(j, "status", r.status));
  RETURN_IF_ERROR(TakeString(j, "error", r.error));
  RETURN_IF_ERROR(TakeString(j, "message", r.message));
  RETURN_IF_ERROR(TakeString(j, "path", r.path));
  if (auto it = j.find("errors"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return DecodeError("member errors is not an array");
    for (const auto& e : *it) {
      if (!e.is_string()) return DecodeError("member errors holds a non-string");
      r.errors.push_back(e.get<std::string>());
    }
  }
  return r;
}

// Returns the reason text and whether to give up. Of the statuses listed by name, only 405 gives
// up.
AuthStatusMeaning ClassifyAuthStatus(long status) {
  switch (status) {
    case 200:
      return {"", false};
    case 401:
      return {"bad credentials - check configuration file (/etc/sorvel-agent.conf)", false};
    case 404:
      return {"agent specified bad agent_id - check customer config file", false};
    case 405:
      return {"upgrade required - try auto upgrade", true};
    case 409:
      return {"bad fingerprint - will clear and re-generate", false};
    case 429:
      return {"too many requests - exponential backoff", false};
    default:
      break;
  }
  // No answer, an undecodable answer or a server failure may pass: retry rather than leave the
  // host unprotected. Other statuses are answers the agent cannot act on.
  const bool retry = status == 0 || (status >= 500 && status <= 599);
  // For example, 0 or 503 keep retrying, while 418 gives up, each with "unknown error code:
  // <status>".
  return {"unknown error code: " + std::to_string(status), !retry};
}

Status WriteAgentIdFile(FileSystem& fs, const std::string& base_dir, std::string_view agent_id) {
  // The file is replaced atomically with mode 0644. A failure becomes a file_write_error carrying
  // the write error's message.
  auto written = ReplaceFileAtomically(fs, JoinPath(base_dir, kAgentIdFileName), agent_id, 0644);
  if (!written.ok()) return NewAgentError("file_write_error", written.error().Message());
  return Status::Ok();
}

Authenticator::Authenticator(HttpTransport& api_client, FileSystem& fs, AuthPaths paths,
                             AgentInfoSource agent_info, FingerprintSource fingerprint)
    : api_(api_client),
      fs_(fs),
      paths_(std::move(paths)),
      agent_info_(std::move(agent_info)),
      fingerprint_(std::move(fingerprint)) {
  // Without a supplied source, fingerprints come from GetFingerprint on this object's fs_.
  if (!fingerprint_) {
    fingerprint_ = [this](const std::string& path) { return GetFingerprint(fs_, path); };
  }
}

// Returns the HTTP status together with an error. The status is 0 when the body cannot be written,
// the transport fails or a 200 answer cannot be decoded. Otherwise it is the status received, with
// Ok. Only a decoded 200 updates login.
Authenticator::Registration Authenticator::GetS3BucketKeys(SorvelLogin& login, const Context& ctx) {
  AgentInfo info = agent_info_ ? agent_info_() : AgentInfo{};
  // The login's current fingerprint overrides whatever the info source supplies.
  info.fingerprint = login.fingerprint;
  JsonWriter w;
  w.Value(info);
  if (!w.status().ok()) return {0, w.status()};

  HttpRequest req;
  req.method = "POST";
  req.url = cloud::RegisterUrl(paths_.service_url);
  req.headers = {
      {"Content-Type", "application/json"}, {"x-api-id", login.client_id},
      {"x-api-key", login.client_secret},   {"x-agent-version", std::string(kAgentVersion)},
      {"x-trace-id", GetNewTraceID()},
  };
  req.body = w.Take();

  Result<HttpResponse> res = api_.Do(req, ctx);
  if (!res.ok()) return {0, res.error()};
  const HttpResponse& resp = res.value();
  if (resp.status == 200) {
    Status s = DecodeLogin(resp.body, login);
    if (!s.ok()) return {0, s};
    return {200, Status::Ok()};
  }
  LogTrace("cloud authentication returned non-200",
           {{"http_status_code", static_cast<int64_t>(resp.status)}, {"body", resp.body}});
  // Each entry of a 400 answer's errors list is logged separately. An undecodable 400 body returns
  // its decode error along with the status.
  if (resp.status == 400) {
    Result<CloudErrorResponse> er = DecodeCloudErrorResponse(resp.body);
    if (!er.ok()) {
      LogError("cloud authentication returned 400",
               {{"http_status_code", static_cast<int64_t>(resp.status)}, {"body", resp.body}});
      return {resp.status, er.error()};
    }
    for (const auto& text : er.value().errors) {
      LogError(text, {{"http_status_code", static_cast<int64_t>(resp.status)},
                      {"Error", er.value().error}});
    }
  }
  return {resp.status, Status::Ok()};
}

void Authenticator::RenewFingerprint(SorvelLogin& login) {
  const std::string old_path = JoinPath(paths_.base_dir, kFingerprintFileName);
  const std::string path = JoinPath(paths_.state_dir, kFingerprintFileName);
  // Both the file under base_dir and the one under state_dir are removed. A file that is already
  // gone is not logged, and other failures are only logged.
  if (unlink(old_path.c_str()) != 0 && errno != ENOENT) {
    LogInfo("Fingerprint file cannot be removed",
            {{"filename", old_path}, {"error", std::strerror(errno)}});
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    LogInfo("Fingerprint file cannot be removed",
            {{"filename", path}, {"error", std::strerror(errno)}});
  }
  // The new fingerprint is generated for the state_dir path.
  login.fingerprint = fingerprint_(path);
}

Authenticator::Outcome Authenticator::S3Authenticate(SorvelLogin& login, const Context& ctx) {
  Registration reg = GetS3BucketKeys(login, ctx);
  AuthStatusMeaning meaning = ClassifyAuthStatus(reg.status);
  // A 200 whose body failed to decode already came back as status 0, so this branch means a
  // decoded login.
  if (reg.status == 200 && reg.error.ok()) {
    // The file is a convenience for other tools; registration does not depend on it.
    Status s = WriteAgentIdFile(fs_, paths_.base_dir, login.agent_id);
    if (!s.ok()) {
      LogDebug("agent id file not written", {{"error", s.error().details}});
    }
    // The default Outcome is returned for success.
    return {};
  }
  if (reg.status == 409) {
    RenewFingerprint(login);
    // The answer to this second attempt does not change the result: the next attempt of the
    // caller's loop registers with the new fingerprint in any case.
    Registration again = GetS3BucketKeys(login, ctx);
    (void)again;
  }
  // A cancelled context turns any retry into give up.
  if (ctx.Done()) meaning.give_up = true;

  std::string text;
  // text is the error code and details when the request itself failed, else a message with the
  // reason and client id. It becomes the Outcome's message.
  if (!reg.error.ok()) {
    text = reg.error.error().code;
    if (!reg.error.error().details.empty()) text += ": " + reg.error.error().details;
  } else {
    text = "Could not authenticate to Sorvel API: " + meaning.reason + ";" + login.client_id;
  }
  const std::string msg = std::string("Could not authenticate to Sorvel API") +
                          (meaning.give_up ? "" : " - retrying") + ": " + meaning.reason;
  // The error field stays empty when the request completed but the status was not 200.
  LogWarning(msg, {{"error", reg.error.ok() ? std::string() : text},
                   {"status", static_cast<int64_t>(reg.status)}});
  Outcome out;
  out.give_up = meaning.give_up;
  out.message = text;
  // A non-200 answer becomes an authentication_failed error, while a transport or decode error is
  // passed through as is.
  out.status = reg.error.ok() ? NewAgentError(kAuthenticationFailed, text) : reg.error;
  return out;
}

}  // namespace sv
