// Loopback sinks for the tests of the sink client and its exchanges: an HTTP (or HTTPS) server
// on a free port of 127.0.0.1 that keeps the requests it saw, and a test base that clears the
// proxy variables for each test, so that requests go straight to the loopback server.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tolvaran::test_support {

using namespace std::chrono_literals;

// One request as the server saw it (a gzip body already decompressed by the server).
struct Seen {
  std::string method, path, target, body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// A loopback server on a free port, with the requests it saw.
class Sink {
 public:
  explicit Sink(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {
    // Short waits on idle or broken connections, so that stopping is prompt.
    server_->set_read_timeout(1, 0);
    server_->set_keep_alive_timeout(1);
  }
  ~Sink() { stop(); }

  httplib::Server& server() { return *server_; }
  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing to a server whose accept loop has not started yet.
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    seen_.push_back(Seen{req.method, req.path, req.target, req.body, req.headers});
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};


// Clears the proxy variables for a test and puts them back after it.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : proxy_vars) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
  }
  void TearDown() override {
    for (const char* v : proxy_vars) unsetenv(v);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  static constexpr const char* proxy_vars[] = {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy",
                                               "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace tolvaran::test_support
