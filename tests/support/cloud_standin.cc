#include "support/cloud_standin.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace sv::testing {
namespace {

// A libcurl write callback: it appends size * n bytes to the std::string passed as the user
// pointer and returns that count, which tells libcurl every byte was taken.
size_t Append(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Gives empty text when the file cannot be opened, which Start reads as "port not written yet".
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Lengths are compared first so that std::equal never reads past the end of `name`; characters
    // then match case-insensitively through unsigned char, as std::tolower requires.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

Result<std::unique_ptr<CloudStandin>> CloudStandin::Start(StandinOptions options) {
  const char* src = std::getenv("SV_SOURCE_DIR");
  if (src == nullptr || *src == '\0') {
    return MakeAgentError("standin_unavailable", "SV_SOURCE_DIR is not set");
  }
  const std::string script = std::string(src) + "/tests/cloud_standin/standin.py";
  // mkdtemp replaces the trailing "XXXXXX" in place, so tmpl becomes the created directory's path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "sv-standin-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return MakeAgentError("standin_unavailable", "mkdtemp");

  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<CloudStandin> s(new CloudStandin());
  s->dir_ = tmpl;
  const std::string port_file = s->dir_ + "/port";
  std::vector<std::string> argv = {"python3", script, "--port-file", port_file};
  if (options.tls) {
    argv.push_back("--tls-dir");
    argv.push_back(s->dir_ + "/tls");
    s->ca_file_ = s->dir_ + "/tls/ca.pem";
  }
  std::vector<char*> cargv;
  // These pointers refer into `argv`'s strings and are built before fork, so the child needs no
  // allocation before execvp.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return MakeAgentError("standin_unavailable", "fork");
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 0);
    // Only stdout is redirected; stderr is inherited as is.
    dup2(2, 1);  // the child's chatter goes to the test's log
    execvp(cargv[0], cargv.data());
    // Reached only if execvp fails; _exit skips the parent's atexit handlers and destructors
    // copied into the child.
    _exit(127);
  }
  s->pid_ = pid;

  // Polls every 20 ms for up to 20 s.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The child has been reaped, so pid_ is cleared to keep the destructor from signalling a pid
      // that may be reused; the directory is still removed when `s` is destroyed.
      s->pid_ = -1;
      return MakeAgentError("standin_unavailable", "stand-in exited during start-up");
    }
    const std::string text = ReadFile(port_file);
    if (!text.empty()) {
      // std::atoi gives 0 for text that is not a number.
      s->port_ = std::atoi(text.c_str());
      s->url_ =
          std::string(options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(s->port_);
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On timeout `s` is destroyed on return, so its destructor stops the child.
  return MakeAgentError("standin_unavailable", "stand-in did not report its port");
}

// SIGTERM first, then up to 200 polls 10 ms apart (about 2 s) before SIGKILL and a blocking wait
// that reaps the child.
CloudStandin::~CloudStandin() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing in a destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

Result<std::string> CloudStandin::Control(std::string_view method, std::string_view path,
                                          const std::string& body) {
  // A new handle per call is what lets control calls come from several threads at once.
  CURL* h = curl_easy_init();
  if (h == nullptr) return MakeAgentError("standin_control_failed", "curl_easy_init");
  const std::string url = url_ + std::string(path);
  std::string out;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which matters when several threads make
  // calls.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy plus "*" for no-proxy keeps an environment proxy from intercepting calls to
  // 127.0.0.1.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  if (!ca_file_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  // Any other method is sent as libcurl's default GET and the body is ignored.
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  }
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // A transport failure is reported before the status, which is 0 when no response arrived; any
  // non-200 status carries the response body as detail.
  if (rc != CURLE_OK) return MakeAgentError("standin_control_failed", curl_easy_strerror(rc));
  if (status != 200) {
    return MakeAgentError("standin_control_failed", std::to_string(status) + ": " + out);
  }
  return out;
}

Status CloudStandin::Script(std::string_view route, const nlohmann::json& answers) {
  nlohmann::json req = {{"route", route}, {"answers", answers}};
  return Control("POST", "/_control/script", req.dump()).status();
}

Status CloudStandin::SetDefault(std::string_view route, const nlohmann::json& answer) {
  nlohmann::json req = {
      {"route", route}, {"answers", nlohmann::json::array()}, {"default", answer}};
  return Control("POST", "/_control/script", req.dump()).status();
}

Status CloudStandin::SetLogin(const nlohmann::json& login) {
  return Control("POST", "/_control/login", login.dump()).status();
}

Status CloudStandin::QueueCommands(const nlohmann::json& package) {
  return Control("POST", "/_control/commands", package.dump()).status();
}

Status CloudStandin::SetDrift(int64_t drift_delta_ms) {
  nlohmann::json req = {{"drift_delta_ms", drift_delta_ms}};
  return Control("POST", "/_control/drift", req.dump()).status();
}

Result<nlohmann::json> CloudStandin::AddDownload(const nlohmann::json& item) {
  ASSIGN_OR_RETURN(std::string out, Control("POST", "/_control/download", item.dump()));
  try {
    return nlohmann::json::parse(out);
  } catch (const nlohmann::json::exception& e) {
    return MakeAgentError("standin_control_failed", e.what());
  }
}

Result<std::vector<RecordedRequest>> CloudStandin::Requests(std::string_view route) {
  // "0" asks for accepted requests only; Refused passes "only" for the opposite set.
  return List(route, "0");
}

Result<std::vector<RecordedRequest>> CloudStandin::Refused(std::string_view route) {
  return List(route, "only");
}

Result<std::vector<RecordedRequest>> CloudStandin::List(std::string_view route,
                                                        std::string_view refused) {
  std::string path = "/_control/requests?refused=" + std::string(refused);
  if (!route.empty()) path += "&route=" + std::string(route);
  ASSIGN_OR_RETURN(std::string out, Control("GET", path, ""));
  std::vector<RecordedRequest> list;
  try {
    // Expects a JSON array of objects; a missing required member or a wrong type throws and
    // becomes a "standin_control_failed" error.
    for (const auto& r : nlohmann::json::parse(out)) {
      RecordedRequest rec;
      rec.route = r.at("route").get<std::string>();
      rec.method = r.at("method").get<std::string>();
      rec.path = r.at("path").get<std::string>();
      rec.query = r.at("query").get<std::string>();
      for (const auto& h : r.at("headers")) {
        rec.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
      }
      // client_port, body and refused are optional in the listing and keep their defaults when
      // absent.
      rec.client_port = r.value("client_port", 0);
      if (r.contains("body")) rec.body = r.at("body").get<std::string>();
      if (r.contains("refused")) {
        for (const auto& m : r.at("refused")) rec.refused.push_back(m.get<std::string>());
      }
      list.push_back(std::move(rec));
    }
  } catch (const nlohmann::json::exception& e) {
    return MakeAgentError("standin_control_failed", e.what());
  }
  return list;
}

Status CloudStandin::Reset() { return Control("POST", "/_control/reset", "{}").status(); }

}  // namespace sv::testing
