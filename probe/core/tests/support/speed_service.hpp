// A loopback stand-in for the speed-test service, for the transfer's tests and the speed check's
// benchmark: an HTTPS server (cpp-httplib, a certificate of the test authority) in a process of
// its own, so that whatever it holds never counts in the memory of the process under test. It
// listens on port 443 of 127.0.0.1 (or of the IPv4 address given), so it belongs in a network
// namespace the caller made.
//
//   GET  /__down?bytes=N          N zero bytes, streamed in 64 KiB pieces
//   GET  /__down?bytes=N&cut=M    announces N bytes, sends M, then breaks the connection off
//   POST /__up                    reads the body away, answers 200
//   POST /up429                   reads the body away, answers 429
//   GET  /cdn-cgi/trace           a trace page naming 127.0.0.1
//   GET  /long                    10,000 letters "a"
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/test_pki.hpp"

namespace tolvaran::test_support {

class SpeedService {
 public:
  // Starts the server process and waits (5 s at most) until it accepts; `ok()` tells.
  explicit SpeedService(const TestPki& pki, std::string address = "127.0.0.1") : address_(std::move(address)) {
    pid_ = ::fork();
    if (pid_ == 0) serve(pki, address_);  // never returns
    if (pid_ < 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!accepts() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~SpeedService() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  SpeedService(const SpeedService&) = delete;
  SpeedService& operator=(const SpeedService&) = delete;

  bool ok() const { return pid_ > 0 && accepts(); }

 private:
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(443);
    ::inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }

  [[noreturn]] static void serve(const TestPki& pki, const std::string& address) {
    // This process only: httplib writes to its sockets without MSG_NOSIGNAL.
    ::signal(SIGPIPE, SIG_IGN);
    httplib::SSLServer server(pki.cert_file.c_str(), pki.key_file.c_str());
    server.Get("/__down", [](const httplib::Request& req, httplib::Response& res) {
      const std::uint64_t bytes = std::strtoull(req.get_param_value("bytes").c_str(), nullptr, 10);
      const std::uint64_t cut = req.has_param("cut") ? std::strtoull(req.get_param_value("cut").c_str(), nullptr, 10) : bytes;
      res.set_content_provider(bytes, "application/octet-stream",
                               [cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 static const std::string zeros(65536, '\0');
                                 if (offset >= cut) return false;  // breaks the connection off
                                 const std::size_t n = std::min<std::size_t>({length, zeros.size(), cut - offset});
                                 return sink.write(zeros.data(), n);
                               });
    });
    const auto discard = [](int status) {
      return [status](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
        reader([](const char*, std::size_t) { return true; });
        res.status = status;
        res.set_content("ok", "text/plain");
      };
    };
    server.Post("/__up", discard(200));
    server.Post("/up429", discard(429));
    server.Get("/cdn-cgi/trace", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("fl=1\nh=localhost\nip=127.0.0.1\nts=1700000000.0\nvisit_scheme=https\nloc=DE\ncolo=FRA\n",
                      "text/plain");
    });
    server.Get("/long", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(10'000, 'a'), "text/plain");
    });
    server.listen(address, 443);
    ::_exit(1);
  }

  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace tolvaran::test_support
