// A small HTTP server on 127.0.0.1 (port 0) for download tests: serves byte strings by path and
// counts the requests each path received.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace sv::testing {

// Requests run on thread_, and Serve and Redirect handlers run there too, so hits_ is guarded by
// mu_ while tests read it from their own thread.
class TestHttpServer {
 public:
  TestHttpServer() {
    // Binding to any port lets the system pick a free one. port_ then stays fixed and Url builds
    // every address from it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The constructor spins until the server reports running, so a request made right after
    // construction finds it listening.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestHttpServer() {
    // stop makes listen_after_bind return, which lets join finish.
    server_.stop();
    thread_.join();
  }

  // Serves `body` at `path` (GET).
  void Serve(const std::string& path, std::string body, int status = 200) {
    // path is captured by value so the handler counts the hit under the registered name. body is
    // moved into the handler.
    server_.Get(path, [this, path, body = std::move(body), status](const httplib::Request&,
                                                                   httplib::Response& res) {
      Count(path);
      res.status = status;
      res.set_content(body, "application/octet-stream");
    });
  }
  void Redirect(const std::string& path, const std::string& to) {
    server_.Get(path, [this, path, to](const httplib::Request&, httplib::Response& res) {
      // Redirects are counted under their own path, separate from the target's count.
      Count(path);
      res.set_redirect(to);
    });
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    // operator[] inserts a zero entry, so an unrequested path reports 0.
    return hits_[path];
  }

 private:
  void Count(const std::string& path) {
    std::lock_guard lock(mu_);
    ++hits_[path];
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
};

}  // namespace sv::testing
